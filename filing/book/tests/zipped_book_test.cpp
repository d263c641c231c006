/*
 * Checks how a book packed in a ZIP archive is recognised, read and filed. Archives are built in
 * memory, written under a chosen name, and then passed to the header reader, the name checks, the
 * folder scan or the whole filing step. The tests share two book texts, and most run a table of
 * cases whose label or name is printed on failure. Name and content are tested apart: the first
 * test keeps one name and varies the archive, the second keeps one archive and varies the name.
 */
#include <gtest/gtest.h>

#include "filing/book/book_header.h"
#include "filing/book/book_source.h"
#include "filing/drop/book_folder.h"
#include "filing/drop/filing_result.h"
#include "platform/fs.h"
#include "testing/books.h"
#include "testing/filing_fixture.h"
#include "testing/header_at_path.h"

namespace tomeshift {
namespace {

using testing::BooksOfDroppedItem;

using testing::Fb2;
using testing::ToFsPath;
using testing::Utf8;
using testing::WriteBytes;
using testing::ZipOf;

const std::string kBook = Fb2({.authors = {{.first = u"Лев", .last = u"Толстой"}},
                               .title = u"Война и мир",
                               .body = std::string(100000, 'x')});
// Cyrillic letters are single bytes here, so the title comes out right only if the encoding is
// still honoured after unpacking.
const std::string kBook1251 = Fb2({.authors = {{.last = u"Чехов"}},
                                   .title = u"Сад",
                                   .encoding = testing::Encoding::Windows1251,
                                   .lineEnd = "\r\n"});

struct ZipCase {
  const char* what;
  std::string archive;
  std::u16string title;  // "notitle" when the archive is not trusted
};

using ZippedBookTest = testing::FilingTest;

// Every refused archive must give "notitle" rather than a partial or guessed title. A second file
// beside the book is accepted under this .fb2.zip name, while the plain .zip test below refuses
// it.
TEST_F(ZippedBookTest, HeaderComesFromTheOneBookInside) {
  // The title text comes after 8 MiB of spaces, so a small archive unpacks to a great deal before
  // the title can end.
  std::string bomb = "<book-title>";
  bomb += std::string(8 * 1024 * 1024, ' ');
  bomb += "Bomb</book-title>";
  // 12 + 100 + 4 + 13 = 129 bytes. That is more than the 64 claimed in one case below, and still
  // fits the single length byte used in the stored block.
  const std::string late = "<book-title>" + std::string(100, ' ') + "Late</book-title>";
  const std::string good = ZipOf({{"book.fb2", kBook}});
  // Raw deflate: empty stored blocks, then a last stored block holding a title.
  const auto emptyBlocksThenLate = [&late](std::size_t blocks) {
    std::string data;
    // Each block is five bytes that unpack to nothing. The explicit length is needed because the
    // literal begins with a NUL. With kMaxInflatedHeader / 4 blocks the packed input is about 1.25
    // times the limit while the output stays at 129 bytes, so counting output alone would not stop
    // the reader.
    for (std::size_t i = 0; i < blocks; ++i) data += std::string("\x00\x00\x00\xFF\xFF", 5);
    const auto n = static_cast<unsigned char>(late.size());
    // Header of the last block: the final bit, the length with its low byte first, then the
    // length's complement. For 129 that is 01 81 00 7E FF. The high bytes are fixed, so the text
    // must stay under 256 bytes.
    data += std::string{'\x01', static_cast<char>(n), '\0', static_cast<char>(~n), '\xFF'} + late;
    // The bytes are already deflate data, so they go in as they are, with method 8 set by hand.
    // The claimed size is the true unpacked one, which leaves the empty blocks as the only oddity.
    return ZipOf({{.name = "a.fb2",
                   .data = data,
                   .deflated = false,
                   .claimedSize = static_cast<std::int64_t>(late.size()),
                   .method = 8}});
  };
  const ZipCase cases[] = {
      {"deflated UTF-8", good, u"Война и мир"},
      {"stored", ZipOf({{.name = "book.fb2", .data = kBook, .deflated = false}}), u"Война и мир"},
      {"windows-1251 inside", ZipOf({{"Chekhov.FB2", kBook1251}}), u"Сад"},
      {"a book beside other files", ZipOf({{"readme.txt", "hi"}, {"b.fb2", kBook}}),
       u"Война и мир"},
      {"several books", ZipOf({{"a.fb2", kBook}, {"b.fb2", kBook}}), u"notitle"},
      {"no book", ZipOf({{"a.txt", kBook}}), u"notitle"},
      {"encrypted", ZipOf({{.name = "a.fb2", .data = kBook, .flags = 1}}), u"notitle"},
      {"another method", ZipOf({{.name = "a.fb2", .data = kBook, .method = 12}}), u"notitle"},
      {"truncated", good.substr(0, good.size() / 2), u"notitle"},
      {"damaged data",
       ZipOf(
           {{.name = "a.fb2", .data = std::string(5000, '\xFF'), .deflated = false, .method = 8}}),
       u"notitle"},
      {"not a zip at all", kBook, u"notitle"},
      {"honest size", ZipOf({{"a.fb2", late}}), u"Late"},
      {"claims a small size and inflates to more",
       ZipOf({{.name = "a.fb2", .data = late, .claimedSize = 64}}), u"notitle"},
      {"inflates past the header limit", ZipOf({{"a.fb2", bomb}}), u"notitle"},
      {"empty deflate blocks, then the title", emptyBlocksThenLate(1000), u"Late"},
      {"empty deflate blocks past the header limit", emptyBlocksThenLate(kMaxInflatedHeader / 4),
       u"notitle"},
      {"empty file", "", u"notitle"},
  };
  for (const auto& c : cases) {
    // One path serves all cases, so only the archive's bytes can change the result.
    const std::u16string path = PathOf(u"b.fb2.zip");
    WriteBytes(ToFsPath(path), c.archive);
    EXPECT_EQ(testing::ReadHeaderAt(path).title, c.title) << c.what;
  }
}

TEST_F(ZippedBookTest, OnlyZippedBookNamesCount) {
  const std::string archive = ZipOf({{"book.fb2", kBook}});
  const struct {
    std::u16string name;
    bool zipped, doubleExtension;
    // Members are initialised in order, so this default sees the zipped value set just before it.
    // Only a.zip overrides it.
    bool read = zipped;
  } cases[] = {
      {.name = u"a.fb2.zip", .zipped = true, .doubleExtension = true},
      {.name = u"a.FB2.Zip", .zipped = true, .doubleExtension = true},
      {.name = u"a.fbz", .zipped = true, .doubleExtension = false},
      {.name = u"a.FbZ", .zipped = true, .doubleExtension = false},
      // Read as a book since it holds one; not a zipped book's name all the same.
      {.name = u"a.zip", .zipped = false, .doubleExtension = false, .read = true},
      {.name = u"a.fb2zip", .zipped = false, .doubleExtension = false},
      {.name = u"a.fbz.txt", .zipped = false, .doubleExtension = false},
      {.name = u"fb2.zip", .zipped = false, .doubleExtension = false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsZippedBookName(PathOf(c.name)), c.doubleExtension) << Utf8(c.name);
    EXPECT_EQ(IsZippedBook(PathOf(c.name)), c.zipped) << Utf8(c.name);
    // This name also ends in .zip and the archive holds one book, as with a.zip, so only the two
    // name checks apply to it.
    if (c.name == u"fb2.zip") continue;
    WriteBytes(ToFsPath(PathOf(c.name)), archive);
    EXPECT_EQ(testing::ReadHeaderAt(PathOf(c.name)).title == u"Война и мир", c.read)
        << Utf8(c.name);
  }
}

TEST_F(ZippedBookTest, DroppedFoldersCollectFbz) {
  const std::string archive = ZipOf({{"book.fb2", kBook}});
  for (const char16_t* name : {u"a.fbz", u"b.FBZ", u"c.fbz.txt", u"d.fbzz"})
    WriteBytes(ToFsPath(PathOf(name)), archive);
  // The vectors are compared whole, so the order counts as well as the names.
  const std::vector<std::u16string> expected = {PathOf(u"a.fbz"), PathOf(u"b.FBZ")};
  EXPECT_EQ(BooksOfDroppedItem(Root(), u""), expected);
}

// The extension keeps the letter case it was dropped with, and the copy must equal the archive
// byte for byte. The two extensions differ, so the second file does not meet the first one's name.
TEST_F(ZippedBookTest, FiledWithItsExtensionAsWrittenAndNeverUnpacked) {
  const std::string archive = ZipOf({{"Book.FB2", kBook}});
  const struct {
    std::u16string dropped, renamed;
    bool toMisc;
  } cases[] = {
      {.dropped = u"download.FB2.ZIP",
       .renamed = u"Толстой Лев. Война и мир.FB2.ZIP",
       .toMisc = true},
      {.dropped = u"download.Fbz", .renamed = u"Толстой Лев. Война и мир.Fbz", .toMisc = false}};
  for (const auto& c : cases) {
    const auto r = File(Drop(c.dropped, archive), {.copyToMisc = c.toMisc});
    ASSERT_TRUE(r.filed) << Utf8(r.reason);
    EXPECT_EQ(r.path, source_ + c.renamed);
    EXPECT_EQ(testing::ReadBytes(ToFsPath(r.copyPath)), archive) << Utf8(c.dropped);
  }
}

// Unlike the names above, a plain .zip extension is not kept: download.Zip becomes .fb2.zip once
// filed.
TEST_F(ZippedBookTest, APlainZipIsABookOnlyWhenItHoldsOneBookAndNothingElse) {
  const struct {
    const char* what;
    std::string archive;
    bool filed;
  } cases[] = {
      {"one book", ZipOf({{"Book.fb2", kBook}}), true},
      {"one book in a folder", ZipOf({{"books/", ""}, {"books/Book.FB2", kBook}}), true},
      {"one book, stored", ZipOf({{.name = "b.fb2", .data = kBook, .deflated = false}}), true},
      {"two books", ZipOf({{"a.fb2", kBook}, {"b.fb2", kBook}}), false},
      {"a book and another file", ZipOf({{"Book.fb2", kBook}, {"cover.jpg", "jpeg"}}), false},
      {"an empty zip", ZipOf(std::vector<testing::ZipEntry>{}), false},
      {"not a zip: a book's text under the name", kBook, false},
      {"a folder only", ZipOf({{"books/", ""}}), false},
  };
  for (const auto& c : cases) {
    const std::u16string dropped = Drop(u"download.Zip", c.archive);
    const auto r = File(dropped);
    // An assertion, since the branch below reads paths or a reason that fit only the expected
    // outcome.
    ASSERT_EQ(r.filed, c.filed) << c.what << ": " << Utf8(r.reason);
    if (c.filed) {
      EXPECT_EQ(r.path, source_ + u"Толстой Лев. Война и мир.fb2.zip") << c.what;
      EXPECT_EQ(testing::ReadBytes(ToFsPath(r.copyPath)), c.archive) << c.what;
      // The copy goes into the author's folder, and its name starts with a space that the renamed
      // source lacks.
      EXPECT_EQ(r.copyPath,
                Library() + u"Толстой Лев" + sep_ + u" Толстой Лев. Война и мир.fb2.zip")
          << c.what;
      // Both files go before the next case, which would otherwise meet the same names. The refused
      // cases also expect no files in the library.
      std::filesystem::remove(ToFsPath(r.path));
      std::filesystem::remove(ToFsPath(r.copyPath));
    } else {
      // Left exactly as it was.
      EXPECT_EQ(r.reason, u"не книга FB2") << c.what;
      EXPECT_EQ(testing::ReadBytes(ToFsPath(dropped)), c.archive) << c.what;
      EXPECT_TRUE(testing::FilesBelow(ToFsPath(Library())).empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace tomeshift
