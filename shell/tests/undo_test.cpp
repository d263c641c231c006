// Drops made and taken back by the real tomeshift-file: each row a drop,
// perhaps a change made after it, then --undo, and the drop folder and the
// library compared with what they held before, byte for byte and time for
// time, except where a line of the undo says why.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#endif

#include "filing/journal/drop_journal.h"
#include "platform/fs.h"
#include "platform/state_files.h"
#include "platform/utf8.h"
#include "testing/books.h"
#include "testing/filing_fixture.h"
#include "testing/run_program.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

namespace stdfs = std::filesystem;
using testing::ReadBytes;
using testing::RunProgram;
using testing::ToFsPath;
using testing::Tree;
using testing::Utf8;
using testing::WriteBytes;

std::string Book(const std::u16string& last, const std::u16string& title, const std::string& body) {
  return testing::Fb2(
      {.authors = {{.first = u"Ivan", .last = last}}, .title = title, .body = body});
}

// A path written with '/' in the host's own form.
std::u16string Native(std::u16string path) {
  for (char16_t& c : path)
    if (c == u'/') c = fs::Separator();
  return path;
}

// Where a row's drop happens.
struct World {
  std::u16string in, lib, state;
  std::u16string In(const std::u16string& rel) const { return in + Native(rel); }
  std::u16string Lib(const std::u16string& rel) const { return lib + Native(rel); }
  // The journal of the only drop.
  std::u16string Journal() const {
    const std::u16string folder = fs::StateFolder();
    const std::vector<std::u16string> ids = KeptJournalIds(folder);
    return ids.empty() ? std::u16string() : JournalPath(folder, ids.back());
  }
};

// Files with their time of modification, so that a tree tells it too. The
// library's are left out: a book found there identical is copied anew.
Tree Snapshot(const std::u16string& folder, bool times = true) {
  Tree tree = testing::ReadTree(ToFsPath(folder));
  for (auto& [rel, entry] : tree) {
    if (!times) break;
    fs::FileStamp stamp;
    if (!entry.folder && fs::StampOf(folder + rel, stamp))
      entry.content += "\n@modified " + std::to_string(stamp.modified);
  }
  return tree;
}

struct UndoCase {
  const char* what;
  // Paths below the drop folder and the library, with '/'.
  std::map<std::u16string, std::string> books, library{};
  std::vector<std::u16string> flags{};
  // What is dropped; none: the drop folder itself.
  std::vector<std::u16string> items{};
  // Books among the items that lie in the library already.
  std::size_t fromLibrary = 0;
  // Done between the drop and its undo.
  std::function<void(const World&)> meddle{};
  // Entries that stay as meddle left them (or gone, where it removed them),
  // in the drop folder and in the library.
  std::vector<std::u16string> inAsLeft{}, libAsLeft{};
  // A book back under another name: its own, and the name it got.
  std::vector<std::pair<std::u16string, std::u16string>> inMoved{};
  // What the undo's lines must say, and its exit code.
  std::vector<std::u16string> says{};
  int exitCode = 0;
  // The whole undo refused: everything stays as meddle left it.
  bool refused = false;
};

// The expected tree: before, with the entries named taken from `left`.
void TakeAsLeft(Tree& expected, const Tree& left, const std::vector<std::u16string>& rels) {
  for (const std::u16string& rel : rels) {
    const std::u16string native = Native(rel);
    const auto it = left.find(native);
    if (it == left.end())
      expected.erase(native);
    else
      expected[native] = it->second;
  }
}

const std::string kA = Book(u"Petrov", u"Kniga", "one");
const std::string kB = Book(u"Ivanova", u"Drugaya", "two");
const std::string kSameName = Book(u"Petrov", u"Kniga", "another edition");
const std::u16string kCopyA = u"Petrov Ivan/ Petrov Ivan. Kniga.fb2";
const std::u16string kOld = u"Other/ Other. Old.fb2";
const std::string kOldBook = Book(u"Other", u"Old", "kept");

void EditFile(const std::u16string& path) {
  WriteBytes(ToFsPath(path), ReadBytes(ToFsPath(path)).value_or("") + "edited");
}

void CutJournal(const World& w, std::size_t bytes) {
  const std::string journal = ReadBytes(ToFsPath(w.Journal())).value_or("");
  WriteBytes(ToFsPath(w.Journal()), journal.substr(0, journal.size() - bytes));
}

// The journal as a drop killed just after the last record of `kind` leaves it.
void CutJournalAfterLast(const World& w, const std::string& kind) {
  const std::string journal = ReadBytes(ToFsPath(w.Journal())).value_or("");
  const std::size_t at = journal.rfind("\t" + kind + "\t");
  ASSERT_NE(at, std::string::npos) << kind;
  WriteBytes(ToFsPath(w.Journal()), journal.substr(0, journal.find('\n', at) + 1));
}

// The journal as a drop killed just after the first record of `kind` leaves it.
void CutJournalAfterFirst(const World& w, const std::string& kind) {
  const std::string journal = ReadBytes(ToFsPath(w.Journal())).value_or("");
  const std::size_t at = journal.find("\t" + kind + "\t");
  ASSERT_NE(at, std::string::npos) << kind;
  WriteBytes(ToFsPath(w.Journal()), journal.substr(0, journal.find('\n', at) + 1));
}

