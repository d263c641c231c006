// How the process's heap is shared among its threads.
#pragma once

namespace tomeshift::heap {

// Called first in main, before any thread starts: every thread allocates
// from one heap, so that memory one thread frees (a large folder's listing,
// the walk's paths) is taken again by the others instead of kept aside for
// the thread that freed it.
void ShareAmongThreads();

}  // namespace tomeshift::heap
