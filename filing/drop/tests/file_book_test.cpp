#include "filing/drop/drop.h"
#include "filing/drop/filing_result.h"
#include "filing/journal/drop_journal.h"
#include "filing/journal/undo_drop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/utf8.h"
#include "testing/filing_fixture.h"
#include "testing/links.h"

namespace tomeshift {
namespace {

using testing::FileBook;

namespace stdfs = std::filesystem;
using testing::Fb2;
using testing::ReadBytes;
using testing::ToFsPath;
using testing::Utf8;
using testing::WriteBytes;

using FileBookTest = testing::FilingTest;

TEST_F(FileBookTest, RenamesInPlaceAndCopiesIntoTheAuthorFolder) {
  const std::string bytes =
      Fb2({.authors = {{.first = u"Лев", .last = u"Толстой"}}, .title = u"Война и мир: том 1"});
  const auto r = File(Drop(u"book.fb2", bytes));
  const std::u16string name = u"Толстой Лев. Война и мир  том 1.fb2";
  EXPECT_TRUE(r.filed) << Utf8(r.reason);
  EXPECT_EQ(r.path, source_ + name);
  EXPECT_EQ(r.copyPath, library_ + u"Толстой Лев" + sep_ + u" " + name);
  EXPECT_EQ(ListLine(r), r.path);
  const auto tree = Files();
  EXPECT_EQ(tree,
            (std::map<std::u16string, std::string>{
                {Rel({u"in", name}), bytes}, {Rel({u"lib", u"Толстой Лев", u" " + name}), bytes}}));
}

TEST_F(FileBookTest, OptionsChooseTheSharedFolderAndDeleteTheOriginal) {
  const std::string bytes =
      Fb2({.authors = {{.first = u"Anna", .last = u"Fenwood"}}, .title = u"Quiet House"});
  const auto r = File(Drop(u"a.fb2", bytes), {.copyToMisc = true, .deleteOriginal = true});
  EXPECT_TRUE(r.filed);
  EXPECT_EQ(Files(), (std::map<std::u16string, std::string>{
                         {Rel({u"lib", u"_Разное", u"Fenwood Anna. Quiet House.fb2"}), bytes}}));
}

TEST_F(FileBookTest, FileWhoseHeaderGivesNothingKeepsItsName) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0 not text at all";
  const std::string empty = "<?xml version=\"1.0\"?><FictionBook><body/></FictionBook>";
  const struct {
    const char* what;
    std::u16string name;
    std::string bytes;
    bool toMisc;
    // Empty: left alone, not a book. Else the copy's place below the library.
    std::u16string copy;
  } cases[] = {
      {.what = "a photo", .name = u"photo.jpg", .bytes = jpeg, .toMisc = false, .copy = u""},
      {.what = "a text without extension",
       .name = u"README",
       .bytes = "just text",
       .toMisc = false,
       .copy = u""},
      {.what = "a PDF into the shared folder",
       .name = u"paper.pdf",
       .bytes = "%PDF-1.4",
       .toMisc = true,
       .copy = u""},
      {.what = "an empty book",
       .name = u"empty.fb2",
       .bytes = empty,
       .toMisc = false,
       .copy = Rel({u"noauthor _", u"empty.fb2"})},
      {.what = "a broken book in capitals",
       .name = u"BROKEN.FB2",
       .bytes = "<FictionBook",
       .toMisc = false,
       .copy = Rel({u"noauthor _", u"BROKEN.FB2"})},
      {.what = "a broken zipped book",
       .name = u"z.fb2.zip",
       .bytes = "PK not a zip",
       .toMisc = false,
       .copy = Rel({u"noauthor _", u"z.fb2.zip"})},
      {.what = "a broken .fbz",
       .name = u"Z.FBZ",
       .bytes = "PK not a zip",
       .toMisc = false,
       .copy = Rel({u"noauthor _", u"Z.FBZ"})},
      {.what = "an empty book into the shared folder",
       .name = u"empty.fb2",
       .bytes = empty,
       .toMisc = true,
       .copy = Rel({kMiscFolderName, u"empty.fb2"})},
  };
  for (const auto& c : cases) {
    for (bool deleteOriginal : {false, true}) {
      const std::string what = std::string(c.what) + (deleteOriginal ? ", delete" : "");
      stdfs::remove_all(RootPath());
      stdfs::create_directories(ToFsPath(source_));
      const std::u16string path = Drop(c.name, c.bytes);
      const auto r = File(path, {.copyToMisc = c.toMisc, .deleteOriginal = deleteOriginal});
      EXPECT_EQ(r.path, path) << what;
      if (c.copy.empty()) {
        EXPECT_FALSE(r.filed) << what;
        EXPECT_EQ(r.reason, u"не книга FB2") << what;
        EXPECT_EQ(Files(), (std::map<std::u16string, std::string>{{Rel({u"in", c.name}), c.bytes}}))
            << what;
        continue;
      }
      // Cut short, it is filed, but its line says so and its original stays.
      const bool whole = c.bytes.find("</FictionBook>") != std::string::npos;
      EXPECT_TRUE(r.filed) << what << ": " << Utf8(r.reason);
      EXPECT_EQ(r.reason, whole            ? u""
                          : deleteOriginal ? u"книга не целая: оригинал не удалён"
                                           : u"книга не целая")
          << what;
      std::map<std::u16string, std::string> expected{{Rel({u"lib", c.copy}), c.bytes}};
      if (!deleteOriginal || !whole) expected[Rel({u"in", c.name})] = c.bytes;
      EXPECT_EQ(Files(), expected) << what;
    }
  }
}

TEST_F(FileBookTest, KeptNamesMeetByTheUsualRule) {
  // Two different books of one name without a header, then the first again.
  const std::u16string dropped[] = {Drop(u"x.fb2", "<FictionBook>one</FictionBook>"),
                                    PathOf(u"other") + sep_ + u"x.fb2"};
  WriteBytes(ToFsPath(dropped[1]), "<FictionBook>two</FictionBook>");
  const auto r1 = File(dropped[0]);
  const auto r2 = File(dropped[1]);
  const auto again = File(dropped[0], {.deleteOriginal = true});
  EXPECT_EQ(r1.copyPath, library_ + u"noauthor _" + sep_ + u"x.fb2");
  EXPECT_EQ(r2.copyPath, library_ + u"noauthor _" + sep_ + u"x (2).fb2");
  EXPECT_EQ(again.copyPath, r1.copyPath);
  EXPECT_TRUE(again.Complete());
  EXPECT_FALSE(stdfs::exists(ToFsPath(dropped[0])));
  // Dropped from its place in the library, it is its own copy.
  const auto fromLibrary = File(r2.copyPath, {.deleteOriginal = true});
  EXPECT_TRUE(fromLibrary.Complete());
  EXPECT_EQ(ReadBytes(ToFsPath(r2.copyPath)), "<FictionBook>two</FictionBook>");
}

TEST_F(FileBookTest, FileWithANameOrATitleIsNamedWhateverItsExtension) {
  const auto r = File(Drop(u"notes.txt", "<book-title>Notes</book-title></FictionBook>"));
  EXPECT_TRUE(r.Complete());
  EXPECT_EQ(r.path, source_ + u"noauthor _. Notes.txt");
  const auto bare = File(Drop(u"README", "<last-name>Doe</last-name></FictionBook>"));
  EXPECT_TRUE(bare.Complete());
  // No extension: no dot at the end either.
  EXPECT_EQ(bare.path, source_ + u"Doe _. notitle");
}

TEST_F(FileBookTest, ReadOnlyBookIsMadeWritableAndFiled) {
  const std::u16string path =
      Drop(u"ro.fb2", Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"C"}));
  stdfs::permissions(
      ToFsPath(path),
      stdfs::perms::owner_write | stdfs::perms::group_write | stdfs::perms::others_write,
      stdfs::perm_options::remove);
  const auto r = File(path, {.deleteOriginal = true});
  EXPECT_TRUE(r.filed);
  EXPECT_FALSE(stdfs::exists(ToFsPath(r.path)));
  EXPECT_TRUE(stdfs::exists(ToFsPath(r.copyPath)));
}

