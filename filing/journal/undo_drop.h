// Takes a journalled drop back: each book under its own name in its own
// folder, the library as it was before, as far as nobody changed either since.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filing/journal/drop_journal.h"

namespace tomeshift {

// One book's outcome, as the list and the command line show it.
struct UndoLine {
  std::u16string text;
  // The book could not be put back.
  bool failed = false;
  // The book is back, but something of the drop stays (a library copy
  // changed since, say): the drop is not taken back whole.
  bool kept = false;
  // Where the book lies now (or its library copy, when it could not be put
  // back): what a double-click shows.
  std::u16string target;
  // The library copy removed, and the bytes it held: what the library lost.
  // Empty when none was.
  std::u16string removedCopy{};
  std::int64_t removedBytes = 0;
};

enum class UndoRefusal {
  None,
  NoState,         // no state folder to be had
  NoDrop,          // no drop kept that is not undone yet
  UnknownDrop,     // no drop kept with that id
  AlreadyUndone,   // that drop was undone before
  Running,         // the drop is still being filed, or undone, by another run
  Damaged,         // its journal is cut short, edited or no journal
  UnknownVersion,  // its journal comes from a version this one does not know
  NotOwn,          // the state folder or the journal is not the user's own, or others may write it
};

// What an undo of a journalled drop is to do: its books the last first, the
// folders it made the innermost first.
struct UndoPlan {
  std::vector<const JournalledBook*> books;
  std::vector<std::u16string> folders;
};
// False when a path of the journal lies where the drop could not have acted:
// outside the library for a copy or a folder, in another folder than the
// book's own for a rename, or not absolute. Such a journal is edited, and
// nothing of it is undone.
[[nodiscard]] bool PlanUndo(const JournalledDrop& drop, UndoPlan& plan);

// What undoes every book first checks, just before each step, that what it
// finds is still what the journal says the drop left: a book is renamed back
// only while it is the very file that was renamed; a library copy is removed
// only while it is the very file the drop made (size, time, file id and change
// time) and its book is back in its folder; a copy that was there before the
// drop stays; a book whose original was deleted is copied back out of the
// library; a taken name gives the next free " (2)" variant; folders the drop
// made go when empty. Books are undone the last first, one line each. No link
// is followed. A library copy is removed only once its book stands in its
// folder again with the copy's bytes. A book back whole is written down in
// the journal at once, so that an undo cut off and run again goes on from
// there; the drop is marked undone only when all of it was taken back.
// id: the drop to undo; empty: the last one not undone yet. A journal that
// cannot be trusted whole is refused before anything is touched.
// progress: before each book, the books done and how many the drop holds.
// stop: once set, no further book is begun; the drop stays not undone,
// and an undo run again takes back what is left.
[[nodiscard]] UndoRefusal UndoDrop(const std::u16string& stateFolder, const std::u16string& id,
                                   const std::function<void(const UndoLine&)>& line,
                                   const std::function<void(int done, int total)>& progress,
                                   const std::atomic<bool>& stop);

// A kept drop, as --drops lists it.
struct KeptDrop {
  std::u16string id;
  JournalState state = JournalState::Read;
  JournalledDrop drop;
};
// The kept drops, the oldest first; paths: whether their books' paths are
// kept too.
std::vector<KeptDrop> KeptDrops(const std::u16string& stateFolder, bool paths = true);

}  // namespace tomeshift
