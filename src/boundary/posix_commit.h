// The two POSIX commit methods behind reserve, commit and release
// (posix.cpp chooses one at load and asks the test seam first; see
// CommitMethod in platform.h). Only the POSIX backend files include this.
//
// Both methods map a reservation as its pages plus one guard page that is
// never accessible, and both give it back with one munmap of that span.
#pragma once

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

// While it lives, a commit of the page at `address` on this thread is for
// a write that waits on it, so the page is filled with a copy of zeros
// (UFFDIO_COPY) instead of the shared zero page, which the write would
// fault on again at once. Nests; nullptr marks no write.
struct PendingWrite {
    explicit PendingWrite(const void* address);
    ~PendingWrite();
    PendingWrite(const PendingWrite&) = delete;
    PendingWrite& operator=(const PendingWrite&) = delete;

private:
    const void* outer_;
};

}  // namespace uffd_backend

}  // namespace vmheap::platform
