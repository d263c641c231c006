#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/settings_store.h"
#include "settings/library_settings.h"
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

std::string Lines(std::initializer_list<std::u16string> lines) {
  std::string out;
  for (const auto& l : lines) out += Utf8(l) + "\n";
  return out;
}

class TomeshiftFileTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    sep_ = std::u16string(1, fs::Separator());
    in_ = PathOf(u"in") + sep_;
    library_ = PathOf(u"lib") + sep_;
  }
  std::u16string Book(const std::u16string& name, const std::u16string& last,
                      const std::u16string& title) {
    WriteBytes(ToFsPath(in_ + name), testing::Fb2({.authors = {{.last = last}}, .title = title}));
    return in_ + name;
  }
  std::u16string sep_, in_, library_;
};

TEST_F(TomeshiftFileTest, UsageErrors) {
  const std::vector<std::u16string> cases[] = {
      {},
      {u"--library"},
      {u"--bogus", u"x.fb2"},
      {u"--census", u"x.fb2"},
      {u"--library", u"relative", u"x.fb2"},
  };
  for (const auto& args : cases) {
    const auto run = RunProgram(TOMESHIFT_FILE_EXE, args);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("usage: tomeshift-file"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(TomeshiftFileTest, Version) {
  const auto run = RunProgram(TOMESHIFT_FILE_EXE, {u"--version"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, std::string("tomeshift-file ") + TOMESHIFT_VERSION + "\n");
  EXPECT_EQ(run.err, "");
}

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
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_EQ(run.out,
            Lines({in_ + u"Толстой _. Война.fb2", in_ + u"folder" + sep_ + u"Chekhov _. Sad.fb2",
                   in_ + u"empty  [книг нет]", in_ + u"gone.fb2  [не в библиотеке: файл не найден]",
                   in_ + u"Fenwood _. Quiet.fb2"}));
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

TEST_F(TomeshiftFileTest, OptionsAndCensus) {
  const auto a = Book(u"a.fb2", u"A", u"T");
  auto run = RunProgram(TOMESHIFT_FILE_EXE,
                        {u"--to-misc", u"--delete-original", u"--library", library_, a});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, Lines({in_ + u"A _. T.fb2"}));
  EXPECT_FALSE(stdfs::exists(ToFsPath(in_ + u"A _. T.fb2")));
  EXPECT_TRUE(stdfs::exists(ToFsPath(library_ + u"_Разное" + sep_ + u"A _. T.fb2")));

  run = RunProgram(TOMESHIFT_FILE_EXE, {u"--census", u"--library", library_});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, Lines({u"Книг - 1    0.00 Mb"}));

  // A library that is not there is told apart from an empty one.
  run = RunProgram(TOMESHIFT_FILE_EXE, {u"--census", u"--library", library_ + u"gone" + sep_});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, Lines({u"Нет папки библиотеки"}));
}

TEST_F(TomeshiftFileTest, WithoutLibraryTheStoredOneIsUsed) {
  const std::u16string saved = ReadSettingString(kSettingsKey, kPathValue);
  WriteSettingString(kSettingsKey, kPathValue, library_);
  const auto a = Book(u"a.fb2", u"A", u"T");
  const auto filed = RunProgram(TOMESHIFT_FILE_EXE, {a});
  const auto census = RunProgram(TOMESHIFT_FILE_EXE, {u"--census"});
  WriteSettingString(kSettingsKey, kPathValue, saved);
  EXPECT_EQ(filed.exitCode, 0) << filed.out;
  EXPECT_TRUE(stdfs::exists(ToFsPath(library_ + u"A _" + sep_ + u" A _. T.fb2")));
  EXPECT_EQ(census.out, Lines({u"Книг - 1    0.00 Mb"}));
}

}  // namespace
}  // namespace tomeshift
