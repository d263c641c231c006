// Filing when the world gets in the way: a library that cannot be made, a
// book that goes away, targets that cannot be replaced, names too long or in
// any script. A book is never lost or half-copied, and the result says
// whether it was filed.
#include <gtest/gtest.h>

#include <set>

#include "filing/drop/book_folder.h"
#include "filing/drop/filing_result.h"
#include "filing/naming/paths.h"
#include "platform/fs.h"
#include "testing/filing_fixture.h"
#include "testing/test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tomeshift {
namespace {

using testing::BooksOfDroppedItem;

namespace stdfs = std::filesystem;
using testing::Fb2;
using testing::HasLoneSurrogate;
using testing::ReadBytes;
using testing::ToFsPath;
using testing::Utf8;
using testing::WriteBytes;

// The braced pairs below fill toMisc first and deleteOriginal second, so {true, false} means a
// copy to the shared folder with the original kept. Reordering the fields would silently swap the
// meaning of each pair.
struct Options {
  bool toMisc, deleteOriginal;
};
const Options kEveryOption[] = {{false, false}, {false, true}, {true, false}, {true, true}};

// Labels a failure with the run it came from: {true, false} reads "misc=1 delete=0".
std::string Describe(const Options& o) {
  return std::string("misc=") + (o.toMisc ? "1" : "0") +
         " delete=" + (o.deleteOriginal ? "1" : "0");
}

class FilingFaultTest : public testing::FilingTest {
 protected:
  // Through the drop as the programs run it.
  FilingResult File(const std::u16string& path, DropOptions options = {}) const {
    // Files into the fixture's own library; a test that needs another one calls
    // testing::FileInDrop itself.
    return testing::FileInDrop(path, library_, options);
  }
  // Searches the whole test root, not just the library, so a temporary left beside the source book
  // is found as well.
  void ExpectNoUnfinishedCopy() {
    for (const auto& file : testing::FilesBelow(RootPath()))
      EXPECT_FALSE(testing::IsTemporaryName(file)) << file;
  }
  // The book lies whole where the result says, and no unfinished copy is left.
  void ExpectNotFiled(const FilingResult& r, const std::string& bytes, const std::string& what) {
    EXPECT_FALSE(r.filed) << what;
    EXPECT_FALSE(r.reason.empty()) << what;
    // The reason has to show in the line as listed. An empty reason would be found in any line, so
    // this check means something only together with the one before it.
    EXPECT_NE(ListLine(r).find(r.reason), std::u16string::npos) << what;
    EXPECT_EQ(ReadBytes(ToFsPath(r.path)), bytes) << what << ": " << Utf8(r.path);
    ExpectNoUnfinishedCopy();
  }
  void ExpectFiled(const FilingResult& r, const std::string& bytes, const std::string& what) {
    ExpectFiledBelow(r, bytes, library_, what);
  }
  void ExpectFiledBelow(const FilingResult& r, const std::string& bytes,
                        const std::u16string& library, const std::string& what = "") {
    // ASSERT leaves only this helper, not the calling test: after a failure here the caller's own
    // checks still run.
    ASSERT_TRUE(r.filed) << what << ": " << Utf8(r.reason);
    // rfind from position 0 can match only at the very start, so this asks whether the copy's path
    // begins with the library's.
    EXPECT_EQ(r.copyPath.rfind(library, 0), 0u) << what << ": " << Utf8(r.copyPath);
    // Only the copy is read here. Whether the original stays depends on the options, so callers
    // that care check r.path themselves.
    EXPECT_EQ(ReadBytes(ToFsPath(r.copyPath)), bytes) << what << ": " << Utf8(r.copyPath);
    ExpectNoUnfinishedCopy();
  }
};

TEST_F(FilingFaultTest, LibraryThatCannotBeMadeKeepsTheBook) {
  const std::string bytes =
      Fb2({.authors = {{.first = u"Anna", .last = u"Fenwood"}}, .title = u"Sea", .body = "x"});
  // Each case is run with all four options, 16 filings in all.
  const struct {
    const char* what;
    std::u16string library;
    std::u16string blocker;  // a file where a folder should be
    // Whether the obstacle stops a copy to the author's folder and one to the shared folder; the
    // run's toMisc decides which of the two counts.
    bool blocksAuthor, blocksMisc;
  } cases[] = {
      {.what = "parent missing",
       .library = PathOf(u"missing") + sep_ + u"lib" + sep_,
       .blocker = u"",
       .blocksAuthor = true,
       .blocksMisc = true},
      {.what = "library is a file",
       .library = library_,
       .blocker = u"lib",
       .blocksAuthor = true,
       .blocksMisc = true},
      {.what = "author folder is a file",
       .library = library_,
       .blocker = u"lib" + sep_ + u"Fenwood Anna",
       .blocksAuthor = true,
       .blocksMisc = false},
      {.what = "shared folder is a file",
       .library = library_,
       .blocker = u"lib" + sep_ + kMiscFolderName,
       .blocksAuthor = false,
       .blocksMisc = true},
  };
  for (const auto& c : cases) {
    for (const auto& o : kEveryOption) {
      const std::string what = std::string(c.what) + " " + Describe(o);
      // Has to come before the blocker is written: a library folder made by an earlier run would
      // stand where the blocker file must go.
      stdfs::remove_all(ToFsPath(PathOf(u"lib")));
      if (!c.blocker.empty()) WriteBytes(ToFsPath(PathOf(c.blocker)), "blocker");
      const auto r =
          testing::FileInDrop(Drop(u"book.fb2", bytes), c.library,
                              {.copyToMisc = o.toMisc, .deleteOriginal = o.deleteOriginal});
      // With "author folder is a file", misc=0 looks at blocksAuthor and expects a refusal, while
      // misc=1 looks at blocksMisc and expects the book to be filed past the obstacle.
      if (o.toMisc ? c.blocksMisc : c.blocksAuthor) {
        ExpectNotFiled(r, bytes, what);
        // Nothing half-done: not filed, it keeps its own name.
        EXPECT_EQ(r.path, source_ + u"book.fb2") << what;
      } else {
        ExpectFiled(r, bytes, what);
      }
      // Whatever stands in the way belongs to the user: filing may fail on it but must not replace
      // or remove it.
      if (!c.blocker.empty()) {
        EXPECT_EQ(ReadBytes(ToFsPath(PathOf(c.blocker))), "blocker") << what;
      }
      // A library is not made together with its missing parent, which could be a drive that is not
      // connected.
      EXPECT_FALSE(stdfs::exists(ToFsPath(PathOf(u"missing")))) << what;
      // A filed original stays here under its new name, so the folder is emptied to let the next
      // run start with book.fb2 alone.
      stdfs::remove_all(ToFsPath(source_));
    }
  }
}

TEST_F(FilingFaultTest, BookGoneOrReplacedBetweenListingAndFiling) {
  // Three different authors give three different library folders, so a folder made by mistake can
  // be traced to its book.
  const std::string
      a = Fb2({.authors = {{.first = u"A", .last = u"One"}}, .title = u"T", .body = "a"}),
      b = Fb2({.authors = {{.first = u"B", .last = u"Two"}}, .title = u"T", .body = "b"}),
      c = Fb2({.authors = {{.first = u"C", .last = u"Three"}}, .title = u"T", .body = "c"});
  Drop(u"1.fb2", a);
  Drop(u"2.fb2", b);
  Drop(u"3.fb2", c);
  // Listing and filing are separate calls here, which opens the gap the test needs. The indexes
  // below count on name order: books[1] is 2.fb2.
  const auto books = BooksOfDroppedItem(PathOf(u"in"), library_);
  // Stops the test here, since the indexing below would run past the end of a shorter list.
  ASSERT_EQ(books.size(), 3u);
  // After the listing, 2.fb2 goes away and 3.fb2 becomes a folder.
  stdfs::remove(ToFsPath(books[1]));
  // The file must go first, or no folder could be created under its name.
  stdfs::remove(ToFsPath(books[2]));
  stdfs::create_directories(ToFsPath(books[2] + sep_ + u"inside"));

  // Deletion is asked for on purpose: it is the option under which mistaking a folder for a book
  // would do the most harm.
  const auto r1 = File(books[0], {.deleteOriginal = true});
  const auto r2 = File(books[1], {.deleteOriginal = true});
  const auto r3 = File(books[2], {.deleteOriginal = true});
  ExpectFiled(r1, a, "still there");
  // ExpectNotFiled does not fit these two, because there are no book bytes at their paths to
  // compare.
  for (const auto* r : {&r2, &r3}) {
    EXPECT_FALSE(r->filed);
    EXPECT_FALSE(r->reason.empty());
  }
  EXPECT_EQ(r2.path, books[1]);
  EXPECT_EQ(r3.path, books[2]);
  EXPECT_TRUE(stdfs::is_directory(ToFsPath(books[2] + sep_ + u"inside")));
  // Nothing was made in the library for the two that were not books.
  EXPECT_FALSE(stdfs::exists(ToFsPath(library_ + u"Two B")));
  // "noauthor _" is the author folder of a book whose header names nobody, which is where a file
  // that could not be read would land if it were filed anyway.
  EXPECT_FALSE(stdfs::exists(ToFsPath(library_ + u"noauthor _")));
}

TEST_F(FilingFaultTest, ReadOnlyCopyTargetIsNeverOverwrittenWithAnotherBook) {
  const std::string
      book = Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "mine"}),
      other = Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "other"});
  // Last name B and first name A make the folder "B A"; the copy inside it is named " B A. T.fb2",
  // with a leading space that the original's name does not have.
  const std::u16string target = library_ + u"B A" + sep_ + u" B A. T.fb2";
  const struct {
    const char* what;
    // Equal bytes at the target count as the copy already made, so copyPath is the target itself.
    // Different bytes make the new copy step aside to "(2)".
    std::string atTarget;
    std::u16string expectedCopy;
  } cases[] = {
      {.what = "same book there", .atTarget = book, .expectedCopy = target},
      {.what = "another book there",
       .atTarget = other,
       .expectedCopy = library_ + u"B A" + sep_ + u" B A. T (2).fb2"},
  };
  for (const auto& c : cases) {
    for (bool deleteOriginal : {false, true}) {
      stdfs::remove_all(ToFsPath(library_));
      WriteBytes(ToFsPath(target), c.atTarget);
      // Takes the write right from owner, group and others alike; on Windows this sets the
      // read-only attribute.
      stdfs::permissions(
          ToFsPath(target),
          stdfs::perms::owner_write | stdfs::perms::group_write | stdfs::perms::others_write,
          stdfs::perm_options::remove);
      const auto r = File(Drop(u"x.fb2", book), {.deleteOriginal = deleteOriginal});
      ExpectFiled(r, book, c.what);
      EXPECT_EQ(r.copyPath, c.expectedCopy) << c.what;
      EXPECT_EQ(ReadBytes(ToFsPath(target)), c.atTarget) << c.what;
      // r.path is the original's name after filing, so it must exist exactly when deletion was not
      // asked for.
      EXPECT_EQ(stdfs::exists(ToFsPath(r.path)), !deleteOriginal) << c.what;
      // Gives the write right back so that the next round's remove_all can delete the file where a
      // read-only one resists, as on Windows.
      stdfs::permissions(ToFsPath(target), stdfs::perms::owner_write, stdfs::perm_options::add);
    }
  }
}