TEST_F(FileBookTest, NoBookReplacesAnother) {
  // Two different books with one name in one folder, and a third dropped into
  // a library that already holds a different book under that name.
  const std::string first = Fb2(
                        {.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "one"}),
                    second = Fb2(
                        {.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "two"});
  const auto r1 = File(Drop(u"1.fb2", first));
  const auto r2 = File(Drop(u"2.fb2", second));
  EXPECT_TRUE(r1.filed);
  EXPECT_TRUE(r2.filed);
  EXPECT_EQ(r1.path, source_ + u"B A. T.fb2");
  EXPECT_EQ(r2.path, source_ + u"B A. T (2).fb2");
  EXPECT_EQ(r2.copyPath, library_ + u"B A" + sep_ + u" B A. T (2).fb2");
  EXPECT_EQ(ReadBytes(ToFsPath(r1.copyPath)), first);
  EXPECT_EQ(ReadBytes(ToFsPath(r2.copyPath)), second);

  // The same content again is simply replaced, no third copy.
  const auto r3 = File(Drop(u"3.fb2", second), {.deleteOriginal = true});
  EXPECT_TRUE(r3.filed);
  EXPECT_EQ(r3.copyPath, r2.copyPath);
  EXPECT_EQ(r3.path, source_ + u"B A. T (3).fb2");
  EXPECT_FALSE(stdfs::exists(ToFsPath(r3.path)));
  EXPECT_EQ(Files().size(), 4u);
}

TEST_F(FileBookTest, SameBookDroppedTwice) {
  const std::string bytes = Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T"});
  const auto r1 = File(Drop(u"x.fb2", bytes));
  const auto r2 = File(r1.path);
  EXPECT_TRUE(r2.filed);
  EXPECT_EQ(r2.path, r1.path);
  EXPECT_EQ(r2.copyPath, r1.copyPath);
  EXPECT_EQ(Files().size(), 2u);
}

TEST_F(FileBookTest, BookDroppedFromTheSharedFolderWithBothOptionsSurvives) {
  const std::string bytes = Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T"});
  const auto r1 = File(Drop(u"x.fb2", bytes), {.copyToMisc = true, .deleteOriginal = true});
  ASSERT_TRUE(r1.filed);
  const auto r2 = File(r1.copyPath, {.copyToMisc = true, .deleteOriginal = true});
  EXPECT_TRUE(r2.filed);
  EXPECT_EQ(r2.path, r1.copyPath);
  EXPECT_EQ(ReadBytes(ToFsPath(r1.copyPath)), bytes);
}

TEST_F(FileBookTest, BookDroppedFromItsAuthorFolder) {
  const std::string bytes = Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T"});
  const auto r1 = File(Drop(u"x.fb2", bytes), {.deleteOriginal = true});
  const auto r2 = File(r1.copyPath, {.deleteOriginal = true});
  // Already in its place: left as it is, not renamed and copied beside itself.
  EXPECT_TRUE(r2.Complete());
  EXPECT_EQ(r2.copy, FilingResult::Copy::OwnCopy);
  EXPECT_EQ(r2.path, r1.copyPath);
  EXPECT_EQ(ListLine(r2), r1.copyPath + u"  [уже в библиотеке]");
  EXPECT_EQ(
      Files(),
      (std::map<std::u16string, std::string>{{Rel({u"lib", u"B A", u" B A. T.fb2"}), bytes}}));
}

TEST_F(FileBookTest, BookElsewhereInTheLibraryIsMovedIntoItsPlace) {
  const std::string bytes = Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T"});
  const std::u16string stray = Rel({u"lib", u"stray", u"x.fb2"});
  WriteBytes(ToFsPath(PathOf(stray)), bytes);
  const auto r = File(PathOf(stray));
  EXPECT_TRUE(r.Complete()) << Utf8(r.reason);
  EXPECT_EQ(r.copy, FilingResult::Copy::Moved);
  EXPECT_EQ(r.path, r.copyPath);
  EXPECT_EQ(
      Files(),
      (std::map<std::u16string, std::string>{{Rel({u"lib", u"B A", u" B A. T.fb2"}), bytes}}));
}

