#include "filing/journal/undo_drop.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "filing/book/book_source.h"
#include "filing/naming/book_name.h"
#include "filing/naming/paths.h"
#include "platform/ignore.h"
#include "platform/same_bytes.h"
#include "platform/state_files.h"
#include "platform/utf8.h"

namespace tomeshift {

namespace {

// Whether each component of rel, a path below a folder, is a plain name:
// nothing that leads above it or stands for it.
bool IsPlainBelow(std::u16string_view rel) {
  if (rel.empty()) return false;
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t end = start;
    while (end < rel.size() && !fs::IsSeparator(rel[end])) ++end;
    const std::u16string_view part = rel.substr(start, end - start);
    // A separator at the very end names the folder itself.
    if (part.empty() && end == rel.size() && start > 0) break;
    if (part.empty() || part == u"." || part == u"..") return false;
    start = end + 1;
  }
  return rel.find(u'\0') == std::u16string_view::npos;
}

// Whether path lies below the library (library ends with a separator).
bool IsBelow(const std::u16string& path, const std::u16string& library) {
  return path.size() > library.size() && path.compare(0, library.size(), library) == 0 &&
         IsPlainBelow(std::u16string_view(path).substr(library.size()));
}

bool IsFullPath(const std::u16string& path) {
  return fs::IsAbsolutePath(path) && path.find(u'\0') == std::u16string::npos;
}

// Where the drop left the book: renamed in place, or where it was dropped.
const std::u16string& LeftAt(const JournalledBook& book) {
  return book.renamed && !book.renamedBack ? book.renamedTo : book.own;
}

// Whether one book's records stay where the drop could act.
bool BookStaysInBounds(const JournalledBook& book, const std::u16string& library) {
  if (!IsFullPath(book.own)) return false;
  const std::u16string folder = FolderOfPath(book.own);
  // A rename in place, or a move into the library (of a book lying there
  // already, or of one whose original was to go).
  if (book.renamed && (!IsFullPath(book.renamedTo) || (FolderOfPath(book.renamedTo) != folder &&
                                                       !IsBelow(book.renamedTo, library))))
    return false;
  if (book.copyTried && !IsBelow(book.copyTarget, library)) return false;
  if (book.copied && !IsBelow(book.copy, library)) return false;
  if (book.restored && (!IsFullPath(book.restoredAt) || FolderOfPath(book.restoredAt) != folder))
    return false;
  if (!book.renamedBefore.empty() &&
      (!IsFullPath(book.renamedBefore) ||
       (FolderOfPath(book.renamedBefore) != folder && !IsBelow(book.renamedBefore, library))))
    return false;
  return true;
}

// Whether the entries below the library on the way to path, path itself
// among them, are no links.
bool NoLinkBelow(const std::u16string& library, const std::u16string& path) {
  for (std::size_t at = library.size(); at < path.size(); ++at)
    if ((at + 1 == path.size() || fs::IsSeparator(path[at + 1])) &&
        fs::IsLink(path.substr(0, at + 1)))
      return false;
  return true;
}

// Whether two files hold the same bytes, read through their own opens.
fs::Sameness Compare(const std::u16string& a, const std::u16string& b) {
  fs::ReadOnlyFile fa, fb;
  if (!fa.Open(a) || !fb.Open(b)) return fs::Sameness::Unreadable;
  if (fa.Stamp().size != fb.Stamp().size) return fs::Sameness::Different;
  return fs::CompareBytes(fa, fb);
}
// Only bytes read alike count: a file that cannot be read keeps what the
// undo would have removed.
bool SameBytes(const std::u16string& a, const std::u16string& b) {
  return Compare(a, b) == fs::Sameness::Same;
}
// What a line says of a copy left because it is not its book's bytes.
std::u16string CopyNotTheBook(const std::u16string& book, const std::u16string& copy) {
  return Compare(book, copy) == fs::Sameness::Unreadable
             ? u"копия в библиотеке не читается и оставлена"
             : u"копия в библиотеке не совпадает с книгой и оставлена";
}

// Whether the library copy is still the very file the drop made or found.
bool IsCopyAsJournalled(const JournalledBook& book) {
  fs::FileIdentity now;
  return fs::IdentityOf(book.copy, now) && now == book.copyIdentity;
}

// Whether the file at path has the size and time of the book as it was copied.
bool HasCopiedStamp(const std::u16string& path, const JournalledBook& book) {
  fs::FileStamp now;
  return !fs::IsLink(path) && fs::StampOf(path, now) && now.size == book.copyIdentity.stamp.size &&
         now.modified == book.copyIdentity.stamp.modified;
}

// Whether the book at path was last written well before a drop that began
// at `time` (as FileStamp::modified counts it), and so holds the bytes that
// drop read: a book is filed only once it has been quiet a while.
bool WrittenBefore(const std::u16string& path, std::int64_t time) {
  constexpr std::int64_t kMargin = 1'000'000'000;
  fs::FileStamp now;
  return fs::StampOf(path, now) && now.modified < time - kMargin;
}

// Whether the entry at path last changed before a drop that began at
// `time`: a file there before the drop, which no copy of it made. File
// times come from a coarser clock than the drop's, a few milliseconds
// behind it.
bool ChangedBefore(const std::u16string& path, std::int64_t time) {
  constexpr std::int64_t kMargin = 50'000'000;
  fs::FileIdentity now;
  return fs::IdentityOf(path, now) && now.changed != 0 && now.changed < time - kMargin;
}

// The path with " (n)" before its extension.
std::u16string VariantOf(const std::u16string& path, int n) {
  const std::u16string folder = FolderOfPath(path);
  const std::u16string name = path.substr(folder.size());
  std::size_t dot = IsZippedBookName(name) ? name.size() - 8 : name.rfind(u'.');
  if (dot == std::u16string::npos || dot == 0) dot = name.size();
  return folder + name.substr(0, dot) + VariantSuffix(n) + name.substr(dot);
}

enum class Put { Done, Taken, Failed };

// Puts the book at own, or at the first free numbered variant of it; where it
// went, empty when it could not be put anywhere.
template <class PutAt>
[[nodiscard]] std::u16string PutAtFreeName(const std::u16string& own, const PutAt& put) {
  for (int n = 1; n <= kMaxVariant; ++n) {
    const std::u16string path = n == 1 ? own : VariantOf(own, n);
    switch (put(path)) {
      case Put::Done: return path;
      case Put::Taken: continue;
      case Put::Failed: return {};
    }
  }
  return {};
}

Put Rename(const std::u16string& from, const std::u16string& to) {
  switch (fs::RenameNoReplace(from, to)) {
    case fs::MoveResult::Moved: return Put::Done;
    case fs::MoveResult::TargetExists: return Put::Taken;
    case fs::MoveResult::Failed: break;
  }
  return Put::Failed;
}

// What an undo asks of the volumes once a folder.
class Volumes {
 public:
  // Whether a rename keeps a file's index and time in folder.
  bool StampsSurvive(const std::u16string& folder) {
    const auto [it, fresh] = stampsSurvive_.try_emplace(folder, true);
    if (fresh) it->second = fs::StampsSurviveRename(folder);
    return it->second;
  }

