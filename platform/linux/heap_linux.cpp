#include <malloc.h>

#include "platform/heap.h"

namespace tomeshift::heap {

void GiveLargeBlocksBack() {
  // glibc maps blocks from 128 KiB on by themselves, but raises that bound
  // to the size of each such block freed, up to 32 MiB: from then on a
  // table that grows leaves its old storage in the arena of the thread that
  // made it. A fixed bound of 64 KiB (below it: books held whole) keeps a
  // large drop's resident size near the memory it uses. One arena for all
  // threads did as much, and cost the drop 5 % of its time.
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
}

}  // namespace tomeshift::heap
