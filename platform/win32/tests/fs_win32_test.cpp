// What only Windows paths and attributes do.
#include "platform/fs.h"

#include <gtest/gtest.h>

#include "platform/win32/win32.h"
#include "testing/test_support.h"

namespace tomeshift::fs {
namespace {

using win32::Wide;

TEST(FsWin32PathTest, SeparatorsAndAbsolutePaths) {
  EXPECT_EQ(Separator(), u'\\');
  EXPECT_TRUE(IsSeparator(u'\\'));
  EXPECT_TRUE(IsSeparator(u'/'));
  EXPECT_FALSE(IsSeparator(u':'));
  // "C:Books" depends on the drive's current folder and "\Books" on the current drive, so neither
  // is absolute. Two backslashes alone name no server.
  const struct {
    std::u16string path;
    bool absolute;
  } cases[] = {
      {.path = u"C:\\Books\\a.fb2", .absolute = true},
      {.path = u"c:/Books", .absolute = true},
      {.path = u"D:\\", .absolute = true},
      {.path = u"\\\\server\\share", .absolute = true},
      {.path = u"//server/share", .absolute = true},
      {.path = u"C:Books", .absolute = false},
      {.path = u"\\Books", .absolute = false},
      {.path = u"Books\\a.fb2", .absolute = false},
      {.path = u"\\\\", .absolute = false},
      {.path = u"", .absolute = false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << testing::ToFsPath(c.path);
}

// NTFS counts UTF-16 units; under wine the Unix file system below counts UTF-8 bytes.
TEST(FsWin32PathTest, NamesCountWhatTheFileSystemCounts) {
  const bool wine = win32::UnderWine();
  // Three Cyrillic letters and ".fb2" make 3 + 4 = 7 units, or 3 * 2 + 4 = 10 bytes. The book
  // emoji below is a surrogate pair, 2 + 4 = 6 units, and four bytes in UTF-8, 4 + 4 = 8.
  EXPECT_EQ(NameLength(u"Жук.fb2"), wine ? 10u : 7u);
  EXPECT_EQ(NameLength(u"\U0001F4D6.fb2"), wine ? 8u : 6u);
  EXPECT_EQ(NameLength(u"book.fb2"), 8u);
}

class FsWin32NameTest : public testing::TempFolderTest {};

// A name as long as NameLength allows can really be made.
TEST_F(FsWin32NameTest, LongestNameFits) {
  // Each letter is one UTF-16 unit but two UTF-8 bytes, so the loop shortens the name only where
  // bytes are counted, and never splits a character.
  std::u16string name(kMaxNameLength, u'Ж');
  while (NameLength(name) > kMaxNameLength) name.pop_back();
  EXPECT_TRUE(CreateFolder(PathOf(name)));
  EXPECT_EQ(KindOf(PathOf(name)), EntryKind::Folder);
}

TEST(FsWin32PathTest, LibraryAndVolumeRoots) {
  EXPECT_EQ(DefaultLibraryRoot(), u"C:\\Shelvorn\\");
  // Only a drive with its separator, of either slant, is a root; a trailing separator alone does
  // not make one.
  const struct {
    std::u16string folder;
    bool root;
  } cases[] = {
      {.folder = u"C:\\", .root = true},
      {.folder = u"D:/", .root = true},
      {.folder = u"c:\\windows\\", .root = false},
      {.folder = u"C:\\windows", .root = false},
      {.folder = u"", .root = false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsVolumeRoot(c.folder), c.root) << testing::ToFsPath(c.folder);
}

class FsWin32Test : public testing::TempFolderTest {};

// Only one file is written, so the upper-case name has to reach it through the file system's
// case-insensitive lookup.
TEST_F(FsWin32Test, OtherSpellingsNameTheSameFile) {
  testing::WriteBytes(RootPath() / "Book.fb2", "book");
  EXPECT_TRUE(IsSameFile(PathOf(u"Book.fb2"), PathOf(u"BOOK.FB2")));
  std::u16string slashed = PathOf(u"Book.fb2");
  // The temp folder's own separators are turned too, so the whole path is tested with forward
  // slashes.
  for (auto& c : slashed)
    if (c == u'\\') c = u'/';
  EXPECT_TRUE(IsSameFile(PathOf(u"Book.fb2"), slashed));
}

}  // namespace
}  // namespace tomeshift::fs
