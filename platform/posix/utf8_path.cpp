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
  // A code unit never takes more than three bytes (a pair takes four). Built
  // on the stack: filling a string first cost as much as the conversion.
  constexpr std::size_t kOnStack = 4096;
  char stack[kOnStack * 3];
  std::string large;
  char* const start =
      path.size() <= kOnStack ? stack : (large.resize(path.size() * 3), large.data());
  char* o = std::copy(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(ascii), start);
  for (std::size_t i = ascii; i < path.size(); ++i) {
    char32_t c = path[i];
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
      continue;
    }
    // Cyrillic and the other two-byte scripts first.
    if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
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
    if (c < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (c >> 12));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (c >> 18));
      *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  if (start != stack) {
    large.resize(static_cast<std::size_t>(o - start));
    return large;
  }
  return std::string(start, o);
}

}  // namespace tomeshift::posix