const UndoCase kCases[] = {
    {.what = "plain drop",
     .books = {{u"a.fb2", kA}, {u"b.fb2", kB}},
     .library = {{kOld, kOldBook}}},
    {.what = "plain drop into a library that was not there", .books = {{u"a.fb2", kA}}},
    {.what = "to misc",
     .books = {{u"a.fb2", kA}, {u"b.fb2", kB}},
     .library = {{kOld, kOldBook}},
     .flags = {u"--to-misc"}},
    {.what = "delete original",
     .books = {{u"a.fb2", kA}, {u"b.fb2", kB}},
     .library = {{kOld, kOldBook}},
     .flags = {u"--delete-original"}},
    {.what = "numbered variants in the drop folder and the library",
     .books = {{u"a.fb2", kA}, {u"b.fb2", kSameName}, {u"c.fb2", Book(u"Petrov", u"Kniga", "3")}},
     .library = {{kCopyA, Book(u"Petrov", u"Kniga", "there before")}},
     .flags = {u"--delete-original"}},
    {.what = "identical book already in the library",
     .books = {{u"a.fb2", kA}, {u"b.fb2", kB}},
     .library = {{kCopyA, kA}},
     .flags = {u"--delete-original"}},
    // The library's own book goes into misc: a move within the library,
    // which the undo allows only for paths it can tell lie there.
    {.what = "books spelled with . and .. steps",
     .books = {{u"sub/a.fb2", kA}},
     .library = {{kOld, kOldBook}},
     .flags = {u"--to-misc", u"--delete-original"},
     .items = {u"sub/../sub/./a.fb2", u"../lib/Other/../Other/ Other. Old.fb2"},
     .fromLibrary = 1},
    {.what = "dropped folder tree",
     .books = {{u"tree/x/a.fb2", kA}, {u"tree/y/z/b.fb2", kB}, {u"tree/y/c.fb2", kSameName}},
     .library = {{kOld, kOldBook}},
     .flags = {u"--delete-original"},
     .items = {u"tree"}},
    {.what = "library copy edited after the drop",
     .books = {{u"a.fb2", kA}, {u"b.fb2", kB}},
     .meddle = [](const World& w) { EditFile(w.Lib(kCopyA)); },
     .libAsLeft = {u"Petrov Ivan", kCopyA},
     .says = {u"копию в библиотеке с тех пор меняли, она оставлена"},
     .exitCode = 1},
    {.what = "another file at the path of a book that kept its name",
     .books = {{u"Petrov Ivan. Kniga.fb2", kA}, {u"b.fb2", kB}},
     .meddle =
         [](const World& w) { WriteBytes(ToFsPath(w.In(u"Petrov Ivan. Kniga.fb2")), "mine"); },
     .inAsLeft = {u"Petrov Ivan. Kniga.fb2"},
     .libAsLeft = {u"Petrov Ivan", kCopyA},
     .says = {u"Petrov Ivan. Kniga.fb2  [копия в библиотеке не совпадает с книгой и оставлена]"},
     .exitCode = 1},
    {.what = "a drop killed between a copy and its record",
     .books = {{u"a.fb2", kA}, {u"b.fb2", kB}},
     .library = {{kOld, kOldBook}},
     .meddle = [](const World& w) { CutJournalAfterLast(w, "copy"); }},
    {.what = "book moved into the library and edited there after the drop",
     .books = {{u"a.fb2", kA}, {u"b.fb2", kB}},
     .flags = {u"--delete-original"},
     .meddle = [](const World& w) { EditFile(w.Lib(kCopyA)); },
     .inAsLeft = {u"a.fb2"},
     .libAsLeft = {u"Petrov Ivan", kCopyA},
     .says = {u"[не возвращена: книги нет на месте]"},
     .exitCode = 1},
    {.what = "book renamed by the user after the drop",
     .books = {{u"a.fb2", kA}, {u"b.fb2", kB}},
     .meddle =
         [](const World& w) {
           ASSERT_EQ(fs::RenameNoReplace(w.In(u"Petrov Ivan. Kniga.fb2"), w.In(u"mine.fb2")),
                     fs::MoveResult::Moved);
         },
     .inAsLeft = {u"a.fb2", u"mine.fb2"},
     .libAsLeft = {u"Petrov Ivan", kCopyA},
     .says = {u"Petrov Ivan. Kniga.fb2  [не возвращена: книги нет на месте; копия в библиотеке "
              u"оставлена]"},
     .exitCode = 1},
    {.what = "the original's folder removed after the drop",
     .books = {{u"sub/a.fb2", kA}, {u"b.fb2", kB}},
     .meddle = [](const World& w) { stdfs::remove_all(ToFsPath(w.In(u"sub"))); },
     .inAsLeft = {u"sub", u"sub/a.fb2"},
     .libAsLeft = {u"Petrov Ivan", kCopyA},
     .says = {u"a.fb2  [не возвращена: папки книги больше нет; копия в библиотеке оставлена]"},
     .exitCode = 1},
    {.what = "an undo killed once it had moved a copy aside",
     .books = {{u"a.fb2", kA}, {u"b.fb2", kB}},
     .library = {{kOld, kOldBook}},
     .flags = {u"--delete-original"},
     .meddle =
         [](const World& w) {
           // Where the undo moves the copy before it takes the book back from it.
           JournalledDrop drop;
           ASSERT_EQ(ReadJournal(w.Journal(), drop), JournalState::Read);
           for (const JournalledBook& book : drop.books) {
             if (book.copy != w.Lib(kCopyA)) continue;
             const std::u16string aside =
                 w.Lib(u"Petrov Ivan/.tomeshift-undo-") + drop.id + u"-" + Decimal(book.book);
             ASSERT_EQ(fs::RenameNoReplace(book.copy, aside), fs::MoveResult::Moved);
           }
         }},
    {.what = "own name taken after the drop",
     .books = {{u"a.fb2", kA}, {u"b.fb2", kB}},
     .flags = {u"--delete-original"},
     .meddle = [](const World& w) { WriteBytes(ToFsPath(w.In(u"a.fb2")), "new file"); },
     .inAsLeft = {u"a.fb2"},
     .inMoved = {{u"a.fb2", u"a (2).fb2"}},
     .says = {u"a (2).fb2  [имя «a.fb2» занято]"}},
    {.what = "journal cut short",
     .books = {{u"a.fb2", kA}, {u"b.fb2", kB}},
     .flags = {u"--delete-original"},
     .meddle = [](const World& w) { CutJournal(w, 5); },
     .exitCode = 1,
     .refused = true},
    {.what = "journal of a drop killed while it wrote a record",
     .books = {{u"a.fb2", kA}, {u"b.fb2", kB}},
     .library = {{kOld, kOldBook}},
     .flags = {u"--delete-original"},
     .meddle =
         [](const World& w) {
           // As a mapping leaves it: the record's rest and the room after it zeros.
           std::string journal = ReadBytes(ToFsPath(w.Journal())).value_or("");
           journal.replace(journal.size() - 6, 6, std::string(6, '\0'));
           WriteBytes(ToFsPath(w.Journal()), journal + std::string(4096, '\0'));
         }},
    {.what = "journal that is garbage",
     .books = {{u"a.fb2", kA}},
     .meddle = [](const World& w) { WriteBytes(ToFsPath(w.Journal()), testing::Junk(3000, 5)); },
     .exitCode = 1,
     .refused = true},
    {.what = "journal with a record edited",
     .books = {{u"a.fb2", kA}, {u"b.fb2", kB}},
     .meddle =
         [](const World& w) {
           std::string journal = ReadBytes(ToFsPath(w.Journal())).value_or("");
           const auto at = journal.find("\tmade\t");
           if (at != std::string::npos) journal.replace(at, 6, "\town\t");
           WriteBytes(ToFsPath(w.Journal()), journal);
         },
     .exitCode = 1,
     .refused = true},
    {.what = "journal of an unknown version",
     .books = {{u"a.fb2", kA}},
     .meddle =
         [](const World& w) {
           std::string journal = ReadBytes(ToFsPath(w.Journal())).value_or("");
           journal.replace(journal.find("\t1\t"), 3, "\t7\t");
           WriteBytes(ToFsPath(w.Journal()), journal);
         },
     .exitCode = 1,
     .refused = true},
};