TEST_F(FileBookTest, OnlyExistingRegularFilesAreFiled) {
  stdfs::create_directories(ToFsPath(source_ + u"folder.fb2"));
  const std::u16string cases[] = {source_ + u"folder.fb2", source_ + u"missing.fb2"};
  for (const auto& path : cases) {
    const auto r = File(path, {.deleteOriginal = true});
    EXPECT_FALSE(r.filed);
    EXPECT_EQ(r.path, path);
    EXPECT_NE(ListLine(r), r.path);
    EXPECT_NE(ListLine(r).find(u"не в библиотеке"), std::u16string::npos);
  }
  EXPECT_TRUE(stdfs::is_directory(ToFsPath(source_ + u"folder.fb2")));
  EXPECT_FALSE(stdfs::exists(ToFsPath(library_)));
}

TEST_F(FileBookTest, LibraryWhoseParentIsMissing) {
  const std::string bytes = Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T"});
  const std::u16string library = PathOf(u"no") + sep_ + u"library" + sep_;
  const auto r = FileBook(Drop(u"x.fb2", bytes), library, {.deleteOriginal = true});
  EXPECT_FALSE(r.filed);
  // Its own name back, not deleted, and nothing created above the library.
  EXPECT_EQ(r.path, source_ + u"x.fb2");
  EXPECT_EQ(ReadBytes(ToFsPath(r.path)), bytes);
  EXPECT_FALSE(stdfs::exists(ToFsPath(PathOf(u"no"))));
}

TEST_F(FileBookTest, UnsetOrRelativeLibraryTouchesNothing) {
  const std::string bytes = Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T"});
  const std::u16string path = Drop(u"x.fb2", bytes);
  for (const std::u16string& library : {std::u16string(), u"relative" + sep_}) {
    const auto r = FileBook(path, library, {.deleteOriginal = true});
    EXPECT_FALSE(r.filed);
    EXPECT_EQ(r.path, path);
  }
  EXPECT_EQ(Files(), (std::map<std::u16string, std::string>{{Rel({u"in", u"x.fb2"}), bytes}}));
}

TEST_F(FileBookTest, NamesCannotSteerAPathOutOfTheLibrary) {
  const std::u16string up = u".." + sep_ + u".." + sep_;
  const std::string bytes =
      Fb2({.authors = {{.first = up + u"evil", .last = up + u"evil"}}, .title = up + u"T"});
  const auto r = File(Drop(u"x.fb2", bytes));
  EXPECT_TRUE(r.filed);
  EXPECT_EQ(r.path.substr(0, source_.size()), source_);
  EXPECT_EQ(r.path.find(sep_, source_.size()), std::u16string::npos);
  for (const auto& [path, content] : Files()) {
    const bool inSource = path.rfind(u"in" + sep_, 0) == 0;
    const bool inLibrary = path.rfind(u"lib" + sep_, 0) == 0;
    EXPECT_TRUE(inSource || inLibrary) << Utf8(path);
  }
}

TEST_F(FileBookTest, VeryLongTitleStillFiles) {
  const std::string bytes =
      Fb2({.authors = {{.first = u"Анна", .last = u"Фенвуд"}}, .title = std::u16string(500, u'Ж')});
  const auto r = File(Drop(u"x.fb2", bytes));
  ASSERT_TRUE(r.filed) << Utf8(r.reason);
  EXPECT_EQ(ReadBytes(ToFsPath(r.path)), bytes);
  EXPECT_EQ(ReadBytes(ToFsPath(r.copyPath)), bytes);
}

// A drop filed as the window and tomeshift-file file one, through the
// pipeline they run: books read and renamed ahead on another thread, each
// batch of originals asked to go flushed while the next batch is copied.
// Each case runs ahead and without reading ahead, and gives the same.
class DropFilingTest : public testing::FilingTest {
 protected:
  // Book i: five authors, a title of its own.
  static std::string Book(int i) {
    return Fb2(
        {.authors = {{.first = u"F", .last = u"L" + Decimal(i % 5)}}, .title = u"T" + Decimal(i)});
  }
  std::vector<std::u16string> DropBooks(int count) const {
    std::vector<std::u16string> paths;
    for (int i = 0; i < count; ++i) paths.push_back(Drop(Decimal(i) + u".fb2", Book(i)));
    return paths;
  }
  struct Lines : DropSink {
    std::vector<DropLine> lines;
    std::function<void(const DropLine&)> seen;
    void Line(const DropLine& line) override {
      lines.push_back(line);
      if (seen) seen(line);
    }
    std::vector<std::u16string> Texts() const {
      std::vector<std::u16string> texts;
      for (const auto& line : lines) texts.push_back(line.text);
      return texts;
    }
  };
  static std::vector<DropTuning> Tunings() {
    DropTuning ahead = DropTuning::ForThisHost(), inTurn = ahead;
    ahead.readAhead = 16;
    inTurn.readAhead = 0;
    return {ahead, inTurn};
  }
  static std::string Describe(const DropTuning& tuning) {
    return "read ahead " + std::to_string(tuning.readAhead);
  }
  void Fresh() const {
    stdfs::remove_all(RootPath());
    stdfs::create_directories(ToFsPath(source_));
  }
  // Undoes the drop journalled as id: where each book went back, each line
  // checked to say it did.
  static std::vector<std::u16string> UndoneTargets(const std::u16string& state,
                                                   const std::u16string& id) {
    const std::atomic<bool> stop{false};
    std::vector<std::u16string> undone;
    const UndoRefusal refusal = UndoDrop(
        state, id,
        [&](const UndoLine& line) {
          EXPECT_FALSE(line.failed || line.kept) << Utf8(line.text);
          undone.push_back(line.target);
        },
        {}, stop);
    EXPECT_EQ(refusal, UndoRefusal::None);
    return undone;
  }
};

