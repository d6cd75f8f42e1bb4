// The halves of the POSIX lock that every call runs, inline: an uncontended
// take is one compare-and-swap and a give-back one subtraction, and while
// the process has one thread each is a load and a plain store. Every other
// case, and the meaning of the lock word, is in posix_lock.cpp. The
// thread's current call is an initial-exec thread-local, so reading it
// never allocates, not even on a thread's first call from a signal handler.
#pragma once

#include <atomic>

namespace vmheap::platform {

namespace lock_state {
// The lock word: kHeld while held, kWaking while a woken sleeper has not
// taken the lock or gone back to sleep yet, kHandOff while that thread has
// waited long enough that no other may take the lock before it, and
// kSleeper for each thread asleep on the lock (posix_lock.cpp).
constexpr int kHeld = 1;
constexpr int kWaking = 2;
constexpr int kHandOff = 4;
constexpr int kSleeper = 8;

// The C library's own flag: non-zero while the process has one thread.
// Read through this pointer so that no system header is needed here.
extern const char* const g_one_thread;
extern __attribute__((tls_model("initial-exec"))) __thread CallFrame* t_call;

// Set by call_at_first_lock, cleared by the call that runs it.
extern std::atomic<void (*)()> g_first_call_hook;

void lock_slowly(Lock& l);
void wake_one(Lock& l);
void run_first_call_hook();
}  // namespace lock_state

// Every exported call that enters runs this first: one relaxed load while
// no hook is armed.
inline void note_call_entry() {
    if (lock_state::g_first_call_hook.load(std::memory_order_relaxed) != nullptr)
        lock_state::run_first_call_hook();
}

inline void lock(Lock& l) {
    using namespace lock_state;
    if (*g_one_thread != 0 && l.word.load(std::memory_order_relaxed) == 0) {
        l.word.store(kHeld, std::memory_order_relaxed);
        return;
    }
    int free = 0;
    if (l.word.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    lock_slowly(l);
}

// No other thread, so no sleeper: the word goes back to 0 with a plain
// store. A thread made while the lock was held clears the flag, and the
// give-back then takes the path that wakes.
inline void unlock(Lock& l) {
    using namespace lock_state;
    if (*g_one_thread != 0) {
        l.word.store(0, std::memory_order_relaxed);
        return;
    }
    if (l.word.fetch_sub(kHeld, std::memory_order_release) != kHeld) wake_one(l);
}

inline CallFrame* current_call() { return lock_state::t_call; }
inline void set_current_call(CallFrame* frame) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    lock_state::t_call = frame;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace vmheap::platform
