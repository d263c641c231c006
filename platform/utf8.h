// Text helpers with no OS behind them, shared by the core and the platform
// layers: UTF-8 and UTF-16 code points, ASCII letter case, decimal numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tomeshift {

namespace utf8 {

// Length of the well-formed UTF-8 sequence at s[i], with its code point in c;
// 0 when the bytes there are not one (overlong forms and surrogates included).
std::size_t Sequence(std::string_view s, std::size_t i, char32_t& c);
void AppendUtf16(std::u16string& out, char32_t c);
void AppendUtf8(std::string& out, char32_t c);

constexpr bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
constexpr bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
// Whether s[i] and s[i + 1] are a high and a low surrogate, one code point.
constexpr bool IsSurrogatePairAt(std::u16string_view s, std::size_t i) {
  return i + 1 < s.size() && IsHighSurrogate(s[i]) && IsLowSurrogate(s[i + 1]);
}
constexpr char32_t CodePointOfPair(char16_t high, char16_t low) {
  return 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) +
         (static_cast<char32_t>(low) - 0xDC00);
}

}  // namespace utf8

// A-Z to a-z; every other unit, Cyrillic included, stays as it is.
template <typename Char>
constexpr Char LowerAscii(Char c) {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}
// Whether text ends with suffix, ASCII letters compared without their case.
bool EndsWithNoCase(std::u16string_view text, std::u16string_view suffix);

// "-12", "0", "4096": no grouping, no locale.
std::u16string Decimal(std::int64_t n);

}  // namespace tomeshift
