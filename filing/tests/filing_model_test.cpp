// Seeded random drops into a small world of source folders, a library and a
// folder beside them; after every filing the rules that protect books are
// checked. Round i draws from seed TOMESHIFT_TEST_SEED + i; TOMESHIFT_MODEL_ROUNDS
// sets how many run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <set>

#include "filing/book_folder.h"
#include "filing/book_header.h"
#include "filing/book_name.h"
#include "filing/file_book.h"
#include "platform/fs.h"
#include "platform/utf8.h"
#include "testing/filing_fixture.h"
#include "testing/test_support.h"

#ifndef TOMESHIFT_MODEL_DEFAULT_ROUNDS
// The #ifndef lets a build set another default on the compiler's command line.
#define TOMESHIFT_MODEL_DEFAULT_ROUNDS 100
#endif

namespace tomeshift {
namespace {

namespace stdfs = std::filesystem;
using testing::Fb2;
using testing::FromFsPath;
using testing::ToFsPath;
using testing::Tree;
using testing::Utf8;

// The number of drops in a round; a broken rule ends the round sooner.
constexpr int kSteps = 30;

struct Author {
  std::u16string first, last;
};
// Few authors and titles, so names meet: "Sea", "Sea!" and "Sea?" give one name.
const Author kAuthors[] = {{u"Anna", u"Fenwood"},
                           {u"Лев", u"Толстой"},
                           {u"", u""},
                           {u"Mary-Jane", u"O'Neil"},
                           {u"李", u"王"}};
const std::u16string kTitles[] = {u"Quiet House", u"Sea", u"Sea!", u"Sea?", u"Война и мир", u""};
// Equal author and title with different bodies give two books that want the same name but differ
// in bytes, which is the collision filing must survive.
const char* const kBodies[] = {"one", "two", "three"};

// The bytes are what tells books apart in the checks: two entries with equal bytes count as one
// book there.
struct Book {
  std::string bytes;
  bool zipped = false;
  std::u16string fileName;  // the name filing gives it
};

// Unset and empty both give nullopt, so the caller's default applies; an explicit 0 is a value and
// is kept.
std::optional<std::uint32_t> EnvNumber(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10));
}

// One round in its own folder base. The world, the drops and their options are drawn from rng_, so
// the order of the draws is part of what a seed means: adding, removing or moving a Pick changes
// what an old seed replays. Use an object for one Run only, since the pool, the sets and the log
// just grow.
class Round {
 public:
  Round(stdfs::path base, std::uint32_t seed) : base_(std::move(base)), rng_(seed) {}

  // The first broken rule, empty when every step kept them all.
  std::string Run() {
    Build();
    for (int step = 0; step < kSteps; ++step) {
      step_ = step;
      const std::string broken = Step();
      if (!broken.empty()) return broken + "\nsteps so far:\n" + log_;
    }
    return {};
  }

 private:
  // The bounds are inclusive, so n must be at least 1; callers drawing from a list that may be
  // empty check that first.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Chance(20) is true for the draws 0 to 19 of 0 to 99.
  bool Chance(int percent) { return Pick(100) < percent; }
  std::u16string Sep() const { return std::u16string(1, fs::Separator()); }

  stdfs::path SourceRoot(int i) const { return base_ / ("src" + std::to_string(i)); }
  // Build draws from this list with Pick(4), so a folder added here must be counted there too.
  std::vector<stdfs::path> SourceFolders() const {
    return {SourceRoot(0), SourceRoot(1), SourceRoot(2), SourceRoot(2) / "sub"};
  }

  // Works out the file name from the author and title directly, without reading the bytes back.
  // The name only aims placed files at spots where filings will collide; no rule compares a
  // finished copy with it.
  Book MakeBook() {
    const Author& author = kAuthors[Pick(std::size(kAuthors))];
    const std::u16string& title = kTitles[Pick(std::size(kTitles))];
    Book book;
    book.zipped = Chance(20);
    const std::string fb2 = Fb2({.authors = {{.first = author.first, .last = author.last}},
                                 .title = title,
                                 .body = kBodies[Pick(3)]});
    book.bytes = book.zipped ? testing::ZipOf("book.fb2", fb2) : fb2;
    // The placeholders stand in for an empty author or title, so that such books also get a name
    // to collide on.
    const BookHeader header{author.first.empty() ? u"_" : author.first,
                            author.last.empty() ? u"noauthor" : author.last,
                            title.empty() ? u"notitle" : title};
    book.fileName = BookFileName(NamesOfHeader(header), book.zipped ? u"fb2.zip" : u"fb2");
    return book;
  }

