// The platform layer: the few services of the operating system the core
// needs, one backend per platform (win32.cpp; posix.cpp with its two commit
// methods beside it). Nothing outside the backends includes an
// operating-system header.
//
// Rules for all of them:
// - Addresses passed in are page-aligned unless said otherwise; sizes are
//   in bytes.
// - Nothing allocates from a general-purpose allocator, and everything the
//   fault path calls (commit, show_error) is async-signal-safe.
// - Every memory call first asks the test seam (below), which can make it
//   fail as the platform would.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct _EXCEPTION_POINTERS;  // vmheap.h: the system's own on Windows

namespace vmheap {
struct CallFrame;  // boundary/call.h
}

namespace vmheap::platform {

#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// Size of one page, a power of two.
std::size_t page_size();

// `bytes` of fresh read-write memory reading as zero, or nullptr.
void* allocate(std::size_t bytes);

// Gives back what allocate() answered, with the same size.
bool deallocate(void* block, std::size_t bytes);

// Reserves `bytes` (raised to whole pages) of address space without access,
// or answers nullptr. The addresses just past the reservation never belong
// to another mapping, so an access there always faults.
void* reserve(std::size_t bytes);

// Makes the `bytes` at `page` (inside a reservation) read-write. A page that
// was not committed before reads as zero. false when the platform refuses.
bool commit(void* page, std::size_t bytes);

// Makes the `bytes` at `page` (inside a reservation, none of them committed
// yet) read-write now, for an access of the library's own that is to come
// without a fault: no signal, whatever the thread's signal mask or the
// handlers the program installed, and no second fault at the first write
// (with userfaultfd the pages are filled with copies of zeros, never with
// the shared zero page). A page another thread filled meanwhile keeps its
// contents. false when the platform refuses.
bool commit_writable(void* page, std::size_t bytes);

// True when the page that holds `address` (any address) can be read. Found
// without touching the page, so it never faults; not a memory call, so the
// test seam does not see it. For checks, not for the fault path.
bool is_committed(const void* address);

// True when every page of the `bytes` at `page` can be read, found as
// is_committed finds one page, in one system call where the kernel allows.
// A committed page that was never touched may be mapped to the shared zero
// page by the look, as by a read.
bool pages_committed(const void* page, std::size_t bytes);

// Gives back a whole allocation or reservation made at `base` with the size
// it was made with, committed pages included. false when the platform
// refused (the memory then stays mapped).
bool release(void* base, std::size_t bytes);

// Writes the current directory, zero-terminated, into `buffer`. false when
// it does not fit into `capacity` characters or cannot be read.
bool current_directory(char* buffer, std::size_t capacity);

// The value of environment variable `name`: answers its length and, when
// that is below `capacity`, writes it zero-terminated into `buffer`.
// Answers -1 when the variable is not set.
long environment(const char* name, char* buffer, std::size_t capacity);

// One line of text on standard error, as it stands.
void tell(const char* text);

// The error box: caption "Error", the text as given, no owner. Returns once
// it is dismissed (at once where there is no one to dismiss it).
void show_error(const char* text);

// Reads the exception a guarded section's filter was handed: true for an
// access violation by a read or a write, with the address it faulted at in
// *address; false for any other exception, an execute fault, a record that
// names no address (fewer than two parameters), or when `pointers` or its
// record is missing.
bool access_violation_at(const _EXCEPTION_POINTERS* pointers, std::uintptr_t* address);

// What committing `page` (inside a reservation) can do for the access
// violation in `pointers`, which access_violation_at accepted:
// - Uncommitted: the page is not committed; committing it mends the fault.
// - Committed: it is committed already (perhaps with a protection its owner
//   chose since): committing it again would mend nothing, and answering -1
//   would fault again for ever.
// - RunAgain: a fault the processor raised on a page that was committed
//   since, by another thread: the access succeeds if it runs again.
// Async-signal-safe; it may make a system call or two.
enum class PageState { Uncommitted, Committed, RunAgain };
PageState fault_page_state(const _EXCEPTION_POINTERS* pointers, std::uintptr_t page);

// Writes `text` on standard error and ends the process at once: for a state
// the library cannot go on from, found in fault context. Async-signal-safe.
[[noreturn]] void abandon(const char* text);

// Installs the process-wide fault handler that feeds the guarded sections,
// and removes it again. Called at load and unload. On POSIX installing also
// chooses how pages are committed (below).
void install_fault_handler();
void remove_fault_handler();

#if !defined(_WIN32)
// How reservations are committed on POSIX.
// - Mprotect: a reservation is mapped without access and a commit makes its
//   pages read-write; a first touch raises SIGSEGV. Every isolated committed
//   page becomes a kernel mapping of its own.
// - Uffd: a reservation is mapped read-write and registered with
//   userfaultfd for missing pages; a first touch raises SIGBUS, which the
//   guarded sections see as the same access violation, and a commit fills
//   the page. The kernel mapping never splits.
enum class CommitMethod { Mprotect, Uffd };

// The method new reservations are made with. install_fault_handler chooses
// it once: VMHEAP_COMMIT=mprotect or =uffd forces one, otherwise uffd where
// the kernel allows it.
CommitMethod commit_method();

// The choice install_fault_handler makes for a VMHEAP_COMMIT value
// (nullptr when unset), saying on standard error when the value cannot be
// honoured. Starts userfaultfd when it answers Uffd; switches nothing.
CommitMethod choose_commit_method(const char* setting);

// For tests and benchmarks: reservations made from now on use `method`;
// those made before keep theirs. false, and nothing changes, when the
// method cannot work here.
bool use_commit_method(CommitMethod method);
#endif

// A lock of library state (the handle table's, one heap's), taken and given
// back by one thread; it is not recursive, and never taken in fault
// context. On POSIX a thread that finds it held sleeps; a release wakes at
// most one sleeper, and none while a woken one is still waiting or another
// thread already holds the lock again. The holder keeps the lock for a run
// of calls, and it changes hands every few milliseconds while it is wanted,
// not at every release. All zero is free: a Lock at namespace scope needs
// no set-up.
#if defined(_WIN32)
struct Lock {
    void* word = nullptr;  // a slim reader/writer lock, taken exclusively
};
void lock(Lock& l);
void unlock(Lock& l);
#else
struct Lock {
    std::atomic<int> word{0};   // the state: posix_lock.cpp
    std::atomic<int> wakes{0};  // the futex sleepers wait on: counts the wake-ups
};
#endif
// Takes the lock when it is free and answers true; never waits.
bool try_lock(Lock& l);
// Makes the lock free (held: held, by whoever held it before) without a
// wake-up: for a forked child, whose only thread is the forking one, and
// for a process whose other threads the system has ended.
void reset(Lock& l, bool held);
// Lets other threads run for a moment.
void yield();

// The exported call this thread is inside: its frame (call.h), on the
// call's own stack; nullptr outside a call. Async-signal-safe.
#if defined(_WIN32)
CallFrame* current_call();
void set_current_call(CallFrame* frame);
// Every exported call that enters runs this first (POSIX: a hook, below).
inline void note_call_entry() {}
#endif

#if !defined(_WIN32)
// Runs `hook` once, at the next exported call that enters (the shared
// library's load arms its exit handler that way once the program runs).
void call_at_first_lock(void (*hook)());

// The three handlers of pthread_atfork, registered once.
void at_fork(void (*prepare)(), void (*parent)(), void (*child)());
#endif

// ---------------------------------------------------------------------------
// The calling thread's failure reason: one int a thread, 0 until a call
// sets it. Safe in signal context and in every thread, the first touch
// included (no allocation).
void set_thread_reason(int code);
int thread_reason();

// ---------------------------------------------------------------------------
// Test seam: before each memory call the hook, when set, is asked whether
// that call is to fail. It is also how tests count the calls. Register is
// the userfaultfd method's registration of a reservation's pages, asked
// after Reserve (a refused one makes the reservation fail), again for each
// live reservation in a forked child, and once for a probe page when the
// method starts.
enum class Op { Allocate, Reserve, Commit, Release, Register };
constexpr int kOpCount = 5;
using FailHook = bool (*)(Op op, std::size_t bytes, void* context);
void set_fail_hook(FailHook hook, void* context);

}  // namespace vmheap::platform

#if !defined(_WIN32)
#include "boundary/posix_lock.h"
#endif