TEST_F(DropFilingTest, EachBookIsLookedAtAsItIsAtItsTurn) {
  const std::string bytes = Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T"});
  const std::string other =
      Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "another"});
  const std::u16string renamed = u"B A. T.fb2", second = u"B A. T (2).fb2";
  const std::u16string twice = u"  [уже названа выше: та же книга]";
  const std::u16string notFound = u"  [не в библиотеке: файл не найден]";
  const struct {
    const char* what;
    std::vector<std::u16string> drop;  // names in the drop folder
    // Done to the book of that name just before it is read.
    std::map<std::u16string, std::function<void(const stdfs::path&)>> atItsTurn;
    std::vector<std::u16string> lines;
    std::map<std::u16string, std::string> left;  // in the drop folder afterwards
    std::map<std::u16string, std::string> library;
  } cases[] = {
      {.what = "a book named twice",
       .drop = {u"x.fb2", u"x.fb2"},
       .atItsTurn = {},
       .lines = {renamed, u"x.fb2" + twice},
       .left = {{renamed, bytes}},
       .library = {{renamed, bytes}}},
      {.what = "a book named twice, then one of the same name",
       .drop = {u"x.fb2", u"x.fb2", u"z.fb2"},
       .atItsTurn = {},
       .lines = {renamed, u"x.fb2" + twice, second},
       .left = {{renamed, bytes}, {second, bytes}},
       .library = {{renamed, bytes}}},
      // Not there when the drop began: made by the first book's rename, it
      // names the first book.
      {.what = "a name the first book takes",
       .drop = {u"x.fb2", renamed},
       .atItsTurn = {},
       .lines = {renamed, renamed + u"  [та же книга, что и " + source_ + u"x.fb2]"},
       .left = {{renamed, bytes}},
       .library = {{renamed, bytes}}},
      {.what = "a book gone at its turn",
       .drop = {u"x.fb2", u"y.fb2", u"z.fb2"},
       .atItsTurn = {{u"y.fb2", [](const stdfs::path& p) { stdfs::remove(p); }}},
       .lines = {renamed, u"y.fb2" + notFound, second},
       .left = {{renamed, bytes}, {second, bytes}},
       .library = {{renamed, bytes}}},
      // Another book put at the path: that one is what is filed.
      {.what = "a book replaced at its turn",
       .drop = {u"x.fb2", u"y.fb2"},
       .atItsTurn = {{u"y.fb2",
                      [&](const stdfs::path& p) {
                        stdfs::remove(p);
                        WriteBytes(p, other);
                      }}},
       .lines = {renamed, second},
       .left = {{renamed, bytes}, {second, other}},
       .library = {{renamed, bytes}, {second, other}}},
  };
  for (const auto& tuning : Tunings()) {
    for (const auto& c : cases) {
      Fresh();
      std::vector<std::u16string> paths, expected;
      for (const auto& name : c.drop) {
        paths.push_back(source_ + name);
        if (name != renamed) Drop(name, bytes);
      }
      for (const auto& line : c.lines) expected.push_back(source_ + line);
      DropTuning t = tuning;
      t.beforeReading = [&](const std::u16string& path) {
        const auto it = c.atItsTurn.find(path.substr(source_.size()));
        if (it != c.atItsTurn.end()) it->second(ToFsPath(path));
      };
      Lines sink;
      const std::atomic<bool> stop{false};
      tomeshift::FileDrop(paths, library_, {}, sink, stop, t);
      EXPECT_EQ(sink.Texts(), expected) << c.what << ", " << Describe(tuning);
      std::map<std::u16string, std::string> files;
      for (const auto& [name, content] : c.library)
        files[Rel({u"lib", u"B A", u" " + name})] = content;
      for (const auto& [name, content] : c.left) files[Rel({u"in", name})] = content;
      EXPECT_EQ(Files(), files) << c.what << ", " << Describe(tuning);
    }
  }
}

TEST_F(DropFilingTest, ManyBooksOfOneNameEachGetANameOfTheirOwn) {
  // Books of one name and one size, bytes of their own, more than a
  // thousand of them, into a folder that already holds a book of that size
  // under the name, one of another size under " (2)" and a folder at " (3)".
  const auto book = [](const std::string& body) {
    return Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = body});
  };
  const auto body = [](int i) {
    std::string text = "b" + std::to_string(10000 + i);
    return text;
  };
  const stdfs::path author = ToFsPath(library_ + u"B A");
  stdfs::create_directories(author / " B A. T (3).fb2");
  const std::string before = book("b99999"), otherSize = book("b1");
  WriteBytes(author / " B A. T.fb2", before);
  WriteBytes(author / " B A. T (2).fb2", otherSize);
  constexpr int kBooks = 1010;
  std::vector<std::u16string> paths;
  for (int i = 0; i < kBooks; ++i) paths.push_back(Drop(Decimal(i) + u".fb2", book(body(i))));
  // Twins of book 0, of book 600 and of the book already there.
  paths.push_back(Drop(u"twin0.fb2", book(body(0))));
  paths.push_back(Drop(u"twin600.fb2", book(body(600))));
  paths.push_back(Drop(u"twin-before.fb2", before));
  Lines sink;
  std::atomic<bool> stop{false};
  const DropSummary summary =
      tomeshift::FileDrop(paths, library_, {}, sink, stop, DropTuning::ForThisHost());
  EXPECT_EQ(summary.filed, kBooks + 3);
  ASSERT_EQ(sink.lines.size(), paths.size());
  const auto variant = [&](int n) {
    return library_ + u"B A" + sep_ + u" B A. T (" + Decimal(n) + u").fb2";
  };
  for (int i = 0; i < kBooks; ++i) {
    const FilingResult& r = sink.lines[i].result;
    ASSERT_TRUE(r.Complete()) << i << ": " << Utf8(r.reason);
    EXPECT_EQ(r.copy, FilingResult::Copy::Numbered) << i;
    EXPECT_EQ(r.copyPath, variant(i + 4)) << i;
  }
  const struct {
    std::size_t line;
    std::u16string copy;
  } twins[] = {{kBooks, variant(4)},
               {kBooks + 1, variant(604)},
               {kBooks + 2, library_ + u"B A" + sep_ + u" B A. T.fb2"}};
  for (const auto& twin : twins) {
    const FilingResult& r = sink.lines[twin.line].result;
    EXPECT_TRUE(r.Complete()) << twin.line << ": " << Utf8(r.reason);
    EXPECT_EQ(r.copy, FilingResult::Copy::Identical) << twin.line;
    EXPECT_EQ(r.copyPath, twin.copy) << twin.line;
  }
  // Every book once, nothing replaced.
  std::multiset<std::string> held;
  for (const auto& e : stdfs::directory_iterator(author))
    if (e.is_regular_file()) held.insert(ReadBytes(e.path()).value_or(""));
  std::multiset<std::string> expected = {before, otherSize};
  for (int i = 0; i < kBooks; ++i) expected.insert(book(body(i)));
  EXPECT_TRUE(held == expected) << held.size() << " files against " << expected.size();
  EXPECT_TRUE(stdfs::is_directory(author / " B A. T (3).fb2"));
}