TEST_F(FilingFaultTest, LongNamesAreCutToFitAndStillFiled) {
  // n counts repetitions, not UTF-16 units: "Quiet " 400 times is 2400 units, and 300 dragons are
  // 600, since each is a surrogate pair.
  auto repeat = [](std::u16string_view unit, std::size_t n) {
    std::u16string s;
    while (n-- > 0) s += unit;
    return s;
  };
  // The long part moves between title, last name and first name. Long author names strain the
  // author folder's name too, not just the file's.
  const struct {
    const char* what;
    std::u16string first, last, title;
  } cases[] = {
      {.what = "Latin title",
       .first = u"Anna",
       .last = u"Fenwood",
       .title = repeat(u"Quiet ", 400)},
      {.what = "Cyrillic title",
       .first = u"Лев",
       .last = u"Толстой",
       .title = repeat(u"Война и мир ", 300)},
      {.what = "title beyond the BMP",
       .first = u"Anna",
       .last = u"Fenwood",
       .title = repeat(u"🐉", 300)},
      {.what = "CJK everything",
       .first = repeat(u"春", 200),
       .last = repeat(u"村", 200),
       .title = repeat(u"森", 200)},
      {.what = "last name only", .first = u"A", .last = repeat(u"Ы", 500), .title = u"T"},
      {.what = "first name only", .first = repeat(u"𝔄", 300), .last = u"B", .title = u"T"},
  };
  for (const auto& c : cases) {
    for (bool toMisc : {false, true}) {
      // The label also becomes the body, so no two runs have equal bytes, and a copy left in the
      // library by an earlier run cannot pass for this one's.
      const std::string what = std::string(c.what) + (toMisc ? " misc" : "");
      const std::string bytes =
          Fb2({.authors = {{.first = c.first, .last = c.last}}, .title = c.title, .body = what});
      const auto r = File(Drop(u"long.fb2", bytes), {.copyToMisc = toMisc});
      ExpectFiled(r, bytes, what);
      EXPECT_EQ(ReadBytes(ToFsPath(r.path)), bytes) << what;
      // FolderOfPath keeps the trailing separator, which is cut off below so that NameOfPath
      // yields the folder's own name.
      const std::u16string folder = FolderOfPath(r.copyPath);
      for (const auto& name : {NameOfPath(r.path), NameOfPath(r.copyPath),
                               NameOfPath(folder.substr(0, folder.size() - 1))}) {
        EXPECT_LE(fs::NameLength(name), fs::kMaxNameLength) << what;
        // A cut between the two halves of a pair would leave a lone surrogate; the dragon and 𝔄
        // cases are there to provoke it.
        EXPECT_FALSE(HasLoneSurrogate(name)) << what;
      }
      // The cut keeps the start of the names.
      EXPECT_EQ(NameOfPath(r.path).substr(0, 1), c.last.substr(0, 1)) << what;
      // Both runs of a case give the original the same new name, so the first must be gone before
      // the second needs it.
      stdfs::remove(ToFsPath(r.path));
    }
  }
}

