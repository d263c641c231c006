#include "filing/file_book.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "filing/book_folder.h"
#include "filing/book_header.h"
#include "filing/book_name.h"
#include "filing/book_source.h"
#include "filing/drop_journal.h"
#include "platform/fs.h"
#include "platform/utf8.h"

namespace tomeshift {

namespace {

// Numbered variants tried before a name counts as taken for good.
constexpr int kMaxVariant = 999;

std::u16string VariantSuffix(int n) {
  return n == 1 ? std::u16string() : u" (" + Decimal(n) + u")";
}

// Whether the file at path holds the very bytes of the open book. The book
// is read, not its path: another run may have put a different book there.
bool SameContent(const std::u16string& path, fs::ReadOnlyFile& book) {
  fs::ReadOnlyFile other;
  if (!other.Open(path) || !book.Seek(0)) return false;
  static constexpr std::size_t kChunk = 64 * 1024;
  std::string ba(kChunk, '\0'), bb(kChunk, '\0');
  for (;;) {
    const std::size_t na = book.Read(ba.data(), kChunk);
    std::size_t nb = 0;
    // Reads may come back short; fill b up to what a gave.
    while (nb < na) {
      const std::size_t n = other.Read(bb.data() + nb, na - nb);
      if (n == 0) break;
      nb += n;
    }
    if (na != nb) return false;
    if (na == 0) return other.Read(bb.data(), 1) == 0;
    if (std::memcmp(ba.data(), bb.data(), na) != 0) return false;
  }
}

FilingResult NotFiled(std::u16string path, std::u16string reason) {
  FilingResult result;
  result.path = std::move(path);
  result.reason = std::move(reason);
  return result;
}

// The cause of the last failed file call, as the list line says it; empty
// when there is nothing better to say than that it failed.
std::u16string CauseText(fs::Error error) {
  switch (error) {
    case fs::Error::NoSpace: return u"нет места";
    case fs::Error::ReadOnly: return u"только для чтения";
    case fs::Error::AccessDenied: return u"нет доступа";
    case fs::Error::NameRefused: return u"имя недопустимо";
    case fs::Error::Busy: return u"занят другой программой";
    case fs::Error::Changed: return u"изменился во время копирования";
    case fs::Error::None:
    case fs::Error::Missing:
    case fs::Error::Other: break;
  }
  return {};
}

std::u16string WithCause(std::u16string what) {
  const std::u16string cause = CauseText(fs::LastError());
  return cause.empty() ? what : what + u": " + cause;
}

const std::u16string kStillWritten = u"файл ещё записывается";
const std::u16string kNotFound = u"файл не найден";

// A book modified this recently may still be being written (a download, a
// save in progress).
constexpr std::int64_t kSettleNanoseconds = 2'000'000'000;

// Opens the book without touching it; a reason when it cannot be filed.
std::u16string OpenBook(const std::u16string& path, const std::u16string& libraryRoot,
                        fs::ReadOnlyFile& book) {
  if (!book.Open(path)) {
    const fs::Error error = fs::LastError();
    switch (fs::KindOf(path)) {
      case fs::EntryKind::Missing: return kNotFound;
      case fs::EntryKind::Other: return u"не обычный файл";
      case fs::EntryKind::Folder: {
        // A folder gets here only when a drop's walk could not take it in.
        fs::FolderListing folder;
        if (!folder.OpenRoot(path)) return WithCause(u"папка не читается");
        if (IsInLibrary(path, libraryRoot)) return u"папка в библиотеке";
        return u"папка не просмотрена";
      }
      case fs::EntryKind::File: break;
    }
    // Windows: another program has it open for writing.
    return error == fs::Error::Busy ? kStillWritten : u"файл не читается";
  }
  const std::int64_t age = fs::Now() - book.Stamp().modified;
  if (age < kSettleNanoseconds && age > -kSettleNanoseconds) return kStillWritten;
  return {};
}

// The name a book is filed under and where its copy goes.
struct BookPlan {
  BookNames names;
  // With its dot: ".fb2", ".fb2.zip"; "" when the name has none.
  std::u16string extension;
  // The dropped file's own name, when the header gave nothing to build one.
  std::u16string keptName;
  // The first choice of name.
  std::u16string fileName;
};

std::u16string DottedExtension(const std::u16string& path) {
  // A zipped book keeps its double extension, as the user wrote it.
  if (IsZippedBookName(path)) return path.substr(path.size() - 8);
  const std::u16string extension = ExtensionOfPath(path);
  return extension.empty() ? extension : u"." + extension;
}

// Variant n of the planned name; empty when it cannot be built.
std::u16string VariantName(const BookPlan& plan, int n) {
  if (n == 1 && !plan.fileName.empty()) return plan.fileName;
  if (plan.keptName.empty()) {
    const std::u16string bare = plan.extension.empty() ? u"" : plan.extension.substr(1);
    return BookFileName(plan.names, bare, VariantSuffix(n));
  }
  if (n == 1) return plan.keptName;
  const std::u16string name =
      plan.keptName.substr(0, plan.keptName.size() - plan.extension.size()) + VariantSuffix(n) +
      plan.extension;
  return fs::NameLength(name) <= fs::kMaxNameLength ? name : std::u16string();
}

// Variant n of the planned name, without a copy of the first; storage
// holds any other.
const std::u16string& NameOfVariant(const BookPlan& plan, int n, std::u16string& storage) {
  if (n == 1 && !plan.fileName.empty()) return plan.fileName;
  storage = VariantName(plan, n);
  return storage;
}

// Renames the book to its name in its own folder, or to the first free
// numbered variant when another entry holds that name. Returns where the
// book lies afterwards; variant: the variant it was renamed to, 0 when it
// was not; failed: a rename failed. Variants below `from` are known to be
// taken.
// folder: the book's folder, open.
std::u16string RenameInPlace(const std::u16string& dropped, const fs::FolderHandle& folder,
                             const std::u16string& own, const BookPlan& plan, int from,
                             int& variant, bool& failed, DropJournal& journal, int number,
                             const fs::FileStamp& stamp) {
  variant = 0;
  failed = false;
  if (!plan.keptName.empty()) return dropped;
  // The book may itself hold one of the names known to be taken.
  for (int n = 1; n < from; ++n)
    // Compared without case, as a volume that ignores it does (ASCII only).
    if (const std::u16string name = VariantName(plan, n);
        name.size() == own.size() && EndsWithNoCase(own, name))
      return dropped;
  for (int n = from; n <= kMaxVariant; ++n) {
    std::u16string variantName;
    const std::u16string& name = NameOfVariant(plan, n, variantName);
    if (name.empty()) return dropped;
    if (name == own) return dropped;
    journal.WillRename(number, dropped, stamp, folder.Path() + name);
    switch (fs::RenameNoReplace(folder, own, name)) {
      case fs::MoveResult::Moved: variant = n; return folder.Path() + name;
      case fs::MoveResult::TargetExists:
        // A case variant of the book's own name on Windows is the book itself.
        if (fs::IsSameFile(folder.Path() + name, dropped)) return dropped;
        continue;
      case fs::MoveResult::Failed: failed = true; return dropped;
    }
  }
  return dropped;
}

// Creates the folder, journalled as made by the drop.
bool CreateFolder(const std::u16string& folder, DropJournal& journal) {
  if (!fs::CreateFolder(folder)) return false;
  journal.FolderMade(folder);
  return true;
}

bool EnsureFolder(const std::u16string& folder, DropJournal& journal) {
  const fs::EntryKind kind = fs::KindOf(folder);
  if (kind == fs::EntryKind::Folder) return true;
  if (kind == fs::EntryKind::Missing && CreateFolder(folder, journal)) return true;
  // Perhaps created by someone else meanwhile: ask again.
  return fs::KindOf(folder) == fs::EntryKind::Folder;
}

// Makes the destination folder (and the library, where it is missing);
// a reason when it cannot be had.
std::u16string EnsureDestination(const std::u16string& libraryRoot,
                                 const std::u16string& destination, DropJournal& journal) {
  // The library folder itself, then one level below it; nothing higher up.
  // Mostly the destination is there already, and then so is the library.
  const std::u16string destinationFolder = fs::WithoutTrailingSeparator(destination);
  const fs::EntryKind destinationKind = fs::KindOf(destinationFolder);
  // A new author folder can only be made inside a library that is there.
  if (destinationKind == fs::EntryKind::Folder ||
      (destinationKind == fs::EntryKind::Missing && CreateFolder(destinationFolder, journal)))
    return {};
  if (!EnsureFolder(fs::WithoutTrailingSeparator(libraryRoot), journal))
    return WithCause(u"нет папки библиотеки");
  if (!EnsureFolder(destinationFolder, journal)) return WithCause(u"не удалось создать папку");
  return {};
}

// Puts a whole copy into the open library, each name tried after
// `destination` (a path below the library's), under the first name that is
// free or already holds this very book. Sets filed and copyPath, or reason.
// ownCopy: the book is its own library copy. nameTaken: the built name is
// known to be taken already.
void CopyIntoLibrary(fs::ReadOnlyFile& book, const BookPlan& plan, const fs::FolderHandle& library,
                     const std::u16string& destination, bool durable, bool nameTaken,
                     FilingResult& result, bool& ownCopy, DropJournal& journal, int number) {
  result.reason = u"нет свободного имени";
  // What the open saw: only compared with a taken name's size, and a book
  // written to since is caught by the copy itself.
  const std::int64_t bookSize = book.Stamp().size;
  for (int n = 1; n <= kMaxVariant && !result.filed; ++n) {
    std::u16string variantName;
    const std::u16string& name = NameOfVariant(plan, n, variantName);
    if (name.empty()) break;
    std::u16string target;
    target.reserve(destination.size() + name.size());
    target.append(destination).append(name);
    // The copy refuses an existing target itself, so a name that is likely
    // free is not asked first. Once a name was taken the next ones likely
    // are too, and a refused copy has already copied the whole book: ask
    // before copying.
    fs::EntryKind kind = n == 1 && !nameTaken ? fs::EntryKind::Missing : fs::KindOf(target);
    if (kind == fs::EntryKind::Missing) {
      journal.WillCopy(number, result.path, target);
      const fs::CopyResult copied = fs::CopyFileWhole(
          book, result.path, library, std::u16string_view(target).substr(library.Path().size()),
          false, false);
      if (copied == fs::CopyResult::Copied) {
        result.filed = true;
        result.copy = n == 1 ? FilingResult::Copy::Made : FilingResult::Copy::Numbered;
        journal.Copied(number, target, n == 1 ? JournalCopy::Made : JournalCopy::Numbered);
        result.copyPath = std::move(target);
        break;
      }
      // Deleted since it was opened: as if it had been gone at its turn.
      if (copied == fs::CopyResult::Failed && fs::LastError() == fs::Error::Missing &&
          fs::KindOf(result.path) == fs::EntryKind::Missing) {
        result.reason = kNotFound;
        return;
      }
      std::u16string failure;
      if (copied == fs::CopyResult::Failed)
        failure = fs::LastError() == fs::Error::Changed ? kStillWritten
                                                        : WithCause(u"не удалось скопировать");
      kind = fs::KindOf(target);
      if (kind == fs::EntryKind::Missing && !failure.empty()) {
        result.reason = failure;
        return;
      }
    }
    // Taken (or a dangling link): this very book, or the next name.
    if (kind != fs::EntryKind::File) continue;
    // The same file or the same bytes have the same size: a name holding
    // another size is not opened (on FUSE cards an open costs milliseconds).
    fs::FileStamp there;
    if (bookSize >= 0 && fs::StampOf(target, there) && there.size != bookSize) continue;
    if (fs::IsSameFile(target, result.path)) {
      // Dropped from its own place in the library: it is its own copy.
      result.filed = true;
      ownCopy = true;
      result.copy = FilingResult::Copy::OwnCopy;
      result.copyPath = target;
      journal.Copied(number, target, JournalCopy::OwnCopy);
    } else if (SameContent(target, book)) {
      // The same book again; whether the replace works, a whole copy is there.
      journal.WillCopy(number, result.path, target);
      fs::CopyFileWhole(book, result.path, target, true, durable);
      result.filed = true;
      result.copy = FilingResult::Copy::Identical;
      result.copyPath = target;
      journal.Copied(number, target, JournalCopy::Identical);
    }
  }
  if (result.filed) result.reason.clear();
}

// Deletes the original, but only the very file that was copied; a reason
// when it stays.
std::u16string DeleteOriginal(const FilingResult& result, const fs::FileStamp& copied) {
  fs::FileStamp now;
  if (!fs::StampOf(result.path, now))
    return fs::LastError() == fs::Error::Missing ? u"" : WithCause(u"оригинал не удалён");
  // Saved anew or written to since the copy began: that is not what the
  // library holds.
  if (!(now == copied)) return u"оригинал не удалён: изменился во время копирования";
  if (!fs::RemoveFile(result.path)) return WithCause(u"оригинал не удалён");
  return {};
}

}  // namespace

struct DropFiling::Prepared {
  std::u16string path;
  // What the journal calls the book.
  int number = DropJournal::NewBook();
  fs::ReadOnlyFile book;
  BookPlan plan;
  // The book's folder, with a separator at its end, and its name in it.
  std::u16string folder, ownName;
  // In the author's folder: the folder, what a copy's path begins with, and
  // the built name's place, made here rather than by the filing.
  std::u16string authorDestination, authorTarget, authorCopyKey;
  // Where the book's renames are remembered: its folder and built name.
  std::u16string renameKey;
  // Why it cannot be filed; empty when it can.
  std::u16string reason;
  // Once renamed: where it lies, the variant it took (0: none), and whether
  // a rename failed.
  bool renamed = false;
  std::u16string renamedPath;
  int variant = 0;
  bool renameFailed = false;
};

struct DropFiling::Renames {
  std::mutex lock;
  // The folder of the books being renamed, held open.
  fs::FolderHandle folder;
  // Per folder and built name, the highest variant a rename of this drop
  // took; the names up to it are taken.
  std::unordered_map<std::u16string, int> renamedTo;
  DropJournal* journal = &DropJournal::None();

