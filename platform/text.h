// Text decoding service: single-byte code pages to UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace tomeshift::text {

enum class CodePage {
  HostDefault,  // Windows: the system ANSI code page; elsewhere windows-1251
  Windows1251,
  Koi8R,
  Koi8U,
  Cp866,
  Iso8859_5,
  Windows1252,
  Iso8859_1,
};

std::u16string DecodeSingleByte(std::string_view bytes, CodePage page);

// Whether HostDefault is windows-1251: off Windows always, on Windows where
// the ANSI code page is Cyrillic.
bool HostDefaultIsWindows1251();

}  // namespace tomeshift::text
