// tomeshift-file killed with SIGKILL in the middle of a drop of more books
// than a batch, then the drop taken back by --undo.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/fs.h"
#include "platform/utf8.h"
#include "testing/books.h"
#include "testing/child_program_posix.h"
#include "testing/filing_fixture.h"
#include "testing/run_program.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

using testing::ReadBytes;
using testing::RunProgram;
using testing::ToFsPath;
using testing::Tree;
using testing::Utf8;

// Names, bytes and times of the files below folder.
Tree TimedTree(const std::string& folder) {
  Tree tree = testing::ReadTree(folder);
  for (auto& [rel, entry] : tree) {
    fs::FileStamp stamp;
    if (!entry.folder && fs::StampOf(testing::FromFsPath(folder) + u"/" + rel, stamp))
      entry.content += "\n@modified " + std::to_string(stamp.modified);
  }
  return tree;
}

class UndoKilledTest : public testing::TempFolderTest {
 protected:
  // More books than a batch, so that one batch is flushed and its originals
  // deleted while the next is copied.
  void MakeWorld(int round) {
    root_ = RootPath().string() + "/world" + std::to_string(round);
    in_ = root_ + "/in";
    lib_ = root_ + "/lib";
    for (int i = 0; i < 300; ++i) {
      const std::string book = testing::Fb2(
          {.authors = {{.first = u"A", .last = u"Author" + std::u16string(1, u'A' + i % 5)}},
           .title = u"Title " + Decimal(i),
           .body = testing::Junk(4096, 100 + i)});
      // Some named already: not renamed in their folder.
      const std::string author = "Author" + std::string(1, static_cast<char>('A' + i % 5)) + " A";
      testing::WriteBytes(
          in_ + "/" + (i % 60 == 0 ? author + ". Title " + std::to_string(i) : std::to_string(i)) +
              ".fb2",
          book);
    }
    testing::WriteBytes(lib_ + "/Old/ Old. Kept.fb2", "there before");
    // The names of some books taken by other books: those are moved into
    // numbered variants.
    for (int i = 0; i < 300; i += 30) {
      const std::string author = "Author" + std::string(1, static_cast<char>('A' + i % 5)) + " A";
      testing::WriteBytes(
          lib_ + "/" + author + "/ " + author + ". Title " + std::to_string(i) + ".fb2",
          "another book of the name " + std::to_string(i));
    }
    testing::PointStateFolderAt(testing::FromFsPath(root_ + "/state"));
  }
  testing::ChildProgram Drop() const {
    return testing::ChildProgram(TOMESHIFT_FILE_PATH,
                                 {"--library", lib_ + "/", "--delete-original", in_});
  }
  // The undo left the drop folder as it was and the library as it was,
  // a copy whose making the kill cut off from its record taken back too.
  void ExpectUndone(const Tree& inBefore, const Tree& libBefore, const std::string& when) {
    const auto undo = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo"});
    // Killed before its journal began, the drop had done nothing.
    EXPECT_TRUE(undo.exitCode == 0 || undo.out.empty()) << when << undo.out << undo.err;
    EXPECT_EQ(testing::Differences(inBefore, TimedTree(in_)), "") << when << undo.out;
    EXPECT_EQ(testing::Differences(libBefore, testing::ReadTree(lib_)), "") << when << undo.out;
  }
  std::string root_, in_, lib_;
};

TEST_F(UndoKilledTest, PutsBackEveryBookOfADropKilledMidBatch) {
  MakeWorld(0);
  Tree inBefore = TimedTree(in_), libBefore = testing::ReadTree(lib_);
  const auto start = std::chrono::steady_clock::now();
  testing::ChildProgram whole = Drop();
  whole.Start();
  ASSERT_EQ(whole.Wait().exitCode, 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  ASSERT_TRUE(testing::FilesBelow(in_).empty());
  // A book whose name was taken went into a numbered variant.
  EXPECT_EQ(fs::KindOf(testing::FromFsPath(lib_) + u"/AuthorA A/ AuthorA A. Title 0 (2).fb2"),
            fs::EntryKind::File);
  ExpectUndone(inBefore, libBefore, "undisturbed");

  const std::uint32_t seed = testing::TestSeed();
  std::mt19937 rng(seed);
  int killedMidDrop = 0;
  for (int round = 1; round <= 6; ++round) {
    MakeWorld(round);
    inBefore = TimedTree(in_);
    libBefore = testing::ReadTree(lib_);
    const auto delay = std::uniform_int_distribution<long long>(span / 10, span)(rng);
    testing::ChildProgram drop = Drop();
    drop.Start();
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    const bool killed = !drop.Exited();
    killedMidDrop += killed ? 1 : 0;
    drop.Kill();
    drop.Wait();
    ExpectUndone(inBefore, libBefore,
                 testing::ReplayHint(seed) + ", round " + std::to_string(round) +
                     ", killed after " + std::to_string(delay) + " us" +
                     (killed ? "" : " (had finished)") + "\n");
  }
  EXPECT_GT(killedMidDrop, 0) << "no round was killed before the drop ended";
}

// The undo itself killed midway, then run again: it goes on from where it
// stopped, counts the books it had put back as back, and takes the drop back
// whole.
TEST_F(UndoKilledTest, AnUndoKilledMidwayGoesOnWhenRunAgain) {
  const std::uint32_t seed = testing::TestSeed();
  std::mt19937 rng(seed);
  long long span = 0;
  int killedMidUndo = 0;
  for (int round = 0; round <= 6; ++round) {
    MakeWorld(round);
    const Tree inBefore = TimedTree(in_), libBefore = testing::ReadTree(lib_);
    testing::ChildProgram drop = Drop();
    drop.Start();
    ASSERT_EQ(drop.Wait().exitCode, 0);
    const auto start = std::chrono::steady_clock::now();
    testing::ChildProgram undo(TOMESHIFT_FILE_PATH, {"--undo"});
    undo.Start();
    const std::string when = testing::ReplayHint(seed) + ", round " + std::to_string(round);
    if (round == 0) {
      // Undisturbed, to know how long an undo takes.
      ASSERT_EQ(undo.Wait().exitCode, 0);
      span = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(
          std::uniform_int_distribution<long long>(span / 10, span)(rng)));
      const bool killed = !undo.Exited();
      killedMidUndo += killed ? 1 : 0;
      undo.Kill();
      undo.Wait();
      if (killed) {
        const auto again = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo"});
        // Killed on its way out, once the drop was marked undone: nothing
        // is left to take back, and the trees below say it is all back.
        const bool wasDone = again.exitCode == 1 &&
                             again.err.find("no drop left to undo") != std::string::npos &&
                             again.out.empty();
        if (!wasDone) {
          EXPECT_EQ(again.exitCode, 0) << when << again.out << again.err;
          EXPECT_EQ(again.out.find("  ["), std::string::npos) << when << again.out;
        }
      }
    }
    EXPECT_EQ(testing::Differences(inBefore, TimedTree(in_)), "") << when;
    EXPECT_EQ(testing::Differences(libBefore, testing::ReadTree(lib_)), "") << when;
  }
  EXPECT_GT(killedMidUndo, 0) << "no undo was killed before it ended";
}

}  // namespace
}  // namespace tomeshift