TEST_F(DropFilingTest, BooksRenamedAheadAndNotFiledGetTheirNamesBack) {
  for (DropTuning tuning : Tunings()) {
    Fresh();
    const std::vector<std::u16string> paths = DropBooks(40);
    Lines sink;
    std::atomic<bool> stop{false};
    sink.seen = [&](const DropLine&) { stop.store(true); };
    // The second book is read only once the first line asked for the stop.
    tuning.beforeReading = [&](const std::u16string& path) {
      for (int i = 0; path == paths[1] && !stop.load() && i < 2000; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    const DropSummary summary = tomeshift::FileDrop(paths, library_, {}, sink, stop, tuning);
    EXPECT_TRUE(summary.stopped);
    ASSERT_LT(sink.lines.size(), paths.size()) << Describe(tuning);
    // The books listed were filed under their built names; every other one
    // still has its own.
    std::set<std::u16string> expected;
    for (std::size_t i = 0; i < paths.size(); ++i)
      expected.insert(i < sink.lines.size()
                          ? u"L" + Decimal(i % 5) + u" F. T" + Decimal(i) + u".fb2"
                          : Decimal(i) + u".fb2");
    std::set<std::u16string> left;
    for (const auto& e : stdfs::directory_iterator(ToFsPath(source_)))
      left.insert(testing::FromFsPath(e.path().filename()));
    EXPECT_EQ(left, expected) << Describe(tuning);
    for (std::size_t i = 0; i < sink.lines.size(); ++i)
      EXPECT_TRUE(sink.lines[i].result.Complete()) << i;
  }
}

// Its original asked to go, a book on the library's volume is moved in
// (the very file, no byte written) and an undo moves it back under its own
// name; one on another volume, a link to one, or a book with another name
// outside (a hard link), is copied and its original deleted (the link, not
// the book it points to; the name dropped, not the other). Where its name
// in the library is taken, it goes where its copy would: moved into the
// first free numbered variant, or left to the copy where the name holds its
// very bytes.
TEST_F(DropFilingTest, ABookOnTheLibrarysVolumeIsMovedInAndBackOthersAreCopied) {
  const stdfs::path other = testing::OtherVolumeFolder(RootPath());
  // What the library holds under the book's name before the drop.
  enum class Held { Nothing, OtherBytes, ItsBytes };
  const struct {
    const char* what;
    bool otherVolume, link, otherName;
    Held held;
    FilingResult::Copy copy;
    // Dropped under its built name already: not renamed in its folder.
    bool builtName = false;
  } cases[] = {
      {"on the library's volume", false, false, false, Held::Nothing, FilingResult::Copy::MovedIn},
      {"on another volume", true, false, false, Held::Nothing, FilingResult::Copy::Made},
      {"a link on the library's volume", false, true, false, Held::Nothing,
       FilingResult::Copy::Made},
      {"a book with another name on the library's volume", false, false, true, Held::Nothing,
       FilingResult::Copy::Made},
      {"its name taken in the library by another book", false, false, false, Held::OtherBytes,
       FilingResult::Copy::MovedIn},
      {"its name holding its very bytes", false, false, false, Held::ItsBytes,
       FilingResult::Copy::Identical},
      {"named already, its name taken in the library by another book", false, false, false,
       Held::OtherBytes, FilingResult::Copy::MovedIn, true},
  };
  const std::string otherBook = Book(1) + "<!-- another book of the name -->";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.otherVolume && other.empty()) {
      std::cout << "no other volume at hand: the copy from one is not tried" << std::endl;
      continue;
    }
    Fresh();
    const std::u16string folder =
        c.otherVolume ? testing::FromFsPath(other / "in") + sep_ : source_;
    stdfs::create_directories(ToFsPath(folder));
    const std::u16string dropped = folder + (c.builtName ? u"L1 F. T1.fb2" : u"a.fb2");
    const std::u16string written = c.link || c.otherName ? PathOf(u"kept.fb2") : dropped;
    WriteBytes(ToFsPath(written), Book(1));
    stdfs::last_write_time(ToFsPath(written),
                           stdfs::file_time_type::clock::now() - std::chrono::hours(1));
    if (c.link || c.otherName) {
      std::error_code error;
      if (c.link)
        stdfs::create_symlink(ToFsPath(written), ToFsPath(dropped), error);
      else
        stdfs::create_hard_link(ToFsPath(written), ToFsPath(dropped), error);
      if (error) {
        std::cout << "no link made here: " << c.what << " is not tried" << std::endl;
        continue;
      }
    }
    const std::u16string first = library_ + u"L1 F" + sep_ + u" L1 F. T1.fb2";
    if (c.held != Held::Nothing) {
      stdfs::create_directories(ToFsPath(library_ + u"L1 F"));
      WriteBytes(ToFsPath(first), c.held == Held::ItsBytes ? Book(1) : otherBook);
    }
    fs::FileStamp before;
    ASSERT_TRUE(fs::StampOf(dropped, before));
    const std::u16string state = PathOf(u"state") + sep_;
    Lines sink;
    const std::atomic<bool> stop{false};
    DropSummary summary;
    std::u16string id;
    {
      // Let go when it goes, as when the program ends.
      DropJournal journal;
      ASSERT_TRUE(journal.Start(state, library_, {.deleteOriginal = true}));
      summary = tomeshift::FileDrop({dropped}, library_, {.deleteOriginal = true}, sink, stop,
                                    DropTuning::ForThisHost(), &journal);
      journal.End(true);
      id = journal.Id();
    }
    ASSERT_EQ(sink.lines.size(), 1u);
    const FilingResult& r = sink.lines[0].result;
    EXPECT_EQ(summary.marked, 0) << Utf8(sink.lines[0].text);
    EXPECT_TRUE(r.Complete()) << Utf8(sink.lines[0].text);
    EXPECT_EQ(r.copy, c.copy);
    EXPECT_TRUE(r.originalDeleted);
    EXPECT_FALSE(stdfs::exists(ToFsPath(r.path)));
    EXPECT_EQ(ReadBytes(ToFsPath(r.copyPath)), Book(1));
    EXPECT_EQ(r.copyPath, c.held == Held::OtherBytes
                              ? library_ + u"L1 F" + sep_ + u" L1 F. T1 (2).fb2"
                              : first);
    if (c.held == Held::OtherBytes) {
      EXPECT_EQ(ReadBytes(ToFsPath(first)), otherBook);
    }
    fs::FileStamp filed;
    ASSERT_TRUE(fs::StampOf(r.copyPath, filed));
    // Moved: the very file, its index and time kept; copied: a file of its own.
    EXPECT_EQ(filed.volume == before.volume && filed.index == before.index,
              c.copy == FilingResult::Copy::MovedIn);
    EXPECT_EQ(filed.modified, before.modified);
    EXPECT_EQ(sink.lines[0].text, c.copy == FilingResult::Copy::MovedIn
                                      ? r.path + u"  [перемещена в библиотеку]"
                                      : r.path);
    if (c.link) {
      // The library holds a book, not the link; the book linked to stays.
      EXPECT_FALSE(stdfs::is_symlink(ToFsPath(r.copyPath)));
      EXPECT_EQ(ReadBytes(ToFsPath(written)), Book(1));
      continue;
    }
    // The other name keeps the book, a file of its own apart from the library's.
    if (c.otherName) {
      fs::FileStamp kept;
      ASSERT_TRUE(fs::StampOf(written, kept));
      EXPECT_EQ(kept.index, before.index);
      EXPECT_EQ(ReadBytes(ToFsPath(written)), Book(1));
    }

    EXPECT_EQ(UndoneTargets(state, id), std::vector<std::u16string>{dropped});
    fs::FileStamp back;
    ASSERT_TRUE(fs::StampOf(dropped, back));
    EXPECT_EQ(ReadBytes(ToFsPath(dropped)), Book(1));
    // Moved back, it is the very file again; a deleted one is copied back
    // (where its index was freed with it, the copy back may take it again).
    if (c.otherVolume || c.otherName || c.copy == FilingResult::Copy::MovedIn) {
      EXPECT_EQ(back.index == before.index, c.copy == FilingResult::Copy::MovedIn);
    }
    // What the library held before the drop stays.
    EXPECT_EQ(stdfs::exists(ToFsPath(r.copyPath)), c.held == Held::ItsBytes);
    if (c.held != Held::Nothing) {
      EXPECT_EQ(ReadBytes(ToFsPath(first)), c.held == Held::ItsBytes ? Book(1) : otherBook);
    }
  }
  std::error_code ignored;
  if (!other.empty()) stdfs::remove_all(other, ignored);
}

