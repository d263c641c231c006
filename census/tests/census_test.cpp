/*
 * Checks the census from the formatted status line up to the background thread. The walk tests
 * build small trees in a temporary folder and compare counts, bytes and library states, including
 * links that loop and a walk that is stopped. Adjusted figures are checked from plain values, with
 * no folder involved. The thread tests wait on a condition variable that the census callback
 * signals, then take the figure, so they depend on real time only through short recount and look
 * intervals and a generous upper bound.
 */
#include "census/census.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "census/census_thread.h"
#include "platform/fs.h"
#include "testing/links.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

namespace stdfs = std::filesystem;
using testing::ToFsPath;
using testing::WriteBytes;

// The large cases tell single from double precision. 1099511934976 bytes are 1048576.29 Mb
// exactly, but floats of that size lie 131072 bytes apart, so the total becomes 2^40 + 262144 and
// prints as .25. Likewise 107497639189 bytes would print as .74 in double precision and print as
// .73 here. 1048575 bytes, just under one megabyte, round up to 1.00.
TEST(FormatStatusLineTest, SinglePrecisionMegabytes) {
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
  // Copied at once, since later setlocale calls may overwrite the string the pointer refers to.
  const std::string saved = previous ? previous : "C";
  for (const char* name : {"ru_RU.UTF-8", "de_DE.UTF-8", "Russian_Russia.1251", "German"}) {
    if (std::setlocale(LC_NUMERIC, name)) break;
  }
  EXPECT_EQ(FormatStatusLine(3, 1572864), u"Книг - 3    1.50 Mb");
  // The locale belongs to the whole process, so tests that run later would inherit a changed one.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

class CensusTest : public testing::TempFolderTest {
 protected:
  void Put(const std::u16string& relative, std::size_t size) {
    WriteBytes(ToFsPath(PathOf(relative)), std::string(size, 'x'));
  }
  std::u16string S() const { return std::u16string(1, fs::Separator()); }
};

// Three files of 524288 bytes make 1572864 bytes, or 1.50 Mb; the nested empty folders add nothing
// to either figure.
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
  // The 13 bytes round to 0.00 Mb, so only the count shows that no file was passed over.
  EXPECT_EQ(CensusStatusLine(Root()), u"Книг - 3    0.00 Mb");
  EXPECT_EQ(CountLibrary(Root()).files, 3);
}

TEST_F(CensusTest, EmptyFilesAreNoBooks) {
  // An empty file is a name claimed by a filing that a crash cut short.
  Put(u"B A" + S() + u" B A. T.fb2", 0);
  Put(u"B A" + S() + u" B A. T (2).fb2", 5);
  EXPECT_EQ(CensusStatusLine(Root()), u"Книг - 1    0.00 Mb");
}

TEST_F(CensusTest, EmptyMissingAndUnsetLibraries) {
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
  // The empty and relative roots are refused before any listing is tried. For the others that
  // fail, the root cannot be opened and the kind of entry found at the path decides the state; the
  // trailing separator is taken off first, so a plain file is recognized as one.
  for (const auto& c : cases) {
    const LibraryCensus census = TakeCensus(c.root);
    EXPECT_EQ(census.state, c.state) << testing::Utf8(c.root);
    EXPECT_EQ(StatusLine(census), c.line) << testing::Utf8(c.root);
    EXPECT_EQ(CensusStatusLine(c.root), c.line) << testing::Utf8(c.root);
  }
  // An existing folder without books is Present and shows a zero count, unlike the missing library
  // above.
  stdfs::create_directories(ToFsPath(PathOf(u"empty")));
  EXPECT_EQ(CensusStatusLine(PathOf(u"empty") + S()), u"Книг - 0    0.00 Mb");
}

// The walk recurses once per level and keeps each open listing and its identity until that level
// is done, here 60 levels below the root.
TEST_F(CensusTest, DeepNesting) {
  std::u16string path;
  for (int i = 0; i < 60; ++i) path += u"d" + S();
  Put(path + u"deep.fb2", 2048);
  const LibrarySize size = CountLibrary(Root());
  EXPECT_EQ(size.bytes, 2048);
  EXPECT_EQ(size.files, 1);
}

