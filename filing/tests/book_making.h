// Books and names made and checked by the hardening tests and the fuzzer;
// needs no test framework.
#pragma once

#include <string>
#include <string_view>

namespace tomeshift::hardening {

// A .fb2.zip archive holding one entry, deflated or stored.
std::string ZipOf(std::string_view entryName, std::string_view data, bool deflated = true);

// Whether the text holds half of a surrogate pair on its own.
bool HasLoneSurrogate(std::u16string_view text);

}  // namespace tomeshift::hardening
