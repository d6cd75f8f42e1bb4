// The library lock on Windows: a slim reader/writer lock taken exclusively,
// which needs no set-up and nothing given back at unload, with the holder's
// thread id and depth beside it so that the holder can take it again.
//
// Only the holder writes the owner word while it holds the lock, so another
// thread that reads it sees 0 or some other thread's id, never its own.
#include <windows.h>

#include <atomic>

#include "boundary/platform.h"

namespace vmheap::platform {

namespace {

SRWLOCK g_lock = SRWLOCK_INIT;
std::atomic<DWORD> g_owner{0};  // thread id of the holder; 0 when free (no thread has id 0)
unsigned g_depth = 0;           // calls the holder is inside; written by the holder only

}  // namespace

void lock_library() {
    const DWORD self = GetCurrentThreadId();
    if (g_owner.load(std::memory_order_relaxed) != self) {
        AcquireSRWLockExclusive(&g_lock);
        g_owner.store(self, std::memory_order_relaxed);
    }
    ++g_depth;
}

void unlock_library() {
    if (--g_depth != 0) return;
    g_owner.store(0, std::memory_order_relaxed);
    ReleaseSRWLockExclusive(&g_lock);
}

void free_library_lock_of_ended_threads() {
    g_owner.store(0, std::memory_order_relaxed);
    g_depth = 0;
    g_lock = SRWLOCK_INIT;
}

}  // namespace vmheap::platform
