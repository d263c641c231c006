// Linux file names are bytes; names that are not UTF-8 must still be filed.
#include <gtest/gtest.h>

#include "filing/drop/filing_result.h"
#include "platform/linux/utf8_path.h"
#include "testing/books.h"
#include "testing/filing_fixture.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

using testing::FileBook;

namespace stdfs = std::filesystem;

// A path held as UTF-16 must turn back into exactly the bytes the system gave, or the file could
// not be opened again, so even malformed UTF-8 has to survive.
TEST(PathBytesTest, EveryByteStringSurvivesTheRoundTrip) {
  const std::string cases[] = {
      "plain",
      "Толстой",
      "\xFF\xFE",
      "a\xC3",
      "\xD0z lead without its tail",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80 too big",
      "\xC0\xAF overlong",
      "\xF0\x9F\x98\x80 emoji",
  };
  std::string reused;  // longer and shorter in turn
  for (const auto& bytes : cases) {
    EXPECT_EQ(posix::PathToBytes(posix::PathFromBytes(bytes)), bytes);
    // The same buffer serves each case, so bytes left from a longer one would show in a shorter
    // one.
    posix::PathToBytes(posix::PathFromBytes(bytes), reused);
    EXPECT_EQ(reused, bytes);
  }
  // A round trip alone would accept any reversible mapping; this pins valid UTF-8 to its usual
  // UTF-16 text.
  EXPECT_EQ(posix::PathFromBytes("Лев"), u"Лев");
}

using NonUtf8NameTest = testing::TempFolderTest;

TEST_F(NonUtf8NameTest, BookInAFolderWithABytesName) {
  const std::string root = RootPath().string();
  const std::string folder = root + "/in-\xE9\xFF";
  stdfs::create_directories(folder);
  const std::string book =
      testing::Fb2({.authors = {{.last = u"B"}}, .title = u"T", .titleFirst = true});
  testing::WriteBytes(folder + "/\xFE-book.fb2", book);

  const auto r = FileBook(posix::PathFromBytes(folder + "/\xFE-book.fb2"),
                          posix::PathFromBytes(root + "/lib/"), {});
  EXPECT_TRUE(r.filed) << testing::Utf8(r.reason);
  // Only the file's own name is replaced by the built one; the folder's odd bytes must come
  // through unchanged, hence the comparison in bytes.
  EXPECT_EQ(posix::PathToBytes(r.path), folder + "/B _. T.fb2");
  EXPECT_EQ(testing::ReadBytes(folder + "/B _. T.fb2"), book);
  EXPECT_EQ(testing::ReadBytes(root + "/lib/B _/ B _. T.fb2"), book);
}

}  // namespace
}  // namespace tomeshift