  void Rename(Prepared& book) {
    const std::lock_guard<std::mutex> hold(lock);
    // Books of one name dropped together take ever higher variants: the ones
    // this drop took are not asked for again, or a drop of n such books
    // would cost n^2 renames that fail.
    const auto taken = renamedTo.find(book.renameKey);
    const int from = taken == renamedTo.end() ? 1 : taken->second + 1;
    // Renamed from its open folder: the whole path is not walked for each book.
    if (folder.Path() != book.folder) folder.Open(book.folder);
    book.renamedPath = RenameInPlace(book.path, folder, book.ownName, book.plan, from, book.variant,
                                     book.renameFailed, *journal, book.number, book.book.Stamp());
    if (book.variant > 0) renamedTo[book.renameKey] = book.variant;
    book.renamed = true;
  }

  // The name a book took is free again, and so perhaps are the ones before.
  void Forget(const std::u16string& renameKey) {
    const std::lock_guard<std::mutex> hold(lock);
    renamedTo.erase(renameKey);
  }

  void ForgetAll() {
    const std::lock_guard<std::mutex> hold(lock);
    renamedTo.clear();
  }

  // Puts a book renamed and not filed back under its own name.
  void Undo(const Prepared& book) {
    if (!book.renamed || book.variant == 0) return;
    if (fs::RenameNoReplace(book.renamedPath, book.path) != fs::MoveResult::Moved) return;
    journal->RenamedBack(book.number);
    Forget(book.renameKey);
  }
};

namespace {

// Opens the book and reads its header; changes no file.
std::unique_ptr<DropFiling::Prepared> Prepare(const std::u16string& droppedPath,
                                              const std::u16string& libraryRoot) {
  auto prepared = std::make_unique<DropFiling::Prepared>();
  prepared->path = droppedPath;
  // Open once: the header is read from it and, after the rename, the copy
  // made from it.
  fs::ReadOnlyFile& book = prepared->book;
  prepared->reason = OpenBook(droppedPath, libraryRoot, book);
  if (!prepared->reason.empty()) return prepared;
  const BookHeader header = ReadBookHeader(book, droppedPath);
  if (book.ReadFailed()) {
    prepared->reason = u"файл не читается";
    return prepared;
  }
  BookPlan& plan = prepared->plan;
  plan = {NamesOfHeader(header), DottedExtension(droppedPath), {}, {}};
  if (!header.found) {
    // Its name is all that tells what it is: only a book's name is kept.
    if (!IsBookName(droppedPath)) {
      prepared->reason = u"не книга FB2";
      return prepared;
    }
    plan.keptName = droppedPath.substr(FolderOfPath(droppedPath).size());
  }
  plan.fileName = VariantName(plan, 1);
  if (plan.fileName.empty()) {
    prepared->reason = u"имя не помещается";
    return prepared;
  }
  prepared->folder = FolderOfPath(droppedPath);
  prepared->ownName = droppedPath.substr(prepared->folder.size());
  prepared->renameKey = prepared->folder + plan.fileName;
  prepared->authorDestination = libraryRoot + AuthorFolderName(plan.names) + fs::Separator();
  // In an author folder a built name begins with a space.
  prepared->authorTarget = prepared->authorDestination + (plan.keptName.empty() ? u" " : u"");
  prepared->authorCopyKey = prepared->authorTarget + plan.fileName;
  return prepared;
}

// Books read ahead and not yet filed, at most: each holds an open file.
constexpr std::size_t kAhead = 16;

}  // namespace

// Reads the headers of a drop's books ahead and renames them, in their
// order, on a thread of its own; the filing takes them one by one.
struct DropFiling::Reader {
  std::vector<std::u16string> books;
  std::u16string libraryRoot;
  // Where the books are renamed; null when each is renamed at its turn.
  Renames* renames = nullptr;
  std::mutex lock;
  std::condition_variable changed;
  // Read and not yet taken; null for a book to be read at its turn.
  std::deque<std::unique_ptr<Prepared>> ready;
  std::size_t next = 0;      // the next book the filing takes
  std::size_t finished = 0;  // books the filing is done with
  bool done = false, stop = false;
  std::thread thread;

