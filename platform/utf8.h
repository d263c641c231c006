// UTF-8 and UTF-16 code points, shared by the core and the POSIX path layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tomeshift::utf8 {

// Length of the well-formed UTF-8 sequence at s[i], with its code point in c;
// 0 when the bytes there are not one (overlong forms and surrogates included).
std::size_t Sequence(std::string_view s, std::size_t i, char32_t& c);
void AppendUtf16(std::u16string& out, char32_t c);
void AppendUtf8(std::string& out, char32_t c);

}  // namespace tomeshift::utf8
