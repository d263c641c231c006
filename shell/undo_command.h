// Undo as tomeshift-file and the window offer it: the drop's books taken
// back, one line each, and the kept drops listed.
#pragma once

#include <string>

#include "filing/journal/undo_drop.h"

namespace tomeshift {

// tomeshift-file --undo [ID]: undoes that drop, or the last one not undone,
// printing a line per book; 0 when the drop was taken back whole, 1 when a
// book could not be put back, something of the drop was kept, or the undo
// was refused.
int UndoFromCommandLine(const std::u16string& id);
// tomeshift-file --drops: a line per kept drop, the oldest first.
int ListDrops();

// The window's line for an undo that was refused.
std::u16string UndoRefusalLine(UndoRefusal refusal);

}  // namespace tomeshift