TEST_F(FilingFaultTest, NamesInEveryScriptAreFiledAsWritten) {
  // fileName is what filing should build: last name, space, first name, ". ", title and extension,
  // with no character replaced.
  const struct {
    std::u16string first, last, title, fileName;
  } cases[] = {
      {.first = u"春樹",
       .last = u"村上",
       .title = u"ノルウェイの森",
       .fileName = u"村上 春樹. ノルウェイの森.fb2"},
      {.first = u"نجيب",
       .last = u"محفوظ",
       .title = u"الثلاثية",
       .fileName = u"محفوظ نجيب. الثلاثية.fb2"},
      {.first = u"שמואל",
       .last = u"עגנון",
       .title = u"תמול שלשום",
       .fileName = u"עגנון שמואל. תמול שלשום.fb2"},
      {.first = u"प्रेमचंद", .last = u"मुंशी", .title = u"गोदान", .fileName = u"मुंशी प्रेमचंद. गोदान.fb2"},
      {.first = u"🦄",
       .last = u"🐉",
       .title = u"🚀 Sea 🌊",
       .fileName = u"🐉 🦄. 🚀 Sea 🌊.fb2"},
      {.first = u"👩‍👩‍👧",
       .last = u"Ζορμπάς",
       .title = u"Ο Καπετάν Μιχάλης",
       .fileName = u"Ζορμπάς 👩‍👩‍👧. Ο Καπετάν Μιχάλης.fb2"},
  };
  for (const auto& c : cases) {
    const std::string bytes =
        Fb2({.authors = {{.first = c.first, .last = c.last}}, .title = c.title, .body = "script"});
    const auto r = File(Drop(u"b.fb2", bytes));
    ExpectFiled(r, bytes, Utf8(c.fileName));
    // Without deleteOriginal the source book is kept, but renamed in place.
    EXPECT_EQ(r.path, source_ + c.fileName);
    EXPECT_EQ(r.copyPath, library_ + c.last + u" " + c.first + sep_ + u" " + c.fileName);
    // Dropped again from the library, the copy finds its own place.
    const auto again = File(r.copyPath, {.deleteOriginal = true});
    // Here the book dropped and its place in the library are one file. Deleting it as an original
    // would destroy the only copy, so its bytes must still be there although deletion was asked
    // for.
    ExpectFiled(again, bytes, Utf8(c.fileName) + " again");
    EXPECT_EQ(again.copyPath, r.copyPath);
  }
}

