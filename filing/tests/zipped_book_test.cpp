/*
 * Builds zip archives in memory, honest and falsified, and checks how a zipped book is read,
 * recognised and filed. Zip assembles the bytes from its entries, with RawDeflate for the data and
 * Le16 and Le32 for the numbers. The tests write such an archive into a temporary folder and pass
 * its path to the code under test. An archive that is not accepted shows as the title "notitle",
 * not as an error.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "filing/book_header.h"
#include "filing/book_source.h"
#include "filing/file_book.h"
#include "platform/fs.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

using testing::ToFsPath;
using testing::Utf8;
using testing::WriteBytes;

// Low byte first, as zip stores numbers. The braces make a string of exactly two characters, so 0
// gives two zero bytes and not an empty string.
std::string Le16(std::uint32_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
// The low half goes first: 0x04034b50 becomes the bytes 50 4B 03 04.
std::string Le32(std::uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

std::string RawDeflate(const std::string& data) {
  z_stream z{};
  // Negative window bits make zlib leave out its own header and checksum, since a zip entry holds
  // the bare deflate stream.
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so a single call with Z_FINISH completes; the
  // string is then cut to the length written.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The defaults describe an honest entry. The tests fill the fields by position, so a new field
// belongs at the end.
struct Entry {
  std::string name, data;
  bool deflate = true;
  std::uint32_t flags = 0;
  std::int64_t claimedSize = -1;  // what the archive says the data inflates to
  std::uint32_t method = 0xFFFF;  // overrides the method field
};

// A small zip writer, enough to build every archive the tests need.
std::string Zip(const std::vector<Entry>& entries) {
  std::string out, directory;
  for (const auto& e : entries) {
    // The deflate flag decides the bytes and method only what the header says, so the two can be
    // made to disagree.
    const std::string stored = e.deflate ? RawDeflate(e.data) : e.data;
    const std::uint32_t method = e.method != 0xFFFF ? e.method : e.deflate ? 8 : 0;
    const std::uint32_t size = e.claimedSize >= 0 ? static_cast<std::uint32_t>(e.claimedSize)
                                                  : static_cast<std::uint32_t>(e.data.size());
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    // The fields that the local header and the directory record share in the same order. Building
    // them once makes a false claim appear in both places.
    const std::string common = Le16(e.flags) + Le16(method) + Le32(0) + Le32(crc) +
                               Le32(static_cast<std::uint32_t>(stored.size())) + Le32(size) +
                               Le16(static_cast<std::uint32_t>(e.name.size())) + Le16(0);
    out += Le32(0x04034b50) + Le16(20) + common + e.name + stored;
    directory += Le32(0x02014b50) + Le16(20) + Le16(20) + common + Le16(0) + Le16(0) + Le16(0) +
                 Le32(0) + Le32(offset) + e.name;
  }
  const auto count = static_cast<std::uint32_t>(entries.size());
  return out + directory + Le32(0x06054b50) + Le16(0) + Le16(0) + Le16(count) + Le16(count) +
         Le32(static_cast<std::uint32_t>(directory.size())) +
         Le32(static_cast<std::uint32_t>(out.size())) + Le16(0);
}

const std::string kBook = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<FictionBook>\n" +
                          Utf8(u"<first-name>Лев</first-name><last-name>Толстой</last-name>\n"
                               u"<book-title>Война и мир</book-title>\n") +
                          "<body>" + std::string(100000, 'x') + "</body></FictionBook>\n";
// The text is split before "<book-title>" only for length; each hex escape ends at a character
// that is no hex digit, and an edit must keep that, or the escape swallows the next letter.
const std::string kBook1251 =
    "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<last-name>\xD7\xE5\xF5\xEE\xE2</last-name>"
    "<book-title>\xD1\xE0\xE4</book-title>\r\n";

struct ZipCase {
  const char* what;
  std::string archive;
  std::u16string title;  // "notitle" when the archive is not trusted
};

class ZippedBookTest : public testing::TempFolderTest {};

TEST_F(ZippedBookTest, HeaderComesFromTheOneBookInside) {
  // The title closes only after 8 MiB of spaces, which deflate shrinks to a small archive.
  std::string bomb = "<book-title>";
  bomb += std::string(8 * 1024 * 1024, ' ');
  bomb += "Bomb</book-title>";
  // "<book-title>" takes 12 bytes and the spaces 100, so "Late" starts at byte 112. A claimed size
  // of 64 ends among the spaces, while the same data with its true size gives the title.
  const std::string late = "<book-title>" + std::string(100, ' ') + "Late</book-title>";
  const std::string good = Zip({{"book.fb2", kBook}});
  const ZipCase cases[] = {
      {"deflated UTF-8", good, u"Война и мир"},
      {"stored", Zip({{"book.fb2", kBook, false}}), u"Война и мир"},
      {"windows-1251 inside", Zip({{"Chekhov.FB2", kBook1251}}), u"Сад"},
      {"a book beside other files", Zip({{"readme.txt", "hi"}, {"b.fb2", kBook}}), u"Война и мир"},
      {"several books", Zip({{"a.fb2", kBook}, {"b.fb2", kBook}}), u"notitle"},
      {"no book", Zip({{"a.txt", kBook}}), u"notitle"},
      {"encrypted", Zip({{"a.fb2", kBook, true, 1}}), u"notitle"},
      {"another method", Zip({{"a.fb2", kBook, true, 0, -1, 12}}), u"notitle"},
      {"truncated", good.substr(0, good.size() / 2), u"notitle"},
      {"damaged data", Zip({{"a.fb2", std::string(5000, '\xFF'), false, 0, -1, 8}}), u"notitle"},
      {"not a zip at all", kBook, u"notitle"},
      {"honest size", Zip({{"a.fb2", late}}), u"Late"},
      {"claims a small size and inflates to more", Zip({{"a.fb2", late, true, 0, 64}}), u"notitle"},
      {"inflates past the header limit", Zip({{"a.fb2", bomb}}), u"notitle"},
      {"empty file", "", u"notitle"},
  };
  for (const auto& c : cases) {
    const std::u16string path = PathOf(u"b.fb2.zip");
    WriteBytes(ToFsPath(path), c.archive);
    EXPECT_EQ(ReadBookHeader(path).Title, c.title) << c.what;
  }
}

TEST_F(ZippedBookTest, OnlyTheDoubleExtensionCounts) {
  const std::string archive = Zip({{"book.fb2", kBook}});
  const struct {
    std::u16string name;
    bool zipped;
  } cases[] = {{u"a.fb2.zip", true}, {u"a.FB2.Zip", true}, {u"a.zip", false}, {u"a.fb2zip", false},
               {u"fb2.zip", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsZippedBookName(PathOf(c.name)), c.zipped) << Utf8(c.name);
    // This name is checked only as a name; no archive is written or read under it.
    if (c.name == u"fb2.zip") continue;
    WriteBytes(ToFsPath(PathOf(c.name)), archive);
    EXPECT_EQ(ReadBookHeader(PathOf(c.name)).Title == u"Война и мир", c.zipped) << Utf8(c.name);
  }
}

TEST_F(ZippedBookTest, FiledWithItsDoubleExtensionAndNeverUnpacked) {
  const std::string archive = Zip({{"book.fb2", kBook}});
  const std::u16string path = PathOf(u"download.FB2.ZIP");
  WriteBytes(ToFsPath(path), archive);
  const std::u16string library = PathOf(u"lib") + fs::Separator();
  const auto r = FileBook(path, library, true, false);
  ASSERT_TRUE(r.Filed) << Utf8(r.Reason);
  // The original is renamed in its own folder after the author and title found inside, and its
  // extension keeps its capitals.
  EXPECT_EQ(r.Path, PathOf(u"Толстой Лев. Война и мир.FB2.ZIP"));
  EXPECT_EQ(testing::ReadBytes(ToFsPath(r.CopyPath)), archive);
}

}  // namespace
}  // namespace tomeshift
