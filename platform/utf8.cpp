/*
 * Turns UTF-8 bytes into code points and code points into UTF-8 or UTF-16, one at a time, next to
 * two small UTF-16 string helpers. Sequence does the validating; the Append functions encode what
 * they are given without checks. A transcoding loop steps by the length Sequence returns, and must
 * choose its own step when that is 0.
 */
#include "platform/utf8.h"

#include <algorithm>
#include <charconv>

namespace tomeshift {

namespace utf8 {

// The caller keeps i below s.size(). On a 0 return c may already hold a partial value.
std::size_t Sequence(std::string_view s, std::size_t i, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  std::size_t n;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Six bits per byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  // E0 80 80 yields 0, below its minimum 0x800; F4 90 80 80 yields 0x110000, above the last code
  // point.
  if (c < min || c > 0x10FFFF || IsSurrogate(c)) return 0;
  return n;
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    // U+1F600 leaves 0xF600, giving D83D and DE00.
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace utf8

bool EndsWithNoCase(std::u16string_view text, std::u16string_view suffix) {
  if (text.size() < suffix.size()) return false;
  // The size check above keeps this start inside text; an empty suffix matches.
  return std::equal(suffix.begin(), suffix.end(),
                    text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char16_t a, char16_t b) { return LowerAscii(a) == LowerAscii(b); });
}

std::u16string Decimal(std::int64_t n) {
  // The longest value, the int64 minimum, takes 20 characters, so the conversion cannot run out of
  // room.
  char digits[24];
  char* const end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  return std::u16string(static_cast<char*>(digits), end);
}

}  // namespace tomeshift