  // Outside misc the copy's name starts with a space: "Толстой Лев. Война и мир.fb2" goes to
  // folder "Толстой Лев" as " Толстой Лев. Война и мир.fb2". A misc copy has no such space.
  std::u16string LibraryTarget(const Book& book, bool misc) const {
    if (misc) return kMiscFolderName + Sep() + book.fileName;
    // The author folder is the file name up to its ". ".
    const auto dot = book.fileName.find(u". ");
    return book.fileName.substr(0, dot) + Sep() + u" " + book.fileName;
  }

  // A path already taken is left alone. Overwriting it could wipe out the last file of a book in
  // placed_, and the round would then report a loss that no filing caused.
  void Place(const stdfs::path& path, const std::string& bytes) {
    std::error_code error;
    if (stdfs::exists(path, error)) return;
    testing::WriteBytes(path, bytes);
    placed_.insert(bytes);
    // Some files are read-only, so filing has to copy, rename and delete those as well.
    if (Chance(15))
      stdfs::permissions(
          path, stdfs::perms::owner_write | stdfs::perms::group_write | stdfs::perms::others_write,
          stdfs::perm_options::remove);
    log_ += "  placed " + Utf8(FromFsPath(stdfs::relative(path, base_))) + "\n";
  }

  void Build() {
    for (const auto& folder : SourceFolders()) stdfs::create_directories(folder);
    // The library folder is sometimes not made here, so a filing may have to start without one.
    if (Chance(70)) stdfs::create_directories(base_ / "lib");
    // The sentinel folder lies outside what InWorld accepts, so any change in it is reported. Its
    // book has an author and title the pool can draw too, which makes it a likely victim of a
    // mix-up by name.
    testing::WriteBytes(base_ / "sentinel" / "keep.txt", "keep");
    testing::WriteBytes(base_ / "sentinel" / "outside.fb2",
                        Fb2({.authors = {{.first = u"Anna", .last = u"Fenwood"}},
                             .title = u"Sea",
                             .body = "outside"}));
    library_ = FromFsPath(base_ / "lib") + Sep();

    // Four to eight books, possibly with repeats. Unplaced ones are known too, which does no harm:
    // known_ only says which contents are whole.
    for (int i = 0, n = 4 + Pick(5); i < n; ++i) {
      pool_.push_back(MakeBook());
      known_.insert(pool_.back().bytes);
    }
    std::vector<stdfs::path> files;
    for (int i = 0, n = 6 + Pick(9); i < n; ++i) {
      const Book& book = pool_[Pick(pool_.size())];
      const Book& other = pool_[Pick(pool_.size())];
      const std::u16string ext = book.zipped ? u".fb2.zip" : Chance(20) ? u".FB2" : u".fb2";
      stdfs::path path;
      // Out of eight draws three give a fresh name, one the book's own filed name, one another
      // book's name, two a place in the library and one a hard link.
      switch (Pick(8)) {
        case 0:
        case 1:
        case 2:  // a fresh download
          path = SourceFolders()[Pick(4)] / ToFsPath(u"b" + Decimal(i) + ext);
          break;
        case 3:  // filed before and kept
          path = SourceFolders()[Pick(4)] / ToFsPath(book.fileName);
          break;
        case 4:  // another book's name taken
          path = SourceFolders()[Pick(4)] / ToFsPath(other.fileName);
          break;
        case 5:
        case 6:  // a copy already in the library, or another book at its place
          path = base_ / "lib" / ToFsPath(LibraryTarget(book, Chance(30)));
          Place(path, Chance(70) ? book.bytes : other.bytes);
          files.push_back(path);
          continue;
        case 7:  // a hard link: one file under two names
          // Nothing has been placed yet that a link could point to.
          if (files.empty()) continue;
          path = Chance(50) ? base_ / "lib" / ToFsPath(LibraryTarget(book, Chance(50)))
                            : SourceFolders()[Pick(4)] / ToFsPath(u"link" + Decimal(i) + ext);
          if (std::error_code e; !stdfs::exists(path, e)) {
            stdfs::create_directories(path.parent_path());
            // A link that cannot be made is skipped without failing the round. One that is made
            // adds no entry to placed_, because its bytes are there already.
            stdfs::create_hard_link(files[Pick(files.size())], path, e);
            if (!e) log_ += "  linked " + Utf8(FromFsPath(stdfs::relative(path, base_))) + "\n";
          }
          continue;
      }
      Place(path, book.bytes);
      files.push_back(path);
    }
  }

