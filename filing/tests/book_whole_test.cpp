/*
 * Runs BookLooksWhole over complete and damaged books, each written to disk under a name whose
 * ending matters: the same plain FB2 bytes are whole as .fb2 but not as .fb2.zip. Plain books are
 * judged by their closing tag, archives by their end.
 */
#include "filing/book_whole.h"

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
  const std::string zip = ZipOf("b.fb2", book);
  const std::string stored = ZipOf("b.fb2", book, false);
  // Padding after the closing tag is accepted, but zeros in place of the second half are not, as
  // the tag is gone. The commented archive swaps the two-byte comment length at its end for 3 and
  // adds "abc". The holed one loses 1000 bytes, so its directory lies 1000 bytes before the
  // recorded offset.
  const struct {
    std::string name, bytes;
    bool whole;
  } cases[] = {
      {"whole.fb2", book, true},
      {"spaces.fb2", book + " \r\n\t\n", true},
      {"nuls.fb2", book + std::string(300, '\0'), true},
      {"utf16.fb2", utf16, true},
      {"prefixed.fb2", "<fb:FictionBook><fb:body/></fb:FictionBook >\n", true},
      {"cut.fb2", book.substr(0, book.size() / 2), false},
      {"tag-cut.fb2", book.substr(0, book.rfind("</FictionBook>") + 5), false},
      {"zeros.fb2", book.substr(0, book.size() / 2) + std::string(book.size() / 2, '\0'), false},
      {"other-tag.fb2", "<FictionBook><body/></body>", false},
      {"empty.fb2", "", false},
      {"whole.fb2.zip", zip, true},
      {"stored.fbz", stored, true},
      {"commented.fb2.zip", zip.substr(0, zip.size() - 2) + std::string("\x03\0abc", 5), true},
      {"cut.fb2.zip", zip.substr(0, zip.size() - 10), false},
      {"half.fb2.zip", zip.substr(0, zip.size() / 2), false},
      // The data cut out of the middle: the directory is not where its end
      // record says.
      {"holed.fbz", stored.substr(0, 100) + stored.substr(1100), false},
      {"text.fb2.zip", book, false},
  };
  for (const auto& c : cases) {
    const std::u16string path = PathOf(std::u16string(c.name.begin(), c.name.end()));
    testing::WriteBytes(RootPath() / c.name, c.bytes);
    fs::ReadOnlyFile file;
    ASSERT_TRUE(file.Open(path)) << c.name;
    EXPECT_EQ(BookLooksWhole(file, path), c.whole) << c.name;
  }
}

}  // namespace
}  // namespace tomeshift
