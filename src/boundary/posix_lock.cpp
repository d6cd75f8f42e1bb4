// The locks on POSIX (Linux): one word each and a futex.
//
// The word holds kHeld while a thread holds the lock, kWaking while a
// sleeper has been woken and has not yet taken the lock or gone back to
// sleep, kHandOff while that woken thread has waited so long that the lock
// is kept for it, and kSleeper once for every thread that sleeps on it, or
// is on its way to or from sleep. Sleepers wait on a second word, `wakes`,
// which only a wake-up changes: the lock word changes on every take and
// give-back, and a sleep on it would end at once, again and again, while
// the lock is busy.
//
// A thread that finds the lock held reads `wakes`, counts itself a sleeper
// and sleeps while `wakes` stays as it read it. A give-back that sees it
// counted adds to `wakes` before it wakes, so no wake-up is lost between
// the count and the sleep. It does not spin first: a waiter that reads the
// word again and again takes its cache line from the holder at every read,
// and the lock the moment the holder lets it go between two calls.
//
// A give-back wakes one sleeper only when there is one, no woken one is
// still about, and the lock is still free: a thread that took it in between
// gives it back in turn and wakes then. The woken thread takes the lock if
// it stays free a while; else it naps with kWaking still set, so that no
// give-back meanwhile pays for a wake-up, looks again after every nap, and
// after kDozeNs sets kHandOff and waits, spinning, for the holder's next
// give-back: no other thread takes the lock while kHandOff is set. So while
// the lock is wanted, the thread that holds it takes it again and again
// with the heap's records in its cache, the others sleep, and the lock
// changes hands about once a kDozeNs, to each waiting thread in turn as
// every new holder wakes the next: none starves.
//
// kWaking is always cleared: the releaser that sets it wakes a thread asleep
// in the kernel, or, when none is yet, every counted sleeper is on its way
// and finds `wakes` changed, so that some thread comes back from a sleep,
// and it takes the lock in the end (clearing kWaking and kHandOff) or goes
// back to sleep (clearing kWaking). One that clears it without having been
// the one woken only costs a wake-up more. kHandOff is set only by a thread
// that then spins until it holds the lock.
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
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "boundary/platform.h"

