// The two POSIX commit methods behind reserve, commit and release
// (posix.cpp chooses one once, asks the test seam first, and hands each
// call to the method of its reservation; see CommitMethod in platform.h).
// Only the POSIX backend files include this.
//
// Both methods map a reservation as its pages plus one guard page that is
// never accessible, and both give it back with one munmap of that span.
#pragma once

#include <signal.h>

#include <cstddef>

namespace vmheap::platform {

namespace mprotect_backend {

// `bytes` (raised to whole pages) and the guard page, all without access;
// nullptr when the kernel refuses.
void* reserve(std::size_t bytes);

// Makes the pages read-write.
bool commit(void* page, std::size_t bytes);

}  // namespace mprotect_backend

namespace uffd_backend {

// Opens this process's userfaultfd (once) and checks on a probe page that
// missing-page faults raise SIGBUS and pages can be filled. Answers 0, or
// the errno of what the kernel (or the test seam, as EPERM) refused.
int start();

// Closes the descriptor; the kernel then drops every registration, and the
// pages of reservations still mapped read as zero without faulting.
void stop();

// `bytes` (raised to whole pages) read-write and registered for missing
// pages, and the guard page without access; nullptr when the kernel or the
// test seam refuses. Made with the mprotect method instead when the table
// of live reservations is full, when the kernel will not map the pages
// writable at once (strict overcommit), or before start().
void* reserve(std::size_t bytes);

// True when `address` lies in the registered pages of a live reservation
// of this method: a SIGBUS there is the first touch of a missing page.
// Async-signal-safe.
bool holds(const void* address);

enum class Filled { NotOurs, Yes, No };

// Fills the missing pages of `bytes` at `page` (a page already filled, by
// another thread maybe, counts as filled). NotOurs when `page` is not in a
// reservation of this method. Async-signal-safe.
Filled commit(void* page, std::size_t bytes);

// The same with copies of zeros for every page, for an access that is to
// write without a fault (platform::commit_writable).
Filled commit_writable(void* page, std::size_t bytes);

// Takes a reservation that was just unmapped out of the table; nothing
// when it was not one of this method.
void forget(const void* base);

// Whether a reservation of this method may be live: from the first one
// made until stop(). Until then holds, commit, forget and Fault have nothing
// to find, and the shared code does not ask them: in a process that has
// committed with mprotect since its load they are never called.
// Async-signal-safe.
bool in_use();

// What a fault is to this method's reservations (posix_uffd_fault.cpp).
// - Plain: nothing of theirs; the signal means what the kernel raised it for.
// - MissingPage: SIGBUS at a page that was never filled. To the filters,
//   and to whoever the fault is passed on to, it is what an uncommitted page
//   of an mprotect reservation raises: an access violation.
// - Refused: SIGSEGV at a registered page. A missing page raises SIGBUS
//   there, so the page is filled and its protection refused the access.
enum class FaultKind { Plain, MissingPage, Refused };

// One fault, while the handler dispatches it on this thread: its kind, and
// for a write to a missing page, that page marked as one a write waits on,
// until the Fault ends. A commit fills a marked page with a copy of zeros
// (UFFDIO_COPY) instead of the shared zero page, which the write would
// fault on again at once. Nests. Async-signal-safe.
class Fault {
public:
    Fault(int signo, const siginfo_t* info, bool write);
    ~Fault();
    Fault(const Fault&) = delete;
    Fault& operator=(const Fault&) = delete;

    FaultKind kind() const { return kind_; }

private:
    FaultKind kind_;
    const void* outer_;  // the page marked before this fault, restored at its end
};

// True when `page` is the one a write on this thread waits on (Fault).
bool write_waits_on(const void* page);

// Passes a missing page no section took on, through `pass_on`, as the
// SIGSEGV an uncommitted mprotect page raises; when that leaves the default
// action in place, raises the SIGSEGV (the access would only raise SIGBUS
// again), and the process ends of it as it would under mprotect.
void pass_on_missing_page(siginfo_t* info, void* context, void (*pass_on)(int, siginfo_t*, void*));

}  // namespace uffd_backend

}  // namespace vmheap::platform