  // Filed books given back: closed and freed here, beside the filing.
  std::vector<std::unique_ptr<Prepared>> spent;
  // Who waits for whom: the other one is woken only then, and the reader
  // only once half its books are taken, not for each book.
  bool readerWaits = false, takerWaits = false, readerWaitsForTurn = false;

  void Run() {
    std::unordered_set<std::u16string> seen;
    // One past the last book left to be renamed at its turn: the books after
    // it are renamed only once it is filed, so the renames keep the drop's
    // order.
    std::size_t renamedAtTurn = 0;
    std::u16string folder;
    bool folderInLibrary = false;
    for (std::size_t i = 0; i < books.size(); ++i) {
      const std::u16string& path = books[i];
      std::vector<std::unique_ptr<Prepared>> closing;
      {
        std::unique_lock<std::mutex> hold(lock);
        readerWaits = true;
        changed.wait(hold, [&] { return stop || ready.size() < kAhead; });
        readerWaits = false;
        if (stop) break;
        closing.swap(spent);
      }
      closing.clear();
      std::unique_ptr<Prepared> prepared;
      // A path named again may be gone by its turn, renamed by the filing
      // of its first: that one is opened at its turn, as are books that
      // could not be read now, for what they are then.
      if (seen.insert(path).second) {
        prepared = Prepare(path, libraryRoot);
        if (!prepared->reason.empty()) prepared.reset();
      }
      if (prepared && renames) {
        // In the library, the copies of the books before it may be what
        // its rename meets.
        if (prepared->folder != folder) {
          folder = prepared->folder;
          folderInLibrary = IsInLibrary(folder, libraryRoot);
        }
        if (!folderInLibrary && WaitForTurnsBefore(renamedAtTurn)) renames->Rename(*prepared);
      }
      if (!prepared || !prepared->renamed) renamedAtTurn = i + 1;
      const std::lock_guard<std::mutex> hold(lock);
      ready.push_back(std::move(prepared));
      if (takerWaits) changed.notify_all();
    }
    const std::lock_guard<std::mutex> hold(lock);
    done = true;
    changed.notify_all();
  }

