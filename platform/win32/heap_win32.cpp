#include "platform/heap.h"

namespace tomeshift::heap {

// The process heap is one for every thread already.
void ShareAmongThreads() {}

}  // namespace tomeshift::heap
