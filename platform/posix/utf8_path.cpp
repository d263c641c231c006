#include "platform/posix/utf8_path.h"

#include <algorithm>

#include "platform/utf8.h"

namespace tomeshift::posix {

using utf8::AppendUtf16;

std::u16string PathFromBytes(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c;
    const std::size_t n = utf8::Sequence(bytes, i, c);
    if (n == 0) {
      out += static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[i]));
      ++i;
    } else {
      AppendUtf16(out, c);
      i += n;
    }
  }
  return out;
}

std::string PathToBytes(std::u16string_view path) {
  // Most paths begin with, or are all, plain ASCII: each unit one byte.
  std::size_t ascii = 0;
  while (ascii < path.size() && path[ascii] < 0x80) ++ascii;
  if (ascii == path.size()) return std::string(path.begin(), path.end());
  // A code unit never takes more than three bytes (a pair takes four).
  std::string out(path.size() * 3, '\0');
  char* o = std::copy(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(ascii), out.data());
  for (std::size_t i = ascii; i < path.size(); ++i) {
    char32_t c = path[i];
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
      continue;
    }
    if (utf8::IsSurrogatePairAt(path, i)) {
      c = utf8::CodePointOfPair(path[i], path[i + 1]);
      ++i;
    } else if (c >= 0xDC80 && c <= 0xDCFF) {
      *o++ = static_cast<char>(c - 0xDC00);  // an escaped raw byte
      continue;
    } else if (utf8::IsSurrogate(c)) {
      c = 0xFFFD;
    }
    if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (c >> 12));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (c >> 18));
      *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace tomeshift::posix
