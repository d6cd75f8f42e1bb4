// The library lock on POSIX: a mutex, with the holder's depth in an
// initial-exec thread-local so that a thread can take it again without a
// second acquisition (and without allocating on its first touch).
//
// fork: the prepare handler takes the lock, so no call is half done when
// the address space is copied; the parent gives it back, and the child,
// whose only thread is the forking one, starts with a fresh mutex. A thread
// that forks from inside a call (from a filter) keeps holding it in both.
#include <pthread.h>

#include "boundary/platform.h"

namespace vmheap::platform {

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
__attribute__((tls_model("initial-exec"))) thread_local unsigned t_depth = 0;  // calls this thread is inside
void (*g_first_lock_hook)() = nullptr;  // read and cleared under the lock

void before_fork() { lock_library(); }
void after_fork_in_parent() { unlock_library(); }
void after_fork_in_child() {
    if (--t_depth == 0) pthread_mutex_init(&g_lock, nullptr);
}

// Registered once per load; unloading the library takes the handlers away
// with it.
__attribute__((constructor)) void register_fork_handlers() {
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace

void lock_library() {
    if (t_depth++ != 0) return;
    pthread_mutex_lock(&g_lock);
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
    if (--t_depth == 0) pthread_mutex_unlock(&g_lock);
}

}  // namespace vmheap::platform
