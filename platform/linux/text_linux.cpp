/*
 * Decodes single-byte code pages to UTF-16 through iconv. DecodeSingleByte takes its thread's
 * cached converter for the page, resets it, converts into a byte buffer and then joins the byte
 * pairs into units. Undefined bytes become U+FFFD, so bad input never makes the call fail.
 */
#include <iconv.h>

#include <array>
#include <cerrno>

#include "platform/ignore.h"
#include "platform/text.h"

namespace tomeshift::text {

namespace {

// What iconv_open returns on failure; it also marks a converter not opened yet, so a failed open
// is tried again at the next call.
const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

const char* IconvName(CodePage page) {
  switch (page) {
    case CodePage::HostDefault:
    case CodePage::Windows1251: return "CP1251";
    case CodePage::Koi8R: return "KOI8-R";
    case CodePage::Koi8U: return "KOI8-U";
    case CodePage::Cp866: return "CP866";
    case CodePage::Iso8859_5: return "ISO-8859-5";
    case CodePage::Windows1252: return "CP1252";
    case CodePage::Iso8859_1: return "ISO-8859-1";
  }
  return "CP1251";
}

// One converter per code page and thread: a converter keeps state while it
// works, and headers are read on a thread of their own while filing goes on.
iconv_t Converter(CodePage page) {
  struct Converters {
    // Indexed by the value of the CodePage, which must stay below 8: a page added to the enum
    // needs a larger array.
    std::array<iconv_t, 8> all;
    Converters() { all.fill(kNone); }
    ~Converters() {
      for (iconv_t cd : all)
        if (cd != kNone) ::iconv_close(cd);
    }
  };
  thread_local Converters converters;
  iconv_t& cd = converters.all[static_cast<std::size_t>(page)];
  // Naming the byte order keeps iconv from writing a byte order mark first.
  if (cd == kNone) cd = ::iconv_open("UTF-16LE", IconvName(page));
  return cd;
}

}  // namespace

std::u16string DecodeSingleByte(std::string_view bytes, CodePage page) {
  std::u16string out;
  if (bytes.empty()) return out;
  iconv_t cd = Converter(page);
  // Without a converter ASCII still comes through, and each other byte becomes U+FFFD.
  if (cd == kNone) {
    for (char c : bytes)
      out += static_cast<unsigned char>(c) < 0x80 ? static_cast<char16_t>(c) : u'\uFFFD';
    return out;
  }
  Ignore(::iconv(cd, nullptr, nullptr, nullptr, nullptr), "a reset to the initial state");
  std::string wide(bytes.size() * 2, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  std::size_t produced = 0;
  while (inLeft > 0) {
    // Worked out anew on each pass, as a resize may have moved the buffer.
    char* outPtr = wide.data() + produced;
    std::size_t outLeft = wide.size() - produced;
    const std::size_t r = ::iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    produced = wide.size() - outLeft;
    if (r != static_cast<std::size_t>(-1)) break;
    // iconv has already moved in and inLeft past what it converted, so the next pass resumes
    // there.
    if (errno == E2BIG) {
      wide.resize(wide.size() * 2);
      continue;
    }
    // A byte the page leaves undefined: stand in for it and go on.
    if (wide.size() - produced < 2) wide.resize(wide.size() + 16);
    // U+FFFD, low byte first. In windows-1251 0x98 is undefined: "A\x98B" gives 41 00 FD FF 42 00.
    wide[produced++] = '\xFD';
    wide[produced++] = '\xFF';
    ++in;
    --inLeft;
  }
  out.reserve(produced / 2);
  for (std::size_t i = 0; i + 1 < produced; i += 2) {
    // Byte 0xE9 in windows-1251 arrives as 39 04 and becomes 0x0439. The casts keep bytes from
    // 0x80 on from being sign-extended.
    out += static_cast<char16_t>(static_cast<unsigned char>(wide[i]) |
                                 (static_cast<unsigned char>(wide[i + 1]) << 8));
  }
  return out;
}

bool HostDefaultIsWindows1251() { return true; }

}  // namespace tomeshift::text
