// The locks on POSIX (Linux): one word each and a futex.
//
// The word holds kHeld while a thread holds the lock, kWaking while a
// sleeper has been woken and has not yet taken the lock or gone back to
// sleep, and kSleeper once for every thread that sleeps on it, or is on its
// way to or from sleep. Sleepers wait on a second word, `wakes`, which only
// a wake-up changes: the lock word changes on every take and give-back, and
// a sleep on it would end at once, again and again, while the lock is busy.
//
// A thread that finds the lock held spins on it for a moment, reads
// `wakes`, counts itself a sleeper and sleeps while `wakes` stays as it
// read it. A give-back that sees it counted adds to `wakes` before it
// wakes, so no wake-up is lost between the count and the sleep. Back from its sleep, for
// whatever reason, a thread counts itself out and spins longer, leaving
// kWaking set; its next take or sleep clears it.
//
// A give-back wakes one sleeper only when there is one, no woken one is
// still about, and the lock is still free: a thread that took it in between
// gives it back in turn and wakes then. So while the lock is wanted, the
// threads that keep running take it in turn without a sleep and a wake-up
// on every hand-off, and at most one woken thread spins beside them. Nor is
// the lock handed to a sleeper: the running holder that comes back at once
// takes it again, with the heap's records still in its cache. Nothing is
// fair: a thread that keeps running may take the lock many times before a
// sleeper gets it.
//
// kWaking is always cleared: the releaser that sets it wakes a thread asleep
// in the kernel, or, when none is yet, every counted sleeper is on its way
// and finds `wakes` changed, so that some thread comes back from a sleep
// and clears it. One that clears it without having been the one woken only
// costs a wake-up more.
//
// While the process has one thread (the C library's own flag, cleared for
// good by the first pthread_create), nothing can race for a word, and the
// inline halves take and give it back with plain stores. Threads made by a
// raw clone() are not counted by that flag, and the locks do not serve
// them.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "boundary/platform.h"

namespace vmheap::platform {

namespace lock_state {
const char* const g_one_thread = &__libc_single_threaded;
__attribute__((tls_model("initial-exec"))) __thread CallFrame* t_call = nullptr;
}  // namespace lock_state

namespace {

using lock_state::kHeld;
using lock_state::kSleeper;
using lock_state::kWaking;

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the futex is the atomic's own int");

// A thread that finds the lock held looks this many times, a pause apart,
// before it sleeps: a few calls' time. One back from a sleep looks longer
// (some microseconds), and keeps kWaking set meanwhile. Measured with eight
// threads on one heap (make bench, row 8): longer spins, or more threads
// spinning, hand the lock from core to core more often, and the heap's
// records with it.
constexpr int kSpins = 16;
constexpr int kWokenSpins = 300;

int* futex_word(Lock& l) { return reinterpret_cast<int*>(&l.wakes); }

inline void pause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Takes the lock if the word shows it free; answers whether it did.
inline bool take_if_free(Lock& l) {
    int seen = l.word.load(std::memory_order_relaxed);
    while ((seen & kHeld) == 0) {
        if (l.word.compare_exchange_weak(seen, seen | kHeld, std::memory_order_acquire,
                                         std::memory_order_relaxed))
            return true;
    }
    return false;
}

bool spin_for(Lock& l, int spins) {
    for (int i = 0; i < spins; ++i) {
        if (take_if_free(l)) return true;
        pause();
    }
    return false;
}

// Back from a sleep: kWaking stays set while this thread spins, so no
// give-back wakes another; taking the lock clears it.
bool spin_for_woken(Lock& l) {
    for (int i = 0; i < kWokenSpins; ++i) {
        int seen = l.word.load(std::memory_order_relaxed);
        if ((seen & kHeld) == 0 &&
            l.word.compare_exchange_weak(seen, (seen | kHeld) & ~kWaking, std::memory_order_acquire,
                                         std::memory_order_relaxed))
            return true;
        pause();
    }
    return false;
}

}  // namespace

std::atomic<void (*)()> lock_state::g_first_call_hook{nullptr};

void lock_state::lock_slowly(Lock& l) {
    if (spin_for(l, kSpins)) return;
    int woken = 0;  // kWaking when this thread is back from a sleep
    for (;;) {
        int seen = l.word.load(std::memory_order_relaxed);
        if ((seen & kHeld) == 0) {
            if (l.word.compare_exchange_weak(seen, (seen | kHeld) & ~woken, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return;
            continue;
        }
        // The wake-ups counted before this thread counts itself a sleeper:
        // a give-back that sees it counted adds one, and the sleep ends.
        const int wakes = l.wakes.load(std::memory_order_acquire);
        if (!l.word.compare_exchange_weak(seen, (seen + kSleeper) & ~woken, std::memory_order_acq_rel,
                                          std::memory_order_relaxed))
            continue;
        syscall(SYS_futex, futex_word(l), FUTEX_WAIT_PRIVATE, wakes, nullptr, nullptr, 0);
        l.word.fetch_sub(kSleeper, std::memory_order_relaxed);
        woken = kWaking;
        if (spin_for_woken(l)) return;
    }
}

void lock_state::wake_one(Lock& l) {
    int seen = l.word.load(std::memory_order_relaxed);
    for (;;) {
        if ((seen & (kHeld | kWaking)) != 0 || seen < kSleeper) return;
        if (l.word.compare_exchange_weak(seen, seen | kWaking, std::memory_order_acq_rel,
                                         std::memory_order_relaxed))
            break;
    }
    l.wakes.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, futex_word(l), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool try_lock(Lock& l) {
    int free = 0;
    return l.word.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed) ||
           take_if_free(l);
}

void reset(Lock& l, bool held) {
    l.word.store(held ? kHeld : 0, std::memory_order_relaxed);
    l.wakes.store(0, std::memory_order_relaxed);
}

void yield() { sched_yield(); }

void call_at_first_lock(void (*hook)()) { lock_state::g_first_call_hook.store(hook, std::memory_order_release); }

void lock_state::run_first_call_hook() {
    if (void (*const hook)() = g_first_call_hook.exchange(nullptr, std::memory_order_acq_rel)) hook();
}

void at_fork(void (*prepare)(), void (*parent)(), void (*child)()) { pthread_atfork(prepare, parent, child); }

}  // namespace vmheap::platform