#ifdef _WIN32
// Another program's handle on a file, with the access and sharing it asks for.
class Held {
 public:
  // access is what this handle may do, share what others may still do while it is open.
  // OPEN_EXISTING makes a missing file an error rather than creating it, and ok() then reports
  // false. The cast works because wchar_t is 16 bits wide on Windows.
  Held(const std::u16string& path, DWORD access, DWORD share)
      : handle_(CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), access, share, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~Held() { Unlock(); }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Resets the handle after closing, so the destructor does not close it again after an explicit
  // call.
  void Unlock() {
    if (ok()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

// Opened without sharing: what another program holding the file does.
class Locked : public Held {
 public:
  // A share mode of 0 refuses every other open of the file, even for reading, until the handle is
  // closed.
  explicit Locked(const std::u16string& path) : Held(path, GENERIC_READ, 0) {}
};

TEST_F(FilingFaultTest, LockedBookStaysWhereItIs) {
  const std::string bytes =
      Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "locked"});
  for (const auto& o : kEveryOption) {
    const auto path = Drop(u"locked.fb2", bytes);
    Locked lock(path);
    ASSERT_TRUE(lock.ok());
    const auto r = File(path, {.copyToMisc = o.toMisc, .deleteOriginal = o.deleteOriginal});
    // Has to come before the checks: they read the book, and the lock would refuse the test's own
    // read too.
    lock.Unlock();
    ExpectNotFiled(r, bytes, Describe(o));
    EXPECT_EQ(r.path, path) << Describe(o);
    stdfs::remove(ToFsPath(path));
  }
}

TEST_F(FilingFaultTest, BookOpenForWritingElsewhereIsLeftAlone) {
  // A download in progress: the downloader writes and lets others read.
  const std::string bytes =
      Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "downloading"});
  for (const auto& o : kEveryOption) {
    const auto path = Drop(u"download.fb2", bytes);
    // Declared outside the block so that it outlives the writer, whose handle must be closed
    // before the book is read back.
    FilingResult r;
    {
      // Reading is still possible for an opener that tolerates a writer, so the bytes alone would
      // not reveal that the file is unfinished.
      Held writer(path, GENERIC_WRITE, FILE_SHARE_READ);
      ASSERT_TRUE(writer.ok());
      r = File(path, {.copyToMisc = o.toMisc, .deleteOriginal = o.deleteOriginal});
    }
    ExpectNotFiled(r, bytes, Describe(o));
    // The exact reason is compared, so a refusal for some other cause does not pass.
    EXPECT_EQ(r.reason, u"файл ещё записывается") << Describe(o);
    EXPECT_EQ(r.path, path) << Describe(o);
    // Not even an empty library folder may remain after the refusal.
    EXPECT_FALSE(stdfs::exists(ToFsPath(library_))) << Describe(o);
  }
}

