// The guard of every exported function of regions and heaps: its first line
// is `const LibraryLock lock;`, which holds the process-wide library lock
// until the function returns. So calls from any threads run one at a time,
// and the lines of one call stand together in the log. A call made inside
// another (HeapCreate reserving its regions) takes it again on the same
// thread. ExpFilter never takes it: it runs in fault context, also inside a
// call on the thread that holds it (the heap's touch walk), and only reads.
#pragma once

#include "boundary/platform.h"

namespace vmheap {

struct LibraryLock {
    LibraryLock() { platform::lock_library(); }
    ~LibraryLock() { platform::unlock_library(); }
    LibraryLock(const LibraryLock&) = delete;
    LibraryLock& operator=(const LibraryLock&) = delete;
};

}  // namespace vmheap
