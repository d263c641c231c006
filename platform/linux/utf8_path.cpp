#include "platform/linux/utf8_path.h"

#include <algorithm>

#include "platform/utf8.h"

namespace tomeshift::posix {

std::u16string PathFromBytes(std::string_view bytes) {
  // Never more units than bytes: written in place, the length set at the end.
  std::u16string out(bytes.size(), u'\0');
  char16_t* o = out.data();
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // ASCII, then the two-byte scripts (Cyrillic among them), go straight.
    if (b < 0x80) {
      *o++ = b;
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF && i + 1 < bytes.size() &&
        (static_cast<unsigned char>(bytes[i + 1]) & 0xC0) == 0x80) {
      *o++ = static_cast<char16_t>(((b & 0x1F) << 6) |
                                   (static_cast<unsigned char>(bytes[i + 1]) & 0x3F));
      i += 2;
      continue;
    }
    char32_t c;
    const std::size_t n = utf8::Sequence(bytes, i, c);
    if (n == 0) {
      // A byte that is no UTF-8 is kept as a lone low surrogate.
      *o++ = static_cast<char16_t>(0xDC00 + b);
      ++i;
    } else if (c < 0x10000) {
      *o++ = static_cast<char16_t>(c);
      i += n;
    } else {
      c -= 0x10000;
      *o++ = static_cast<char16_t>(0xD800 + (c >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
      i += n;
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

namespace {

// Writes the bytes of path from unit `from` on, each unit three bytes at
// most (a pair four); returns where they end.
char* Encode(std::u16string_view path, std::size_t from, char* o) {
  for (std::size_t i = from; i < path.size(); ++i) {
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
  return o;
}

}  // namespace

std::string PathToBytes(std::u16string_view path) {
  // Most paths begin with, or are all, plain ASCII: each unit one byte.
  std::size_t ascii = 0;
  while (ascii < path.size() && path[ascii] < 0x80) ++ascii;
  if (ascii == path.size()) return std::string(path.begin(), path.end());
  // Built on the stack: filling a string first cost as much as the conversion.
  constexpr std::size_t kOnStack = 4096;
  char stack[kOnStack * 3];
  std::string large;
  char* const start =
      path.size() <= kOnStack ? stack : (large.resize(path.size() * 3), large.data());
  char* o = std::copy(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(ascii), start);
  o = Encode(path, ascii, o);
  if (start != stack) {
    large.resize(static_cast<std::size_t>(o - start));
    return large;
  }
  return std::string(start, o);
}

void PathToBytes(std::u16string_view path, std::string& out) {
  out.resize(path.size() * 3);
  char* const start = out.data();
  out.resize(static_cast<std::size_t>(Encode(path, 0, start) - start));
}

}  // namespace tomeshift::posix
