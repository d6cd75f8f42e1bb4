// The mprotect commit method: a reservation is mapped without access, and a
// commit makes its pages read-write. It works on every POSIX kernel, but
// each isolated committed page becomes a kernel mapping of its own, so
// scattered commits meet vm.max_map_count (posix_uffd.cpp avoids that).
#include <sys/mman.h>

#include "boundary/backend.h"
#include "boundary/posix_commit.h"

#if defined(VMHEAP_VALGRIND)
// Builds whose tests run under memcheck (cmake/linux-valgrind.cmake).
#include <valgrind/memcheck.h>
#endif

namespace vmheap::platform::mprotect_backend {

void* reserve(std::size_t bytes) {
    void* p =
        mmap(nullptr, reservation_span(bytes), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
#if defined(VMHEAP_VALGRIND)
    // Memcheck would report every first touch of a page as an invalid access,
    // although the fault it raises is how the page gets committed. The
    // reservation is the program's own memory, reading as zero; the guard
    // page after it stays inaccessible.
    if (p != MAP_FAILED) VALGRIND_MAKE_MEM_DEFINED(p, round_to_pages(bytes));
#endif
    return p == MAP_FAILED ? nullptr : p;
}

bool commit(void* page, std::size_t bytes) { return mprotect(page, bytes, PROT_READ | PROT_WRITE) == 0; }

}  // namespace vmheap::platform::mprotect_backend
