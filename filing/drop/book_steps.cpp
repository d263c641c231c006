#include "filing/drop/book_steps.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "filing/book/book_header.h"
#include "filing/book/book_source.h"
#include "filing/drop/book_folder.h"
#include "filing/naming/paths.h"
#include "platform/ignore.h"
#include "platform/same_bytes.h"
#include "platform/state_files.h"
#include "platform/utf8.h"

namespace tomeshift::steps {

namespace {

// Books up to this size are held in memory from their open to their copy.
constexpr std::size_t kHeldWhole = 64 * 1024;
// A copy over a name found holding this very book, refused while the name's
// file is held open by someone (wine refuses to replace any file held open,
// and an undo looks at the copies it takes back), is tried again this often,
// so that a copy about to be taken back is not what the drop relies on.
constexpr int kReplaceTries = 4;
constexpr std::chrono::milliseconds kReplacePause{15};

// Whether the file at path holds the very bytes of the open book. The book
// is read, not its path: another run may have put a different book there.
fs::Sameness SameContent(const std::u16string& path, fs::ReadOnlyFile& book) {
  fs::ReadOnlyFile other;
  if (const fs::Outcome opened = other.Open(path); !opened)
    return opened.error == fs::Error::Missing ? fs::Sameness::Different : fs::Sameness::Unreadable;
  return fs::CompareBytes(book, other);
}

// Opens the book without touching it; a reason when it cannot be filed.
std::u16string OpenBook(const std::u16string& path, const std::u16string& libraryRoot,
                        fs::ReadOnlyFile& book, bool& fresh) {
  if (const fs::Outcome opened = book.Open(path); !opened) {
    const fs::Error error = opened.error;
    switch (fs::KindOf(path)) {
      case fs::EntryKind::Missing: return kNotFound;
      case fs::EntryKind::Other:
        // Too long a path (a folder nested too deep) names no file the
        // system can open.
        return error == fs::Error::NameRefused ? kTooDeep : u"не обычный файл";
      case fs::EntryKind::Folder: {
        // A folder gets here only when a drop's walk could not take it in.
        fs::FolderListing folder;
        if (const fs::Outcome listed = folder.OpenRoot(path); !listed)
          return WithCause(u"папка не читается", listed.error);
        if (IsInLibrary(path, libraryRoot)) return u"папка в библиотеке";
        return u"папка не просмотрена";
      }
      case fs::EntryKind::File: break;
    }
    // Windows: another program has it open for writing.
    return error == fs::Error::Busy ? kStillWritten : WithCause(u"файл не читается", error);
  }
  // An empty file is no book, nor what a crash of a copy leaves behind.
  if (book.Stamp().size == 0) return u"пустой файл";
  const std::int64_t age = fs::Now() - book.Stamp().modified;
  if (age < kSettleNanoseconds && age > -kSettleNanoseconds) {
    fresh = true;
    return kStillWritten;
  }
  return {};
}

// What macOS leaves beside a file it copies to a volume without its
// attributes: "._" and the file's name, its bytes the AppleDouble magic.
bool IsAppleDouble(const std::u16string& path, fs::ReadOnlyFile& book) {
  if (!NameOfPath(path).starts_with(u"._")) return false;
  unsigned char magic[4] = {};
  const bool is = book.ReadAt(0, magic, sizeof magic) == sizeof magic && magic[0] == 0x00 &&
                  magic[1] == 0x05 && magic[2] == 0x16 && magic[3] == 0x07;
  // The header's reader seeks to where it begins itself.
  return is;
}

std::u16string DottedExtension(const std::u16string& path) {
  // A zipped book keeps its double extension, as the user wrote it.
  if (std::u16string zipped = ZippedBookExtension(path); !zipped.empty()) return zipped;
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
  return KeptFileName(plan.keptName, plan.extension, VariantSuffix(n));
}

// The n of the last " (n)" in a name, 0 where it has none.
int VariantNumberIn(const std::u16string& name) {
  const std::size_t open = name.rfind(u" (");
  if (open == std::u16string::npos) return 0;
  long long n = 0;
  std::size_t at = open + 2;
  for (; at < name.size() && name[at] >= u'0' && name[at] <= u'9' && n < kMaxVariant; ++at)
    n = n * 10 + (name[at] - u'0');
  return at < name.size() && name[at] == u')' && at > open + 2 && n <= kMaxVariant
             ? static_cast<int>(n)
             : 0;
}

// Variant n of the planned name, without a copy of the first; storage
// holds any other.
const std::u16string& NameOfVariant(const BookPlan& plan, int n, std::u16string& storage) {
  if (n == 1 && !plan.fileName.empty()) return plan.fileName;
  storage = VariantName(plan, n);
  return storage;
}

// Letter case folded as a volume that ignores it folds it (ASCII only).
std::u16string Folded(std::u16string text) {
  for (char16_t& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return text;
}

// A hash of a file's bytes, the same however the bytes come in pieces.
// Names whose hashes differ hold different bytes; equal hashes are only
// a reason to compare the bytes themselves.
class ContentHash {
 public:
  void Add(const char* data, std::size_t size) {
    total_ += size;
    if (pending_ > 0) {
      const std::size_t take = std::min(size, kBlock - pending_);
      std::memcpy(block_ + pending_, data, take);
      pending_ += take;
      data += take;
      size -= take;
      if (pending_ < kBlock) return;
      Block(block_);
      pending_ = 0;
    }
    for (; size >= kBlock; data += kBlock, size -= kBlock) Block(data);
    std::memcpy(block_, data, size);
    pending_ = size;
  }
  std::uint64_t Finish() const {
    ContentHash last = *this;
    std::memset(last.block_ + last.pending_, 0, kBlock - last.pending_);
    last.Block(last.block_);
    std::uint64_t h = total_;
    for (const std::uint64_t lane : last.lanes_) h = Mixed(h ^ lane);
    return h;
  }

 private:
  static constexpr std::size_t kBlock = 32;
  static std::uint64_t Mixed(std::uint64_t v) {
    v *= 0x9E3779B97F4A7C15ull;
    return v ^ (v >> 29);
  }
  void Block(const char* p) {
    for (int i = 0; i < 4; ++i) {
      std::uint64_t word;
      std::memcpy(&word, p + 8 * i, 8);
      lanes_[i] = Mixed(lanes_[i] ^ word) + word;
    }
  }
  std::uint64_t lanes_[4] = {1, 2, 3, 4};
  char block_[kBlock] = {};
  std::size_t pending_ = 0;
  std::uint64_t total_ = 0;
};

std::uint64_t HashOfText(const std::u16string& text) {
  ContentHash hash;
  hash.Add(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
  return hash.Finish();
}

constexpr std::size_t kChunk = 64 * 1024;

// The hash of the open book's bytes; false when it could not be read whole.
bool HashOfBook(fs::ReadOnlyFile& book, std::uint64_t& hash) {
  if (!book.Seek(0)) return false;
  ContentHash content;
  std::string buffer(kChunk, '\0');
  while (const std::size_t n = book.Read(buffer.data(), kChunk)) content.Add(buffer.data(), n);
  if (book.ReadFailed()) return false;
  hash = content.Finish();
  return true;
}

// Reads the file at path whole into hash and tells whether it holds the very
// bytes of the book (same): the book is read only as far as the two agree.
// False when the file could not be read whole.
bool ReadAgainst(const std::u16string& path, fs::ReadOnlyFile& book, std::uint64_t& hash,
                 bool& same) {
  fs::ReadOnlyFile other;
  if (!other.Open(path)) return false;
  same = book.Seek(0);
  ContentHash content;
  std::string a(kChunk, '\0'), b(kChunk, '\0');
  while (const std::size_t na = other.Read(a.data(), kChunk)) {
    content.Add(a.data(), na);
    if (!same) continue;
    // Reads may come back short; fill b up to what a gave.
    std::size_t nb = 0;
    while (nb < na) {
      const std::size_t n = book.Read(b.data() + nb, na - nb);
      if (n == 0) break;
      nb += n;
    }
    same = nb == na && std::memcmp(a.data(), b.data(), na) == 0;
  }
  if (other.ReadFailed()) return false;
  if (same) same = book.Read(b.data(), 1) == 0 && !book.ReadFailed();
  hash = content.Finish();
  return true;
}

// A book at path not placed, for why; libraryFailed: the library's own
// failure, and failure the call's.
Placement Unplaced(std::u16string path, std::u16string why, bool libraryFailed = false,
                   fs::Error failure = fs::Error::None) {
  Placement placed;
  placed.path = std::move(path);
  placed.reason = std::move(why);
  placed.libraryFailed = libraryFailed;
  placed.failure = failure;
  return placed;
}

// How CopyIntoLibrary goes about one book. durable: as Library::Copy takes
// it. stop: a stop asked for, looked at before each name. placed: the books
// of this drop that lie in their place in the library.
// A book moved into the first free name rather than copied, and how far
// the move got.
struct MoveInto {
  // The book's own path, as the journal names it.
  const std::u16string* own = nullptr;
  // A rename into a name was journalled.
  bool intended = false;
  // Not moved: the copy decides where it goes (a name holding its bytes, a
  // rename refused or landing on the book itself, another file moved).
  bool refused = false;
  // Moved, found to be another file, and not moved back.
  bool lost = false;
};

struct CopyIntoOptions {
  bool durable = true;
  const std::atomic<bool>* stop = nullptr;
  const Library::Placed* inPlace = nullptr;
  MoveInto* move = nullptr;
};

enum class MoveStep { Moved, Taken, Refused, Lost };

// Tells the journal again where a book whose move was journalled lies, at
// `from`, where the move was not made: an undo after a kill looks there.
// Told as a rename there (to its own name too), which is written at once: a
// `back` goes with the book's other steps, after a later move's intent.
void TellNotMoved(const fs::ReadOnlyFile& book, const std::u16string& from, MoveInto& move,
                  JournalWriter& journal, int number) {
  if (!move.intended) return;
  journal.WillRename(number, *move.own, book.Stamp(), from);
  move.intended = false;
}

// Moves the open book, lying at `from`, to the name target with a rename
// that never replaces, journalled as the rename it is: undone, it goes
// back to its own name.
MoveStep MoveIntoName(const fs::ReadOnlyFile& book, const std::u16string& from,
                      const std::u16string& target, MoveInto& move, JournalWriter& journal,
                      int number) {
  const fs::FileStamp& read = book.Stamp();
  journal.WillRename(number, *move.own, read, target);
  move.intended = true;
  // A move the journal cannot tell of could not be taken back.
  if (journal.Failed()) return MoveStep::Refused;
  const fs::MoveOutcome moved = fs::RenameNoReplace(from, target);
  if (moved == fs::MoveResult::TargetExists) return MoveStep::Taken;
  // The name spelled another way may be the book's own (a library book
  // dropped through "."): a rename onto itself, which moves nothing.
  if (moved != fs::MoveResult::Moved ||
      (fs::RenameMayLandOnItself() && fs::KindOf(from) != fs::EntryKind::Missing &&
       fs::IsSameFile(from, target)))
    return MoveStep::Refused;
  // The name must hold the very file that was read: another may have been
  // put at the book's path since.
  if (fs::FileStamp there; fs::StampOf(target, there) && there == read) return MoveStep::Moved;
  return fs::RenameNoReplace(target, from) == fs::MoveResult::Moved ? MoveStep::Refused
                                                                    : MoveStep::Lost;
}

// Whether the file at path, as `there` tells it, is a book of this drop
// lying in its place in the library.
bool IsPlacedBook(const Library::Placed* inPlace, const std::u16string& path,
                  const fs::FileStamp& there) {
  if (!inPlace) return false;
  const auto book = inPlace->find(HashOfText(path));
  return book != inPlace->end() && book->second == there;
}

// Puts a whole copy of the open book, lying at `from`, into the open
// library, each name tried after `destination` (a path below the
// library's), under the first name that is free or already holds this very
// book: filed, or why not and the failure; stopped, with no reason, where a
// stop came first. family: what the drop knows of these names, kept up to
// date here.
Placement CopyIntoLibrary(fs::ReadOnlyFile& book, const std::u16string& from, const BookPlan& plan,
                          const fs::FolderHandle& library, const std::u16string& destination,
                          CopyIntoOptions options, Library::Family& family, JournalWriter& journal,
                          int number) {
  using Seen = Library::Variant::Seen;
  Placement placed = Unplaced(from, u"нет свободного имени");
  // What the open saw: only compared with a taken name's size, and a book
  // written to since is caught by the copy itself.
  const std::int64_t bookSize = book.Stamp().size;
  // The book's hash, taken once a name of its size turns up.
  std::uint64_t bookHash = 0;
  enum class Hashed { NotYet, Yes, Unreadable } hashed = Hashed::NotYet;
  const auto hashKnown = [&] {
    if (hashed == Hashed::NotYet)
      hashed = HashOfBook(book, bookHash) ? Hashed::Yes : Hashed::Unreadable;
    return hashed == Hashed::Yes;
  };
  const auto remember = [&](int n, Library::Variant variant) {
    if (family.size() < static_cast<std::size_t>(n)) family.resize(n);
    family[n - 1] = variant;
  };
  // A name found holding this book is tried once more when the book's copy
  // over it finds it gone.
  bool triedAgain = false;
  for (int n = 1; n <= kMaxVariant && !placed.filed; ++n) {
    if (options.stop && options.stop->load()) {
      placed.reason.clear();
      placed.stopped = true;
      return placed;
    }
    // Names found holding other bytes are passed by without a call.
    const Library::Variant known =
        static_cast<std::size_t>(n) <= family.size() ? family[n - 1] : Library::Variant{};
    if (known.seen == Seen::NotFile) continue;
    if (known.seen != Seen::Unknown && bookSize >= 0 && known.size != bookSize) continue;
    if (known.seen == Seen::Hashed && hashKnown() && known.hash != bookHash) continue;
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
    const bool likelyFree = n == 1 && family.empty();
    // A name that cannot be asked about is tried too: the copy tells.
    fs::EntryKind kind = likelyFree ? fs::EntryKind::Missing : fs::KindOf(target);
    if ((kind == fs::EntryKind::Missing || kind == fs::EntryKind::Other) && options.move) {
      switch (MoveIntoName(book, from, target, *options.move, journal, number)) {
        case MoveStep::Moved:
          placed.filed = true;
          placed.copy = FilingResult::Copy::MovedIn;
          placed.copyPath = std::move(target);
          remember(n, {Seen::File, bookSize});
          break;
        case MoveStep::Taken:
          // Before another name's intent: the journal keeps only the last
          // two places of a book.
          TellNotMoved(book, from, *options.move, journal, number);
          kind = fs::KindOf(target);
          break;
        case MoveStep::Refused: options.move->refused = true; return placed;
        case MoveStep::Lost:
          options.move->lost = true;
          placed.reason = CauseText(fs::Error::Changed);
          return placed;
      }
      if (placed.filed) break;
    } else if (kind == fs::EntryKind::Missing || kind == fs::EntryKind::Other) {
      journal.WillCopy(number, from, target);
      const fs::CopyOutcome copied = fs::CopyFileWhole(
          book, from, library, std::u16string_view(target).substr(library.Path().size()),
          {.replace = false, .durable = false});
      if (copied == fs::CopyResult::Copied) {
        placed.filed = true;
        placed.copy = n == 1 ? FilingResult::Copy::Made : FilingResult::Copy::Numbered;
        journal.Copied(number, target, n == 1 ? JournalCopy::Made : JournalCopy::Numbered,
                       copied.made ? &*copied.made : nullptr);
        placed.copyPath = std::move(target);
        remember(n, {hashed == Hashed::Yes ? Seen::Hashed : Seen::File, bookSize, bookHash});
        break;
      }
      const fs::Error error = copied.error;
      // Deleted since it was opened: as if it had been gone at its turn.
      if (error == fs::Error::Missing && fs::KindOf(from) == fs::EntryKind::Missing) {
        placed.reason = kNotFound;
        return placed;
      }
      std::u16string reason;
      if (copied == fs::CopyResult::Failed)
        reason = error == fs::Error::Changed ? kStillWritten
                                             : WithCause(u"не удалось скопировать", error);
      // Refused for a cause of its own, where nothing (or nothing that can
      // be asked about) holds the name: the next names would fare no better.
      kind = fs::KindOf(target);
      if ((kind == fs::EntryKind::Missing || kind == fs::EntryKind::Other) && !reason.empty()) {
        placed.reason = std::move(reason);
        placed.failure = error;
        return placed;
      }
    }
    // Taken (or a dangling link): this very book, or the next name.
    if (kind != fs::EntryKind::File) {
      remember(n, {Seen::NotFile});
      continue;
    }
    // The same file or the same bytes have the same size: a name holding
    // another size is not opened (on FUSE cards an open costs milliseconds).
    fs::FileStamp there;
    if (bookSize >= 0 && fs::StampOf(target, there)) {
      remember(n, {Seen::File, there.size});
      if (there.size != bookSize) continue;
    }
    if (fs::IsSameFile(target, from)) {
      // Dropped from its own place in the library: it is its own copy.
      placed.filed = true;
      placed.copy = FilingResult::Copy::OwnCopy;
      placed.copyPath = target;
      journal.Copied(number, target, JournalCopy::OwnCopy);
      break;
    }

    std::uint64_t hash = 0;
    bool same = false;
    // Read once in this drop; later books of the family compare its hash.
    if (ReadAgainst(target, book, hash, same) && there.size == bookSize)
      remember(n, {Seen::Hashed, bookSize, hash});
    if (!same) continue;
    // The library holds its bytes: what the copy does with such a name.
    if (options.move) {
      options.move->refused = true;
      return placed;
    }
    if (hashed == Hashed::NotYet) {
      bookHash = hash;
      hashed = Hashed::Yes;
    }
    // A book of this drop in its place here is the library's copy already:
    // a copy written over it would leave its undo no book to move back.
    if (IsPlacedBook(options.inPlace, target, there)) {
      // Journalled as a copy over it that is never made: undo leaves it.
      journal.WillCopy(number, from, target, true);
      placed.filed = true;
      placed.copy = FilingResult::Copy::Identical;
      placed.copyPath = target;
      journal.Copied(number, target, JournalCopy::Identical);
      break;
    }
    // The same book again; whether the replace works, a whole copy is
    // there, unless it went meanwhile (its own drop undone): then the name
    // is taken as a free one.
    journal.WillCopy(number, from, target, true);
    const fs::CopyOptions over{.replace = true, .durable = options.durable};
    fs::CopyOutcome replaced = fs::CopyFileWhole(book, from, target, over);
    for (int tried = 1;
         tried < kReplaceTries && replaced != fs::CopyResult::Copied &&
         replaced.error != fs::Error::Changed && fs::KindOf(target) == fs::EntryKind::File;
         ++tried) {
      std::this_thread::sleep_for(kReplacePause);
      replaced = fs::CopyFileWhole(book, from, target, over);
    }
    if (replaced != fs::CopyResult::Copied && fs::KindOf(target) != fs::EntryKind::File) {
      if (!triedAgain) {
        triedAgain = true;
        remember(n, {});
        --n;
        continue;
      }
      placed.reason = WithCause(u"не удалось скопировать", replaced.error);
      placed.failure = replaced.error;
      return placed;
    }
    placed.filed = true;
    placed.copy = FilingResult::Copy::Identical;
    placed.copyPath = target;
    journal.Copied(number, target, JournalCopy::Identical,
                   replaced.made ? &*replaced.made : nullptr);
  }
  if (placed.filed) placed.reason.clear();
  return placed;
}

// Failures of the library as a whole: no later book would fare better.
bool IsLibraryFailure(fs::Error error) {
  return error == fs::Error::NoSpace || error == fs::Error::ReadOnly ||
         error == fs::Error::AccessDenied;
}

// Whether the original holds the bytes of its library copy.
fs::Sameness SameBytes(const FilingResult& result) {
  fs::ReadOnlyFile original;
  if (!original.Open(result.path)) return fs::Sameness::Unreadable;
  return SameContent(result.copyPath, original);
}

}  // namespace

std::u16string CauseText(fs::Error error) {
  switch (error) {
    case fs::Error::NoSpace: return u"нет места";
    case fs::Error::ReadOnly: return u"только для чтения";
    case fs::Error::AccessDenied: return u"нет доступа";
    case fs::Error::NameRefused: return u"имя недопустимо";
    case fs::Error::Busy: return u"занят другой программой";
    case fs::Error::Changed: return u"изменился во время копирования";
    case fs::Error::Corrupt: return u"копия не совпала с книгой";
    case fs::Error::TooManyOpen: return u"слишком много открытых файлов";
    case fs::Error::None:
    case fs::Error::Missing:
    case fs::Error::Other: break;
  }
  return {};
}

std::u16string WithCause(std::u16string what, fs::Error error) {
  const std::u16string cause = CauseText(error);
  return cause.empty() ? what : what + u": " + cause;
}

std::unique_ptr<Book> ReadBook(const std::u16string& path, const std::u16string& libraryRoot) {
  auto prepared = std::make_unique<Book>();
  prepared->path = path;
  prepared->renamedPath = path;
  // Open once: the header is read from it and, after the rename, the copy
  // made from it.
  fs::ReadOnlyFile& book = prepared->file;
  prepared->reason = OpenBook(path, libraryRoot, book, prepared->fresh);
  if (!prepared->reason.empty()) return prepared;
  // A small book is read once, whole: its header, its end and its copy come
  // from that one read.
  book.HoldWhole(kHeldWhole);
  if (IsAppleDouble(path, book)) {
    prepared->companion = true;
    prepared->reason = kAppleDouble;
    return prepared;
  }
  const BookHeader header = ReadBookHeader(book, path);
  if (book.ReadFailed()) {
    prepared->reason = u"файл не читается";
    return prepared;
  }
  BookPlan& plan = prepared->plan;
  plan = {NamesOfHeader(header), DottedExtension(path), {}, {}};
  if (!header.found) {
    // Its name is all that tells what it is: only a book's name is kept.
    if (!IsBookName(path)) {
      prepared->reason = u"не книга FB2";
      return prepared;
    }
    plan.keptName = NameOfPath(path);
  }
  plan.fileName = VariantName(plan, 1);
  if (plan.fileName.empty()) {
    prepared->reason = u"имя не помещается";
    return prepared;
  }
  prepared->folder = FolderOfPath(path);
  prepared->ownName = path.substr(prepared->folder.size());
  prepared->authorDestination = libraryRoot + AuthorFolderName(plan.names) + fs::Separator();
  // In an author folder a built name begins with a space.
  prepared->authorTarget = prepared->authorDestination + (plan.keptName.empty() ? u" " : u"");
  prepared->authorCopyKey = prepared->authorTarget + plan.fileName;
  return prepared;
}

bool DropNames::IndexesSurvive(const std::u16string& folder) {
  if (folder != indexFolder_) {
    indexFolder_ = folder;
    indexesSurvive_ = fs::IndexesSurviveRename(folder);
  }
  return indexesSurvive_;
}

std::int32_t NameHashes::Find(std::uint64_t hash) const {
  if (used_ == 0) return 0;
  hash += hash == 0;
  const Part& part = parts_[PartOf(hash)];
  if (part.used == 0) return 0;
  const std::size_t mask = part.hashes.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    if (part.hashes[at] == hash) return numbered_ ? part.numbers[at] : 1;
    if (part.hashes[at] == 0) return 0;
  }
}

void NameHashes::Put(std::uint64_t hash, std::int32_t number) {
  if (parts_.empty()) parts_.resize(std::size_t{1} << kPartBits);
  hash += hash == 0;
  Part& part = parts_[PartOf(hash)];
  // Filled to three quarters at most.
  if (4 * (part.used + 1) > 3 * part.hashes.size()) Grow(part);
  const std::size_t before = part.used;
  Place(part, hash, number);
  used_ += part.used - before;
}

void NameHashes::Place(Part& part, std::uint64_t hash, std::int32_t number) {
  const std::size_t mask = part.hashes.size() - 1;
  std::size_t at = hash & mask;
  while (part.hashes[at] != 0 && part.hashes[at] != hash) at = (at + 1) & mask;
  if (part.hashes[at] == 0) ++part.used;
  part.hashes[at] = hash;
  if (numbered_) part.numbers[at] = number;
}

void NameHashes::Grow(Part& part) {
  std::vector<std::uint64_t> hashes = std::move(part.hashes);
  std::vector<std::int32_t> numbers = std::move(part.numbers);
  const std::size_t size = hashes.empty() ? 16 : 2 * hashes.size();
  part.hashes.assign(size, 0);
  if (numbered_) part.numbers.assign(size, 0);
  part.used = 0;
  for (std::size_t i = 0; i < hashes.size(); ++i)
    if (hashes[i] != 0) Place(part, hashes[i], numbered_ ? numbers[i] : 1);
}

const std::u16string& DropNames::FolderKey(const std::u16string& folder) const {
  if (const auto known = folderKeys_.find(folder); known != folderKeys_.end()) return known->second;
  std::u16string key = folder;
  if (fs::FileIdentity id; fs::IdentityOf(fs::WithoutTrailingSeparator(folder), id)) {
    const std::string text = std::to_string(id.stamp.volume) + ":" + std::to_string(id.stamp.index);
    key.assign(1, u'\x1');
    key.append(text.begin(), text.end());
    key += fs::Separator();
  }
  return folderKeys_.emplace(folder, std::move(key)).first->second;
}

bool DropNames::Reserved(const std::u16string& folder, const std::u16string& name) const {
  return reserved_.Size() != 0 && reserved_.Find(NameKey(folder, name)) != 0;
}

std::uint64_t DropNames::NameKey(const std::u16string& folder, const std::u16string& name) const {
  return HashOfText(Folded(FolderKey(folder) + name));
}

void DropNames::Plan(const Book& book) {
  planned_.push_back({&book, &FolderKey(book.folder), Folded(book.plan.fileName)});
}

bool DropNames::Planned(const std::u16string& folder, const std::u16string& name) const {
  if (planned_.empty()) return false;
  const std::u16string& key = FolderKey(folder);
  const std::u16string folded = Folded(name);
  const int n = VariantNumberIn(name);
  for (const PlannedBook& planned : planned_) {
    if (*planned.folderKey != key) continue;
    // Its built name, or the variant the name's " (n)" says.
    if (!planned.name.empty() && planned.name == folded) return true;
    if (n > 1 && Folded(VariantName(planned.book->plan, n)) == folded) return true;
  }
  return false;
}

bool DropNames::Took(const std::u16string& path) const {
  const std::u16string folder = FolderOfPath(path);
  const std::u16string name = path.substr(folder.size());
  return Reserved(folder, name) || Planned(folder, name);
}

void DropNames::Reserve(const std::u16string& folder, const std::u16string& name) {
  reserved_.Put(NameKey(folder, name));
}

bool DropNames::Rename(Book& book) {
  std::erase_if(planned_, [&](const PlannedBook& planned) { return planned.book == &book; });
  book.renamed = true;
  book.renamedPath = book.path;
  book.renameFailed = false;
  const BookPlan& plan = book.plan;
  const std::u16string& own = book.ownName;
  // Books of one name dropped together take ever higher variants: the ones
  // this drop took are not asked for again, or a drop of n such books
  // would cost n^2 renames that fail.
  const std::uint64_t key = HashOfText(FolderKey(book.folder) + plan.fileName);
  const int from = renamedTo_.Find(key) + 1;
  // The book may itself hold one of the names known to be taken: the first,
  // or the variant its own " (n)" names.
  const auto holds = [&](int n) {
    const std::u16string name = VariantName(plan, n);
    return name.size() == own.size() && EndsWithNoCase(own, name);
  };
  if (from > 1 && holds(1)) return true;
  if (const int n = VariantNumberIn(own); n > 1 && n < from && holds(n)) return true;
  // Renamed from its open folder: the whole path is not walked for each book.
  if (folder_.Path() != book.folder)
    Ignore(folder_.Open(book.folder), "not open, the renames go by its path");
  // A rename journalled and then refused leaves the book under its own
  // name: the journal is told, so that an undo takes the file it finds at
  // that name (another link of the book, a file that reused its index) for
  // none of this drop's. Told as a rename to its own name, which is written
  // at once: ahead of what the copy's thread journals of the book next.
  bool intended = false;
  const auto kept = [&] {
    if (intended) journal_.WillRename(book.number, book.path, book.file.Stamp(), book.path);
    return true;
  };
  for (int n = from; n <= kMaxVariant; ++n) {
    std::u16string variantName;
    const std::u16string& name = NameOfVariant(plan, n, variantName);
    if (name.empty()) return kept();
    if (name == own) {
      // Held, as a kept name is: no later book of the drop takes it, even
      // once this one is gone.
      Reserve(book.folder, own);
      return kept();
    }
    if (Reserved(book.folder, name)) continue;
    journal_.WillRename(book.number, book.path, book.file.Stamp(), book.folder + name);
    intended = true;
    const fs::MoveOutcome moved = fs::RenameHeldOpen(book.file, folder_, own, name);
    switch (moved) {
      case fs::MoveResult::Moved: {
        renamedTo_.Put(key, n);
        Reserve(book.folder, own);
        Reserve(book.folder, name);
        book.renamedPath = book.folder + name;
        // The name must hold the very file whose header was read: another
        // file may have been put at the path since it was opened.
        fs::FileStamp there;
        const fs::FileStamp& read = book.file.Stamp();
        if (fs::StampOf(book.renamedPath, there) &&
            (IndexesSurvive(book.folder)
                 ? there.volume == read.volume && there.index == read.index
                 : there.size == read.size && there.modified == read.modified))
          return true;
        // Not back: the book keeps the name, for the filing to put back or
        // to tell on its line.
        if (fs::RenameNoReplace(folder_, name, own) == fs::MoveResult::Moved) {
          book.renamedPath = book.path;
          journal_.RenamedBack(book.number);
        }
        return false;
      }
      case fs::MoveResult::TargetExists:
        // A case variant of the book's own name on Windows is the book itself.
        if (fs::IsSameFile(book.folder + name, book.path)) return kept();
        continue;
      case fs::MoveResult::Failed: {
        const fs::Error error = moved.error;
        // Closed to be renamed, and another file came back at its name.
        if (error == fs::Error::Changed) return false;
        book.renameFailed = true;
        book.renameFailure = WithCause(u"не переименована", error);
        return kept();
      }
    }
  }
  return kept();
}

bool PutBack(Book& book, JournalWriter& journal, fs::Error* error) {
  if (book.renamedPath == book.path) return true;
  const fs::MoveOutcome moved = fs::RenameNoReplace(book.renamedPath, book.path);
  if (error) *error = moved.error;
  if (moved != fs::MoveResult::Moved) return false;
  journal.RenamedBack(book.number);
  book.renamedPath = book.path;
  return true;
}

bool IsOwnCopy(FilingResult::Copy copy) {
  using Copy = FilingResult::Copy;
  return copy == Copy::OwnCopy || copy == Copy::Moved || copy == Copy::MovedIn;
}

Library::Library(std::u16string root, DropOptions options, JournalWriter& journal,
                 const std::atomic<bool>* stop)
    : root_(std::move(root)), options_(options), journal_(journal), stop_(stop) {}

std::u16string Library::Open() {
  if (!IsUsableLibraryRoot(root_)) return u"папка библиотеки не задана";
  const std::u16string folder = fs::WithoutTrailingSeparator(root_);
  if (fs::KindOf(folder) == fs::EntryKind::Missing) {
    // Made on an empty mount point, it would land on the computer's own disk
    // and be hidden once the card is back.
    if (fs::IsEmptyMountPoint(fs::WithoutTrailingSeparator(FolderOfPath(folder))))
      return u"библиотека недоступна: её диск не подключён — подключите диск";
    journal_.WillMakeFolder(folder);
    if (const fs::Outcome made = fs::CreateFolder(folder);
        !made && fs::KindOf(folder) != fs::EntryKind::Folder)
      return WithCause(u"нет папки библиотеки", made.error);
  }
  if (fs::KindOf(folder) != fs::EntryKind::Folder) return u"нет папки библиотеки";
  // Copied from the open library folder: its path is not walked for each book.
  Ignore(handle_.Open(root_), "not open, the copies go by the library's path");
  if (const fs::Outcome stamped = fs::StampOf(folder, identity_); !stamped)
    return WithCause(u"нет папки библиотеки", stamped.error);
  // Only FUSE volumes name copies by claims, and there each copy is flushed
  // on its own.
  claims_ = !fs::FlushesInBatches(root_);
  stampsSurvive_ = !claims_ && fs::StampsSurviveRename(root_);
  return {};
}

std::u16string Library::StillThere() const {
  fs::FileStamp now;
  // A card pulled or unmounted leaves its bare mount point at the path.
  if (!fs::StampOf(fs::WithoutTrailingSeparator(root_), now))
    return u"библиотека недоступна: её папки нет — подключите диск";
  if (now.volume != identity_.volume || now.index != identity_.index)
    return u"библиотека недоступна: на её месте теперь другая папка — проверьте диск";
  return {};
}

Library::Ensured Library::EnsureDestination(const std::u16string& destination) {
  // One level below the library; the library itself is made only at the
  // start of a drop, never again in its middle.
  const std::u16string folder = fs::WithoutTrailingSeparator(destination);
  const fs::EntryKind kind = fs::KindOf(folder);
  if (kind == fs::EntryKind::Folder) return {};
  // Something else at its name: no folder is made there.
  fs::Error error = fs::Error::Other;
  if (kind == fs::EntryKind::Missing) {
    journal_.WillMakeFolder(folder);
    const fs::Outcome created = fs::CreateFolder(folder);
    if (created) return {{}, fs::Error::None, true};
    error = created.error;
  }
  // Perhaps created by someone else meanwhile: ask again.
  if (fs::KindOf(folder) == fs::EntryKind::Folder) return {};
  return {WithCause(u"не удалось создать папку", error), error};
}

Placement Library::HaveDestination(const std::u16string& destination) {
  const std::uint64_t folderKey = HashOfText(destination);
  if (folders_.count(folderKey) != 0) return {};
  // Made by its path: the path must still lead into the library.
  if (std::u16string gone = StillThere(); !gone.empty()) return Unplaced({}, std::move(gone), true);
  Ensured ensured = EnsureDestination(destination);
  if (!ensured.reason.empty())
    return Unplaced({}, std::move(ensured.reason),
                    IsLibraryFailure(ensured.error) || !StillThere().empty(), ensured.error);
  // Empty claims a crash left long ago would push every copy to " (2)"; a
  // folder just made holds none.
  if (claims_ && !ensured.made) fs::RemoveStaleClaims(fs::WithoutTrailingSeparator(destination));
  folders_.insert(folderKey);
  return {};
}

Library::Family& Library::FamilyOf(std::uint64_t key) {
  if (const auto kept = families_.find(key); kept != families_.end()) return kept->second;
  Family met;
  if (const auto older = olderFamilies_.find(key); older != olderFamilies_.end()) {
    met = std::move(older->second);
    olderFamilies_.erase(older);
  }
  if (families_.size() >= kFamiliesKept) {
    olderFamilies_ = std::move(families_);
    families_.clear();
  }
  return families_[key] = std::move(met);
}

Placement Library::Copy(Book& book, LibraryCopyOptions copyOptions) {
  const bool copyToMisc = options_.copyToMisc;
  // Copies go through the folder held open, so they never land elsewhere;
  // the path is looked at now and then, and before a folder is made by it.
  constexpr int kLookEvery = 64;
  if (++sinceLooked_ >= kLookEvery) sinceLooked_ = 0;
  if (std::u16string gone = sinceLooked_ == 0 ? StillThere() : u""; !gone.empty())
    return Unplaced(book.renamedPath, std::move(gone), true);
  // The shared folder's names take no space ahead of them.
  const std::u16string miscDestination =
      copyToMisc ? root_ + kMiscFolderName + fs::Separator() : std::u16string();
  const std::u16string& destination = copyToMisc ? miscDestination : book.authorDestination;
  const std::u16string& target = copyToMisc ? miscDestination : book.authorTarget;
  const auto notThere = [&](Placement why) {
    why.path = book.renamedPath;
    return why;
  };
  // A folder made or seen in this drop is not asked for again, unless the
  // copy finds it gone.
  const bool known = folders_.count(HashOfText(destination)) != 0;
  if (!known)
    if (Placement why = HaveDestination(destination); !why.reason.empty()) return notThere(why);
  const std::u16string miscCopyKey = copyToMisc ? target + book.plan.fileName : std::u16string();
  const std::u16string& copyKey = copyToMisc ? miscCopyKey : book.authorCopyKey;
  Family& family = FamilyOf(HashOfText(copyKey));
  const CopyIntoOptions into{.durable = copyOptions.durable, .stop = stop_, .inPlace = &placed_};
  Placement placed = CopyIntoLibrary(book.file, book.renamedPath, book.plan, handle_, target, into,
                                     family, journal_, book.number);
  // A folder made or seen before may be gone (another drop undone since):
  // made again, and tried again.
  if (!placed.filed && !placed.stopped && placed.failure == fs::Error::Missing &&
      (known || fs::KindOf(fs::WithoutTrailingSeparator(destination)) == fs::EntryKind::Missing)) {
    folders_.erase(HashOfText(destination));
    // Its names went with it.
    family.clear();
    if (Placement why = HaveDestination(destination); !why.reason.empty()) return notThere(why);
    placed = CopyIntoLibrary(book.file, book.renamedPath, book.plan, handle_, target, into, family,
                             journal_, book.number);
  }
  if (!placed.filed && !placed.stopped)
    placed.libraryFailed = IsLibraryFailure(placed.failure) || !StillThere().empty();
  return placed;
}

bool Library::MovesIn(const Book& book) const {
  // A link dropped is copied as the book it points to: moved, the library
  // would hold the link. A book with other names is copied too: moved, the
  // library would share its file with a name outside it.
  return stampsSurvive_ && book.file.IsOpen() && book.file.Links() == 1 &&
         book.file.Stamp().volume == identity_.volume && !book.renameFailed &&
         !fs::IsLink(book.renamedPath);
}

Placement Library::MoveIn(Book& book) {
  const bool copyToMisc = options_.copyToMisc;
  const LibraryCopyOptions copied{.durable = false};
  // A move the journal cannot tell of could not be taken back: copied, its
  // original then kept for the same cause.
  if (journal_.Failed()) return Copy(book, copied);
  const std::u16string miscDestination =
      copyToMisc ? root_ + kMiscFolderName + fs::Separator() : std::u16string();
  const std::u16string& destination = copyToMisc ? miscDestination : book.authorDestination;
  const std::u16string& target = copyToMisc ? miscDestination : book.authorTarget;
  const std::u16string miscCopyKey = copyToMisc ? target + book.plan.fileName : std::u16string();
  const std::u16string& copyKey = copyToMisc ? miscCopyKey : book.authorCopyKey;
  // Moved by its path: the path must still lead into the library.
  if (std::u16string gone = StillThere(); !gone.empty())
    return Unplaced(book.renamedPath, std::move(gone), true);
  if (Placement why = HaveDestination(destination); !why.reason.empty()) {
    why.path = book.renamedPath;
    return why;
  }
  // Into the first free name the copy would take, by the copy's own rules.
  MoveInto move{.own = &book.path};
  const CopyIntoOptions into{.durable = false, .stop = stop_, .inPlace = &placed_, .move = &move};
  Placement placed = CopyIntoLibrary(book.file, book.renamedPath, book.plan, handle_, target, into,
                                     FamilyOf(HashOfText(copyKey)), journal_, book.number);
  const bool movedIn = placed.copy == FilingResult::Copy::MovedIn;
  if (!movedIn && !move.lost)
    TellNotMoved(book.file, book.renamedPath, move, journal_, book.number);
  if (movedIn) placed_[HashOfText(placed.copyPath)] = book.file.Stamp();
  if (movedIn || placed.stopped || move.lost || placed.copy == FilingResult::Copy::OwnCopy)
    return placed;
  return Copy(book, copied);
}

Placement Library::Move(Book& book) {
  const bool copyToMisc = options_.copyToMisc;
  if (std::u16string gone = StillThere(); !gone.empty())
    return Unplaced(book.path, std::move(gone), true);
  const std::u16string destination =
      copyToMisc ? root_ + kMiscFolderName + fs::Separator() : book.authorDestination;
  const std::u16string target = copyToMisc ? destination : book.authorTarget;
  if (Placement why = HaveDestination(destination); !why.reason.empty()) {
    why.path = book.path;
    return why;
  }
  Placement placed = Unplaced(book.path, u"нет свободного имени");
  // A rename journalled and then refused leaves the book where it lay.
  bool intended = false;
  for (int n = 1; n <= kMaxVariant; ++n) {
    if (stop_ && stop_->load()) {
      placed.reason.clear();
      placed.stopped = true;
      break;
    }
    const std::u16string name = VariantName(book.plan, n);
    if (name.empty()) break;
    const std::u16string place = target + name;
    if (place == book.path || fs::IsSameFile(place, book.path)) {
      placed.filed = true;
      placed.copy = FilingResult::Copy::OwnCopy;
      placed.copyPath = place;
      journal_.Copied(book.number, place, JournalCopy::OwnCopy);
      placed_[HashOfText(place)] = book.file.Stamp();
      break;
    }
    // Journalled as the rename it is: undone, it goes back where it lay.
    journal_.WillRename(book.number, book.path, book.file.Stamp(), place);
    intended = true;
    const fs::MoveOutcome moved = fs::RenameNoReplace(book.path, place);
    if (moved == fs::MoveResult::Moved) {
      intended = false;
      placed.filed = true;
      placed.copy = FilingResult::Copy::Moved;
      placed.path = placed.copyPath = place;
      if (fs::FileStamp there; fs::StampOf(place, there)) placed_[HashOfText(place)] = there;
      break;
    }
    if (moved == fs::MoveResult::Failed) {
      const fs::Error error = moved.error;
      placed.reason = error == fs::Error::Missing && fs::KindOf(book.path) == fs::EntryKind::Missing
                          ? kNotFound
                          : WithCause(u"не удалось перенести", error);
      placed.failure = error;
      placed.libraryFailed = IsLibraryFailure(error) || !StillThere().empty();
      break;
    }
    // Its place holds these very bytes already: the library has the book,
    // and this is one more copy, to go where originals go.
    const fs::Sameness held = SameContent(place, book.file);
    if (held == fs::Sameness::Unreadable) {
      placed.reason = u"не удалось перенести: файл на её месте не читается";
      break;
    }
    if (held == fs::Sameness::Same) {
      placed.filed = true;
      placed.copy = FilingResult::Copy::Identical;
      placed.copyPath = place;
      journal_.Copied(book.number, place, JournalCopy::Identical);
      break;
    }
  }
  if (intended) journal_.RenamedBack(book.number);
  if (placed.filed) placed.reason.clear();
  return placed;
}

std::u16string DeleteOriginal(FilingResult& result, const fs::FileStamp& copied,
                              bool indexesSurvive) {
  fs::FileStamp now;
  if (const fs::Outcome stamped = fs::StampOf(result.path, now); !stamped) {
    // Gone already: nothing is left to delete.
    const fs::Error error = stamped.error;
    return error == fs::Error::Missing ? u"" : WithCause(u"оригинал не удалён", error);
  }
  // Saved anew or written to since the copy began: that is not what the
  // library holds. Where a rename gives a file a new index, its size, time
  // and bytes tell instead.
  bool same =
      indexesSurvive ? now == copied : now.size == copied.size && now.modified == copied.modified;
  if (same && !indexesSurvive) {
    const fs::Sameness bytes = SameBytes(result);
    if (bytes == fs::Sameness::Unreadable) return u"оригинал не удалён: не сверить его с копией";
    same = bytes == fs::Sameness::Same;
  }
  if (!same) return u"оригинал не удалён: изменился во время копирования";
  if (const fs::Outcome removed = fs::RemoveFile(result.path); !removed)
    return WithCause(u"оригинал не удалён", removed.error);
  result.originalDeleted = true;
  return {};
}

bool IsUsableLibraryRoot(const std::u16string& libraryRoot) {
  return !libraryRoot.empty() && fs::IsAbsolutePath(libraryRoot) && EndsWithSeparator(libraryRoot);
}

}  // namespace tomeshift::steps
