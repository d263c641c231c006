#include "platform/heap.h"

namespace tomeshift::heap {

// The process heap gives large blocks back by itself.
void GiveLargeBlocksBack() {}

}  // namespace tomeshift::heap
