// Books and names made and checked by the hardening tests and the fuzzer;
// needs no test framework.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tomeshift::hardening {

struct ZipEntry {
  std::string name, data;
  bool deflated = true;
  std::uint32_t flags = 0;        // bit 0: encrypted
  std::int64_t claimedSize = -1;  // what the archive says the data inflates to
  std::int32_t method = -1;       // overrides the method field
};

// A zip archive of the entries, built byte by byte so tests can lie in it.
std::string ZipOf(const std::vector<ZipEntry>& entries);
// A .fb2.zip archive holding one entry, deflated or stored.
std::string ZipOf(std::string_view entryName, std::string_view data, bool deflated = true);

// Whether the text holds half of a surrogate pair on its own.
bool HasLoneSurrogate(std::u16string_view text);

}  // namespace tomeshift::hardening
