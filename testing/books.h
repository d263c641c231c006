// Books made to order for the tests and the fuzzer: FB2 text in any of the
// encodings books come in, and zip archives built byte by byte so a test can
// lie in them. Needs no test framework.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tomeshift::testing {

enum class Encoding { Utf8, Windows1251, Koi8R, Utf16LittleEndian, Utf16BigEndian };

struct Author {
  // Each name is written when given.
  std::u16string first{}, middle{}, last{}, nickname{};
};

struct Fb2Book {
  std::vector<Author> authors{};
  std::u16string title{};
  Encoding encoding = Encoding::Utf8;
  // Whether an XML declaration names the encoding; without it the reader guesses.
  bool declared = true;
  // Put before every element name, such as "fb:", with its xmlns declared.
  std::string prefix{};
  // The title before the authors, as some converters write it.
  bool titleFirst = false;
  // Raw XML (UTF-8) in place of the authors and the title inside <title-info>.
  std::string titleInfo{};
  // Raw XML (UTF-8) in place of the whole <title-info> inside <description>.
  std::string description{};
  // The paragraph's bytes, as they stand in the file (widened for UTF-16).
  std::string body = "text";
  // When set, the body is padded with 'x' so the book has at least this many bytes.
  std::size_t size = 0;
  std::string lineEnd = "\n";
};

std::string Fb2(const Fb2Book& book);

// The text in the encoding, without a byte order mark.
std::string Encoded(std::u16string_view text, Encoding encoding);

struct ZipEntry {
  std::string name{}, data{};
  bool deflated = true;
  std::uint32_t flags = 0;        // bit 0: encrypted
  std::int64_t claimedSize = -1;  // what the archive says the data inflates to
  std::int32_t method = -1;       // overrides the method field
};

// A zip archive of the entries.
std::string ZipOf(const std::vector<ZipEntry>& entries);
// A .fb2.zip archive holding one entry, deflated or stored.
std::string ZipOf(std::string_view entryName, std::string_view data, bool deflated = true);

// Whether the text holds half of a surrogate pair on its own.
bool HasLoneSurrogate(std::u16string_view text);

// size lower-case letters, the same for the same seed: a body that neither
// compresses away nor looks like markup.
std::string Junk(std::size_t size, unsigned seed);

}  // namespace tomeshift::testing
