// What only POSIX paths do.
#include "platform/fs.h"

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace tomeshift::fs {
namespace {

TEST(FsPosixPathTest, OnlySlashSeparates) {
  EXPECT_EQ(Separator(), u'/');
  EXPECT_TRUE(IsSeparator(u'/'));
  EXPECT_FALSE(IsSeparator(u'\\'));
  // Only a leading slash makes a path absolute here: a drive letter counts as relative, and so
  // does the empty path.
  const struct {
    std::u16string path;
    bool absolute;
  } cases[] = {
      {.path = u"/home/a.fb2", .absolute = true}, {.path = u"/", .absolute = true},
      {.path = u"C:\\Books", .absolute = false},  {.path = u"books/a.fb2", .absolute = false},
      {.path = u"", .absolute = false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << testing::ToFsPath(c.path);
}

TEST(FsPosixPathTest, NamesCountUtf8Bytes) {
  // The three Cyrillic letters take two bytes each in UTF-8 and ".fb2" four: 6 + 4 = 10. The emoji
  // below is two UTF-16 units but four bytes, so 4 + 4 = 8.
  EXPECT_EQ(NameLength(u"Жук.fb2"), 10u);
  EXPECT_EQ(NameLength(u"\U0001F4D6.fb2"), 8u);
}

TEST(FsPosixPathTest, LibraryAndVolumeRoots) {
  const std::u16string library = DefaultLibraryRoot();
  EXPECT_TRUE(IsAbsolutePath(library));
  EXPECT_TRUE(library.ends_with(u"/Shelvorn/"));
  EXPECT_TRUE(IsVolumeRoot(u"/"));
}

class FsPosixTest : public testing::TempFolderTest {};

TEST_F(FsPosixTest, FolderInsideVolumeIsNoRoot) {
  // Created first, so that the answer is about a folder that exists and not about a missing path.
  std::filesystem::create_directory(RootPath() / "books");
  EXPECT_FALSE(IsVolumeRoot(PathOf(u"books/")));
}

}  // namespace
}  // namespace tomeshift::fs
