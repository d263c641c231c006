#include "filing/undo_drop.h"

#include <algorithm>

#include "filing/book_source.h"
#include "filing/paths.h"
#include "platform/state_files.h"
#include "platform/utf8.h"

namespace tomeshift {

namespace {

// Numbered variants tried for a name that something else took meanwhile.
constexpr int kMaxVariant = 999;

// Whether path names the very file that the drop renamed, untouched: a
// rename keeps its stamp, and a file made since in a deleted one's place
// may be given its file id again.
bool IsTheBook(const std::u16string& path, const fs::FileStamp& renamed) {
  fs::FileStamp now;
  return fs::StampOf(path, now) && now == renamed;
}

// Whether the library copy is still the very file the drop made or found.
bool IsCopyAsJournalled(const JournalledBook& book) {
  fs::FileIdentity now;
  return fs::IdentityOf(book.copy, now) && now == book.copyIdentity;
}

// Whether the file at path has the size and time of the book as it was copied.
bool HasCopiedStamp(const std::u16string& path, const JournalledBook& book) {
  fs::FileStamp now;
  return fs::StampOf(path, now) && now.size == book.copyIdentity.stamp.size &&
         now.modified == book.copyIdentity.stamp.modified;
}

// The path with " (n)" before its extension.
std::u16string VariantOf(const std::u16string& path, int n) {
  const std::u16string folder = FolderOfPath(path);
  const std::u16string name = path.substr(folder.size());
  std::size_t dot = IsZippedBookName(name) ? name.size() - 8 : name.rfind(u'.');
  if (dot == std::u16string::npos || dot == 0) dot = name.size();
  return folder + name.substr(0, dot) + u" (" + Decimal(n) + u")" + name.substr(dot);
}

enum class Put { Done, Taken, Failed };

// Puts the book at own, or at the first free numbered variant of it; where it
// went, empty when it could not be put anywhere.
template <class PutAt>
std::u16string PutBack(const std::u16string& own, const PutAt& put) {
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

enum class Aside { Taken, Gone, Changed, Failed };

// Takes the library copy the drop made out of everybody's way, only while it
// is the very file journalled. Where a rename keeps a file's stamp it is
// moved to a name of the undo's own, and taken only once the file moved is
// found to be it: a copy that another drop put at its name between the check
// and the move is put back, never removed or copied from. Elsewhere it is
// checked where it lies. at: where the copy lies now.
Aside TakeAside(const JournalledBook& book, const std::u16string& dropId, std::u16string& at) {
  at = book.copy;
  const std::u16string folder = FolderOfPath(book.copy);
  const bool moves = fs::StampsSurviveRename(folder);
  const std::u16string aside = folder + u".tomeshift-undo-" + dropId + u"-" + Decimal(book.book);
  fs::FileStamp moved;
  // Moved already by an undo of this drop that was killed then.
  if (moves && fs::StampOf(aside, moved) && moved == book.copyIdentity.stamp) {
    at = aside;
    return Aside::Taken;
  }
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
  PutBack(book.copy, [&](const std::u16string& path) { return Rename(aside, path); });
  return Aside::Changed;
}

// A copy taken aside goes back under its name, or the next free variant.
void PutAsideBack(const JournalledBook& book, const std::u16string& at) {
  if (at != book.copy)
    PutBack(book.copy, [&](const std::u16string& path) { return Rename(at, path); });
}

UndoLine Failed(const std::u16string& path, const std::u16string& why,
                const std::u16string& target) {
  return {path + u"  [не возвращена: " + why + u"]", true, target};
}

// Takes one book's part of the drop back; every step is checked just before
// it is made.
UndoLine UndoBook(const JournalledBook& book, const std::u16string& dropId) {
  const bool made =
      book.copied && (book.how == JournalCopy::Made || book.how == JournalCopy::Numbered);
  const std::u16string& left = book.renamed && !book.renamedBack ? book.renamedTo : book.own;
  // Where the book lies now, found where the drop left it or already back.
  std::u16string at;
  if (book.renamed) {
    if (IsTheBook(book.own, book.ownStamp))
      at = book.own;
    else if (left != book.own && IsTheBook(left, book.ownStamp))
      at = left;
  } else if (fs::KindOf(book.own) == fs::EntryKind::File &&
             (!book.deleteAnnounced || HasCopiedStamp(book.own, book))) {
    at = book.own;
  }
  const bool folderThere = fs::KindOf(FolderOfPath(book.own)) == fs::EntryKind::Folder;
  const std::u16string kept = book.copied ? u"; копия в библиотеке оставлена" : u"";
  if (at.empty() && !folderThere)
    return Failed(book.own, u"папки книги больше нет" + kept, book.copy);
  if (at.empty() && !book.deleteAnnounced)
    return Failed(left, u"книги нет на месте" + kept, book.copy);
  // Where the copy the drop made lies while it is undone; empty: not taken yet.
  std::u16string copyAt;
  if (at.empty()) {
    // Deleted by the drop: its bytes and time are the library copy's.
    const std::u16string changed = u"оригинал удалён, а копия в библиотеке изменена после сброса";
    fs::ReadOnlyFile inPlace;
    if (made) {
      switch (TakeAside(book, dropId, copyAt)) {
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
    at = PutBack(book.own, [&](const std::u16string& path) {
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
    const std::u16string from = at;
    at = PutBack(book.own, [&](const std::u16string& path) { return Rename(from, path); });
    if (at.empty()) return Failed(from, u"не удалось переименовать" + kept, book.copy);
  }

  std::vector<std::u16string> notes;
  bool removed = false;
  if (at != book.own) notes.push_back(u"имя «" + NameOfPath(book.own) + u"» занято");
  if (made) {
    switch (copyAt.empty() ? TakeAside(book, dropId, copyAt) : Aside::Taken) {
      case Aside::Taken:
        if (fs::RemoveFile(copyAt)) {
          removed = true;
          break;
        }
        PutAsideBack(book, copyAt);
        notes.push_back(u"копия в библиотеке не удалена");
        break;
      case Aside::Gone: break;
      case Aside::Changed:
        notes.push_back(u"копия в библиотеке изменена после сброса и оставлена");
        break;
      case Aside::Failed: notes.push_back(u"копия в библиотеке не удалена"); break;
    }
  } else if (book.copyTried && !book.copied && fs::KindOf(book.copyTarget) == fs::EntryKind::File) {
    // Stopped between the copy and its record: whether the drop made it is
    // not known, so it stays.
    notes.push_back(u"сброс прерван при копировании; копия в библиотеке оставлена");
  }
  UndoLine line{at, false, at};
  if (removed) {
    line.removedCopy = book.copy;
    line.removedBytes = book.copyIdentity.stamp.size;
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
    if (ReadJournal(JournalPath(stateFolder, *id), drop) != JournalState::Read || !drop.undone)
      return *id;
  }
  return {};
}

}  // namespace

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
    // The last first: a book may have taken a name that an earlier one freed.
    const int total = static_cast<int>(drop.books.size());
    int done = 0;
    for (auto book = drop.books.rbegin(); book != drop.books.rend(); ++book, ++done) {
      // Between two books: each is taken back whole or not begun.
      if (stop.load()) return UndoRefusal::None;
      if (progress) progress(done, total);
      line(UndoBook(*book, drop.id));
    }
    // Inner folders first; one that holds anything stays.
    for (auto folder = drop.folders.rbegin(); folder != drop.folders.rend(); ++folder)
      fs::RemoveEmptyFolder(*folder);
    MarkUndone(journal, drop);
    return UndoRefusal::None;
  }
}

std::vector<KeptDrop> KeptDrops(const std::u16string& stateFolder) {
  std::vector<KeptDrop> kept;
  for (const std::u16string& id : KeptJournalIds(stateFolder)) {
    KeptDrop k;
    k.id = id;
    k.state = ReadJournal(JournalPath(stateFolder, id), k.drop);
    kept.push_back(std::move(k));
  }
  return kept;
}

}  // namespace tomeshift