TEST_F(FilingFaultTest, DeleteThatAReaderPreventsIsMarked) {
  // A reader holds the book without letting it be deleted.
  const std::string bytes =
      Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "held"});
  const auto path = Drop(u"held.fb2", bytes);
  FilingResult r;
  {
    // Without FILE_SHARE_DELETE the book can be read and copied, but Windows refuses to delete or
    // rename it while this handle is open.
    Held reader(path, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_TRUE(reader.ok());
    r = File(path, {.deleteOriginal = true});
  }
  EXPECT_TRUE(r.filed) << Utf8(r.reason);
  // A filed book can carry a reason as well: the copy succeeded, and the reason tells what was
  // left undone.
  EXPECT_EQ(r.reason, u"оригинал не удалён: занят другой программой");
  // The listed line has to say more than the path, or nobody would learn that the original is
  // still there.
  EXPECT_NE(ListLine(r), r.path);
  EXPECT_EQ(ReadBytes(ToFsPath(r.path)), bytes);
  EXPECT_EQ(ReadBytes(ToFsPath(r.copyPath)), bytes);
}

TEST_F(FilingFaultTest, AbandonedTemporariesAreCleanedAndCopiesNotHidden) {
  const std::u16string folder = library_ + kMiscFolderName + sep_;
  // Left by a copy that was killed; the process is long gone.
  const std::u16string abandoned = folder + u".tomeshift-999999-0.tmp";
  WriteBytes(ToFsPath(abandoned), "half a book");
  // A real book whose author's name begins as a temporary's does and which is dropped with a .tmp
  // ending. Cleaning must tell it from the abandoned file.
  const std::string lookalike = Fb2({.authors = {{.first = u"", .last = u".tomeshift-999999-1"}},
                                     .title = u"T",
                                     .body = "look-alike"});
  // Goes to the shared folder because that is where the abandoned file lies; filing into it is
  // what clears it away.
  const auto first = File(Drop(u"a.tmp", lookalike), {.copyToMisc = true});
  ExpectFiled(first, lookalike, "look-alike");
  EXPECT_FALSE(stdfs::exists(ToFsPath(abandoned)));
  const std::string next =
      Fb2({.authors = {{.first = u"C", .last = u"D"}}, .title = u"Next", .body = "next"});
  // A second filing into the same folder gives cleaning a chance to take the look-alike's copy,
  // which is then read back.
  const auto second = File(Drop(u"b.fb2", next), {.copyToMisc = true});
  ExpectFiled(second, next, "next");
  EXPECT_EQ(ReadBytes(ToFsPath(first.copyPath)), lookalike);
  // Wine calls any name with a leading dot hidden: the look-alike's copy is not asked.
  const DWORD attributes =
      GetFileAttributesW(reinterpret_cast<const wchar_t*>(second.copyPath.c_str()));
  // If the attributes could not be read, the call returns a value with every bit set, so that
  // fails this check too.
  EXPECT_FALSE(attributes & FILE_ATTRIBUTE_HIDDEN) << "the temporary's hiding stayed on the copy";
}