TEST_F(DropFilingTest, OriginalsGoWithTheirBatchAndALineOnlyThen) {
  for (DropTuning tuning : Tunings()) {
    Fresh();
    // Larger than the reading ahead: book 22 is read after book 5 is
    // copied and before the first batch is flushed.
    tuning.batch = 32;
    // Copied, not moved in, so that each has an original to go.
    tuning.movesIn = false;
    const std::vector<std::u16string> paths = DropBooks(3 * 32 + 3);
    const std::u16string fifth = source_ + u"L0 F. T5.fb2";
    // Saved anew after its copy, before its batch is flushed: it stays.
    tuning.beforeReading = [&](const std::u16string& path) {
      if (path == paths[22]) WriteBytes(ToFsPath(fifth), Book(5) + "<!-- -->");
    };
    Lines sink;
    // By the time a line is shown, its book's original is gone.
    std::vector<std::u16string> stillThere;
    sink.seen = [&](const DropLine& line) {
      if (line.result.originalDeleted && stdfs::exists(ToFsPath(line.result.path)))
        stillThere.push_back(line.result.path);
    };
    const std::atomic<bool> stop{false};
    const DropSummary summary =
        tomeshift::FileDrop(paths, library_, {.deleteOriginal = true}, sink, stop, tuning);
    EXPECT_EQ(stillThere, std::vector<std::u16string>{}) << Describe(tuning);
    EXPECT_EQ(summary.marked, 1) << Describe(tuning);
    ASSERT_EQ(sink.lines.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const FilingResult& r = sink.lines[i].result;
      ASSERT_TRUE(r.filed) << i;
      EXPECT_EQ(ReadBytes(ToFsPath(r.copyPath)), Book(static_cast<int>(i))) << i;
      EXPECT_EQ(r.originalDeleted, i != 5) << i;
    }
    EXPECT_EQ(sink.lines[5].result.reason, u"оригинал не удалён: изменился во время копирования");
    std::size_t left = 0;
    for (const auto& e : stdfs::directory_iterator(ToFsPath(source_))) left += e.is_regular_file();
    EXPECT_EQ(left, 1u) << Describe(tuning);
  }
}

