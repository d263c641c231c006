// What only POSIX paths do.
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace tomeshift::fs {
namespace {

TEST(FsPosixPathTest, OnlySlashSeparates) {
  EXPECT_EQ(Separator(), u'/');
  EXPECT_TRUE(IsSeparator(u'/'));
  EXPECT_FALSE(IsSeparator(u'\\'));
  // A drive letter gives no absolute path here: only a leading slash does.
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

// Three Cyrillic letters of two bytes each plus four ASCII bytes make 10; the book emoji, a
// surrogate pair in UTF-16, takes four bytes, so 8.
TEST(FsPosixPathTest, NamesCountUtf8Bytes) {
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
  std::filesystem::create_directory(RootPath() / "books");
  EXPECT_FALSE(IsVolumeRoot(PathOf(u"books/")));
}

// A preallocated download: its size set first, its pieces written in any
// order, one still missing.
TEST_F(FsPosixTest, HolesAreSeen) {
  // Four such pieces make a file of 256 KiB. Without piece 1, the bytes from 65536 to 131071 are
  // never written.
  const std::string piece(64 * 1024, 'x');
  const auto make = [&](const char* name, bool missing) {
    const std::string path = (RootPath() / name).string();
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, 4 * piece.size()), 0);
    for (off_t i : {3, 0, 2, 1}) {
      if (missing && i == 1) continue;
      EXPECT_EQ(::pwrite(fd, piece.data(), piece.size(), i * piece.size()),
                static_cast<ssize_t>(piece.size()));
    }
    ::fsync(fd);
    ::close(fd);
    struct stat st;
    ::stat(path.c_str(), &st);
    // st_blocks counts units of 512 bytes, so a file with a hole has fewer bytes allocated than
    // its size: about 192 of 256 KiB here. The fsync above comes first because a file system may
    // allocate blocks only when data is written out.
    return st.st_blocks * 512 < st.st_size;
  };
  // Asks the volume itself whether it left the gap unallocated; one that fills it in gives
  // HasHoles nothing to find, and the test is skipped.
  const bool holey = make("holey.fb2", true);
  make("whole.fb2", false);
  if (!holey) GTEST_SKIP() << "this volume keeps no holes";
  for (const auto& [name, holes] :
       {std::pair{u"holey.fb2", true}, std::pair{u"whole.fb2", false}}) {
    ReadOnlyFile file;
    ASSERT_TRUE(file.Open(PathOf(name)));
    char first = 0;
    EXPECT_EQ(file.Read(&first, 1), 1u);
    EXPECT_EQ(file.HasHoles(), holes);
    // The read goes on where it was.
    char second = 0;
    // Looking for holes must not move the read position. Piece 0 is all 'x', whereas a position
    // left inside the hole would read a zero byte.
    EXPECT_EQ(file.Read(&second, 1), 1u);
    EXPECT_EQ(second, 'x');
    ReadOnlyFile held;
    ASSERT_TRUE(held.Open(PathOf(name)));
    // The limit of 1 MiB is well above the file's 256 KiB. The answer about holes must be the same
    // once the file is held whole.
    ASSERT_TRUE(held.HoldWhole(1 << 20));
    EXPECT_EQ(held.HasHoles(), holes);
  }
}

}  // namespace
}  // namespace tomeshift::fs
