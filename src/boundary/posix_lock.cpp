// The library lock on POSIX (Linux): one lock word and a futex, with the
// holder's depth in an initial-exec thread-local so that a thread can take
// it again without a second acquisition (and without allocating on its
// first touch). A call that finds the lock free pays one compare-and-swap
// to take it and one exchange to give it back, and no system call.
//
// The word is 0 when the lock is free, 1 when it is held, and 2 when it is
// held and some thread may be asleep on it: a thread that finds it taken
// sets 2 before it sleeps, and the holder that gives back a 2 wakes one
// sleeper, which takes the lock as 2 again (it cannot know whether others
// still sleep). So no wake-up is lost, and an uncontended give-back makes no
// system call.
//
// While the process has one thread only (the C library's own flag, cleared
// for good by the first pthread_create), a call leaves the word alone: no
// other thread can be inside a call, nor start one before this call
// returns, since the library starts no thread and runs no caller's code.
// The outermost acquisition notes whether it took the word, and only then
// does the give-back write it. Threads made by a raw clone() are not
// counted by that flag, and the lock does not serve them.
//
// fork: the prepare handler takes the lock, so no call is half done when
// the address space is copied; the parent gives it back, and the child,
// whose only thread is the forking one, starts with the word free. A thread
// that forks from inside a call (from a filter) keeps holding it in both.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "boundary/platform.h"

namespace vmheap::platform {

namespace {

enum : int { kFree = 0, kHeld = 1, kContended = 2 };

std::atomic<int> g_word{kFree};
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the futex is the atomic's own int");
__attribute__((tls_model("initial-exec"))) thread_local unsigned t_depth = 0;  // calls this thread is inside
// Whether this thread's outermost call took the word (set at each outermost
// acquisition).
__attribute__((tls_model("initial-exec"))) thread_local bool t_took_word = false;
void (*g_first_lock_hook)() = nullptr;  // read and cleared under the lock

int* futex_word() { return reinterpret_cast<int*>(&g_word); }

// Sleeps while the word still reads kContended; a wake-up, a signal or a
// changed word all return, and the caller looks again.
void sleep_while_contended() {
    syscall(SYS_futex, futex_word(), FUTEX_WAIT_PRIVATE, kContended, nullptr, nullptr, 0);
}

void wake_one_sleeper() { syscall(SYS_futex, futex_word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

// The lock was taken when first looked at (`seen` is not kFree).
__attribute__((noinline)) void acquire_contended(int seen) {
    if (seen != kContended) seen = g_word.exchange(kContended, std::memory_order_acquire);
    while (seen != kFree) {
        sleep_while_contended();
        seen = g_word.exchange(kContended, std::memory_order_acquire);
    }
}

void before_fork() { lock_library(); }
void after_fork_in_parent() { unlock_library(); }
void after_fork_in_child() {
    if (--t_depth == 0) g_word.store(kFree, std::memory_order_relaxed);
}

// Registered once per load; unloading the library takes the handlers away
// with it.
__attribute__((constructor)) void register_fork_handlers() {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace

void lock_library() {
    if (t_depth++ != 0) return;
    t_took_word = __libc_single_threaded == 0;
    int seen = kFree;
    if (t_took_word &&
        !g_word.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
        acquire_contended(seen);
    if (g_first_lock_hook != nullptr) {
        void (*const hook)() = g_first_lock_hook;
        g_first_lock_hook = nullptr;
        hook();
    }
}

void call_at_first_lock(void (*hook)()) {
    lock_library();
    g_first_lock_hook = hook;
    unlock_library();
}

void unlock_library() {
    if (--t_depth != 0 || !t_took_word) return;
    if (g_word.exchange(kFree, std::memory_order_release) == kContended) wake_one_sleeper();
}

}  // namespace vmheap::platform