TEST_F(FilingFaultTest, DeepLibraryMakesTheNamesAShallowOneMakes) {
  // Deep enough that the author folder's path takes the long form.
  std::u16string library = PathOf(u"");
  while (library.size() < 240) library += u"deep-library-folder" + sep_;
  // The loop adds 20 characters a turn, so a shorter root ends at 240 to 259. The 15 of "Tolkien
  // J. R. R" then bring the author folder to at least 255, past the 248 that Windows allows a new
  // folder's ordinary path.
  stdfs::create_directories(ToFsPath(library));
  // Ordinary Windows paths drop a dot at the end of a name while the long form keeps it, and "|"
  // is forbidden in names. Both are here to show whether the two forms lead to different names.
  const std::string bytes = Fb2({.authors = {{.first = u"J. R. R.", .last = u"Tolkien"}},
                                 .title = u"There|Back",
                                 .body = "deep"});
  const auto r = testing::FileInDrop(Drop(u"hobbit.fb2", bytes), library, {});
  ExpectFiledBelow(r, bytes, library);
  std::set<std::u16string> names;
  // The names are taken from the disk rather than from the result, since a path with a trailing
  // dot could look right and still name another folder.
  for (const auto& e : stdfs::directory_iterator(ToFsPath(library)))
    names.insert(e.path().filename().u16string());
  EXPECT_EQ(names, std::set<std::u16string>{u"Tolkien J. R. R"});
  // In the file name the dot after the last R is not at the end, so it stays, followed by the
  // separating ". "; the "|" has become a space.
  EXPECT_EQ(NameOfPath(r.copyPath), u" Tolkien J. R. R.. There Back.fb2");
}

TEST_F(FilingFaultTest, LockedCopyTargetIsKeptAndNotLost) {
  const std::string
      book = Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "mine"}),
      other = Fb2({.authors = {{.first = u"A", .last = u"B"}}, .title = u"T", .body = "other"});
  const std::u16string target = library_ + u"B A" + sep_ + u" B A. T.fb2";
  for (const std::string& atTarget : {book, other}) {
    stdfs::remove_all(ToFsPath(library_));
    WriteBytes(ToFsPath(target), atTarget);
    // While locked, the target cannot be read, so filing cannot learn whether it holds the same
    // book. The test therefore does not fix where the copy goes, only that it is whole and the
    // target unchanged.
    Locked lock(target);
    ASSERT_TRUE(lock.ok());
    const auto r = File(Drop(u"x.fb2", book), {.deleteOriginal = true});
    // Released first because the target is read below and removed in the next round.
    lock.Unlock();
    ExpectFiled(r, book, atTarget == book ? "same book locked" : "another book locked");
    EXPECT_EQ(ReadBytes(ToFsPath(target)), atTarget);
  }
}
#endif

}  // namespace
}  // namespace tomeshift