void PrintTo(const UndoCase& c, std::ostream* os) { *os << c.what; }

class UndoTest : public testing::TempFolderTest, public ::testing::WithParamInterface<UndoCase> {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    const std::u16string sep(1, fs::Separator());
    world_ = {PathOf(u"in") + sep, PathOf(u"lib") + sep, PathOf(u"state")};
    testing::PointStateFolderAt(world_.state);
  }
  World world_;
};

TEST_P(UndoTest, PutsBackWhatTheDropChanged) {
  const UndoCase& c = GetParam();
  const World& w = world_;
  for (const auto& [rel, bytes] : c.books) WriteBytes(ToFsPath(w.In(rel)), bytes);
  for (const auto& [rel, bytes] : c.library) WriteBytes(ToFsPath(w.Lib(rel)), bytes);
  const Tree inBefore = Snapshot(w.in), libBefore = Snapshot(w.lib, false);

  std::vector<std::u16string> args{u"--library", w.lib};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  if (c.items.empty()) args.push_back(fs::WithoutTrailingSeparator(w.in));
  for (const auto& item : c.items) args.push_back(w.In(item));
  const auto drop = RunProgram(TOMESHIFT_FILE_EXE, args);
  ASSERT_EQ(drop.exitCode, 0) << drop.out << drop.err;
  ASSERT_NE(Snapshot(w.in), inBefore) << "the drop changed nothing";
  if (c.meddle) c.meddle(w);
  const Tree inLeft = Snapshot(w.in), libLeft = Snapshot(w.lib, false);

  const auto undo = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo"});
  EXPECT_EQ(undo.exitCode, c.exitCode) << undo.out << undo.err;
  for (const auto& said : c.says)
    EXPECT_NE(undo.out.find(Utf8(said)), std::string::npos) << undo.out;
  Tree inExpected = inBefore, libExpected = libBefore;
  if (c.refused) {
    EXPECT_EQ(undo.out, "");
    EXPECT_NE(undo.err.find("nothing undone"), std::string::npos) << undo.err;
    inExpected = inLeft;
    libExpected = libLeft;
  }
  TakeAsLeft(inExpected, inLeft, c.inAsLeft);
  TakeAsLeft(libExpected, libLeft, c.libAsLeft);
  for (const auto& [own, now] : c.inMoved) {
    inExpected[Native(now)] = inBefore.at(Native(own));
    if (!inLeft.count(Native(own))) inExpected.erase(Native(own));
  }
  EXPECT_EQ(testing::Differences(inExpected, Snapshot(w.in)), "") << undo.out;
  EXPECT_EQ(testing::Differences(libExpected, Snapshot(w.lib, false)), "") << undo.out;
  if (c.library.empty() && c.exitCode == 0) {
    EXPECT_FALSE(stdfs::exists(ToFsPath(w.lib))) << "the library the drop made is left";
  }
  if (c.refused) return;
  const auto listed = RunProgram(TOMESHIFT_FILE_EXE, {u"--drops"});
  const std::string items =
      Utf8(w.lib) + "  " + std::to_string(c.books.size() + c.fromLibrary) + " items  ";
  if (c.exitCode != 0) {
    // Not taken back whole: not marked undone, and run again it goes on,
    // with the books already back counted as back.
    EXPECT_NE(listed.out.find(items + "not undone"), std::string::npos) << listed.out;
    const auto again = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.out, undo.out);
    EXPECT_EQ(testing::Differences(inExpected, Snapshot(w.in)), "") << again.out;
    EXPECT_EQ(testing::Differences(libExpected, Snapshot(w.lib, false)), "") << again.out;
    return;
  }

  // Taken back once only.
  const auto again = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.err.find("no drop left to undo"), std::string::npos) << again.err;
  EXPECT_NE(listed.out.find(items + "undone"), std::string::npos) << listed.out;
}