  std::vector<stdfs::path> BookFiles() const {
    std::vector<stdfs::path> files;
    for (int i = 0; i < 3; ++i)
      for (auto& f : testing::FilesBelow(SourceRoot(i))) files.push_back(std::move(f));
    for (auto& f : testing::FilesBelow(base_ / "lib")) files.push_back(std::move(f));
    return files;
  }

  // The library is listed even while it does not exist, so a missing folder can be dropped too;
  // the iterator then reports an error and the loop adds nothing.
  std::vector<stdfs::path> Folders() const {
    std::vector<stdfs::path> folders = SourceFolders();
    folders.push_back(base_ / "lib");
    std::error_code error;
    for (auto it = stdfs::directory_iterator(base_ / "lib", error);
         !error && it != stdfs::directory_iterator(); it.increment(error))
      if (it->is_directory()) folders.push_back(it->path());
    return folders;
  }

  // Draws 0-59 take an existing file, 60-69 the last result, 70-74 a path left behind, 75-79 a
  // folder passed as if it were a book, 80-99 a folder expanded into its books. A choice with
  // nothing to offer falls to the next: a draw of 10 with no files takes last_, or a left path
  // when last_ is empty.
  std::string Step() {
    const bool toMisc = Chance(50), deleteOriginal = Chance(50);
    const std::string options =
        std::string(toMisc ? " misc" : "") + (deleteOriginal ? " delete" : "");
    const auto files = BookFiles();
    const int what = Pick(100);
    std::u16string item;
    bool asFolderDrop = false;
    if (what < 60 && !files.empty()) {
      item = FromFsPath(files[Pick(files.size())]);
    } else if (what < 70 && !last_.empty()) {
      item = last_;  // the same book again
    } else if (what < 75) {
      item = gone_.empty() ? FromFsPath(SourceRoot(0) / "gone.fb2") : gone_[Pick(gone_.size())];
    } else {
      const auto folders = Folders();
      item = FromFsPath(folders[Pick(folders.size())]);
      asFolderDrop = what >= 80;
    }
    log_ += "  step " + std::to_string(step_) + ": " + (asFolderDrop ? "drop folder " : "drop ") +
            Utf8(item) + options + "\n";
    if (!asFolderDrop) return FileOne(item, toMisc, deleteOriginal);
    // The list is made once, before its first book is filed. FileOne looks up each item's kind
    // afresh, so an entry that an earlier filing moved is checked as no longer a file.
    for (const auto& book : BooksOfDroppedItem(item, library_)) {
      log_ += "    book " + Utf8(book) + "\n";
      if (std::string broken = FileOne(book, toMisc, deleteOriginal); !broken.empty())
        return broken;
    }
    return {};
  }

  bool InLibrary(const std::u16string& relative) const {
    return relative.rfind(u"lib" + Sep(), 0) == 0;
  }
  // The name must match whole or be followed by a separator; a bare prefix test would let
  // "library" pass as "lib".
  bool InWorld(const std::u16string& relative) const {
    for (const char16_t* top : {u"src0", u"src1", u"src2", u"lib"}) {
      const std::u16string t = top;
      if (relative == t || relative.rfind(t + Sep(), 0) == 0) return true;
    }
    return false;
  }

  static std::size_t SourceFileCount(const Tree& tree) {
    std::size_t n = 0;
    for (const auto& [path, entry] : tree)
      if (!entry.folder && path.rfind(u"src", 0) == 0) ++n;
    return n;
  }

