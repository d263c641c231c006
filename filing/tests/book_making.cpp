#include "filing/tests/book_making.h"

#include <zlib.h>

#include <cstdint>

namespace tomeshift::hardening {

namespace {

void Put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

std::string ZipOf(std::string_view entryName, std::string_view data, bool deflated) {
  std::string packed(data);
  if (deflated) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    packed.assign(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    deflate(&z, Z_FINISH);
    packed.resize(z.total_out);
    deflateEnd(&z);
  }
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));

  // The fields local and central headers share: flags to name length.
  std::string fields;
  Put16(fields, 0);
  Put16(fields, deflated ? 8 : 0);
  Put32(fields, 0);
  Put32(fields, crc);
  Put32(fields, static_cast<std::uint32_t>(packed.size()));
  Put32(fields, static_cast<std::uint32_t>(data.size()));
  Put16(fields, static_cast<std::uint32_t>(entryName.size()));
  Put16(fields, 0);

  std::string zip;
  Put32(zip, 0x04034b50);
  Put16(zip, 20);
  zip += fields;
  zip += entryName;
  zip += packed;
  const auto central = static_cast<std::uint32_t>(zip.size());
  Put32(zip, 0x02014b50);
  Put16(zip, 20);
  Put16(zip, 20);
  zip += fields;
  for (int i = 0; i < 3; ++i) Put16(zip, 0);  // comment, disk, internal attributes
  Put32(zip, 0);
  Put32(zip, 0);  // the local header's offset
  zip += entryName;
  const auto centralSize = static_cast<std::uint32_t>(zip.size()) - central;
  Put32(zip, 0x06054b50);
  Put32(zip, 0);
  Put16(zip, 1);
  Put16(zip, 1);
  Put32(zip, centralSize);
  Put32(zip, central);
  Put16(zip, 0);
  return zip;
}

bool HasLoneSurrogate(std::u16string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= 0xD800 && s[i] <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)
      ++i;
    else if (s[i] >= 0xD800 && s[i] <= 0xDFFF)
      return true;
  }
  return false;
}

}  // namespace tomeshift::hardening
