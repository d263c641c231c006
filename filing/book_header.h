// Reads author and title from the start of an FB2 book, line by line, without
// parsing XML.
#pragma once

#include <string>
#include <string_view>

#include "platform/fs.h"
#include "platform/text.h"

namespace tomeshift {

struct BookHeader {
  std::u16string FirstName;
  std::u16string LastName;
  std::u16string Title;
  // Whether the book itself gave a name or a title; false when all three
  // fields are defaults.
  bool Found = false;
};

// How the bytes of a book become text.
struct TextMode {
  enum class Units { Bytes, Utf16LittleEndian, Utf16BigEndian };
  Units units = Units::Bytes;
  // For byte lines that are not valid UTF-8.
  text::CodePage singleByte = text::CodePage::HostDefault;
};

// Removes leading and trailing U+0020 only.
std::u16string TrimSpaces(std::u16string_view text);

// The mode a file's first line declares: its byte-order mark and its
// encoding="..." attribute.
TextMode ProbeTextMode(const std::u16string& path);
TextMode TextModeOfFirstLine(std::string_view firstLineBytes);

// A byte line as text: UTF-8 when the bytes are valid UTF-8, else the code page.
std::u16string DecodeLine(std::string_view bytes, text::CodePage singleByte);
// The value of the first element `tag` on the line: the text between the end
// of the opening tag (attributes and a namespace prefix allowed) and the
// first matching closing tag. Character references are decoded.
std::u16string ExtractTagText(std::u16string_view line, std::u16string_view tag);

// Never fails: fields the book does not yield get "_", "noauthor", "notitle".
BookHeader ReadBookHeader(const std::u16string& path);
// The same from a book already open; path only tells a zipped book by its name.
BookHeader ReadBookHeader(fs::ReadOnlyFile& book, const std::u16string& path);

}  // namespace tomeshift
