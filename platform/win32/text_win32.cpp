/*
 * Turns bytes in a legacy code page into UTF-16 through the system's converter, piece by piece:
 * each piece is measured first, then converted onto the end of the result.
 */
#include "platform/text.h"
#include "platform/win32/win32.h"

namespace tomeshift::text {

namespace {

UINT WindowsCodePage(CodePage page) {
  switch (page) {
    case CodePage::HostDefault: return CP_ACP;
    case CodePage::Windows1251: return 1251;
    case CodePage::Koi8R: return 20866;
    case CodePage::Koi8U: return 21866;
    case CodePage::Cp866: return 866;
    case CodePage::Iso8859_5: return 28595;
    case CodePage::Windows1252: return 1252;
    case CodePage::Iso8859_1: return 28591;
  }
  // A value outside the enumerators decodes like HostDefault.
  return CP_ACP;
}

}  // namespace

std::u16string DecodeSingleByte(std::string_view bytes, CodePage page) {
  std::u16string out;
  const UINT codePage = WindowsCodePage(page);
  // MultiByteToWideChar counts in int; lines are far shorter, but never overflow.
  constexpr std::size_t kChunk = 1u << 30;
  while (!bytes.empty()) {
    const auto piece = bytes.substr(0, kChunk);
    // Cut off before converting, so a piece that fails is left out and the loop still ends.
    bytes.remove_prefix(piece.size());
    const int inLength = static_cast<int>(piece.size());
    // An explicit length means no terminator is counted in the result.
    const int outLength = ::MultiByteToWideChar(codePage, 0, piece.data(), inLength, nullptr, 0);
    if (outLength <= 0) continue;
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(outLength));
    ::MultiByteToWideChar(codePage, 0, piece.data(), inLength,
                          reinterpret_cast<wchar_t*>(out.data() + start), outLength);
  }
  return out;
}

// CP_ACP stands for this same page, so when true, HostDefault and Windows1251 decode alike.
bool HostDefaultIsWindows1251() { return ::GetACP() == 1251; }

}  // namespace tomeshift::text