  // Waits until the filing is done with the first n books; false when the
  // reading ends first.
  bool WaitForTurnsBefore(std::size_t n) {
    std::unique_lock<std::mutex> hold(lock);
    readerWaitsForTurn = true;
    changed.wait(hold, [&] { return stop || finished >= n; });
    readerWaitsForTurn = false;
    return !stop;
  }

  // The book read ahead for path when it is the next one; null when it is
  // to be opened now. A caller that leaves the order ends the reading.
  std::unique_ptr<Prepared> Take(const std::u16string& path) {
    {
      std::unique_lock<std::mutex> hold(lock);
      if (!stop && next < books.size() && books[next] == path) {
        takerWaits = true;
        changed.wait(hold, [&] { return !ready.empty() || done; });
        takerWaits = false;
        if (ready.empty()) return nullptr;
        std::unique_ptr<Prepared> prepared = std::move(ready.front());
        ready.pop_front();
        ++next;
        if (readerWaits && ready.size() <= kAhead / 2) changed.notify_all();
        return prepared;
      }
    }
    Stop();
    return nullptr;
  }

  // The filing is done with the book it took last.
  void Finished() {
    const std::lock_guard<std::mutex> hold(lock);
    finished = next;
    if (readerWaitsForTurn) changed.notify_all();
  }

