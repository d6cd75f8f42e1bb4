// The two halves of the POSIX library lock that every call runs, inline, so
// that an uncontended call in a process of one thread pays a few loads and
// one store each way and no call. Everything else of the lock, and the
// meaning of its state, is in posix_lock.cpp: these halves only take the
// one case that file's own paths would take with plain stores (the word
// free, a thread whose id is known, one thread in the process) and hand
// every other case to those paths unchanged.
#pragma once

#include <atomic>

namespace vmheap::platform {

namespace lock_state {
// 0 when free, else the holder's thread id (with a waiters bit).
extern std::atomic<int> g_word;
// The C library's own flag: non-zero while the process has one thread.
// Read through this pointer so that no system header is needed here.
extern const char* const g_one_thread;
// This thread's id, 0 until first asked; and the entries of this thread
// that found the lock theirs already.
extern __attribute__((tls_model("initial-exec"))) __thread int t_id;
extern __attribute__((tls_model("initial-exec"))) __thread unsigned t_depth;

// The full acquisition and give-back, for every case the halves below
// leave to them.
void lock_slowly();
void unlock_slowly();
}  // namespace lock_state

inline void lock_library() {
    using namespace lock_state;
    const int id = t_id;
    if (id != 0 && g_word.load(std::memory_order_relaxed) == 0 && *g_one_thread != 0) {
        g_word.store(id, std::memory_order_relaxed);
        return;
    }
    lock_slowly();
}

inline void unlock_library() {
    using namespace lock_state;
    if (t_depth == 0 && *g_one_thread != 0) {
        g_word.store(0, std::memory_order_relaxed);
        return;
    }
    unlock_slowly();
}

}  // namespace vmheap::platform
