/*
 * Checks the census from the formatted figure up to whole trees on disk. The formatting tests call
 * FormatStatusLine directly, while the fixture's tests build real files in a temporary folder and
 * compare counts, states and the finished Russian line. Wording and spacing are therefore part of
 * what is pinned here.
 */
#include "census/census.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "testing/links.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

namespace stdfs = std::filesystem;
using testing::ToFsPath;
using testing::WriteBytes;

TEST(FormatStatusLineTest, SinglePrecisionMegabytes) {
  // The large rows tell single precision from double. 107497639189 bytes are 102517.7376 Mb, which
  // double would print as .74, but a float this big moves in steps of 1/128 and lands on
  // 102517.734375, hence .73.
  const struct {
    std::int32_t count;
    std::int64_t bytes;
    std::u16string line;
  } cases[] = {
      {.count = 0, .bytes = 0, .line = u"Книг - 0    0.00 Mb"},
      {.count = 1, .bytes = 1, .line = u"Книг - 1    0.00 Mb"},
      {.count = 3, .bytes = 1572864, .line = u"Книг - 3    1.50 Mb"},
      {.count = 2, .bytes = 1048575, .line = u"Книг - 2    1.00 Mb"},
      {.count = 7, .bytes = 1099511934976, .line = u"Книг - 7    1048576.25 Mb"},
      {.count = 100000, .bytes = 107497639189, .line = u"Книг - 100000    102517.73 Mb"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatStatusLine(c.count, c.bytes), c.line) << c.bytes;
}

TEST(FormatStatusLineTest, UserLocaleDoesNotReachTheFigure) {
  // A locale with a decimal comma, where the machine has one.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string it returned.
  const std::string saved = previous ? previous : "C";
  // Stops at the first locale the machine has; with none, the check below still runs under the
  // current one.
  for (const char* name : {"ru_RU.UTF-8", "de_DE.UTF-8", "Russian_Russia.1251", "German"}) {
    if (std::setlocale(LC_NUMERIC, name)) break;
  }
  EXPECT_EQ(FormatStatusLine(3, 1572864), u"Книг - 3    1.50 Mb");
  std::setlocale(LC_NUMERIC, saved.c_str());
}

class CensusTest : public testing::TempFolderTest {
 protected:
  void Put(const std::u16string& relative, std::size_t size) {
    WriteBytes(ToFsPath(PathOf(relative)), std::string(size, 'x'));
  }
  // LibraryFolder cuts the last character off a root, whatever it is, so a root made with PathOf
  // needs this appended: without it "missing" would be looked up as "missin".
  std::u16string S() const { return std::u16string(1, fs::Separator()); }
};

TEST_F(CensusTest, CountsEveryFileAtEveryDepth) {
  Put(u"a.fb2", 524288);
  Put(u"Толстой Лев" + S() + u" b.fb2", 524288);
  Put(u"_Разное" + S() + u"c.fb2", 524288);
  stdfs::create_directories(ToFsPath(PathOf(u"empty" + S() + u"deeper")));
  EXPECT_EQ(CensusStatusLine(Root()), u"Книг - 3    1.50 Mb");
  // Nothing is carried over between two censuses.
  EXPECT_EQ(CensusStatusLine(Root()), u"Книг - 3    1.50 Mb");
}

TEST_F(CensusTest, HiddenAndOtherFilesCount) {
  Put(u"book.fb2", 1);
  Put(u".hidden", 2);
  Put(u"notes.txt", 10);
  EXPECT_EQ(CensusStatusLine(Root()), u"Книг - 3    0.00 Mb");
  // CountLibrary takes the folder as given and cuts nothing off.
  EXPECT_EQ(CountLibrary(Root()).files, 3);
}

TEST_F(CensusTest, EmptyFilesAreNoBooks) {
  // An empty file is a name claimed by a filing that a crash cut short.
  Put(u"B A" + S() + u" B A. T.fb2", 0);
  Put(u"B A" + S() + u" B A. T (2).fb2", 5);
  EXPECT_EQ(CensusStatusLine(Root()), u"Книг - 1    0.00 Mb");
}

TEST_F(CensusTest, EmptyMissingAndUnsetLibraries) {
  // Serves twice: as the one file counted in Root(), and as a root that exists but is no folder.
  Put(u"a file", 3);
  struct Case {
    std::u16string root;
    LibraryState state;
    std::u16string line;
  };
  // A library that is not there must not read as an empty one.
  const Case cases[] = {
      {Root(), LibraryState::Present, u"Книг - 1    0.00 Mb"},
      {PathOf(u"missing") + S(), LibraryState::Missing, u"Нет папки библиотеки"},
      {PathOf(u"missing") + S() + u"deeper" + S(), LibraryState::Missing, u"Нет папки библиотеки"},
      {PathOf(u"a file") + S(), LibraryState::NotAFolder, u"Библиотека - не папка"},
      {u"", LibraryState::Missing, u"Нет папки библиотеки"},
      {u"relative" + S(), LibraryState::Missing, u"Нет папки библиотеки"},
  };
  for (const auto& c : cases) {
    const LibraryCensus census = TakeCensus(c.root);
    EXPECT_EQ(census.state, c.state) << testing::Utf8(c.root);
    EXPECT_EQ(StatusLine(census), c.line) << testing::Utf8(c.root);
    EXPECT_EQ(CensusStatusLine(c.root), c.line) << testing::Utf8(c.root);
  }
  // The counterpart to the missing roots: a folder that is there but empty is Present and shows a
  // zero count.
  stdfs::create_directories(ToFsPath(PathOf(u"empty")));
  EXPECT_EQ(CensusStatusLine(PathOf(u"empty") + S()), u"Книг - 0    0.00 Mb");
}

// CountListing recurses with one listing per level, so this holds 61 at once, the root's included.
TEST_F(CensusTest, DeepNesting) {
  std::u16string path;
  for (int i = 0; i < 60; ++i) path += u"d" + S();
  Put(path + u"deep.fb2", 2048);
  const LibrarySize size = CountLibrary(Root());
  EXPECT_EQ(size.bytes, 2048);
  EXPECT_EQ(size.files, 1);
}

TEST_F(CensusTest, LinkCycleEnds) {
  Put(u"a" + S() + u"book.fb2", 100);
  // The link has the root's identity, which is already on the ancestor list, so the walk skips it
  // and meets the book once.
  const testing::ScopedFolderLink loop(Root(), PathOf(u"a" + S() + u"loop"));
  if (!loop.Made()) GTEST_SKIP() << "links to folders are not available here";
  const LibrarySize size = CountLibrary(Root());
  EXPECT_EQ(size.bytes, 100);
  EXPECT_EQ(size.files, 1);
}

}  // namespace
}  // namespace tomeshift
