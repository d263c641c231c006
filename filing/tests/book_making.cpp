/*
 * Builds zip archives in memory, with headers that can be made to disagree with their contents,
 * and checks UTF-16 text for unpaired surrogates. Each entry's local header, name and data go
 * straight to the output, while its central record collects in a second string that is appended
 * after the last entry, followed by the end record.
 */
#include "filing/tests/book_making.h"

#include <zlib.h>

#include <cstdint>

#include "platform/utf8.h"

namespace tomeshift::hardening {

namespace {

// Writes the low byte first, as zip requires, so 0x0102 becomes 02 01; bits above the lower 16 are
// dropped.
void Put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

std::string ZipOf(const std::vector<ZipEntry>& entries) {
  std::string out, directory;
  for (const auto& e : entries) {
    std::string packed(e.data);
    if (e.deflated) {
      z_stream z{};
      // Negative window bits give a raw deflate stream; zip data must not carry the zlib header
      // and checksum.
      deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      // Sizing the buffer to the worst case lets a single Z_FINISH call complete the stream.
      packed.assign(deflateBound(&z, static_cast<uLong>(e.data.size())), '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.data.data()));
      z.avail_in = static_cast<uInt>(e.data.size());
      z.next_out = reinterpret_cast<Bytef*>(packed.data());
      z.avail_out = static_cast<uInt>(packed.size());
      deflate(&z, Z_FINISH);
      packed.resize(z.total_out);
      deflateEnd(&z);
    }
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const std::uint32_t method = e.method >= 0 ? static_cast<std::uint32_t>(e.method)
                                 : e.deflated  ? 8
                                               : 0;
    // A claimed size of zero or more replaces only the recorded uncompressed size: 3 bytes
    // claiming 1000 still store 3 bytes and their true CRC.
    const std::uint32_t size = e.claimedSize >= 0 ? static_cast<std::uint32_t>(e.claimedSize)
                                                  : static_cast<std::uint32_t>(e.data.size());
    // The fields local and central headers share: flags to name length.
    std::string fields;
    Put16(fields, e.flags);
    Put16(fields, method);
    Put32(fields, 0);
    Put32(fields, crc);
    Put32(fields, static_cast<std::uint32_t>(packed.size()));
    Put32(fields, size);
    Put16(fields, static_cast<std::uint32_t>(e.name.size()));
    Put16(fields, 0);

    // Must be read before the local header is appended, since the central record points to that
    // header's start.
    const auto offset = static_cast<std::uint32_t>(out.size());
    Put32(out, 0x04034b50);
    Put16(out, 20);
    out += fields + e.name + packed;
    Put32(directory, 0x02014b50);
    Put16(directory, 20);
    Put16(directory, 20);
    directory += fields;
    for (int i = 0; i < 3; ++i) Put16(directory, 0);  // comment, disk, internal attributes
    Put32(directory, 0);
    Put32(directory, offset);
    directory += e.name;
  }
  const auto count = static_cast<std::uint32_t>(entries.size());
  const auto central = static_cast<std::uint32_t>(out.size());
  out += directory;
  Put32(out, 0x06054b50);
  // Covers two 16-bit disk numbers, both zero.
  Put32(out, 0);
  Put16(out, count);
  Put16(out, count);
  Put32(out, static_cast<std::uint32_t>(directory.size()));
  Put32(out, central);
  Put16(out, 0);
  return out;
}

std::string ZipOf(std::string_view entryName, std::string_view data, bool deflated) {
  return ZipOf({ZipEntry{std::string(entryName), std::string(data), deflated}});
}

bool HasLoneSurrogate(std::u16string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Skips the pair's second half, which would otherwise be reported as lone on the next pass.
    if (utf8::IsSurrogatePairAt(s, i))
      ++i;
    else if (utf8::IsSurrogate(s[i]))
      return true;
  }
  return false;
}

}  // namespace tomeshift::hardening
