// Reads author and title from the start of an FB2 book without parsing XML:
// one pass over the text that knows only the few elements it needs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "filing/book/book_source.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace tomeshift {

struct BookHeader {
  std::u16string firstName;
  std::u16string lastName;
  std::u16string title;
  // Whether the book itself gave a name or a title; false when all three
  // fields are defaults.
  bool found = false;
};

// How the bytes of a book become text.
struct TextMode {
  enum class Units { Bytes, Utf16LittleEndian, Utf16BigEndian };
  Units units = Units::Bytes;
  // For byte text that is not valid UTF-8.
  text::CodePage singleByte = text::CodePage::HostDefault;
  // Whether the book names its encoding; only an undeclared one is guessed.
  bool declared = false;
};

// The most of a book's text the header is looked for in: a book of zeros or
// of one endless line costs no more than this.
inline constexpr std::size_t kMaxHeaderBytes = 4 * 1024 * 1024;
// A value whose closing tag is further than this from its opening tag is
// given up.
inline constexpr std::size_t kMaxValueUnits = 8 * 1024;
inline constexpr std::size_t kMaxValueLines = 256;

// Removes leading and trailing U+0020 only.
std::u16string TrimSpaces(std::u16string_view text);

// The mode a file's first line declares: its byte-order mark and its
// encoding="..." attribute. Only the start of a long first line is looked at.
TextMode TextModeOfFirstLine(std::string_view firstLineBytes);

// Byte text as text: UTF-8 when the bytes are valid UTF-8, else the code page.
std::u16string DecodeLine(std::string_view bytes, text::CodePage singleByte);
// The value of the first element `tag` in the text: from the end of its
// opening tag (attributes and a namespace prefix allowed) to the matching
// closing tag, at most kMaxValueUnits later. A line end with the spaces and
// tabs around it becomes one space, comments go, CDATA gives its text, and
// character references are decoded.
std::u16string ExtractTagText(std::u16string_view text, std::u16string_view tag);

// The header of a book already open; path only tells a zipped book by its
// name. Never fails: fields the book does not yield get "_", "noauthor",
// "notitle".
BookHeader ReadBookHeader(fs::ReadOnlyFile& book, const std::u16string& path);
// The same from a book's text; reads no more than kMaxHeaderBytes of it.
BookHeader ReadBookHeader(BookSource& text);

}  // namespace tomeshift