 private:
  std::unordered_map<std::u16string, bool> stampsSurvive_;
};

enum class Aside { Taken, Gone, Changed, Failed };

// Takes the library copy the drop made out of everybody's way, only while it
// is the very file journalled. Where a rename keeps a file's stamp it is
// moved to a name of the undo's own, and taken only once the file moved is
// found to be it: a copy that another drop put at its name between the check
// and the move is put back, never removed or copied from. Elsewhere it is
// checked where it lies. at: where the copy lies now.
Aside TakeAside(const JournalledBook& book, const std::u16string& dropId, Volumes& volumes,
                std::u16string& at) {
  at = book.copy;
  const std::u16string folder = FolderOfPath(book.copy);
  const bool moves = volumes.StampsSurvive(folder);
  const std::u16string aside = folder + u".tomeshift-undo-" + dropId + u"-" + Decimal(book.book);
  fs::FileStamp moved;
  // Moved already by an undo of this drop that was killed then.
  if (moves && !fs::IsLink(aside) && fs::StampOf(aside, moved) &&
      moved == book.copyIdentity.stamp) {
    at = aside;
    return Aside::Taken;
  }
  if (fs::IsLink(book.copy)) return Aside::Changed;
  if (!IsCopyAsJournalled(book))
    return fs::KindOf(book.copy) == fs::EntryKind::Missing ? Aside::Gone : Aside::Changed;
  if (!moves) return Aside::Taken;
  switch (fs::RenameNoReplace(book.copy, aside)) {
    case fs::MoveResult::Moved: break;
    case fs::MoveResult::TargetExists: return Aside::Failed;
    case fs::MoveResult::Failed:
      return fs::KindOf(book.copy) == fs::EntryKind::Missing ? Aside::Gone : Aside::Failed;
  }
  if (fs::StampOf(aside, moved) && moved == book.copyIdentity.stamp) {
    at = aside;
    return Aside::Taken;
  }
  Ignore(PutAtFreeName(book.copy, [&](const std::u16string& path) { return Rename(aside, path); }),
         "kept either way, and its line says so; where no name takes it, aside");
  return Aside::Changed;
}

// A copy taken aside goes back under its name, or the next free variant.
void PutAsideBack(const JournalledBook& book, const std::u16string& at) {
  if (at != book.copy)
    Ignore(PutAtFreeName(book.copy, [&](const std::u16string& path) { return Rename(at, path); }),
           "kept either way, and its line says so; where no name takes it, aside");
}

UndoLine Failed(const std::u16string& path, const std::u16string& why,
                const std::u16string& target) {
  return {path + u"  [не возвращена: " + why + u"]", true, false, target};
}

// Takes one book's part of the drop back; every step is checked just before
// it is made.
class BookUndo {
 public:
  BookUndo(const JournalledBook& book, const JournalledDrop& drop, Volumes& volumes)
      : book_(book), drop_(drop), volumes_(volumes) {}
  UndoLine Run();

