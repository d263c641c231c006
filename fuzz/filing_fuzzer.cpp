// Any bytes, as a book, as an archive and inside a good archive, through the
// header reader; and any UTF-16 as header fields through the name builder.
// Whatever comes in: no crash, no hang, no read out of bounds, and names
// that cannot steer a path and fit the name limit.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "filing/book/book_header.h"
#include "filing/naming/book_name.h"
#include "platform/fs.h"
#include "platform/linux/utf8_path.h"
#include "testing/books.h"
#include "testing/header_at_path.h"

namespace {

using namespace tomeshift;
using testing::HasLoneSurrogate;

void Require(bool ok, const char* rule, const std::u16string& text) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s in \"%s\"\n", rule, posix::PathToBytes(text).c_str());
  std::abort();
}

constexpr std::u16string_view kSteering = u"\\/:*?\"<>|";

// A last or first name as it enters a file and a folder name.
void CheckNamePart(const std::u16string& name) {
  Require(!name.empty(), "empty name", name);
  Require(name.front() != u' ' && name.back() != u' ', "untrimmed name", name);
  for (char16_t c : name) {
    Require(c >= 0x20, "control character in a name", name);
    Require(kSteering.find(c) == kSteering.npos, "reserved character in a name", name);
  }
}

// A whole file or folder name: one component that fits, whatever the title;
// a file name must fit with the leading space of an author folder's copy.
void CheckComponent(const std::u16string& name, bool leadingSpace, bool surrogatesIn) {
  Require(!name.empty(), "empty component", name);
  Require(name != u"." && name != u"..", "dot component", name);
  Require(fs::NameLength((leadingSpace ? u" " : u"") + name) <= fs::kMaxNameLength,
          "over the name limit", name);
  Require(surrogatesIn || !HasLoneSurrogate(name), "a character cut in half", name);
  for (char16_t c : name) {
    Require(c >= 0x20, "control character", name);
    Require(c == u'|' || kSteering.find(c) == kSteering.npos, "separator or reserved character",
            name);
  }
  const std::string bytes = posix::PathToBytes(name);
  Require(bytes.find('/') == bytes.npos && bytes.find('\0') == bytes.npos, "separator in the bytes",
          name);
}

void CheckHeader(const BookHeader& header) {
  Require(!header.firstName.empty() && !header.lastName.empty() && !header.title.empty(),
          "empty header field", header.title);
  const bool surrogatesIn = HasLoneSurrogate(header.firstName) ||
                            HasLoneSurrogate(header.lastName) || HasLoneSurrogate(header.title);
  const BookNames names = NamesOfHeader(header);
  CheckNamePart(names.lastName);
  CheckNamePart(names.firstName);
  const struct {
    const char16_t *extension, *suffix;
  } variants[] = {{u"fb2", u""}, {u"fb2.zip", u" (2)"}, {u"", u" (999)"}};
  for (const auto& v : variants) {
    const std::u16string name = BookFileName(names, v.extension, v.suffix);
    Require(!name.empty(), "no name at all", names.title);
    CheckComponent(name, true, surrogatesIn);
  }
  CheckComponent(AuthorFolderName(names), false, surrogatesIn);
}

// A plain array: it must outlive the exit handler that empties it.
char gFolder[64];

void RemoveFolder() {
  for (const char* name : {"/book.fb2", "/book.fb2.zip", "/inner.fb2.zip"})
    unlink((std::string(gFolder) + name).c_str());
  rmdir(gFolder);
}

const char* Folder() {
  if (!gFolder[0]) {
    const char* base = std::getenv("TMPDIR");
    if (!base || !*base) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::snprintf(gFolder, sizeof gFolder, "%s/tomeshift-fuzz-XXXXXX", base);
    if (!mkdtemp(gFolder)) std::abort();
    std::atexit(RemoveFolder);
  }
  return gFolder;
}

BookHeader ReadAs(const char* name, std::string_view bytes) {
  const std::string path = std::string(Folder()) + name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return testing::ReadHeaderAt(posix::PathFromBytes(path));
}

// Fields straight from the input as UTF-16 code units, split at U+FFFF, so
// every code unit reaches the name builder.
BookHeader HeaderOfUnits(std::string_view input) {
  BookHeader header;
  std::u16string* fields[] = {&header.lastName, &header.firstName, &header.title};
  std::size_t field = 0;
  for (std::size_t i = 0; i + 1 < input.size() && field < 3; i += 2) {
    const auto unit = static_cast<char16_t>(static_cast<unsigned char>(input[i]) |
                                            (static_cast<unsigned char>(input[i + 1]) << 8));
    if (unit == 0xFFFF)
      ++field;
    else
      *fields[field] += unit;
  }
  // ReadBookHeader never returns an empty field.
  if (header.firstName.empty()) header.firstName = u"_";
  if (header.lastName.empty()) header.lastName = u"noauthor";
  if (header.title.empty()) header.title = u"notitle";
  return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  CheckHeader(ReadAs("/book.fb2", input));
  CheckHeader(ReadAs("/book.fb2.zip", input));
  CheckHeader(ReadAs("/inner.fb2.zip", testing::ZipOf("book.fb2", input, size % 2 == 0)));
  CheckHeader(HeaderOfUnits(input));

  // The pure pieces, on the input as one line.
  const TextMode mode = TextModeOfFirstLine(input);
  const std::u16string line = DecodeLine(input, mode.singleByte);
  for (const char16_t* tag : {u"first-name", u"last-name", u"nickname", u"book-title"})
    ExtractTagText(line, tag);
  return 0;
}
