// The steps of filing one book, which the drop's stages run in turn: open
// and read it, rename it in place, copy it into the library, delete its
// original. Inside filing/ only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "filing/drop/filing_result.h"
#include "filing/journal/drop_journal.h"
#include "filing/naming/book_name.h"
#include "platform/fs.h"

namespace tomeshift::steps {

inline const std::u16string kStillWritten = u"файл ещё записывается";
inline const std::u16string kNotFound = u"файл не найден";
inline const std::u16string kTooDeep =
    u"путь слишком длинный: папка лежит слишком глубоко — перенесите её ближе к корню диска";
inline const std::u16string kAppleDouble = u"служебный файл macOS, не книга";

// The cause of a failed file call as the list line says it; empty when
// there is nothing better to say than that it failed.
std::u16string CauseText(fs::Error error);
// "what: cause", or what alone.
std::u16string WithCause(std::u16string what, fs::Error error);

// A book modified this recently may still be being written (a download, a
// save in progress).
inline constexpr std::int64_t kSettleNanoseconds = 2'000'000'000;

// The name a book is filed under.
struct BookPlan {
  BookNames names;
  // With its dot: ".fb2", ".fb2.zip"; "" when the name has none.
  std::u16string extension;
  // The dropped file's own name, when the header gave nothing to build one;
  // it is filed under KeptFileName of it.
  std::u16string keptName;
  // The first choice of name.
  std::u16string fileName;
};

// One book of a drop, open, its header read.
struct Book {
  // Its place among the drop's lines, and what its journal calls it.
  std::size_t line = 0;
  int number = DropJournal::NewBook();
  std::u16string path;
  fs::ReadOnlyFile file;
  BookPlan plan;
  // The book's folder, with a separator at its end, and its name in it.
  std::u16string folder, ownName;
  // In the author's folder: the folder, what a copy's path begins with, and
  // the built name's place in it.
  std::u16string authorDestination, authorTarget, authorCopyKey;
  // Why it cannot be filed; empty when it can.
  std::u16string reason;
  // A macOS AppleDouble companion, no book: left alone.
  bool companion = false;
  // Modified less than kSettleNanoseconds before it was opened.
  bool fresh = false;
  // It lies in the library already: moved into its place there, never
  // renamed in place and copied beside itself.
  bool inLibrary = false;
  // It ends as a whole book does (its closing tag, its archive's end).
  bool whole = true;
  // Once renamed: where it lies (its path when it was not renamed), and
  // whether a rename failed.
  std::u16string renamedPath;
  bool renamed = false;
  bool renameFailed = false;
  // Why it could not be renamed, when it is filed under its own name.
  std::u16string renameFailure;
};

// Opens the book and reads its header; changes no file.
std::unique_ptr<Book> ReadBook(const std::u16string& path, const std::u16string& libraryRoot);

// 64-bit hashes (of names, of files read), each with a number, kept
// compactly: a drop of n books holds a few of them a book. Two names may
// share a hash, so what it tells must be safe to be wrong about in one
// direction (a name taken for one in use, a file taken for one read).
class NameHashes {
 public:
  // numbered: a number is kept with each hash; else each has 1.
  explicit NameHashes(bool numbered) : numbered_(numbered) {}
  // The number kept for hash, or 0 where it holds none.
  std::int32_t Find(std::uint64_t hash) const;
  void Put(std::uint64_t hash, std::int32_t number = 1);
  std::size_t Size() const { return used_; }

