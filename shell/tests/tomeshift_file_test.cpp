/*
 * Runs the built tomeshift-file program on small books written to a temporary folder, then checks
 * its exit code, both output streams and the files left on disk. The fixture lays out a source
 * folder and a library side by side, and the tests hand paths from them to the child process. One
 * test skips the process and calls the command line parser directly. The expected exit codes
 * follow one scheme: 0 for success, 1 for a run that could not do all it was asked, 2 for a
 * command line that was refused.
 */
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/settings_store.h"
#include "settings/library_settings.h"
#include "shell/command_line.h"
#include "shell/version.h"
#include "testing/books.h"
#include "testing/run_program.h"
#include "testing/test_support.h"

namespace tomeshift {
namespace {

namespace stdfs = std::filesystem;
using testing::RunProgram;
using testing::ToFsPath;
using testing::Utf8;
using testing::WriteBytes;

// Ends every line with "\n", the last one included, and gives "" for an empty list. Comparing the
// whole output with it therefore also catches extra or missing lines.
std::string Lines(std::initializer_list<std::u16string> lines) {
  std::string out;
  for (const auto& l : lines) out += Utf8(l) + "\n";
  return out;
}

class TomeshiftFileTest : public testing::TempFolderTest {
 protected:
  // sep_ has to be set before in_ and library_, which both end with it, so that tests can append a
  // name directly.
  void SetUp() override {
    TempFolderTest::SetUp();
    sep_ = std::u16string(1, fs::Separator());
    in_ = PathOf(u"in") + sep_;
    library_ = PathOf(u"lib") + sep_;
  }
  // The name may hold separators to place the book in a subfolder. The path returned is valid only
  // until the book is filed, because filing renames the source after its author and title.
  std::u16string Book(const std::u16string& name, const std::u16string& last,
                      const std::u16string& title) {
    WriteBytes(ToFsPath(in_ + name), testing::Fb2({.authors = {{.last = last}}, .title = title}));
    return in_ + name;
  }
  std::u16string sep_, in_, library_;
};

// Each case checks three things together: the exit code, which stream holds the usage, and that
// the other stream does not.
TEST_F(TomeshiftFileTest, OptionsAskedForOrWrongGetTheUsage) {
  enum class Usage { None, Out, Err };
  // "/?" asks for help only on Windows; elsewhere it is a path like any other.
  const bool windows = fs::Separator() == u'\\';
  // Arguments are judged as a whole, not up to the first match: "--help" after a book still gives
  // help with exit code 0, while "--help" followed by "--bogus" is refused with 2.
  const struct {
    std::vector<std::u16string> args;
    int exitCode;
    Usage usage;
  } cases[] = {
      {{u"-h"}, 0, Usage::Out},
      {{u"--help"}, 0, Usage::Out},
      {{u"-?"}, 0, Usage::Out},
      {{u"--library", library_, u"x.fb2", u"--help"}, 0, Usage::Out},
      {{u"/?"}, windows ? 0 : 1, windows ? Usage::Out : Usage::None},
      {{}, 2, Usage::Err},
      {{u"--library"}, 2, Usage::Err},
      {{u"--bogus", u"x.fb2"}, 2, Usage::Err},
      {{u"-x", u"x.fb2"}, 2, Usage::Err},
      {{u"x.fb2", u"-help"}, 2, Usage::Err},
      {{u"--help", u"--bogus"}, 2, Usage::Err},
      {{u"--census", u"x.fb2"}, 2, Usage::Err},
      {{u"--census", u"--undo"}, 2, Usage::Err},
      {{u"--drops", u"x.fb2"}, 2, Usage::Err},
      {{u"--library", u"relative", u"x.fb2"}, 2, Usage::Err},
      {{u"--"}, 2, Usage::Err},
      // Taken as what they ask for, not as books.
      {{u"--undo", u"no-such-drop"}, 1, Usage::None},
      {{u"--drops"}, 0, Usage::None},
      // After "--" and alone, "-" begins a path.
      {{u"--library", library_, u"--", u"--help"}, 1, Usage::None},
      {{u"--library", library_, u"-"}, 1, Usage::None},
  };
  // Searches the whole text, since for a refused command line the usage comes after the message.
  const auto hasUsage = [](const std::string& text) {
    return text.find("usage: tomeshift-file") != std::string::npos;
  };
  for (const auto& c : cases) {
    std::string described;
    for (const auto& a : c.args) described += " " + Utf8(a);
    const auto run = RunProgram(TOMESHIFT_FILE_EXE, c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << described << "\n" << run.out << run.err;
    EXPECT_EQ(hasUsage(run.out), c.usage == Usage::Out) << described << "\n" << run.out;
    EXPECT_EQ(hasUsage(run.err), c.usage == Usage::Err) << described << "\n" << run.err;
    // The usage asked for is all there is; a wrong one says first what was wrong.
    if (c.usage == Usage::Out) {
      EXPECT_EQ(run.err, "") << described;
    }
    if (c.usage == Usage::Err) {
      EXPECT_EQ(run.out, "") << described;
      // With a start position of 0, rfind can match only at the very beginning, so the result 0
      // means the text starts with the program's name.
      EXPECT_EQ(run.err.rfind("tomeshift-file: ", 0), 0u) << described << "\n" << run.err;
    }
  }
}

// What the options ask for, as the code behind them is given it.
TEST(FileCommandLineTest, OptionsAreParsedIntoWhatTheRunDoes) {
  // The path has to be a full one on the platform at hand, because a relative library is refused.
  const std::u16string full = fs::Separator() == u'\\' ? u"C:\\lib" : u"/lib";
  const std::u16string fullDir = fs::WithTrailingSeparator(full);
  // Fields not named in an expected value keep their defaults, and all of them are compared below,
  // so a case also fails when an option sets something it should not. For example, "--census"
  // after "--" must end up in paths and leave census false.
  const struct {
    std::vector<std::u16string> args;
    FileCommandLine expected;
  } cases[] = {
      {{u"--undo"}, {.undo = true}},
      {{u"--undo", u"7f3a"}, {.undo = true, .undoId = u"7f3a"}},
      // An option after --undo is no id.
      {{u"--undo", u"--library", full}, {.undo = true, .library = fullDir}},
      {{u"--drops", u"--library", full}, {.listDrops = true, .library = fullDir}},
      {{u"--census"}, {.census = true}},
      {{u"--to-misc", u"--delete-original", u"a", u"--", u"-b", u"--census"},
       {.toMisc = true, .deleteOriginal = true, .paths = {u"a", u"-b", u"--census"}}},
      {{u"-", u"--library", full}, {.library = fullDir, .paths = {u"-"}}},
  };
  for (const auto& c : cases) {
    const FileCommandLine parsed = ParseFileCommandLine(c.args);
    std::string described;
    for (const auto& a : c.args) described += " " + Utf8(a);
    // An empty problem means that the command line was accepted.
    EXPECT_EQ(Utf8(parsed.problem), "") << described;
    EXPECT_EQ(parsed.undo, c.expected.undo) << described;
    EXPECT_EQ(parsed.undoId, c.expected.undoId) << described;
    EXPECT_EQ(parsed.listDrops, c.expected.listDrops) << described;
    EXPECT_EQ(parsed.census, c.expected.census) << described;
    EXPECT_EQ(parsed.toMisc, c.expected.toMisc) << described;
    EXPECT_EQ(parsed.deleteOriginal, c.expected.deleteOriginal) << described;
    EXPECT_EQ(parsed.library, c.expected.library) << described;
    EXPECT_EQ(parsed.paths, c.expected.paths) << described;
  }
}

TEST_F(TomeshiftFileTest, Version) {
  const auto run = RunProgram(TOMESHIFT_FILE_EXE, {u"--version"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, std::string("tomeshift-file ") + TOMESHIFT_VERSION + "\n");
  EXPECT_EQ(run.err, "");
}

// The missing file stands before the last book on purpose: b.fb2 must still be filed, which shows
// that a failure does not end the run.
TEST_F(TomeshiftFileTest, FilesEachPathInOrderAndTellsWhichWereNot) {
  const auto a = Book(u"a.fb2", u"Толстой", u"Война");
  const auto b = Book(u"b.fb2", u"Fenwood", u"Quiet");
  // A folder stands for the books below it; other files in it stay as they are.
  Book(u"folder" + sep_ + u"c.fb2", u"Chekhov", u"Sad");
  WriteBytes(ToFsPath(in_ + u"folder" + sep_ + u"notes.txt"), "notes");
  // A folder without books is named, so that the drop is not silent about it.
  WriteBytes(ToFsPath(in_ + u"empty" + sep_ + u"notes.txt"), "notes");
  // The library is given without its final separator.
  const auto run = RunProgram(TOMESHIFT_FILE_EXE, {u"--library", PathOf(u"lib"), a, in_ + u"folder",
                                                   in_ + u"empty", in_ + u"gone.fb2", b});
  // The 1 comes from gone.fb2 alone; a folder without books does not count as a failure.
  EXPECT_EQ(run.exitCode, 1) << run.err;
  // The lines keep the order of the arguments. A filed book is shown by its new name in the source
  // folder, the others by the path given, two spaces and the reason in brackets.
  EXPECT_EQ(run.out,
            Lines({in_ + u"Толстой _. Война.fb2", in_ + u"folder" + sep_ + u"Chekhov _. Sad.fb2",
                   in_ + u"empty  [книг нет]", in_ + u"gone.fb2  [не в библиотеке: файл не найден]",
                   in_ + u"Fenwood _. Quiet.fb2"}));
  // The library's copy lies in a folder named after the author, and its file name begins with a
  // space that the renamed source does not have.
  EXPECT_TRUE(stdfs::exists(ToFsPath(library_ + u"Толстой _" + sep_ + u" Толстой _. Война.fb2")));
  EXPECT_TRUE(stdfs::exists(ToFsPath(in_ + u"folder" + sep_ + u"notes.txt")));
  // Not a terminal: no progress line.
  EXPECT_EQ(run.err, "");
}

TEST_F(TomeshiftFileTest, AFolderWithoutBooksIsNamedButNoFailure) {
  WriteBytes(ToFsPath(in_ + u"empty" + sep_ + u"notes.txt"), "notes");
  const auto run = RunProgram(TOMESHIFT_FILE_EXE, {u"--library", library_, in_ + u"empty"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, Lines({in_ + u"empty  [книг нет]"}));
}

// The runs build on each other: the census counts the book that the first run moved into the
// library.
TEST_F(TomeshiftFileTest, OptionsAndCensus) {
  const auto a = Book(u"a.fb2", u"A", u"T");
  auto run = RunProgram(TOMESHIFT_FILE_EXE,
                        {u"--to-misc", u"--delete-original", u"--library", library_, a});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // On the library's volume: moved in, not copied.
  EXPECT_EQ(run.out, Lines({in_ + u"A _. T.fb2  [перемещена в библиотеку]"}));
  // The printed line names the book's renamed source path, yet no file may remain there after the
  // move.
  EXPECT_FALSE(stdfs::exists(ToFsPath(in_ + u"A _. T.fb2")));
  // With --to-misc the book goes straight into this folder, without an author folder or the
  // leading space.
  EXPECT_TRUE(stdfs::exists(ToFsPath(library_ + u"_Разное" + sep_ + u"A _. T.fb2")));

  run = RunProgram(TOMESHIFT_FILE_EXE, {u"--census", u"--library", library_});
  EXPECT_EQ(run.exitCode, 0);
  // The test book is so small that its size rounds to 0.00 at two decimals.
  EXPECT_EQ(run.out, Lines({u"Книг - 1    0.00 Mb"}));

  // A library that is not there is told apart from an empty one.
  run = RunProgram(TOMESHIFT_FILE_EXE, {u"--census", u"--library", library_ + u"gone" + sep_});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, Lines({u"Нет папки библиотеки"}));
}

// The child process reads the same settings store as this test, so the library path is passed
// through the store instead of an argument.
TEST_F(TomeshiftFileTest, WithoutLibraryTheStoredOneIsUsed) {
  const std::u16string saved = ReadSettingString(kSettingsKey, kPathValue);
  WriteSettingString(kSettingsKey, kPathValue, library_);
  const auto a = Book(u"a.fb2", u"A", u"T");
  const auto filed = RunProgram(TOMESHIFT_FILE_EXE, {a});
  const auto census = RunProgram(TOMESHIFT_FILE_EXE, {u"--census"});
  // Put back right after the two runs; otherwise later runs without --library would go to this
  // test's temporary library.
  WriteSettingString(kSettingsKey, kPathValue, saved);
  EXPECT_EQ(filed.exitCode, 0) << filed.out;
  EXPECT_TRUE(stdfs::exists(ToFsPath(library_ + u"A _" + sep_ + u" A _. T.fb2")));
  // A count of 1 shows that the census used the stored library too, and that the renamed source
  // outside it is not counted.
  EXPECT_EQ(census.out, Lines({u"Книг - 1    0.00 Mb"}));
}

}  // namespace
}  // namespace tomeshift
