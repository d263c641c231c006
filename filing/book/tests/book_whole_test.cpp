#include "filing/book/book_whole.h"

#include <gtest/gtest.h>

#include "testing/books.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

using testing::Encoding;
using testing::Fb2;
using testing::ZipOf;

using BookWholeTest = testing::TempFolderTest;

TEST_F(BookWholeTest, ABookCutShortDoesNotLookWhole) {
  const std::string book = Fb2(
      {.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = testing::Junk(20000, 1)});
  const std::string utf16 = Fb2({.title = u"T", .encoding = Encoding::Utf16LittleEndian});
  const std::string utf16be = Fb2({.title = u"T", .encoding = Encoding::Utf16BigEndian});
  // Without its BOM: the first character's NUL half tells the order.
  const std::string utf16beBare = utf16be.substr(2);
  const std::string zip = ZipOf("b.fb2", book);
  const std::string stored = ZipOf("b.fb2", book, false);
  const std::string two =
      testing::ZipOf({{.name = "a.fb2", .data = book}, {.name = "b.fb2", .data = book}});
  // The end record says one entry more than its directory lists.
  std::string miscounted = two;
  miscounted[miscounted.size() - 22 + 8] = miscounted[miscounted.size() - 22 + 10] = 3;
  const std::size_t middle = book.size() / 2;
  const auto zeroed = [&](std::size_t n) {
    return book.substr(0, middle) + std::string(n, '\0') + book.substr(middle + n);
  };
  const std::string lower = book.substr(0, book.rfind("</FictionBook>")) + "</fictionbook>\n";
  // The end far from the file's end: more than the last bytes looked at first.
  const std::string longComment = "<!-- " + std::string(2000, 'x') + " -->\n";
  std::string utf16Spaces;
  for (int i = 0; i < 1000; ++i) utf16Spaces += std::string(" \0", 2);
  const struct {
    std::string name, bytes;
    bool whole;
  } cases[] = {
      {"whole.fb2", book, true},
      {"spaces.fb2", book + " \r\n\t\n", true},
      {"comment.fb2", book + "<!-- saved by an editor </FictionBook> -->\n", true},
      {"pi.fb2", book + "<?editor saved?>\r\n", true},
      {"nbsp.fb2", book + "\xC2\xA0\n", true},
      {"nbsp-1251.fb2", book + "\xA0", true},
      {"dos-end.fb2", book + "\r\n\x1A", true},
      {"lower-case.fb2", lower, true},
      {"utf16.fb2", utf16, true},
      {"utf16be.fb2", utf16be, true},
      {"utf16be-bare.fb2", utf16beBare, true},
      {"long-comment.fb2", book + longComment, true},
      {"utf16-spaces.fb2", utf16 + utf16Spaces, true},
      // An odd byte at the end is no unit.
      {"utf16-spaces-odd.fb2", utf16 + utf16Spaces + " ", true},
      {"prefixed.fb2", "<fb:FictionBook><fb:body/></fb:FictionBook >\n", true},
      {"nuls-in-body.fb2", zeroed(kLongestNulRun), true},
      {"cut.fb2", book.substr(0, book.size() / 2), false},
      {"tag-cut.fb2", book.substr(0, book.rfind("</FictionBook>") + 5), false},
      {"zeros.fb2", book.substr(0, book.size() / 2) + std::string(book.size() / 2, '\0'), false},
      // A preallocated download with its last piece written: whole at its end.
      {"piece-missing.fb2", zeroed(kLongestNulRun + 1), false},
      {"nuls-after.fb2", book + std::string(3, '\0'), false},
      {"text-after.fb2", book + "more text\n", false},
      {"open-comment.fb2", book + "<!-- cut", false},
      {"long-open-comment.fb2", book + longComment.substr(0, 1500), false},
      {"long-comment-text.fb2", book + longComment + "more text\n", false},
      {"two-dos-ends.fb2", book + "\x1A\x1A", false},
      {"utf16-cut.fb2", utf16.substr(0, utf16.size() - 6), false},
      {"other-tag.fb2", "<FictionBook><body/></body>", false},
      {"empty.fb2", "", false},
      {"whole.fb2.zip", zip, true},
      {"stored.fbz", stored, true},
      {"two.fb2.zip", two, true},
      {"commented.fb2.zip", zip.substr(0, zip.size() - 2) + std::string("\x03\0abc", 5), true},
      {"cut.fb2.zip", zip.substr(0, zip.size() - 10), false},
      {"half.fb2.zip", zip.substr(0, zip.size() / 2), false},
      // The data cut out of the middle: the directory is not where its end
      // record says.
      {"holed.fbz", stored.substr(0, 100) + stored.substr(1100), false},
      {"zeroed.fbz", stored.substr(0, 100) + std::string(1000, '\0') + stored.substr(1100), false},
      {"miscounted.fb2.zip", miscounted, false},
      {"text.fb2.zip", book, false},
  };
  for (const auto& c : cases) {
    const std::u16string path = PathOf(std::u16string(c.name.begin(), c.name.end()));
    testing::WriteBytes(RootPath() / c.name, c.bytes);
    fs::ReadOnlyFile file;
    ASSERT_TRUE(file.Open(path)) << c.name;
    EXPECT_EQ(BookLooksWhole(file, path), c.whole) << c.name;
    // Held in memory, as a small book is, the same.
    fs::ReadOnlyFile held;
    ASSERT_TRUE(held.Open(path)) << c.name;
    held.HoldWhole(1 << 20);
    EXPECT_EQ(BookLooksWhole(held, path), c.whole) << c.name << " (held)";
  }
}

}  // namespace
}  // namespace tomeshift
