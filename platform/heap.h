// How the process's heap gives memory back.
#pragma once

namespace tomeshift::heap {

// Called first in main, before any thread starts: a large block (a part of
// a folder's listing, a table of names) goes back to the system when it is
// freed, instead of staying with the thread that allocated it, where the
// drop's other stages cannot take it again.
void GiveLargeBlocksBack();

}  // namespace tomeshift::heap