namespace vmheap::platform {

namespace lock_state {
const char* const g_one_thread = &__libc_single_threaded;
__attribute__((tls_model("initial-exec"))) __thread CallFrame* t_call = nullptr;
}  // namespace lock_state

namespace {
using lock_state::kHandOff;
using lock_state::kHeld;
using lock_state::kSleeper;
using lock_state::kWaking;

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "the futex is the atomic's own int");

// A woken thread takes the lock when it has stayed free for kIdlePauses
// pauses (some microseconds: a holder that comes back for its next call
// keeps it), naps kNapNs at a time, and asks for the lock (kHandOff) after
// kDozeNs. Measured with eight threads on one heap (make bench, row 8):
// every change of hands moves the heap's records to another core, which
// then fetches them line by line, some hundreds of microseconds in all; a
// change every 3 ms keeps that to a fraction of the time, where 1 ms cost
// a third more. A lock given back for good is found within a nap.
constexpr long long kDozeNs = 3000000;
constexpr long long kNapNs = 300000;
constexpr int kIdlePauses = 200;
// A thread that waits for a hand-off yields its processor this often, so
// that a holder that was preempted gets it back.
constexpr int kSpinsBeforeYield = 1000;

int* futex_word(Lock& l) { return reinterpret_cast<int*>(&l.wakes); }

inline void pause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Takes the lock if the word shows it free and not kept for a woken
// thread, clearing `clear` (kWaking for a thread back from a sleep);
// answers whether it did.
inline bool take_if_free(Lock& l, int clear) {
    int seen = l.word.load(std::memory_order_relaxed);
    while ((seen & (kHeld | kHandOff)) == 0) {
        if (l.word.compare_exchange_weak(seen, (seen | kHeld) & ~clear, std::memory_order_acquire,
                                         std::memory_order_relaxed))
            return true;
    }
    return false;
}

// Takes the lock if it stays free for kIdlePauses pauses.
bool take_if_idle(Lock& l, int clear) {
    for (int i = 0; i < kIdlePauses; ++i) {
        if ((l.word.load(std::memory_order_relaxed) & (kHeld | kHandOff)) != 0) return false;
        pause();
    }
    return take_if_free(l, clear);
}

// The kernel's timespec for the futex call: two longs on both x86 ABIs,
// whatever the C library's time_t.
struct FutexTimeout {
    long seconds;
    long nanoseconds;
};

void sleep_while(Lock& l, int wakes, const FutexTimeout* timeout) {
    syscall(SYS_futex, futex_word(l), FUTEX_WAIT_PRIVATE, wakes, timeout, nullptr, 0);
}

long long now_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A woken thread that has waited its turn: keeps the lock for itself and
// takes it at the holder's next give-back.
void take_handed_off(Lock& l) {
    for (int i = 1;; ++i) {
        int seen = l.word.load(std::memory_order_relaxed);
        if ((seen & kHeld) == 0) {
            if (l.word.compare_exchange_weak(seen, (seen | kHeld) & ~(kHandOff | kWaking),
                                             std::memory_order_acquire, std::memory_order_relaxed))
                return;
            continue;
        }
        if ((seen & kHandOff) == 0) {
            l.word.compare_exchange_weak(seen, seen | kHandOff, std::memory_order_relaxed,
                                         std::memory_order_relaxed);
            continue;
        }
        pause();
        if (i % kSpinsBeforeYield == 0) sched_yield();
    }
}

// Back from a sleep: kWaking stays set while this thread naps, so no
// give-back wakes another. Answers false, having taken nothing, when
// another thread cleared kWaking meanwhile: this one then sleeps again.
// A nap that a wake-up meant for another thread ends early is only
// shorter.
bool take_as_woken(Lock& l) {
    const long long until = now_ns() + kDozeNs;
    for (;;) {
        if (take_if_idle(l, kWaking)) return true;
        const int wakes = l.wakes.load(std::memory_order_acquire);
        if ((l.word.load(std::memory_order_relaxed) & kWaking) == 0) return false;
        const long long left = until - now_ns();
        if (left <= 0) break;
        const long long nap = left < kNapNs ? left : kNapNs;
        const FutexTimeout timeout{static_cast<long>(nap / 1000000000), static_cast<long>(nap % 1000000000)};
        sleep_while(l, wakes, &timeout);
    }
    take_handed_off(l);
    return true;
}

}  // namespace

std::atomic<void (*)()> lock_state::g_first_call_hook{nullptr};

void lock_state::lock_slowly(Lock& l) {
    for (;;) {
        int seen = l.word.load(std::memory_order_relaxed);
        if ((seen & (kHeld | kHandOff)) == 0) {
            if (l.word.compare_exchange_weak(seen, seen | kHeld, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return;
            continue;
        }
        // The wake-ups counted before this thread counts itself a sleeper:
        // a give-back that sees it counted adds one, and the sleep ends.
        const int wakes = l.wakes.load(std::memory_order_acquire);
        if (!l.word.compare_exchange_weak(seen, seen + kSleeper, std::memory_order_acq_rel,
                                          std::memory_order_relaxed))
            continue;
        sleep_while(l, wakes, nullptr);
        l.word.fetch_sub(kSleeper, std::memory_order_relaxed);
        if (take_as_woken(l)) return;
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

// Takes a free lock even when it is kept for a woken thread, which then
// waits for this give-back: fork's lock_everything must not find a lock
// free and leave it to another thread.
bool try_lock(Lock& l) {
    int seen = 0;
    while (!l.word.compare_exchange_weak(seen, seen | kHeld, std::memory_order_acquire,
                                         std::memory_order_relaxed))
        if ((seen & kHeld) != 0) return false;
    return true;
}

void reset(Lock& l, bool held) {
    l.word.store(held ? kHeld : 0, std::memory_order_relaxed);
    l.wakes.store(0, std::memory_order_relaxed);
}

void yield() { sched_yield(); }

void call_at_first_lock(void (*hook)()) {
    lock_state::g_first_call_hook.store(hook, std::memory_order_release);
}

void lock_state::run_first_call_hook() {
    if (void (*const hook)() = g_first_call_hook.exchange(nullptr, std::memory_order_acq_rel)) hook();
}

void at_fork(void (*prepare)(), void (*parent)(), void (*child)()) { pthread_atfork(prepare, parent, child); }

}  // namespace vmheap::platform