  void GiveBack(std::unique_ptr<Prepared> prepared) {
    const std::lock_guard<std::mutex> hold(lock);
    if (!done) spent.push_back(std::move(prepared));
  }

  // Closes the books given back and not yet closed, here and now.
  void CloseSpent() {
    std::vector<std::unique_ptr<Prepared>> closing;
    const std::lock_guard<std::mutex> hold(lock);
    closing.swap(spent);
  }

  // Ends the reading; the books renamed and not taken get their own names
  // back, the last first.
  void Stop() {
    {
      const std::lock_guard<std::mutex> hold(lock);
      stop = true;
      changed.notify_all();
    }
    if (thread.joinable()) thread.join();
    if (renames)
      for (auto book = ready.rbegin(); book != ready.rend(); ++book)
        if (*book) renames->Undo(**book);
    ready.clear();
  }

  ~Reader() { Stop(); }
};

// A batch of held originals whose copies are being made durable.
struct DropFiling::Flush {
  std::vector<Held> held;
  std::vector<fs::Error> flushed;
  std::thread thread;
};

DropFiling::DropFiling(std::u16string libraryRoot)
    : libraryRoot_(std::move(libraryRoot)), renames_(std::make_unique<Renames>()) {}

DropFiling::~DropFiling() {
  reader_.reset();
  if (flushing_ && flushing_->thread.joinable()) flushing_->thread.join();
}

namespace {

// A relative or unset library would put books wherever the process stands.
bool IsUsableLibraryRoot(const std::u16string& libraryRoot) {
  return !libraryRoot.empty() && fs::IsAbsolutePath(libraryRoot) &&
         fs::IsSeparator(libraryRoot.back());
}

}  // namespace

void DropFiling::ReadAhead(std::vector<std::u16string> books) {
  reader_.reset();
  if (books.size() < 2 || !fs::OpenFilesHinderNobody()) return;
  auto reader = std::make_unique<Reader>();
  reader->books = std::move(books);
  reader->libraryRoot = libraryRoot_;
  // Where no book can be filed, none is renamed.
  if (IsUsableLibraryRoot(libraryRoot_)) reader->renames = renames_.get();
  try {
    reader->thread = std::thread([r = reader.get()] { r->Run(); });
  } catch (const std::system_error&) {
    // No thread to be had: each book is read at its turn.
    return;
  }
  reader_ = std::move(reader);
}

FilingResult DropFiling::File(const std::u16string& droppedPath, bool copyToMisc,
                              bool deleteOriginal) {
  if (!IsUsableLibraryRoot(libraryRoot_))
    return NotFiled(droppedPath, u"папка библиотеки не задана");
  if (!reader_)
    return FilePrepared(Prepare(droppedPath, libraryRoot_), false, copyToMisc, deleteOriginal);
  std::unique_ptr<Prepared> prepared = reader_->Take(droppedPath);
  FilingResult result =
      prepared
          ? FilePrepared(std::move(prepared), true, copyToMisc, deleteOriginal)
          : FilePrepared(Prepare(droppedPath, libraryRoot_), false, copyToMisc, deleteOriginal);
  reader_->Finished();
  return result;
}

FilingResult DropFiling::FilePrepared(std::unique_ptr<Prepared> prepared, bool readAhead,
                                      bool copyToMisc, bool deleteOriginal) {
  const std::u16string& libraryRoot = libraryRoot_;
  const std::u16string& droppedPath = prepared->path;
  // Closing the book and freeing what was read is left to the reader.
  struct GiveBack {
    Reader* reader;
    std::unique_ptr<Prepared>& prepared;
    ~GiveBack() {
      if (reader && prepared) reader->GiveBack(std::move(prepared));
    }
  } giveBack{reader_.get(), prepared};
  if (!prepared->reason.empty()) return NotFiled(droppedPath, std::move(prepared->reason));
  fs::ReadOnlyFile& book = prepared->book;
  const BookPlan& plan = prepared->plan;

  FilingResult result;
  if (!prepared->renamed) renames_->Rename(*prepared);
  result.path = prepared->renamedPath;
  const int variant = prepared->variant;
  if (prepared->renameFailed && readAhead) {
    // Read ahead, and changed since (gone, say): nothing is done yet, so it
    // is looked at again as it is now. Closed first: Windows keeps a file
    // deleted meanwhile until the last open handle goes.
    const std::u16string path = droppedPath;
    prepared.reset();
    return FilePrepared(Prepare(path, libraryRoot), false, copyToMisc, deleteOriginal);
  }

  // The shared folder's names take no space ahead of them.
  const std::u16string miscDestination =
      copyToMisc ? libraryRoot + kMiscFolderName + fs::Separator() : std::u16string();
  const std::u16string& destination = copyToMisc ? miscDestination : prepared->authorDestination;
  const std::u16string& target = copyToMisc ? miscDestination : prepared->authorTarget;
  // A folder made or seen in this drop is not asked for again, unless the
  // copy finds it gone.
  const bool known = folders_.count(destination) != 0;
  if (!known) {
    result.reason = EnsureDestination(libraryRoot, destination, *journal_);
    if (!result.reason.empty()) return result;
    folders_.insert(destination);
  }

  bool ownCopy = false;
  // Without a delete, a crash can cost a kept original's copy, never the
  // book: the system writes it back in its own time.
  const std::u16string miscCopyKey = copyToMisc ? target + plan.fileName : std::u16string();
  const std::u16string& copyKey = copyToMisc ? miscCopyKey : prepared->authorCopyKey;
  const bool nameTaken = copiedTo_.count(copyKey) != 0;
  // Copied from the open library folder: its path is not walked for each book.
  const bool libraryHeld = !library_.Path().empty();
  if (!libraryHeld) library_.Open(libraryRoot);
  CopyIntoLibrary(book, plan, library_, target, !deleteOriginal, nameTaken, result, ownCopy,
                  *journal_, prepared->number);
  // The folder was made or seen before, or the library held open since may
  // be gone and made anew: made again where it is missing, and tried again.
  if ((known || libraryHeld) && !result.filed && result.reason != kNotFound &&
      fs::LastError() == fs::Error::Missing) {
    folders_.erase(destination);
    result.reason = EnsureDestination(libraryRoot, destination, *journal_);
    if (!result.reason.empty()) return result;
    folders_.insert(destination);
    library_.Open(libraryRoot);
    CopyIntoLibrary(book, plan, library_, target, !deleteOriginal, false, result, ownCopy,
                    *journal_, prepared->number);
  }
  if (!result.filed) {
    // Written to while it was copied: put back as it was found.
    if (result.reason == kStillWritten && result.path != droppedPath &&
        fs::RenameNoReplace(result.path, droppedPath) == fs::MoveResult::Moved) {
      result.path = droppedPath;
      journal_->RenamedBack(prepared->number);
      if (variant > 0) renames_->Forget(prepared->renameKey);
    }
    return result;
  }
  copiedTo_.insert(copyKey);
  if (deleteOriginal && !ownCopy) {
    held_.push_back({result, book.Stamp(), prepared->number});
    // The library's volume decides: asked once, and only when originals go.
    if (batches_ == Batches::Unknown)
      batches_ = fs::FlushesInBatches(libraryRoot) ? Batches::Yes : Batches::No;
    if (batches_ == Batches::No) settleNow_ = true;
  }
  return result;
}

std::vector<FilingResult> DropFiling::DeleteOriginals(std::vector<Held>& held,
                                                      const std::vector<fs::Error>& flushed) {
  std::vector<FilingResult> kept;
  for (std::size_t i = 0; i < held.size(); ++i) {
    FilingResult& result = held[i].result;
    if (flushed[i] != fs::Error::None) {
      const std::u16string cause = CauseText(flushed[i]);
      result.reason = cause.empty() ? u"оригинал не удалён" : u"оригинал не удалён: " + cause;
    } else {
      journal_->WillDeleteOriginal(held[i].number, result.path);
      result.reason = DeleteOriginal(result, held[i].copied);
    }
    if (!result.reason.empty()) kept.push_back(std::move(result));
  }
  // The deleted originals' names are free again.
  renames_->ForgetAll();
  return kept;
}

void DropFiling::KeepJournal(DropJournal& journal) {
  journal_ = &journal;
  renames_->journal = &journal;
}

void DropFiling::JournalFlush(DropJournal& journal, std::vector<fs::Error>& flushed) {
  // Without its journal on the disk, no original of the batch may go.
  if (const fs::Error error = journal.Flush(); error != fs::Error::None)
    for (fs::Error& e : flushed)
      if (e == fs::Error::None) e = error;
}

std::vector<std::u16string> DropFiling::CopiesOf(const std::vector<Held>& held) {
  std::vector<std::u16string> copies;
  copies.reserve(held.size());
  for (const Held& h : held) copies.push_back(h.result.copyPath);
  return copies;
}

std::vector<FilingResult> DropFiling::FinishFlush() {
  if (!flushing_) return {};
  const std::unique_ptr<Flush> flush = std::move(flushing_);
  flush->thread.join();
  // No book of the batch is still open when its original goes.
  if (reader_) reader_->CloseSpent();
  return DeleteOriginals(flush->held, flush->flushed);
}

std::vector<FilingResult> DropFiling::SettleBatch() {
  std::vector<FilingResult> kept = FinishFlush();
  // Where each copy is flushed on its own, there is nothing to overlap; and
  // where a copy held open to be flushed stands in the way (Windows), the
  // next batch's look at a copy of the same name would be refused.
  if (settleNow_ || held_.empty() || !fs::OpenFilesHinderNobody()) {
    for (FilingResult& k : Settle()) kept.push_back(std::move(k));
    return kept;
  }
  auto flush = std::make_unique<Flush>();
  flush->held = std::move(held_);
  held_.clear();
  try {
    flush->thread = std::thread([f = flush.get(), copies = CopiesOf(flush->held), j = journal_] {
      f->flushed = fs::MakeDurable(copies);
      JournalFlush(*j, f->flushed);
    });
  } catch (const std::system_error&) {
    // No thread to be had: flushed here and now.
    held_ = std::move(flush->held);
    for (FilingResult& k : Settle()) kept.push_back(std::move(k));
    return kept;
  }
  flushing_ = std::move(flush);
  return kept;
}

std::vector<FilingResult> DropFiling::Settle() {
  if (reader_) reader_->CloseSpent();
  std::vector<FilingResult> kept = FinishFlush();
  std::vector<fs::Error> flushed = fs::MakeDurable(CopiesOf(held_));
  if (!held_.empty()) JournalFlush(*journal_, flushed);
  for (FilingResult& k : DeleteOriginals(held_, flushed)) kept.push_back(std::move(k));
  held_.clear();
  settleNow_ = false;
  return kept;
}

FilingResult FileBook(const std::u16string& droppedPath, const std::u16string& libraryRoot,
                      bool copyToMisc, bool deleteOriginal) {
  DropFiling drop(libraryRoot);
  FilingResult result = drop.File(droppedPath, copyToMisc, deleteOriginal);
  if (std::vector<FilingResult> kept = drop.Settle(); !kept.empty())
    result = std::move(kept.front());
  return result;
}

std::u16string ListLine(const FilingResult& result) {
  if (result.Complete()) return result.path;
  if (result.filed) return result.path + u"  [в библиотеке; " + result.reason + u"]";
  return result.path + u"  [не в библиотеке: " + result.reason + u"]";
}

}  // namespace tomeshift
