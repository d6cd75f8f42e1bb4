// The library lock on POSIX (Linux): one lock word and a futex. The word
// holds the holder's thread id, so that a thread can tell at once whether it
// holds the lock itself: a call made inside another call, or a signal
// handler that calls in on the holding thread, goes on without a second
// acquisition, while a handler on a thread that is only waiting for the lock
// waits too instead of running beside the holder. A call that finds the
// lock free pays one compare-and-swap to take it and one exchange to give it
// back, and no system call.
//
// The word is 0 when the lock is free, the holder's id when it is held, and
// the id with kWaiters set when some thread may be asleep on it: a thread
// that finds it taken sets kWaiters before it sleeps, and the holder that
// gives back a word with kWaiters wakes one sleeper, which takes the lock
// with kWaiters set again (it cannot know whether others still sleep). So
// no wake-up is lost, and an uncontended give-back makes no system call.
//
// The thread-local count holds the entries that found the lock theirs
// already, and the give-back of such an entry only counts down. The
// acquiring entry leaves it alone, so a handler that arrives on the thread
// between the take and the give-back sees the word as its thread's, counts
// itself in and out, and never gives back the lock its thread holds.
//
// While the process has one thread only (the C library's own flag, cleared
// for good by the first pthread_create), nothing can race for the word: a
// call takes and gives it back with plain stores, no atomic read-modify-
// write. A thread made inside a call (by a caller's filter or handler) finds
// the word held and waits for it as any other; the give-back looks at the
// flag again and wakes it. Threads made by a raw clone() are not counted by
// that flag, and the lock does not serve them.
//
// The plain stores of one thread, with the word free and the thread's id
// known, are all that the two halves every call runs inline do
// (posix_lock.h); every other case comes here, to lock_slowly and
// unlock_slowly.
//
// The hook of call_at_first_lock runs on the path of a thread's first
// acquisition, the one that asks for the thread's id: arming it forgets the
// arming thread's id, and at load, when it is armed, no other thread has
// asked for one yet. So the common acquisition, by a thread whose id is
// known, reads no hook.
//
// fork: the prepare handler takes the lock (or counts itself in, when the
// forking thread is inside a call), so no call is half done when the
// address space is copied. The parent gives it back; in the child, whose
// only thread is the forking one under a new id, the word becomes that id
// before the same give-back.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "boundary/platform.h"

namespace vmheap::platform {

namespace lock_state {
std::atomic<int> g_word{0};
const char* const g_one_thread = &__libc_single_threaded;
// A forked child asks for its id again.
__attribute__((tls_model("initial-exec"))) __thread int t_id = 0;
__attribute__((tls_model("initial-exec"))) __thread unsigned t_depth = 0;
}  // namespace lock_state

namespace {

using lock_state::g_word;
using lock_state::t_depth;
using lock_state::t_id;

constexpr int kFree = 0;
// Above every thread id (at most 2^22 on Linux), below the sign bit.
constexpr int kWaiters = 1 << 30;

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the futex is the atomic's own int");
void (*g_first_lock_hook)() = nullptr;  // read and cleared under the lock

int* futex_word() { return reinterpret_cast<int*>(&g_word); }

int my_id() {
    if (t_id == 0) t_id = static_cast<int>(syscall(SYS_gettid));
    return t_id;
}

// Sleeps while the word still reads `seen`; a wake-up, a signal or a
// changed word all return, and the caller looks again.
void sleep_while(int seen) {
    syscall(SYS_futex, futex_word(), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wake_one_sleeper() { syscall(SYS_futex, futex_word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

// The lock was taken by another thread when first looked at.
__attribute__((noinline)) void acquire_contended(int id) {
    for (;;) {
        int seen = g_word.load(std::memory_order_relaxed);
        if (seen == kFree) {
            if (g_word.compare_exchange_weak(seen, id | kWaiters, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return;
            continue;
        }
        if ((seen & kWaiters) == 0 &&
            !g_word.compare_exchange_weak(seen, seen | kWaiters, std::memory_order_relaxed,
                                          std::memory_order_relaxed))
            continue;
        sleep_while(seen | kWaiters);
    }
}

// Takes the word for `id`, which does not hold it, as it reads `seen`.
// Plain stores while the process has one thread.
inline void take(int id, int seen) {
    if (__libc_single_threaded != 0 && seen == kFree) {
        g_word.store(id, std::memory_order_relaxed);
        return;
    }
    seen = kFree;
    if (!g_word.compare_exchange_strong(seen, id, std::memory_order_acquire, std::memory_order_relaxed))
        acquire_contended(id);
}

// An acquisition by a thread that has not asked for its id yet (or has
// forgotten it for a hook).
__attribute__((noinline)) void lock_first_time() {
    const int id = my_id();
    const int seen = g_word.load(std::memory_order_relaxed);
    if ((seen & ~kWaiters) == id) {
        ++t_depth;
        return;
    }
    take(id, seen);
    if (g_first_lock_hook != nullptr) {
        void (*const hook)() = g_first_lock_hook;
        g_first_lock_hook = nullptr;
        hook();
    }
}

void before_fork() { lock_library(); }
void after_fork_in_parent() { unlock_library(); }
void after_fork_in_child() {
    // The prepare handler took the word (or found it this thread's): it is
    // the forking thread's, under its new id here, and no one sleeps on it.
    t_id = 0;
    g_word.store(my_id(), std::memory_order_relaxed);
    unlock_library();
}

// Registered once per load; unloading the library takes the handlers away
// with it.
__attribute__((constructor)) void register_fork_handlers() {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace

void lock_state::lock_slowly() {
    const int id = t_id;
    if (id == 0) {
        lock_first_time();
        return;
    }
    const int seen = g_word.load(std::memory_order_relaxed);
    if ((seen & ~kWaiters) == id) {
        ++t_depth;
        return;
    }
    take(id, seen);
}

void call_at_first_lock(void (*hook)()) {
    lock_library();
    g_first_lock_hook = hook;
    unlock_library();
    t_id = 0;  // this thread's next acquisition takes the path that runs it
}

void lock_state::unlock_slowly() {
    if (t_depth != 0) {
        --t_depth;
        return;
    }
    if (__libc_single_threaded != 0) {
        g_word.store(kFree, std::memory_order_relaxed);  // no other thread: none can sleep on it
        return;
    }
    if ((g_word.exchange(kFree, std::memory_order_release) & kWaiters) != 0) wake_one_sleeper();
}

}  // namespace vmheap::platform