 private:
  // Whether path holds the very book the drop renamed: its stamp, or where
  // a rename dates a file anew (FUSE, sshfs), its size and its copy's bytes.
  bool IsTheBook(const std::u16string& path) {
    fs::FileStamp now;
    if (fs::IsLink(path) || !fs::StampOf(path, now)) return false;
    if (now == book_.ownStamp) return true;
    return now.size == book_.ownStamp.size && book_.copied &&
           !volumes_.StampsSurvive(FolderOfPath(path)) && SameBytes(path, book_.copy);
  }

  const JournalledBook& book_;
  const JournalledDrop& drop_;
  Volumes& volumes_;
};

UndoLine BookUndo::Run() {
  const JournalledBook& book = book_;
  const std::u16string& library = drop_.library;
  // Taken back whole by an undo cut off after it.
  if (book.restored) return {book.restoredAt, false, false, book.restoredAt};
  const bool made =
      book.copied && (book.how == JournalCopy::Made || book.how == JournalCopy::Numbered);
  const std::u16string& left = LeftAt(book);
  // Where the book lies now, found where the drop left it or already back.
  std::u16string at;
  if (book.renamed) {
    if (IsTheBook(book.own))
      at = book.own;
    else if (left != book.own && IsTheBook(left))
      at = left;
    else if (!book.renamedBack && !book.renamedBefore.empty() && IsTheBook(book.renamedBefore))
      at = book.renamedBefore;
  }
  // Not renamed, or deleted and copied back already by an undo cut off
  // after that: its own path holds it (a copy goes only beside its bytes).
  if (at.empty() && (!book.renamed || book.deleteAnnounced) && !fs::IsLink(book.own) &&
      fs::KindOf(book.own) == fs::EntryKind::File &&
      (!book.deleteAnnounced || HasCopiedStamp(book.own, book)))
    at = book.own;
  const bool folderThere = fs::KindOf(FolderOfPath(book.own)) == fs::EntryKind::Folder;
  const std::u16string kept = book.copied ? u"; копия в библиотеке оставлена" : u"";
  if (at.empty() && !folderThere)
    return Failed(book.own, u"папки книги больше нет" + kept, book.copy);
  if (at.empty() && !book.deleteAnnounced)
    return Failed(left, u"книги нет на месте" + kept, book.copy);
  // A library copy is looked at only along a path without links.
  const bool copyReached = !book.copied || NoLinkBelow(library, book.copy);
  // Where the copy the drop made lies while it is undone; empty: not taken yet.
  std::u16string copyAt;
  // The library path a book moved in was moved back out of.
  std::u16string movedOut;
  if (at.empty()) {
    // Deleted by the drop: its bytes and time are the library copy's.
    const std::u16string changed = u"оригинал удалён, а копию в библиотеке с тех пор меняли";
    fs::ReadOnlyFile inPlace;
    if (!copyReached) return Failed(book.own, changed, book.copy);
    if (made) {
      switch (TakeAside(book, drop_.id, volumes_, copyAt)) {
        case Aside::Taken: break;
        case Aside::Gone:
        case Aside::Changed: return Failed(book.own, changed, book.copy);
        case Aside::Failed:
          return Failed(book.own, u"не удалось скопировать из библиотеки" + kept, book.copy);
      }
    } else if (!IsCopyAsJournalled(book) || !inPlace.Open(book.copy) ||
               inPlace.Stamp() != book.copyIdentity.stamp) {
      // A copy that stays is copied from as opened, the very file checked.
      return Failed(book.own, changed, book.copy);
    }
    at = PutAtFreeName(book.own, [&](const std::u16string& path) {
      const fs::CopyOptions fresh{.replace = false, .durable = true};
      const fs::CopyOutcome copied = inPlace.IsOpen()
                                         ? fs::CopyFileWhole(inPlace, book.copy, path, fresh)
                                         : fs::CopyFileWhole(copyAt, path, fresh);
      switch (copied) {
        case fs::CopyResult::Copied: return Put::Done;
        case fs::CopyResult::TargetExists: return Put::Taken;
        case fs::CopyResult::Failed: break;
      }
      return Put::Failed;
    });
    if (at.empty()) {
      if (made) PutAsideBack(book, copyAt);
      return Failed(book.own, u"не удалось скопировать из библиотеки" + kept, book.copy);
    }
  } else if (at != book.own) {
    if (!folderThere) return Failed(book.own, u"папки книги больше нет" + kept, book.copy);
    const std::u16string from = at;
    at = PutAtFreeName(book.own, [&](const std::u16string& path) { return Rename(from, path); });
    if (at.empty()) return Failed(from, u"не удалось переименовать" + kept, book.copy);
    // Moved into the library from outside it: the library holds it no more.
    if (IsBelow(from, library) && !IsBelow(book.own, library)) movedOut = from;
  }

  std::vector<std::u16string> notes;
  bool keptSome = false;
  bool removed = false;
  const auto keep = [&](std::u16string note) {
    notes.push_back(std::move(note));
    keptSome = true;
  };
  if (at != book.own) notes.push_back(u"имя «" + NameOfPath(book.own) + u"» занято");
  if (made && !copyReached) {
    keep(u"копию в библиотеке с тех пор меняли, она оставлена");
  } else if (made && copyAt.empty() && IsCopyAsJournalled(book) && !SameBytes(at, book.copy)) {
    // Looked at where it lies first: a copy that stays is not moved about.
    keep(CopyNotTheBook(at, book.copy));
  } else if (made) {
    switch (copyAt.empty() ? TakeAside(book, drop_.id, volumes_, copyAt) : Aside::Taken) {
      case Aside::Taken:
        // Only a copy whose book stands in its folder again with its bytes goes.
        if (!SameBytes(at, copyAt)) {
          keep(CopyNotTheBook(at, copyAt));
          PutAsideBack(book, copyAt);
          break;
        }
        if (fs::RemoveFile(copyAt)) {
          removed = true;
          break;
        }
        PutAsideBack(book, copyAt);
        keep(u"копия в библиотеке не удалена");
        break;
      case Aside::Gone: break;
      case Aside::Changed: keep(u"копию в библиотеке с тех пор меняли, она оставлена"); break;
      case Aside::Failed: keep(u"копия в библиотеке не удалена"); break;
    }
  } else if (book.copyTried && !book.copied && !fs::IsLink(book.copyTarget) &&
             fs::KindOf(book.copyTarget) == fs::EntryKind::File) {
    // Stopped between the copy and its record: a copy into a free name that
    // holds the book's bytes is the one the drop made, unless it was there
    // before the drop (an identical copy the copy would have found, its
    // intent written ahead). Where the book is as the drop read it, a file
    // of other bytes is none of the drop's: the copy found the name taken.
    const bool copyLeft =
        SameBytes(at, book.copyTarget)
            ? !ChangedBefore(book.copyTarget, drop_.time) &&
                  (!book.copyToFreeName || !NoLinkBelow(library, book.copyTarget) ||
                   !fs::RemoveFile(book.copyTarget))
            : !WrittenBefore(at, drop_.time);
    if (copyLeft) keep(u"сброс прерван при копировании; копия в библиотеке оставлена");
  }
  UndoLine line{at, false, keptSome, at};
  if (removed) {
    line.removedCopy = book.copy;
    line.removedBytes = book.copyIdentity.stamp.size;
  } else if (!movedOut.empty()) {
    line.removedCopy = movedOut;
    line.removedBytes = book.ownStamp.size;
  }
  for (std::size_t i = 0; i < notes.size(); ++i) line.text += (i == 0 ? u"  [" : u"; ") + notes[i];
  if (!notes.empty()) line.text += u"]";
  return line;
}

// The drop that a bare undo takes back: the newest not undone, whatever
// state its journal is in.
std::u16string LastDropNotUndone(const std::u16string& stateFolder) {
  const std::vector<std::u16string> ids = KeptJournalIds(stateFolder);
  for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
    JournalledDrop drop;
    if (ReadJournal(JournalPath(stateFolder, *id), drop, false) != JournalState::Read ||
        !drop.undone)
      return *id;
  }
  return {};
}