// The root's identity is on the ancestor list from the start, so the link inside "a" that leads
// back to it is skipped. Followed, it would reach book.fb2 again on each turn and raise both
// figures.
TEST_F(CensusTest, LinkCycleEnds) {
  Put(u"a" + S() + u"book.fb2", 100);
  const testing::ScopedFolderLink loop(Root(), PathOf(u"a" + S() + u"loop"));
  if (!loop.Made()) GTEST_SKIP() << "links to folders are not available here";
  const LibrarySize size = CountLibrary(Root());
  EXPECT_EQ(size.bytes, 100);
  EXPECT_EQ(size.files, 1);
}

TEST_F(CensusTest, AStopEndsTheWalkWithoutAFigure) {
  Put(u"a" + S() + u"book.fb2", 100);
  Put(u"b.fb2", 10);
  std::atomic<bool> stop{false};
  const std::optional<LibraryCensus> whole = TakeCensus(Root(), stop);
  ASSERT_TRUE(whole);
  EXPECT_EQ(StatusLine(*whole), CensusStatusLine(Root()));
  // The walk looks at the flag only after it has read an entry, so the folder must hold something
  // for a stop to leave no figure; an empty one would still give a whole census.
  stop.store(true);
  EXPECT_FALSE(TakeCensus(Root(), stop));
}