// A book whose header gives nothing keeps its name, made to follow the rules
// a built one does, in its folder and in the library; a macOS companion
// beside it is no book and is left alone.
TEST_F(DropFilingTest, KeptNamesObeyTheRulesAndCompanionsAreLeftAlone) {
  const std::string headless = "<?xml version=\"1.0\"?><FictionBook><body/></FictionBook>";
  const std::string appleDouble = std::string("\x00\x05\x16\x07\x00\x02\x00\x00", 8) +
                                  "Mac OS X        " + std::string(40, '\0');
  struct Case {
    std::u16string own, kept;
  };
  std::vector<Case> cases = {{u".hidden.fb2", u"_hidden.fb2"},
                             {u"._notes.fb2", u"__notes.fb2"},
                             {u"Plain name.fb2", u"Plain name.fb2"}};
  // Names Windows itself cannot give a file.
  if (fs::Separator() == u'/') {
    cases.push_back({u"con.fb2", u"con_.fb2"});
    cases.push_back({u"LPT1.fb2", u"LPT1_.fb2"});
    cases.push_back({u"x|y.fb2", u"x y.fb2"});
    cases.push_back({u"a:b.fb2", u"a b.fb2"});
  }
  std::vector<std::u16string> paths;
  std::map<std::u16string, std::string> expected;
  for (const auto& c : cases) {
    paths.push_back(Drop(c.own, headless));
    expected[Rel({u"in", c.kept})] = headless;
    expected[Rel({u"lib", u"noauthor _", c.kept})] = headless;
  }
  paths.push_back(Drop(u"._Tolstoy - War and Peace.fb2", appleDouble));
  expected[Rel({u"in", u"._Tolstoy - War and Peace.fb2"})] = appleDouble;
  Lines sink;
  const std::atomic<bool> stop{false};
  const DropSummary summary = tomeshift::FileDrop(paths, library_, {}, sink, stop);
  EXPECT_EQ(Files(), expected);
  ASSERT_EQ(sink.lines.size(), paths.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(sink.lines[i].text, source_ + cases[i].kept) << Utf8(cases[i].own);
  const DropLine& companion = sink.lines.back();
  EXPECT_FALSE(companion.failed);
  EXPECT_FALSE(companion.result.filed);
  EXPECT_EQ(companion.text,
            paths.back() + u"  [служебный файл macOS, не книга: оставлен как есть]");
  EXPECT_EQ(summary.marked, 0);
  EXPECT_EQ(summary.filed, static_cast<int>(cases.size()));
}

// A path dropped after a book is the name that book is to take, its built
// name or a numbered variant: however far the reading is ahead, it is read
// once the book took it, as the same book.
TEST_F(DropFilingTest, ThePathABookIsToTakeIsThatBook) {
  const struct {
    const char* what;
    bool nameTakenFirst;
    std::u16string taken;
  } cases[] = {
      {"its built name", false, u"L1 F. T1.fb2"},
      {"a variant, another book of its name first", true, u"L1 F. T1 (2).fb2"},
  };
  for (const auto& c : cases) {
    for (const DropTuning& tuning : Tunings()) {
      SCOPED_TRACE(std::string(c.what) + ", " + Describe(tuning));
      Fresh();
      std::vector<std::u16string> paths;
      if (c.nameTakenFirst)
        paths.push_back(Drop(u"b.fb2", Fb2({.authors = {{.first = u"F", .last = u"L1"}},
                                            .title = u"T1",
                                            .body = "another book of its name"})));
      const std::u16string book = Drop(u"a.fb2", Book(1));
      paths.push_back(book);
      paths.push_back(source_ + c.taken);
      Lines sink;
      const std::atomic<bool> stop{false};
      const DropSummary summary = tomeshift::FileDrop(paths, library_, {}, sink, stop, tuning);
      ASSERT_EQ(sink.lines.size(), paths.size());
      EXPECT_EQ(sink.lines.back().text, paths.back() + u"  [та же книга, что и " + book + u"]");
      EXPECT_EQ(summary.marked, 0);
    }
  }
}

// A book dropped by another name of its own library copy is that copy, also
// where a book of its name came first: its undo gives both their own names
// back and leaves the book and its copy one file.
TEST_F(DropFilingTest, ABookThatIsItsOwnLibraryCopyIsUndone) {
  for (const DropTuning& tuning : Tunings()) {
    SCOPED_TRACE(Describe(tuning));
    Fresh();
    const std::u16string first = Drop(u"b.fb2", Fb2({.authors = {{.first = u"F", .last = u"L1"}},
                                                     .title = u"T1",
                                                     .body = "another book of its name"}));
    const std::u16string book = Drop(u"a.fb2", Book(1));
    const std::u16string copy = library_ + u"L1 F" + sep_ + u" L1 F. T1.fb2";
    stdfs::create_directories(ToFsPath(library_ + u"L1 F"));
    if (!testing::MakeHardLink(book, copy)) GTEST_SKIP() << "no hard links here";
    const std::u16string state = PathOf(u"state") + sep_;
    Lines sink;
    const std::atomic<bool> stop{false};
    std::u16string id;
    {
      DropJournal journal;
      ASSERT_TRUE(journal.Start(state, library_, {}));
      const DropSummary summary =
          tomeshift::FileDrop({first, book}, library_, {}, sink, stop, tuning, &journal);
      journal.End(true);
      id = journal.Id();
      EXPECT_EQ(summary.marked, 0);
    }
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[1].result.copy, FilingResult::Copy::OwnCopy) << Utf8(sink.lines[1].text);
    EXPECT_EQ(UndoneTargets(state, id), (std::vector<std::u16string>{book, first}));
    EXPECT_TRUE(fs::IsSameFile(book, copy));
  }
}