 private:
  // The table is kept in parts by a hash's top bits, each grown on its own:
  // a growing part holds its old and new slots at once, not the whole table.
  static constexpr int kPartBits = 6;
  struct Part {
    // 0: a free slot.
    std::vector<std::uint64_t> hashes;
    std::vector<std::int32_t> numbers;
    std::size_t used = 0;
  };
  static std::size_t PartOf(std::uint64_t hash) { return hash >> (64 - kPartBits); }
  void Grow(Part& part);
  void Place(Part& part, std::uint64_t hash, std::int32_t number);
  bool numbered_;
  // Made at the first Put.
  std::vector<Part> parts_;
  std::size_t used_ = 0;
};

// The names this drop gave or freed in drop folders: no book of the drop
// takes one another book of the drop held or took.
class DropNames {
 public:
  explicit DropNames(JournalWriter& journal) : journal_(journal) {}
  // The book, read, is to be renamed: until its Rename, the names it may
  // take (its built name and that name's numbered variants) count as taken.
  // It must outlive its Rename, or the last Took.
  void Plan(const Book& book);
  // Renames the book to its built name in its own folder, or the first free
  // numbered variant; then checks that the name holds the very file that
  // was read, and undoes the rename when it does not (false).
  [[nodiscard]] bool Rename(Book& book);
  // Whether path is a name a book of this drop held or took, or one a book
  // planned and not renamed yet may take (or shares its hash with one).
  bool Took(const std::u16string& path) const;

 private:
  // The folder as this drop knows it, however its path is spelled
  // ("a/../a/"): its identity where that can be asked, else the path.
  const std::u16string& FolderKey(const std::u16string& folder) const;
  bool Reserved(const std::u16string& folder, const std::u16string& name) const;
  // Whether a rename keeps a file's index in the folder (asked once a folder).
  bool IndexesSurvive(const std::u16string& folder);
  void Reserve(const std::u16string& folder, const std::u16string& name);
  // The hash a name in a folder goes by, letter case folded.
  std::uint64_t NameKey(const std::u16string& folder, const std::u16string& name) const;
  // Whether a book planned may take the name in its folder.
  bool Planned(const std::u16string& folder, const std::u16string& name) const;

  // The folder of the books being renamed, held open.
  fs::FolderHandle folder_;
  // Per folder and built name (their hash), the highest variant this drop
  // took; a hash shared by another name only sends a book higher.
  NameHashes renamedTo_{true};
  JournalWriter& journal_;
  // Folder and name, letter case folded, of every name this drop's books
  // held or took, by their hash: a hash shared by another name only passes
  // that name by.
  NameHashes reserved_{false};
  // Books planned and not renamed yet, held by the reading meanwhile: a few
  // at a time, those of the group being read.
  struct PlannedBook {
    const Book* book;
    const std::u16string* folderKey;
    // Its built name, letter case folded.
    std::u16string name;
  };
  std::vector<PlannedBook> planned_;
  // FolderKey's answers, by the folder's path as spelled.
  mutable std::unordered_map<std::u16string, std::u16string> folderKeys_;
  std::u16string indexFolder_;
  bool indexesSurvive_ = true;
};

// Puts a book renamed and not filed back under its own name; false when
// something else took that name meanwhile, or the rename failed (error).
[[nodiscard]] bool PutBack(Book& book, JournalWriter& journal, fs::Error* error = nullptr);

// How Library::Copy copies a book in.
struct LibraryCopyOptions {
  bool durable = true;
};

// What came of putting one book into the library.
struct Placement {
  // Where the book lies now: where it lay, or its place in the library
  // once moved there.
  std::u16string path;
  bool filed = false;
  FilingResult::Copy copy = FilingResult::Copy::None;
  std::u16string copyPath;
  // Why it was not filed; empty when it was.
  std::u16string reason;
  // The failure is the library's own, and no further book would file either.
  bool libraryFailed = false;
  // Ended for a stop asked for, the book neither filed nor failed.
  bool stopped = false;
  // The file call that failed, where one did.
  fs::Error failure = fs::Error::None;
};

// Whether a book placed so is itself its library copy (found in its place,
// moved there within the library, or moved in): it has no original to go.
bool IsOwnCopy(FilingResult::Copy copy);

// Where a drop's copies go, held for the drop.
class Library {
 public:
  // With options.copyToMisc every copy goes into kMiscFolderName. stop: a
  // stop asked for, which a long search for a free name looks at.
  Library(std::u16string root, DropOptions options, JournalWriter& journal,
          const std::atomic<bool>* stop = nullptr);
  // Makes the library folder where it is missing and takes its identity;
  // why the drop cannot file into it, empty when it can.
  [[nodiscard]] std::u16string Open();
  // Still the library the drop opened, at its path; why not.
  [[nodiscard]] std::u16string StillThere() const;
  const std::u16string& Root() const { return root_; }