// Sums are made in 64 bits and then clamped: 1 - 4 files and 10 - 400 bytes both end at 0, and
// 2147483000 + 1000 files stop at 2147483647, the largest 32-bit count. A missing library turns
// Present only when files were added, while one that is no folder keeps its state whatever is
// added.
TEST(AdjustedCensusTest, ADropOrAnUndoMovesTheFigureWithoutAWalk) {
  const auto present = [](std::int32_t files, std::int64_t bytes) {
    return LibraryCensus{LibraryState::Present, {files, bytes}};
  };
  const struct {
    const char* what;
    LibraryCensus before;
    std::int64_t files, bytes;
    std::u16string line;
  } cases[] = {
      {"copies made", present(3, 1572864), 2, 524288, u"Книг - 5    2.00 Mb"},
      {"copies removed", present(3, 1572864), -1, -524288, u"Книг - 2    1.00 Mb"},
      {"more removed than counted", present(1, 10), -4, -400, u"Книг - 0    0.00 Mb"},
      {"the library made by the drop",
       {LibraryState::Missing, {}},
       2,
       1048576,
       u"Книг - 2    1.00 Mb"},
      {"a missing library, nothing made",
       {LibraryState::Missing, {}},
       0,
       0,
       u"Нет папки библиотеки"},
      {"a library that is no folder",
       {LibraryState::NotAFolder, {}},
       1,
       100,
       u"Библиотека - не папка"},
      {"past the count's range", present(2147483000, 0), 1000, 0, u"Книг - 2147483647    0.00 Mb"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StatusLine(AdjustedCensus(c.before, c.files, c.bytes)), c.line) << c.what;
}

// A census thread with what it hands over kept for the test.
class CensusThreadTest : public CensusTest {
 protected:
  void Ready() {
    // Taking the mutex closes the gap between a failed Take and the wait in NextFigure. Without it
    // the notification could fall into that gap and be lost, and the test would wait for the whole
    // bound.
    const std::lock_guard lock(mutex_);
    ready_.notify_all();
  }
  // The next figure the thread hands over, or none within a generous bound.
  std::optional<LibraryCensus> NextFigure(CensusThread& census) {
    std::unique_lock lock(mutex_);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    LibraryCensus figure;
    // A wake-up alone proves nothing, as it may be spurious or belong to a result since dropped,
    // so Take decides. The bound is one fixed point in time, so repeated wake-ups do not extend
    // it. Take locks the census's mutex while this one is held; that cannot deadlock, because the
    // census thread calls back with its own mutex released.
    while (!census.Take(figure))
      if (ready_.wait_until(lock, bound) == std::cv_status::timeout) return std::nullopt;
    return figure;
  }
  // The callback keeps a pointer to the fixture, so a CensusThread must be destroyed before it. As
  // a local of the test body it is, and its destructor joins the thread.
  std::function<void()> Callback() {
    return [this] { Ready(); };
  }

  std::mutex mutex_;
  std::condition_variable ready_;
};

TEST_F(CensusThreadTest, OnlyTheLibraryStartedLastIsHandedOver) {
  Put(u"a" + S() + u"one.fb2", 1048576);
  Put(u"a" + S() + u"two.fb2", 1048576);
  Put(u"b" + S() + u"three.fb2", 524288);
  CensusThread census(Callback());
  census.Start(PathOf(u"a") + S(), CensusThread::When::Now);
  // Whether the first count is still under way or already waits to be taken, this second Start
  // drops it. A figure of 2.00 Mb would have come from "a"; only the 0.50 Mb of "b" may arrive.
  census.Start(PathOf(u"b") + S(), CensusThread::When::Now);
  const std::optional<LibraryCensus> figure = NextFigure(census);
  ASSERT_TRUE(figure);
  EXPECT_EQ(StatusLine(*figure), u"Книг - 1    0.50 Mb");
  // Taken once.
  LibraryCensus again;
  EXPECT_FALSE(census.Take(again));
}

TEST_F(CensusThreadTest, TheLibraryIsCountedAgainNowAndThen) {
  Put(u"one.fb2", 1048576);
  CensusThread census(Callback(), std::chrono::milliseconds(20));
  census.Start(Root(), CensusThread::When::Now);
  std::optional<LibraryCensus> figure = NextFigure(census);
  ASSERT_TRUE(figure);
  EXPECT_EQ(StatusLine(*figure), u"Книг - 1    1.00 Mb");
  // Another program files a book.
  Put(u"A B" + S() + u"two.fb2", 1048576);
  // Counts made before the second file was there may still be handed over, so figures of one file
  // are passed over, up to a limit that ends the test if the new book is never seen.
  for (int round = 0; round < 1000 && figure && figure->size.files == 1; ++round)
    figure = NextFigure(census);
  ASSERT_TRUE(figure);
  EXPECT_EQ(StatusLine(*figure), u"Книг - 2    2.00 Mb");
}

TEST_F(CensusThreadTest, ALibraryThatGoesAwayOrComesBackIsCountedAtOnce) {
  const std::u16string library = PathOf(u"card") + S() + u"library" + S();
  Put(u"card" + S() + u"library" + S() + u"one.fb2", 1048576);
  // No recount falls due while the test runs: only a look finds the change.
  CensusThread census(Callback(), std::chrono::hours(1), std::chrono::milliseconds(20));
  census.Start(library, CensusThread::When::Now);
  std::optional<LibraryCensus> figure = NextFigure(census);
  ASSERT_TRUE(figure);
  EXPECT_EQ(StatusLine(*figure), u"Книг - 1    1.00 Mb");
  const stdfs::path card = ToFsPath(PathOf(u"card"));
  stdfs::path away = card;
  away += " away";
  // Moving the parent takes the whole library path away. The next look finds no folder where the
  // last count had one, which makes a count due at once, and that count reports the library as
  // missing.
  stdfs::rename(card, away);
  figure = NextFigure(census);
  ASSERT_TRUE(figure);
  EXPECT_EQ(StatusLine(*figure), u"Нет папки библиотеки");
  // The count of the missing library recorded the folder as absent, so its return is again a
  // change that a look can find.
  stdfs::rename(away, card);
  figure = NextFigure(census);
  ASSERT_TRUE(figure);
  EXPECT_EQ(StatusLine(*figure), u"Книг - 1    1.00 Mb");
}

TEST_F(CensusThreadTest, AStoppedCensusHandsNothingOver) {
  Put(u"one.fb2", 100);
  // With a recount due 1 ms after each count, another count is likely to be under way or waiting
  // when Stop is called.
  CensusThread census(Callback(), std::chrono::milliseconds(1));
  census.Start(Root(), CensusThread::When::Now);
  ASSERT_TRUE(NextFigure(census));
  census.Stop();
  // Whatever it counted meanwhile is dropped with the stop.
  LibraryCensus figure;
  EXPECT_FALSE(census.Take(figure));
}

}  // namespace
}  // namespace tomeshift