// A later book of the drop with the same bytes as an earlier one's copy
// wrote over that copy: the copy the earlier book left has the later
// identity now, and still its bytes. A book the drop renamed keeps its own
// stamp: only the very file it renamed is ever renamed back.
void FollowCopiesWrittenOver(JournalledDrop& drop) {
  std::vector<JournalledBook*> books;
  for (JournalledBook& book : drop.books)
    if (book.copied) books.push_back(&book);
  std::sort(books.begin(), books.end(),
            [](const JournalledBook* a, const JournalledBook* b) { return a->book > b->book; });
  std::unordered_map<std::u16string, const JournalledBook*> later;
  for (JournalledBook* book : books) {
    const auto over = later.find(book->copy);
    if (over != later.end() && over->second->how == JournalCopy::Identical)
      book->copyIdentity = over->second->copyIdentity;
    later[book->copy] = book;
  }
}

}  // namespace

bool PlanUndo(const JournalledDrop& drop, UndoPlan& plan) {
  plan = {};
  const std::u16string& library = drop.library;
  if (!IsFullPath(library) || !EndsWithSeparator(library)) return false;
  const std::u16string libraryFolder = fs::WithoutTrailingSeparator(library);
  for (const std::u16string& folder : drop.folders)
    if (folder != libraryFolder && !IsBelow(folder, library)) return false;
  for (const JournalledBook& book : drop.books)
    if (!BookStaysInBounds(book, library)) return false;
  // The last first, by the drop's order rather than its records' (threads
  // write those side by side): a book may have taken a name that an earlier
  // one freed, or written over what an earlier one left.
  for (auto book = drop.books.rbegin(); book != drop.books.rend(); ++book)
    plan.books.push_back(&*book);
  std::stable_sort(
      plan.books.begin(), plan.books.end(),
      [](const JournalledBook* a, const JournalledBook* b) { return a->book > b->book; });
  // Inner folders first. The journal's order is not the order they were
  // made in: a folder foreseen by the reading comes before the library
  // folder the copy made for it.
  plan.folders.assign(drop.folders.rbegin(), drop.folders.rend());
  std::stable_sort(
      plan.folders.begin(), plan.folders.end(),
      [](const std::u16string& a, const std::u16string& b) { return a.size() > b.size(); });
  return true;
}

