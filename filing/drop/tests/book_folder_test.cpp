/*
 * Checks how a dropped path becomes the list of books to file, on small trees written to a
 * temporary folder. Put writes one-byte files, so the listing here is judged by names and places,
 * not by book content. The paths it returns are the expected values, compared in order with what
 * BooksOfDroppedItem gives for the item and the library root. One test also passes library folders
 * to FileBook, and another holds FoldersAmong against asking about each item alone.
 */
#include "filing/drop/book_folder.h"
#include "filing/drop/filing_result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/fs.h"
#include "platform/utf8.h"
#include "testing/filing_fixture.h"
#include "testing/links.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

using testing::BooksOfDroppedItem;
using testing::FileBook;

namespace stdfs = std::filesystem;
using testing::ToFsPath;
using testing::WriteBytes;

class BookFolderTest : public testing::TempFolderTest {
 protected:
  std::u16string S() const { return std::u16string(1, fs::Separator()); }
  std::u16string Put(const std::u16string& relative) {
    WriteBytes(ToFsPath(PathOf(relative)), "x");
    return PathOf(relative);
  }
};

// The order is that of whole paths, not of depth: a/deep/z.FB2 comes before b.fb2. Capitals in the
// extension still count, while a plain .zip, a .txt and an empty folder add nothing.
TEST_F(BookFolderTest, BooksAtAnyDepthInPathOrder) {
  const auto b = Put(u"drop" + S() + u"b.fb2");
  const auto a = Put(u"drop" + S() + u"a" + S() + u"deep" + S() + u"z.FB2");
  const auto zip = Put(u"drop" + S() + u"c.fb2.zip");
  Put(u"drop" + S() + u"notes.txt");
  Put(u"drop" + S() + u"d.zip");
  stdfs::create_directories(ToFsPath(PathOf(u"drop" + S() + u"empty")));
  EXPECT_EQ(BooksOfDroppedItem(PathOf(u"drop"), u""), (std::vector<std::u16string>{a, b, zip}));
  EXPECT_EQ(BooksOfDroppedItem(PathOf(u"drop") + S(), u""),
            (std::vector<std::u16string>{a, b, zip}));
}

// More names than one block of the sorted listing holds, most sharing
// nothing with the one before them, some a long part, folders among them.
TEST_F(BookFolderTest, AFolderOfManyBooksInPathOrder) {
  std::vector<std::u16string> expected;
  for (int i = 0; i < 600; ++i) {
    const std::u16string name = Decimal(i) + u"-" + std::u16string(40, u'a' + i % 26) + u".fb2";
    expected.push_back(Put(u"drop" + S() + name));
    // Six values of i (1, 101 and so on to 501) add two more books each, 612 in all. For i = 1 the
    // folder "1-" is a prefix of the file's name, and that name in turn is a prefix of the "x.fb2"
    // one.
    if (i % 100 == 1) {
      expected.push_back(Put(u"drop" + S() + Decimal(i) + u"-" + S() + u"in.fb2"));
      expected.push_back(Put(u"drop" + S() + name + u"x.fb2"));
    }
  }
  // Sorted by UTF-16 code units, not by number: "1-" precedes "10-", since '-' is below '0'.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(BooksOfDroppedItem(PathOf(u"drop"), u""), expected);
}

// A file dropped by itself is returned even with an extension the folder walk passes over, and a
// missing path is returned too, so that filing can report it. Only the empty folder yields an
// empty list.
TEST_F(BookFolderTest, FilesAndMissingItemsStandForThemselves) {
  const auto file = Put(u"x.txt");
  EXPECT_EQ(BooksOfDroppedItem(file, u""), std::vector<std::u16string>{file});
  EXPECT_EQ(BooksOfDroppedItem(PathOf(u"gone.fb2"), u""),
            std::vector<std::u16string>{PathOf(u"gone.fb2")});
  stdfs::create_directories(ToFsPath(PathOf(u"empty")));
  EXPECT_TRUE(BooksOfDroppedItem(PathOf(u"empty"), u"").empty());
}

TEST_F(BookFolderTest, TheLibraryInsideTheDropIsNotWalked) {
  const auto outside = Put(u"drop" + S() + u"a.fb2");
  Put(u"drop" + S() + u"lib" + S() + u"B A" + S() + u" B A. T.fb2");
  const std::u16string library = PathOf(u"drop" + S() + u"lib" + S());
  EXPECT_EQ(BooksOfDroppedItem(PathOf(u"drop"), library), std::vector<std::u16string>{outside});
  // Dropped itself, or a folder inside it: it stands for itself, and is not filed.
  for (const auto& folder : {library, library + u"B A"}) {
    EXPECT_EQ(BooksOfDroppedItem(folder, library), std::vector<std::u16string>{folder});
    // Asks for deletion on purpose: a refused folder must keep its contents, as the last check
    // confirms.
    const auto r = FileBook(folder, library, {.deleteOriginal = true});
    EXPECT_FALSE(r.filed);
    EXPECT_EQ(r.reason, u"папка в библиотеке");
  }
  EXPECT_TRUE(stdfs::exists(ToFsPath(library + u"B A" + S() + u" B A. T.fb2")));
}

// Many items of one folder are told from its listing; what it tells must be
// what asking each item tells.
TEST_F(BookFolderTest, FoldersAmongManyItemsAreToldAsEachWouldBe) {
  std::vector<std::u16string> items;
  for (int i = 0; i < 20; ++i) items.push_back(Put(u"drop" + S() + Decimal(i) + u".fb2"));
  stdfs::create_directories(ToFsPath(PathOf(u"drop" + S() + u"folder.fb2")));
  stdfs::create_directories(ToFsPath(PathOf(u"elsewhere")));
  items.push_back(PathOf(u"drop" + S() + u"folder.fb2"));
  items.push_back(PathOf(u"drop" + S() + u"gone.fb2"));
  items.push_back(PathOf(u"drop"));
  items.push_back(PathOf(u"drop") + S());
  const testing::ScopedFolderLink link(PathOf(u"elsewhere"), PathOf(u"drop" + S() + u"link"));
  if (link.Made()) items.push_back(PathOf(u"drop" + S() + u"link"));
  std::vector<bool> expected;
  for (const auto& item : items) expected.push_back(fs::KindOf(item) == fs::EntryKind::Folder);
  EXPECT_EQ(FoldersAmong(items), expected);
  // Fixed answers for folder.fb2 (index 20, after the twenty files) and gone.fb2 (21), so the
  // comparison above cannot pass merely because both ways err alike.
  EXPECT_EQ(expected[20], true);
  EXPECT_EQ(expected[21], false);
}

// The link a/up leads back to drop, so following it without end would meet book.fb2 again at each
// round. The walk must finish and list the book once.
TEST_F(BookFolderTest, LinkCyclesEnd) {
  const auto book = Put(u"drop" + S() + u"a" + S() + u"book.fb2");
  const testing::ScopedFolderLink up(PathOf(u"drop"), PathOf(u"drop" + S() + u"a" + S() + u"up"));
  if (!up.Made()) GTEST_SKIP() << "links to folders are not available here";
  EXPECT_EQ(BooksOfDroppedItem(PathOf(u"drop"), u""), std::vector<std::u16string>{book});
}

}  // namespace
}  // namespace tomeshift