  // Copies the book in; with durable, a copy written over an identical one
  // is on the disk at once (new copies are left to the batch's flush).
  Placement Copy(Book& book, LibraryCopyOptions copyOptions);
  // Moves a book that lies in the library into its place there. Left as it
  // is where it is in its place already, or where its place holds the same
  // bytes.
  Placement Move(Book& book);
  // Whether the book, renamed in its folder, may be moved into the library
  // rather than copied: it lies on the library's volume, which renames a
  // file without a claim and keeps its stamp.
  bool MovesIn(const Book& book) const;
  // Moves the book into its built name in the library with a rename that
  // never replaces, journalled as a rename: its bytes are not copied.
  // Copied as ever (Copy) where the name is taken or the rename refused.
  Placement MoveIn(Book& book);

  // One name of a family (a built name and its numbered variants in one
  // folder) as this drop found or made it.
  struct Variant {
    enum class Seen : std::uint8_t { Unknown, NotFile, File, Hashed };
    Seen seen = Seen::Unknown;
    std::int64_t size = -1;
    // Of its bytes, once Hashed.
    std::uint64_t hash = 0;
  };
  // Variant n at [n - 1].
  using Family = std::vector<Variant>;
  // The books of this drop that lie in their place in the library (moved
  // into it, or found there), by the hash of that path: the stamp each had
  // there. No later book of the drop copies over one of them.
  using Placed = std::unordered_map<std::uint64_t, fs::FileStamp>;

 private:
  // The destination folder, made where this drop has not made or seen it,
  // and only while the library is still at its path: why it is not there
  // (reason and libraryFailed), an empty reason where it is.
  [[nodiscard]] Placement HaveDestination(const std::u16string& destination);
  // Why the folder is not there and the cause, or whether this call made it.
  struct Ensured {
    std::u16string reason;
    fs::Error error = fs::Error::None;
    bool made = false;
  };
  [[nodiscard]] Ensured EnsureDestination(const std::u16string& destination);

  std::u16string root_;
  DropOptions options_;
  JournalWriter& journal_;
  fs::FolderHandle handle_;
  fs::FileStamp identity_;
  // Books copied since the library was last seen at its path.
  int sinceLooked_ = 0;
  // Whether copies are named by claims here, which a crash can leave behind.
  bool claims_ = false;
  // Whether a rename keeps a file's stamp on the library's volume.
  bool stampsSurvive_ = false;
  // Destination folders made or seen in this drop, by the hash of their
  // path: one taken for another is made again when a copy finds it missing.
  std::unordered_set<std::uint64_t> folders_;
  // Per family, keyed by the hash of its built name's path: what each of
  // its names held when this drop looked at it or copied into it. A name
  // is skipped by it without a call only where its size or its hash differ
  // from the book's; a copy never replaces, so a stale entry costs a
  // numbered variant at worst.
  // The families met most recently are kept, up to twice kFamiliesKept: a
  // family forgotten costs calls, never a book.
  Family& FamilyOf(std::uint64_t key);
  static constexpr std::size_t kFamiliesKept = 4096;
  std::unordered_map<std::uint64_t, Family> families_, olderFamilies_;
  Placed placed_;
  const std::atomic<bool>* stop_ = nullptr;
};

// Deletes the original, but only the very file that was copied; a reason
// when it stays. Marks the result when it went. indexesSurvive: a rename
// keeps a file's index on the original's volume, so the index tells the very
// file; elsewhere its size, time and bytes do.
[[nodiscard]] std::u16string DeleteOriginal(FilingResult& result, const fs::FileStamp& copied,
                                            bool indexesSurvive);

// A relative or unset library would put books wherever the process stands.
bool IsUsableLibraryRoot(const std::u16string& libraryRoot);

}  // namespace tomeshift::steps