UndoRefusal UndoDrop(const std::u16string& stateFolder, const std::u16string& id,
                     const std::function<void(const UndoLine&)>& line,
                     const std::function<void(int done, int total)>& progress,
                     const std::atomic<bool>& stop) {
  if (stateFolder.empty()) return UndoRefusal::NoState;
  // A bare undo whose drop another undo took back between the choice and the
  // lock chooses again: the last drop not undone is another one now, or none.
  for (std::size_t choice = 0;; ++choice) {
    const std::u16string chosen = id.empty() ? LastDropNotUndone(stateFolder) : id;
    if (chosen.empty()) return UndoRefusal::NoDrop;
    const std::vector<std::u16string> ids = KeptJournalIds(stateFolder);
    if (std::find(ids.begin(), ids.end(), chosen) == ids.end()) return UndoRefusal::UnknownDrop;
    const std::u16string path = JournalPath(stateFolder, chosen);
    // A journal someone else could have written tells nothing to act on.
    if (!fs::IsOwnAndPrivate(fs::WithoutTrailingSeparator(stateFolder)) ||
        !fs::IsOwnAndPrivate(path))
      return UndoRefusal::NotOwn;
    // Held while the undo runs: a drop still filing, or another undo, holds it.
    fs::AppendOnlyFile journal;
    if (!journal.OpenExisting(path)) return UndoRefusal::UnknownDrop;
    if (!journal.TryLock()) return UndoRefusal::Running;
    JournalledDrop drop;
    switch (ReadJournal(path, drop)) {
      case JournalState::Read: break;
      case JournalState::Unreadable: return UndoRefusal::UnknownDrop;
      case JournalState::Damaged: return UndoRefusal::Damaged;
      case JournalState::UnknownVersion: return UndoRefusal::UnknownVersion;
    }
    if (drop.undone && id.empty() && choice < ids.size()) continue;
    if (drop.undone) return UndoRefusal::AlreadyUndone;
    FollowCopiesWrittenOver(drop);
    UndoPlan plan;
    if (drop.id != chosen || !PlanUndo(drop, plan)) return UndoRefusal::Damaged;
    UndoRecords records(journal, drop);
    Volumes volumes;
    bool whole = true;
    const int total = static_cast<int>(plan.books.size());
    int done = 0;
    for (const JournalledBook* book : plan.books) {
      // Between two books: each is taken back whole or not begun; the drop
      // stays not undone.
      if (stop.load()) return UndoRefusal::None;
      if (progress) progress(done++, total);
      const UndoLine undone = BookUndo(*book, drop, volumes).Run();
      const bool back = !undone.failed && !undone.kept;
      // Written down at once: an undo cut off and run again goes on from here.
      if (back && !book->restored && !records.Restored(book->book, undone.target)) whole = false;
      whole = whole && back;
      line(undone);
    }
    // Inner folders first; one that holds anything stays.
    for (const std::u16string& folder : plan.folders)
      if (!fs::IsLink(folder) && NoLinkBelow(drop.library, folder))
        Ignore(fs::RemoveEmptyFolder(folder), "a folder that holds anything stays");
    // Every book is back, yet the drop would be offered for an undo again.
    if (whole && !records.Undone()) {
      UndoLine notWritten;
      notWritten.text = u"отмена не записана в журнал: сброс числится неотменённым";
      notWritten.failed = true;
      line(notWritten);
    }
    return UndoRefusal::None;
  }
}

std::vector<KeptDrop> KeptDrops(const std::u16string& stateFolder, bool paths) {
  std::vector<KeptDrop> kept;
  for (const std::u16string& id : KeptJournalIds(stateFolder)) {
    KeptDrop k;
    k.id = id;
    k.state = ReadJournal(JournalPath(stateFolder, id), k.drop, paths);
    kept.push_back(std::move(k));
  }
  return kept;
}

}  // namespace tomeshift