INSTANTIATE_TEST_SUITE_P(Rows, UndoTest, ::testing::ValuesIn(kCases), testing::NamedByWhat());

class UndoTwiceTest : public UndoTest {};

TEST_F(UndoTwiceTest, ByIdRefusesADropUndoneAndKeepsOnlyTheLastDrops) {
  const World& w = world_;
  std::vector<std::u16string> ids;
  for (std::size_t i = 0; i < DropJournal::kKept + 2; ++i) {
    WriteBytes(ToFsPath(w.In(u"a.fb2")), kA);
    ASSERT_EQ(RunProgram(TOMESHIFT_FILE_EXE, {u"--library", w.lib, w.In(u"a.fb2")}).exitCode, 0);
    const auto undo = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo"});
    ASSERT_EQ(undo.exitCode, 0) << undo.out << undo.err;
    ASSERT_EQ(undo.out, Utf8(w.In(u"a.fb2")) + "\n");
    ASSERT_TRUE(fs::RemoveFile(w.In(u"a.fb2")));
  }
  const std::vector<std::u16string> kept = KeptJournalIds(fs::StateFolder());
  ASSERT_EQ(kept.size(), DropJournal::kKept);
  const auto undo = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo", kept.front()});
  EXPECT_EQ(undo.exitCode, 1);
  EXPECT_NE(undo.err.find("undone already"), std::string::npos) << undo.err;
  const auto unknown = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo", u"19700101-000000.000"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("no such drop"), std::string::npos) << unknown.err;
}

