#include <malloc.h>

#include "platform/heap.h"

namespace tomeshift::heap {

void ShareAmongThreads() {
  // glibc gives threads arenas of their own, which keep what is freed in
  // them: a large drop's stages would hold about twice the memory in use.
  ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace tomeshift::heap