// One book named several ways in one drop is filed once; every other name
// of it gets an unmarked line that says whose book it is.
TEST_F(DropFilingTest, AFileIsItselfHoweverItIsNamed) {
  for (const DropTuning& tuning : Tunings()) {
    for (const bool deleteOriginal : {false, true}) {
      const std::string what =
          Describe(tuning) + (deleteOriginal ? ", original deleted" : ", original kept");
      Fresh();
      const std::u16string book = Drop(u"a.fb2", Book(1));
      const std::u16string built = source_ + u"L1 F. T1.fb2";
      std::vector<std::u16string> names = {book, source_ + u"." + sep_ + u"a.fb2",
                                           source_ + u".." + sep_ + u"in" + sep_ + u"a.fb2"};
      const bool hardLink = testing::MakeHardLink(book, source_ + u"b.fb2");
      if (hardLink) names.push_back(source_ + u"b.fb2");
      std::optional<testing::ScopedFolderLink> linked;
      linked.emplace(source_, PathOf(u"linked"));
      if (linked->Made()) names.push_back(PathOf(u"linked") + sep_ + u"a.fb2");
      // The same spelling twice, and another book after them all.
      names.push_back(book);
      names.push_back(Drop(u"other.fb2", Book(2)));
      Lines sink;
      const std::atomic<bool> stop{false};
      const DropSummary summary = tomeshift::FileDrop(
          names, library_, {.deleteOriginal = deleteOriginal}, sink, stop, tuning);
      ASSERT_EQ(sink.lines.size(), names.size()) << what;
      // With another name (a hard link) it is copied: moved, the library
      // would share its file with that name.
      EXPECT_EQ(sink.lines[0].text,
                deleteOriginal && !hardLink ? built + u"  [перемещена в библиотеку]" : built)
          << what;
      for (std::size_t i = 1; i + 2 < names.size(); ++i) {
        EXPECT_FALSE(sink.lines[i].failed) << what << ": " << Utf8(sink.lines[i].text);
        EXPECT_EQ(sink.lines[i].text, names[i] + u"  [та же книга, что и " + book + u"]") << what;
      }
      EXPECT_EQ(sink.lines[names.size() - 2].text, book + u"  [уже названа выше: та же книга]")
          << what;
      EXPECT_EQ(summary.marked, 0) << what;
      std::map<std::u16string, std::string> expected = {
          {Rel({u"lib", u"L1 F", u" L1 F. T1.fb2"}), Book(1)},
          {Rel({u"lib", u"L2 F", u" L2 F. T2.fb2"}), Book(2)}};
      if (!deleteOriginal) {
        expected[Rel({u"in", u"L1 F. T1.fb2"})] = Book(1);
        expected[Rel({u"in", u"L2 F. T2.fb2"})] = Book(2);
      }
      // Its other name is left as it was.
      if (hardLink) expected[Rel({u"in", u"b.fb2"})] = Book(1);
      // Windows lists a folder link's files again.
      linked.reset();
      EXPECT_EQ(Files(), expected) << what;
    }
  }
}

// One dropped folder, more books than one block of its sorted listing:
// a file under two names in it, and links to books of it, one after the
// book it names and one before, are each filed once.
TEST_F(DropFilingTest, AFolderDroppedAloneFilesEachFileOnce) {
  for (const DropTuning& tuning : Tunings()) {
    Fresh();
    std::map<std::u16string, std::string> expected;
    for (int i = 0; i < 400; ++i) {
      Drop(Decimal(i) + u"-" + std::u16string(40, u'a' + i % 26) + u".fb2", Book(i));
      const std::u16string built = u"L" + Decimal(i % 5) + u" F. T" + Decimal(i) + u".fb2";
      expected[Rel({u"in", built})] = Book(i);
      expected[Rel({u"lib", u"L" + Decimal(i % 5) + u" F", u" " + built})] = Book(i);
    }
    const std::u16string first = Drop(u"h1.fb2", Book(1000));
    const bool hardLink = testing::MakeHardLink(first, source_ + u"h2.fb2");
    // Named as it would be: it keeps its name, and the link to it works on.
    const std::u16string kept = Drop(u"L3 F. T1003.fb2", Book(1003));
    const std::u16string target = Drop(u"y.fb2", Book(1004));
    std::error_code error;
    stdfs::create_symlink(ToFsPath(kept), ToFsPath(source_ + u"zz.fb2"), error);
    if (!error) stdfs::create_symlink(ToFsPath(target), ToFsPath(source_ + u"a.fb2"), error);
    const bool links = !error;
    Lines sink;
    const std::atomic<bool> stop{false};
    const DropSummary summary = tomeshift::FileDrop({source_}, library_, {}, sink, stop, tuning);
    EXPECT_EQ(summary.marked, 0) << Describe(tuning);
    std::map<std::u16string, std::u16string> twice;
    for (const DropLine& line : sink.lines)
      if (line.result.namedTwice) twice[line.result.path] = line.text;
    std::map<std::u16string, std::u16string> expectedTwice;
    const auto same = [&](const std::u16string& path, const std::u16string& as) {
      expectedTwice[path] = path + u"  [та же книга, что и " + as + u"]";
    };
    if (hardLink) same(source_ + u"h2.fb2", first);
    if (links) {
      same(source_ + u"zz.fb2", kept);
      same(target, source_ + u"a.fb2");
    }
    EXPECT_EQ(twice, expectedTwice) << Describe(tuning);
    for (const int i : {1000, 1003, 1004}) {
      const std::u16string author = u"L" + Decimal(i % 5) + u" F";
      expected[Rel({u"lib", author, u" " + author + u". T" + Decimal(i) + u".fb2"})] = Book(i);
    }
    expected[Rel({u"in", u"L0 F. T1000.fb2"})] = Book(1000);
    expected[Rel({u"in", u"L3 F. T1003.fb2"})] = Book(1003);
    if (hardLink) expected[Rel({u"in", u"h2.fb2"})] = Book(1000);
    // The link read first takes the book's name, and the book keeps its
    // own; the other link is left as it was.
    expected[Rel({u"in", links ? u"y.fb2" : u"L4 F. T1004.fb2"})] = Book(1004);
    EXPECT_EQ(Files(), expected) << Describe(tuning);
    if (links) {
      EXPECT_TRUE(stdfs::is_symlink(ToFsPath(source_ + u"L4 F. T1004.fb2")));
      EXPECT_TRUE(stdfs::is_symlink(ToFsPath(source_ + u"zz.fb2")));
    }
  }
}

}  // namespace
}  // namespace tomeshift