TEST_F(UndoTwiceTest, TwoUndosAtOnceTakeTheDropBackOnce) {
  const World& w = world_;
  for (int i = 0; i < 60; ++i)
    WriteBytes(ToFsPath(w.In(u"b" + Decimal(i) + u".fb2")),
               Book(u"Author" + Decimal(i % 7), u"Title " + Decimal(i), std::to_string(i)));
  const Tree inBefore = Snapshot(w.in);
  ASSERT_EQ(RunProgram(TOMESHIFT_FILE_EXE, {u"--library", w.lib, u"--delete-original",
                                            fs::WithoutTrailingSeparator(w.in)})
                .exitCode,
            0);
  testing::ProgramRun runs[2];
  std::thread other([&] { runs[1] = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo"}); });
  runs[0] = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo"});
  other.join();
  // One takes it back; the other finds it held, or undone already.
  const int taker = runs[0].exitCode == 0 ? 0 : 1;
  EXPECT_EQ(runs[taker].exitCode, 0) << runs[taker].err;
  EXPECT_EQ(runs[1 - taker].exitCode, 1);
  EXPECT_EQ(runs[1 - taker].out, "");
  const std::string& refused = runs[1 - taker].err;
  EXPECT_TRUE(refused.find("still being filed or undone") != std::string::npos ||
              refused.find("no drop left to undo") != std::string::npos)
      << refused;
  EXPECT_EQ(testing::Differences(inBefore, Snapshot(w.in)), "");
  EXPECT_EQ(testing::Differences({}, Snapshot(w.lib, false)), "");
}

// The lines of the journal with `kind` edited by edit and signed again, as
// someone who knows the format would: only where its paths lead tells it.
void EditJournalRecords(const World& w, const std::string& kind,
                        const std::function<void(std::string&)>& edit) {
  std::string journal = ReadBytes(ToFsPath(w.Journal())).value_or("");
  std::string edited;
  for (std::size_t at = 0; at < journal.size();) {
    const std::size_t end = journal.find('\n', at);
    std::string line = journal.substr(at, end - at);
    at = end + 1;
    if (line.find("\t" + kind + "\t") != std::string::npos) {
      line.resize(line.rfind('\t'));
      edit(line);
      char sum[16];
      std::snprintf(
          sum, sizeof sum, "\t%08lx",
          crc32(0, reinterpret_cast<const Bytef*>(line.data()), static_cast<uInt>(line.size())));
      line += sum;
    }
    edited += line + "\n";
  }
  WriteBytes(ToFsPath(w.Journal()), edited);
}

class UndoTrustTest : public UndoTest {
 protected:
  // Two books dropped, a in a folder of its own; the trees before.
  void DropTwo(std::vector<std::u16string> flags = {}) {
    WriteBytes(ToFsPath(world_.In(u"sub/a.fb2")), kA);
    WriteBytes(ToFsPath(world_.In(u"b.fb2")), kB);
    inBefore_ = Snapshot(world_.in);
    std::vector<std::u16string> args{u"--library", world_.lib};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(fs::WithoutTrailingSeparator(world_.in));
    const auto drop = RunProgram(TOMESHIFT_FILE_EXE, args);
    ASSERT_EQ(drop.exitCode, 0) << drop.out << drop.err;
  }
  void ExpectAllBack(const std::string& what) {
    EXPECT_EQ(testing::Differences(inBefore_, Snapshot(world_.in)), "") << what;
    EXPECT_EQ(testing::Differences({}, Snapshot(world_.lib, false)), "") << what;
  }
  Tree inBefore_;
};

// A card pulled between the drop and its undo: what could not be put back
// is not marked undone, and once the card is back the undo goes on.
TEST_F(UndoTrustTest, AnUndoThatCouldNotFinishGoesOnWhenRunAgain) {
  DropTwo({u"--delete-original"});
  const std::u16string sub = world_.In(u"sub"), away = world_.In(u"away");
  ASSERT_EQ(fs::RenameNoReplace(sub, away), fs::MoveResult::Moved);
  const auto first = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo"});
  EXPECT_EQ(first.exitCode, 1);
  EXPECT_NE(first.out.find(Utf8(u"папки книги больше нет")), std::string::npos) << first.out;
  const auto partly = RunProgram(TOMESHIFT_FILE_EXE, {u"--drops"});
  EXPECT_NE(partly.out.find("2 items  not undone, 1 of 2 back"), std::string::npos) << partly.out;
  ASSERT_EQ(fs::RenameNoReplace(away, sub), fs::MoveResult::Moved);
  const auto second = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo"});
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_EQ(second.out.find("  ["), std::string::npos) << second.out;
  EXPECT_NE(second.out.find(Utf8(world_.In(u"b.fb2"))), std::string::npos) << second.out;
  ExpectAllBack("run again");
  const auto listed = RunProgram(TOMESHIFT_FILE_EXE, {u"--drops"});
  EXPECT_NE(listed.out.find("items  undone"), std::string::npos) << listed.out;
}

// A journal edited by hand, signed again: the undo touches nothing outside
// the library and the books' own folders, and refuses it whole.
TEST_F(UndoTrustTest, AJournalLeadingOutsideIsRefusedWhole) {
  const struct {
    const char* what;
    std::string kind;
    // The journalled path replaced, and what stands in its place.
    std::u16string from, to;
  } cases[] = {
      {"a folder of the drop outside the library", "folder", world_.Lib(u"Petrov Ivan"),
       world_.In(u"sub")},
      {"a rename into another folder", "rename", world_.In(u"sub/Petrov Ivan. Kniga.fb2"),
       world_.In(u"Petrov Ivan. Kniga.fb2")},
      {"a copy above the library", "copy", world_.Lib(kCopyA), world_.Lib(u"../in/b.fb2")},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(ToFsPath(world_.in));
    stdfs::remove_all(ToFsPath(world_.lib));
    stdfs::remove_all(ToFsPath(world_.state));
    DropTwo();
    int edited = 0;
    // As the journal writes them: a backslash doubled.
    const auto journalled = [](const std::u16string& path) {
      std::string text;
      for (const char ch : Utf8(path))
        text += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
      return text;
    };
    EditJournalRecords(world_, c.kind, [&](std::string& line) {
      const std::string from = journalled(c.from);
      if (const std::size_t at = line.rfind(from); at != std::string::npos) {
        line.replace(at, from.size(), journalled(c.to));
        ++edited;
      }
    });
    ASSERT_GT(edited, 0) << c.what;
    const Tree inLeft = Snapshot(world_.in), libLeft = Snapshot(world_.lib, false);
    const auto undo = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo"});
    EXPECT_EQ(undo.exitCode, 1) << c.what;
    EXPECT_EQ(undo.out, "") << c.what;
    EXPECT_NE(undo.err.find("edited: nothing undone"), std::string::npos) << c.what << undo.err;
    EXPECT_EQ(testing::Differences(inLeft, Snapshot(world_.in)), "") << c.what;
    EXPECT_EQ(testing::Differences(libLeft, Snapshot(world_.lib, false)), "") << c.what;
  }
}

// A drop killed once the intents of its first books were written, before
// its copy found the library's own identical book at the name it meant to
// copy to: that book stays. The journal is that of a drop of the same book
// into the same library, made to begin after the library's copy was there.
TEST_F(UndoTrustTest, ALibraryBookAtTheNameOfACopyNotMadeYetStays) {
  WriteBytes(ToFsPath(world_.In(u"a.fb2")), kA);
  inBefore_ = Snapshot(world_.in);
  const auto drop = RunProgram(TOMESHIFT_FILE_EXE, {u"--library", world_.lib, world_.In(u"a.fb2")});
  ASSERT_EQ(drop.exitCode, 0) << drop.out << drop.err;
  const Tree libBefore = Snapshot(world_.lib, false);
  ASSERT_EQ(libBefore.count(Native(kCopyA)), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  CutJournalAfterFirst(world_, "copy");
  EditJournalRecords(world_, "tomeshift-journal", [](std::string& line) {
    // Its fields: stream, kind, version, id, start time, ...
    std::vector<std::string> fields;
    for (std::size_t at = 0;;) {
      const std::size_t tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    ASSERT_GT(fields.size(), 4u);
    fields[4] = std::to_string(fs::Now());
    line.clear();
    for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? "\t" : "") + fields[i];
  });
  const auto undo = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo"});
  EXPECT_EQ(undo.exitCode, 0) << undo.out << undo.err;
  EXPECT_EQ(testing::Differences(inBefore_, Snapshot(world_.in)), "") << undo.out;
  EXPECT_EQ(testing::Differences(libBefore, Snapshot(world_.lib, false)), "") << undo.out;
}

// A book whose built name is another name of its own file keeps the name
// it was dropped under; the undo gives that name back and leaves the other.
TEST_F(UndoTrustTest, AnotherNameOfTheBookAtItsBuiltNameStays) {
  WriteBytes(ToFsPath(world_.In(u"a.fb2")), kA);
  std::error_code error;
  stdfs::create_hard_link(ToFsPath(world_.In(u"a.fb2")),
                          ToFsPath(world_.In(u"Petrov Ivan. Kniga.fb2")), error);
  ASSERT_FALSE(error) << error.message();
  inBefore_ = Snapshot(world_.in);
  const auto drop = RunProgram(
      TOMESHIFT_FILE_EXE, {u"--library", world_.lib, u"--delete-original", world_.In(u"a.fb2")});
  ASSERT_EQ(drop.exitCode, 0) << drop.out << drop.err;
  const auto undo = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo"});
  EXPECT_EQ(undo.exitCode, 0) << undo.out << undo.err;
  ExpectAllBack(undo.out);
}

// An append a kill cut off ends at a page of the file: read as far as the
// last whole record before it. Cut anywhere else, the journal was edited.
TEST_F(UndoTrustTest, OnlyACutAtAPageReadsAsAKilledAppend) {
  DropTwo();
  const std::string journal = ReadBytes(ToFsPath(world_.Journal())).value_or("");
  JournalledDrop whole;
  ASSERT_EQ(ParseJournal(journal, u"", whole), JournalState::Read);
  // At least a page more: a cut a byte short still leaves a part of a line.
  const std::size_t toPage = 2 * 4096 - journal.size() % 4096;
  const struct {
    std::size_t size;
    JournalState state;
  } cases[] = {{toPage, JournalState::Read}, {toPage - 1, JournalState::Damaged}};
  for (const auto& c : cases) {
    // The start of one long record, its path cut off midway.
    std::string cut = journal + "1:999\tcopy\t1\t/";
    cut.resize(journal.size() + c.size, 'a');
    JournalledDrop drop;
    EXPECT_EQ(ParseJournal(cut, u"", drop), c.state) << c.size;
    if (c.state == JournalState::Read) {
      EXPECT_EQ(drop.books.size(), whole.books.size());
    }
  }
}

// Numbers at the edges of what a journal's fields hold: read exactly, or
// the journal is damaged; never a number that overflows on its way in.
TEST_F(UndoTrustTest, NumbersPastTheirRangeDamageTheJournal) {
  const struct {
    const char* size;
    JournalState state;
  } cases[] = {
      {"9223372036854775807", JournalState::Read},
      {"-9223372036854775808", JournalState::Read},
      {"9223372036854775808", JournalState::Damaged},
      {"-9223372036854775809", JournalState::Damaged},
      {"99999999999999999999", JournalState::Damaged},
      {"-", JournalState::Damaged},
      {"", JournalState::Damaged},
  };
  DropTwo();
  const std::string journal = ReadBytes(ToFsPath(world_.Journal())).value_or("");
  for (const auto& c : cases) {
    WriteBytes(ToFsPath(world_.Journal()), journal);
    // The size of the first book renamed: the field after its path.
    EditJournalRecords(world_, "rename", [&](std::string& line) {
      std::size_t at = 0;
      for (int tab = 0; tab < 4; ++tab) at = line.find('\t', at) + 1;
      line.replace(at, line.find('\t', at) - at, c.size);
    });
    JournalledDrop drop;
    EXPECT_EQ(ReadJournal(world_.Journal(), drop), c.state) << c.size;
    if (c.state == JournalState::Read) {
      ASSERT_FALSE(drop.books.empty());
      EXPECT_EQ(std::to_string(drop.books.back().ownStamp.size), c.size);
    }
  }
}

// Dropped by a relative path, undone from another folder.
TEST_F(UndoTrustTest, ABookDroppedByARelativePathIsFoundFromAnywhere) {
  WriteBytes(ToFsPath(world_.In(u"sub/a.fb2")), kA);
  inBefore_ = Snapshot(world_.in);
  const stdfs::path was = stdfs::current_path();
  stdfs::current_path(ToFsPath(world_.In(u"sub")));
  const auto drop = RunProgram(TOMESHIFT_FILE_EXE, {u"--library", world_.lib, u"a.fb2"});
  stdfs::current_path(ToFsPath(world_.lib));
  const auto undo = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo"});
  stdfs::current_path(was);
  ASSERT_EQ(drop.exitCode, 0) << drop.out << drop.err;
  EXPECT_EQ(undo.exitCode, 0) << undo.out << undo.err;
  EXPECT_EQ(undo.out, Utf8(world_.In(u"sub/a.fb2")) + "\n");
  ExpectAllBack("relative");
}

#ifndef _WIN32
// A state folder others may write to tells nothing an undo may act on.
TEST_F(UndoTrustTest, AJournalOthersMayWriteIsRefused) {
  DropTwo();
  const stdfs::path state = ToFsPath(fs::WithoutTrailingSeparator(fs::StateFolder()));
  for (const stdfs::path& open : {state, ToFsPath(world_.Journal())}) {
    const stdfs::perms was = stdfs::status(open).permissions();
    stdfs::permissions(open, stdfs::perms::others_write, stdfs::perm_options::add);
    const auto refused = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo"});
    stdfs::permissions(open, was);
    EXPECT_EQ(refused.exitCode, 1) << open;
    EXPECT_EQ(refused.out, "") << open;
    EXPECT_NE(refused.err.find("not yours alone"), std::string::npos) << refused.err;
  }
  const auto undo = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo"});
  EXPECT_EQ(undo.exitCode, 0) << undo.out << undo.err;
  ExpectAllBack("own again");
}

#else
// Everybody let write to the state folder: what it holds tells nothing an
// undo may act on.
TEST_F(UndoTrustTest, AJournalOthersMayWriteIsRefused) {
  DropTwo();
  const std::u16string state = fs::WithoutTrailingSeparator(fs::StateFolder());
  const auto* path = reinterpret_cast<const wchar_t*>(state.c_str());
  PACL was = nullptr, open = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &was, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPLICIT_ACCESS_W everybody{};
  BYTE world[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof world;
  ASSERT_TRUE(::CreateWellKnownSid(WinWorldSid, nullptr, world, &size));
  everybody.grfAccessPermissions = FILE_GENERIC_WRITE;
  everybody.grfAccessMode = GRANT_ACCESS;
  everybody.grfInheritance = NO_INHERITANCE;
  ::BuildTrusteeWithSidW(&everybody.Trustee, world);
  ASSERT_EQ(::SetEntriesInAclW(1, &everybody, was, &open), static_cast<DWORD>(ERROR_SUCCESS));
  std::wstring writable(path);
  ASSERT_EQ(::SetNamedSecurityInfoW(writable.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, open, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  const auto refused = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo"});
  ::SetNamedSecurityInfoW(writable.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                          nullptr, was, nullptr);
  ::LocalFree(open);
  ::LocalFree(descriptor);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("not yours alone"), std::string::npos) << refused.err;
  const auto undo = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo"});
  EXPECT_EQ(undo.exitCode, 0) << undo.out << undo.err;
  ExpectAllBack("own again");
}
#endif

#ifndef _WIN32
// An author's folder of the library swapped for a link to the folder moved
// elsewhere: the copy is the very file the drop made, but the undo follows no
// link to it, and keeps it.
TEST_F(UndoTrustTest, ALinkInTheLibraryIsNotFollowed) {
  DropTwo();
  const stdfs::path folder = ToFsPath(world_.Lib(u"Petrov Ivan"));
  const stdfs::path elsewhere = ToFsPath(PathOf(u"elsewhere"));
  stdfs::rename(folder, elsewhere);
  stdfs::create_directory_symlink(elsewhere, folder);
  const auto undo = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo"});
  EXPECT_EQ(undo.exitCode, 1) << undo.out << undo.err;
  EXPECT_NE(undo.out.find(Utf8(u"копию в библиотеке с тех пор меняли, она оставлена")),
            std::string::npos)
      << undo.out;
  EXPECT_EQ(ReadBytes(elsewhere / " Petrov Ivan. Kniga.fb2"), kA);
  EXPECT_TRUE(stdfs::is_symlink(folder));
  // The books are back all the same.
  EXPECT_EQ(testing::Differences(inBefore_, Snapshot(world_.in)), "") << undo.out;
}
#endif

// Drops that end while another still runs never prune its journal, nor
// count it among the ones kept.
TEST_F(UndoTrustTest, ARunningDropsJournalIsNeverPruned) {
  DropTwo();
  const std::u16string running = world_.Journal();
  // Held as the running drop holds it.
  fs::AppendOnlyFile held;
  ASSERT_TRUE(held.OpenExisting(running));
  ASSERT_TRUE(held.TryLock());
  for (std::size_t i = 0; i <= DropJournal::kKept; ++i) {
    WriteBytes(ToFsPath(world_.In(u"c.fb2")), kSameName);
    ASSERT_EQ(
        RunProgram(TOMESHIFT_FILE_EXE, {u"--library", world_.lib, world_.In(u"c.fb2")}).exitCode,
        0);
  }
  const std::vector<std::u16string> kept = KeptJournalIds(fs::StateFolder());
  EXPECT_EQ(kept.size(), DropJournal::kKept + 1);
  EXPECT_EQ(fs::KindOf(running), fs::EntryKind::File);
  held.Close();
  WriteBytes(ToFsPath(world_.In(u"c.fb2")), kSameName);
  ASSERT_EQ(
      RunProgram(TOMESHIFT_FILE_EXE, {u"--library", world_.lib, world_.In(u"c.fb2")}).exitCode, 0);
  EXPECT_EQ(KeptJournalIds(fs::StateFolder()).size(), DropJournal::kKept);
  EXPECT_EQ(fs::KindOf(running), fs::EntryKind::Missing);
}

// An undo of drop A while another tomeshift-file files drop B into the same
// library: B's books land in A's author folders, some are the very books A
// copied (B finds A's copy identical, or makes its own once A's has gone),
// some take the names of A's copies with other bytes (a numbered variant
// while A's copy is there). Whatever the interleaving, B's books are in the
// library as B's journal says, byte for byte, and A's drop folder is as it
// was before A.
struct RaceCase {
  const char* what;
  bool aDeletes = false, bDeletes = false;
  // How long each program waits before it starts.
  int undoAfterMs = 0, dropAfterMs = 0;
};

const RaceCase kRaces[] = {
    {.what = "both at once, the drop deleting its originals", .bDeletes = true},
    {.what = "the drop first, the undo meeting it midway", .bDeletes = true, .undoAfterMs = 30},
    {.what = "the undo first, the drop meeting it midway", .dropAfterMs = 30},
    {.what = "both deleting originals, at once", .aDeletes = true, .bDeletes = true},
    {.what = "both deleting originals, the drop later",
     .aDeletes = true,
     .bDeletes = true,
     .dropAfterMs = 60},
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.what; }

class UndoBesideDropTest : public testing::TempFolderTest,
                           public ::testing::WithParamInterface<RaceCase> {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    testing::PointStateFolderAt(PathOf(u"state"));
    // The books are copied, their originals deleted: the library lies on
    // another volume where there is one (books on its own are moved in).
    const std::u16string other = testing::FromFsPath(testing::OtherVolumeFolder(RootPath()));
    libraries_ = other.empty() ? PathOf(u"") : other + fs::Separator();
  }
  void TearDown() override {
    if (libraries_ != PathOf(u"")) {
      std::error_code ignored;
      stdfs::remove_all(ToFsPath(libraries_), ignored);
    }
    TempFolderTest::TearDown();
  }
  // Where each round's library goes.
  std::u16string libraries_;
};

// The text of the output line that begins with path, empty when none does.
std::string LineOf(const std::string& out, const std::u16string& path) {
  const std::string start = Utf8(path);
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    const std::string line = out.substr(at, end - at);
    if (line.compare(0, start.size(), start) == 0 &&
        (line.size() == start.size() || line[start.size()] == ' '))
      return line;
    at = end + 1;
  }
  return {};
}

// The lines of a drop that say why a book is not all done.
std::string MarkedLines(const std::string& out) {
  std::string marked;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    if (out.find("  [", at) < end) marked += out.substr(at, end + 1 - at);
    at = end + 1;
  }
  return marked;
}

TEST_P(UndoBesideDropTest, LosesNoBookOfEither) {
  const RaceCase& c = GetParam();
  constexpr int kRounds = 3, kAuthors = 6, kTitles = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::u16string sep(1, fs::Separator());
    const std::u16string top = PathOf(u"r" + Decimal(round)) + sep;
    const std::u16string inA = top + u"a" + sep, inB = top + u"b" + sep,
                         lib = libraries_ + u"lib" + Decimal(round) + sep;
    WriteBytes(ToFsPath(lib + Native(kOld)), kOldBook);
    std::map<std::u16string, std::string> booksOfA, booksOfB;
    for (int a = 0; a < kAuthors; ++a) {
      for (int t = 0; t < kTitles; ++t) {
        const std::u16string author = u"Author" + Decimal(a), title = u"Title " + Decimal(t);
        const std::u16string name = Decimal(a) + u"-" + Decimal(t) + u".fb2";
        const std::string bytes = Book(author, title, "A " + std::to_string(a * kTitles + t));
        WriteBytes(ToFsPath(inA + name), bytes);
        booksOfA[inA + name] = bytes;
        // B: the very book (bytes and time), the same name with other bytes,
        // or another title of the author, by turns.
        std::string b;
        switch (t % 3) {
          case 0: b = bytes; break;
          case 1: b = Book(author, title, "B " + std::to_string(a * kTitles + t)); break;
          default: b = Book(author, u"Other " + Decimal(t), "B other"); break;
        }
        WriteBytes(ToFsPath(inB + name), b);
        if (t % 3 == 0)
          stdfs::last_write_time(ToFsPath(inB + name),
                                 stdfs::last_write_time(ToFsPath(inA + name)));
        booksOfB[inB + name] = b;
      }
    }
    const Tree aBefore = Snapshot(inA);
    std::vector<std::u16string> dropA{u"--library", lib};
    if (c.aDeletes) dropA.push_back(u"--delete-original");
    dropA.push_back(fs::WithoutTrailingSeparator(inA));
    const auto filedA = RunProgram(TOMESHIFT_FILE_EXE, dropA);
    ASSERT_EQ(filedA.exitCode, 0) << filedA.out << filedA.err;
    const std::u16string state = fs::StateFolder();
    const std::u16string idA = KeptJournalIds(state).back();
    JournalledDrop journalA;
    ASSERT_EQ(ReadJournal(JournalPath(state, idA), journalA), JournalState::Read);

    std::vector<std::u16string> dropB{u"--library", lib};
    if (c.bDeletes) dropB.push_back(u"--delete-original");
    dropB.push_back(fs::WithoutTrailingSeparator(inB));
    testing::ProgramRun undo, filedB;
    std::thread undoing([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.undoAfterMs));
      undo = RunProgram(TOMESHIFT_FILE_EXE, {u"--undo", idA});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(c.dropAfterMs));
    filedB = RunProgram(TOMESHIFT_FILE_EXE, dropB);
    undoing.join();
    ASSERT_EQ(filedB.exitCode, 0) << MarkedLines(filedB.out) << filedB.err << "undo:\n"
                                  << MarkedLines(undo.out);

    // B: each book where its journal says the library holds it.
    const std::vector<std::u16string> ids = KeptJournalIds(state);
    ASSERT_EQ(ids.size(), 2u * (round + 1));
    JournalledDrop journalB;
    ASSERT_EQ(ReadJournal(JournalPath(state, ids.back()), journalB), JournalState::Read);
    ASSERT_EQ(journalB.books.size(), booksOfB.size());
    Tree libExpected;
    libExpected[Native(kOld)] = {false, kOldBook};
    for (const JournalledBook& book : journalB.books) {
      ASSERT_TRUE(booksOfB.count(book.own)) << Utf8(book.own);
      ASSERT_TRUE(book.copied) << Utf8(book.own);
      EXPECT_EQ(ReadBytes(ToFsPath(book.copy)), booksOfB.at(book.own))
          << Utf8(book.own) << " -> " << Utf8(book.copy) << "\n"
          << undo.out;
      libExpected[book.copy.substr(lib.size())] = {false, booksOfB.at(book.own)};
    }

    // A: back under its own names, bytes and times, but for a book whose
    // deleted original the undo could not take from a copy that B made
    // anew: its line says so, and B's copy holds its bytes. A's copies are
    // gone but where B made its own over them.
    Tree aExpected = aBefore;
    bool allBack = true;
    for (const JournalledBook& book : journalA.books) {
      const std::string line = LineOf(undo.out, book.own);
      if (line.find("копию в библиотеке с тех пор меняли") != std::string::npos) {
        const auto it = libExpected.find(book.copy.substr(lib.size()));
        ASSERT_NE(it, libExpected.end()) << line;
        EXPECT_EQ(it->second.content, booksOfA.at(book.own)) << line;
        // A copy that stays is something of the drop not taken back.
        allBack = false;
        if (line.find("не возвращена") != std::string::npos)
          aExpected.erase(book.own.substr(inA.size()));
        continue;
      }
      // Held by B at the moment it was to go: it stays, and says so.
      if (line == Utf8(book.own) + "  [копия в библиотеке не удалена]" &&
          !libExpected.count(book.copy.substr(lib.size()))) {
        libExpected[book.copy.substr(lib.size())] = {false, booksOfA.at(book.own)};
        allBack = false;
        continue;
      }
      EXPECT_EQ(line, Utf8(book.own)) << undo.out << undo.err;
    }
    EXPECT_EQ(undo.exitCode, allBack ? 0 : 1) << undo.out << undo.err;
    EXPECT_EQ(testing::Differences(aExpected, Snapshot(inA)), "") << undo.out;
    // The library: what was there before, and B's copies; nothing of A's.
    Tree libNow = Snapshot(lib, false);
    // A folder is checked by what it holds, and must hold something.
    for (const auto& [rel, entry] : libNow) {
      if (!entry.folder) continue;
      const auto below = libNow.upper_bound(rel + sep);
      EXPECT_TRUE(below != libNow.end() && below->first.starts_with(rel + sep))
          << "empty folder " << Utf8(rel);
    }
    std::erase_if(libNow, [](const auto& entry) { return entry.second.folder; });
    EXPECT_EQ(testing::Differences(libExpected, libNow), "") << undo.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Races, UndoBesideDropTest, ::testing::ValuesIn(kRaces),
                         testing::NamedByWhat());

}  // namespace
}  // namespace tomeshift