  // Compares the tree before and after one filing and gathers all broken rules, not just the
  // first, into one report.
  std::string FileOne(const std::u16string& item, bool toMisc, bool deleteOriginal) {
    const Tree before = testing::ReadTree(base_);
    const fs::EntryKind kind = fs::KindOf(item);
    // Read before the filing, which may rename or delete the item; the later comparisons need the
    // original bytes.
    const std::string bytes =
        kind == fs::EntryKind::File ? testing::ReadBytes(ToFsPath(item)).value_or("") : "";

    const FilingResult r = FileBook(item, library_, toMisc, deleteOriginal);
    log_ += "    -> " + Utf8(ListLine(r)) + (r.filed ? " copy " + Utf8(r.copyPath) : "") + "\n";
    last_ = r.path;
    // The book now goes by another path, so the old one is kept for later drops of something that
    // has moved.
    if (r.path != item) gone_.push_back(item);
    const Tree after = testing::ReadTree(base_);

    std::string broken;
    const auto fail = [&](const std::string& what) { broken += what + "\n"; };
    Tree outsideBefore, outsideAfter;
    for (const auto& [path, entry] : before)
      if (!InWorld(path)) outsideBefore[path] = entry;
    for (const auto& [path, entry] : after) {
      if (!InWorld(path)) outsideAfter[path] = entry;
      if (testing::IsTemporaryName(ToFsPath(path))) fail("temporary file left: " + Utf8(path));
      // A half-written copy matches no book of the pool, so comparing contents is enough to find
      // it.
      if (InWorld(path) && !entry.folder && !known_.count(entry.content))
        fail("a file that is no whole book: " + Utf8(path));
    }
    if (const auto diff = testing::Differences(outsideBefore, outsideAfter); !diff.empty())
      fail("touched outside the sources and the library:\n" + diff);
    // Loss is judged by content, not by path: a book may be renamed, or its original deleted, as
    // long as one file in the sources or the library still has its bytes.
    std::set<std::string> present;
    for (const auto& [path, entry] : after)
      if (InWorld(path) && !entry.folder) present.insert(entry.content);
    for (const auto& book : placed_)
      if (!present.count(book)) fail("a book is lost (" + std::to_string(book.size()) + " bytes)");

    if (kind != fs::EntryKind::File) {
      if (r.filed) fail("filed what is not a file");
      if (r.reason.empty()) fail("not filed, and no reason given");
      if (r.path != item) fail("not a file, yet the result moved it");
      if (const auto diff = testing::Differences(before, after); !diff.empty())
        fail("not a file, yet something changed:\n" + diff);
    } else if (!r.filed) {
      // Nothing in this world stands in a filing's way.
      fail("not filed: " + Utf8(r.reason));
    } else {
      const auto relativeCopy = FromFsPath(stdfs::relative(ToFsPath(r.copyPath), base_));
      if (!InLibrary(relativeCopy)) fail("the copy is not in the library: " + Utf8(r.copyPath));
      if (testing::ReadBytes(ToFsPath(r.copyPath)) != bytes)
        fail("the copy differs from the book: " + Utf8(r.copyPath));
      if (!deleteOriginal && testing::ReadBytes(ToFsPath(r.path)) != bytes)
        fail("the book is not whole where the result says: " + Utf8(r.path));
      // The original may stay when it is the library copy itself, by path or by hard link, as when
      // a book already in the library is dropped with delete.
      if (deleteOriginal && fs::KindOf(r.path) != fs::EntryKind::Missing &&
          !fs::IsSameFile(r.path, r.copyPath))
        fail("the original was kept: " + Utf8(r.path));
    }
    // A rename keeps the count and a delete lowers it, so a higher count means something was
    // copied into a source folder.
    if (SourceFileCount(after) > SourceFileCount(before)) fail("a file appeared in the sources");
    if (broken.empty()) return {};
    return "step " + std::to_string(step_) + ", " + Utf8(item) + ":\n" + broken;
  }

  stdfs::path base_;
  std::mt19937 rng_;
  int step_ = 0;
  std::u16string library_;
  std::vector<Book> pool_;
  std::set<std::string> known_;   // every whole book of the round
  std::set<std::string> placed_;  // the books that must never be lost
  std::u16string last_;
  // Another file may have taken such a path since, so it is not assumed to be missing.
  std::vector<std::u16string> gone_;
  std::string log_;
};

using FilingModelTest = testing::TempFolderTest;

TEST_F(FilingModelTest, NoDropLosesOrHalfWritesABookOrTouchesAnythingElse) {
  const std::uint32_t rounds =
      EnvNumber("TOMESHIFT_MODEL_ROUNDS").value_or(TOMESHIFT_MODEL_DEFAULT_ROUNDS);
  const std::uint32_t first = testing::TestSeed();
  std::cout << "filing model: " << rounds << " round(s) from seed " << first << std::endl;
  for (std::uint32_t i = 0; i < rounds; ++i) {
    // Seeds run on from the first: starting at 7, round 3 uses 10, and one round started at 10
    // replays it.
    const std::uint32_t seed = first + i;
    const stdfs::path base = RootPath() / ("round-" + std::to_string(seed));
    const std::string broken = Round(base, seed).Run();
    if (!broken.empty()) {
      FAIL() << "seed " << seed << ", " << broken << testing::ReplayHint(seed)
             << " TOMESHIFT_MODEL_ROUNDS=1";
    }
    std::error_code ignored;
    // Read-only files can stop remove_all on Windows, so the owner's rights are given back first.
    // Errors here are ignored because cleaning up is not what is tested.
    for (auto it = stdfs::recursive_directory_iterator(base, ignored);
         it != stdfs::recursive_directory_iterator(); it.increment(ignored))
      stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add, ignored);
    stdfs::remove_all(base, ignored);
  }
}

}  // namespace
}  // namespace tomeshift
