// The userfaultfd commit method. A reservation's pages are mapped read-write
// at once and registered for missing pages with UFFD_FEATURE_SIGBUS: the
// first touch of a page raises SIGBUS (BUS_ADRERR, the exact address) in the
// touching thread, and a commit fills the page, with UFFDIO_ZEROPAGE, or with
// UFFDIO_COPY of a zero page for a write that waits on it. Filled pages never
// split the kernel's mapping, so scattered commits do not run into
// vm.max_map_count as they do with mprotect. A kernel access to a missing
// page fails with EFAULT, as it does to an mprotect reservation's.
//
// Registrations belong to the process that made them. A forked child
// inherits the pages but not their registration, and the descriptor it
// inherits still fills the parent's pages. So the child opens a descriptor of
// its own and registers every live reservation again before fork returns in
// it (pthread_atfork); hence the fixed table of live reservations below,
// which the fault handler reads too. A fork that runs no such handler
// (_Fork, a bare clone) is found at the child's first reservation, commit or
// missing-page fault, through a page the kernel clears in every child
// (MADV_WIPEONFORK), and the child registers again then.
#include <errno.h>
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "boundary/backend.h"
#include "boundary/posix_commit.h"

namespace vmheap::platform::uffd_backend {

namespace {

// One live reservation: its registered pages [base, base + bytes), without
// the guard page. Lock-free, because the fault handler reads the table while
// another thread may reserve or release.
// - base: 0 when the slot is free, kClaimed while it is being filled in, else
//   the first page. Written last when a slot is filled, first when freed.
// - registered: false only in a forked child that could not register the
//   reservation again; its pages are then plain memory that reads as zero
//   without faulting, and a commit has nothing to fill.
struct Reservation {
    std::atomic<std::uintptr_t> base{0};
    std::atomic<std::size_t> bytes{0};
    std::atomic<bool> registered{false};
};

constexpr std::uintptr_t kClaimed = 1;  // never a page address
// The library holds at most 64 regions and two per heap; the rest is room
// for reservations made through the platform layer directly. Past it, new
// reservations are made with the mprotect method.
constexpr int kCapacity = 1024;
Reservation g_table[kCapacity];
std::atomic<int> g_used{0};  // slots from this one on have never been claimed

std::atomic<int> g_descriptor{-1};
// Counts the descriptors a forked child opened for itself: a call that read
// g_descriptor before a fork on its own thread (from a signal handler) and
// finds the count changed after uses the child's instead. Stored after
// g_descriptor, read before it.
std::atomic<unsigned> g_generation{0};
const void* g_zero_page = nullptr;  // read-only and never written: UFFDIO_COPY's source
// 1 in the process whose descriptor g_descriptor is; on a page that reads 0
// in any forked child. nullptr where the kernel cannot wipe pages on fork.
std::atomic<unsigned>* g_owner_mark = nullptr;

// A partial fill that reports no progress is tried again this often.
constexpr int kRetries = 16;

constexpr char kChildUnregistered[] =
    "vmheap: a forked child could not register its reservations with userfaultfd again; "
    "their uncommitted pages read as zero without faulting\n";

std::uintptr_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// This process's userfaultfd, delivering missing-page faults as SIGBUS, or -1
// with errno. Without privilege (CAP_SYS_PTRACE, or
// vm.unprivileged_userfaultfd) the kernel only allows one that handles faults
// in user mode: the library needs no more, since a kernel access to a missing
// page is to fail with EFAULT either way.
int open_descriptor() {
    int fd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (fd < 0 && errno == EPERM)
        fd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
    if (fd < 0) return -1;
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = UFFD_FEATURE_SIGBUS;
    int refused = 0;
    if (ioctl(fd, UFFDIO_API, &api) != 0) {
        refused = errno;
    } else if ((api.features & UFFD_FEATURE_SIGBUS) == 0) {
        refused = ENOTSUP;
    }
    if (refused == 0) return fd;
    close(fd);
    errno = refused;
    return -1;
}

// Registers the `bytes` at `base` for missing pages, after asking the test
// seam (a refusal there fails as the kernel's EPERM). false with errno.
bool register_pages(int fd, std::uintptr_t base, std::size_t bytes) {
    if (seam_fails(Op::Register, bytes)) {
        errno = EPERM;
        return false;
    }
    uffdio_register range{};
    range.range.start = base;
    range.range.len = bytes;
    range.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (ioctl(fd, UFFDIO_REGISTER, &range) != 0) return false;
    constexpr std::uint64_t kFills = (1ull << _UFFDIO_COPY) | (1ull << _UFFDIO_ZEROPAGE);
    if ((range.ioctls & kFills) == kFills) return true;
    errno = ENOTSUP;  // the registration goes with the mapping
    return false;
}

// Fills the missing pages of [start, start + bytes): with copies of zeros
// when `copy`, a page at a time (the source is one page), else with the
// shared zero page. A page that was filled already counts as filled. false
// with errno.
bool fill(int fd, std::uintptr_t start, std::size_t bytes, bool copy) {
    const std::size_t page = page_size();
    std::size_t done = 0;
    int retries = 0;
    while (done < bytes) {
        const std::size_t asked = copy ? page : bytes - done;
        bool whole;
        std::int64_t filled;  // bytes filled before the call stopped, or -errno
        if (copy) {
            uffdio_copy request{};
            request.dst = start + done;
            request.src = address_of(g_zero_page);
            request.len = asked;
            request.mode = UFFDIO_COPY_MODE_DONTWAKE;  // no thread waits: faults arrive as SIGBUS
            whole = ioctl(fd, UFFDIO_COPY, &request) == 0;
            filled = request.copy;
        } else {
            uffdio_zeropage request{};
            request.range.start = start + done;
            request.range.len = asked;
            request.mode = UFFDIO_ZEROPAGE_MODE_DONTWAKE;
            whole = ioctl(fd, UFFDIO_ZEROPAGE, &request) == 0;
            filled = request.zeropage;
        }
        if (whole) {
            done += asked;
            continue;
        }
        if (errno == EEXIST) {
            done += page;  // another thread, or an earlier commit, filled it
        } else if (errno == EAGAIN && filled > 0) {
            done += static_cast<std::size_t>(filled);  // stopped at a page filled before
        } else if (errno != EAGAIN || ++retries > kRetries) {
            return false;
        }
    }
    return true;
}

Reservation* find(std::uintptr_t address) {
    const int used = g_used.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
        const std::uintptr_t base = g_table[i].base.load(std::memory_order_acquire);
        if (base <= kClaimed || address < base) continue;
        if (address - base < g_table[i].bytes.load(std::memory_order_relaxed)) return &g_table[i];
    }
    return nullptr;
}

Reservation* claim_slot() {
    for (int i = 0; i < kCapacity; ++i) {
        std::uintptr_t free = 0;
        if (!g_table[i].base.compare_exchange_strong(free, kClaimed, std::memory_order_acq_rel)) continue;
        int used = g_used.load(std::memory_order_relaxed);
        while (used <= i && !g_used.compare_exchange_weak(used, i + 1, std::memory_order_acq_rel)) {
        }
        return &g_table[i];
    }
    return nullptr;
}

void publish(Reservation& slot, std::uintptr_t base, std::size_t bytes) {
    slot.bytes.store(bytes, std::memory_order_relaxed);
    slot.registered.store(true, std::memory_order_relaxed);
    slot.base.store(base, std::memory_order_release);
}

// One page through the whole cycle: mapped, registered, filled, unmapped.
// Answers 0 or the errno of the refusal.
int try_probe_page(int fd) {
    const std::size_t page = page_size();
    void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return errno;
    int refused = 0;
    if (!register_pages(fd, address_of(p), page) || !fill(fd, address_of(p), page, false)) {
        refused = errno != 0 ? errno : EINVAL;
    }
    munmap(p, page);
    return refused;
}

// Whether the reservation at `base` is still mapped: a release unmaps it
// whole, so its first page tells (mincore fails with ENOMEM where nothing
// is mapped).
bool mapped(std::uintptr_t base) {
    const int saved = errno;
    unsigned char resident;
    const bool there = mincore(reinterpret_cast<void*>(base), 1, &resident) == 0 || errno != ENOMEM;
    errno = saved;
    return there;
}

// Runs in a forked child before fork returns there (pthread_atfork): the
// inherited descriptor would fill the parent's pages, and none of the
// child's pages are registered. Only system calls, as fork may have been
// called from a signal handler.
void register_again_in_child() {
    const int inherited = g_descriptor.exchange(-1);
    if (inherited < 0) return;
    close(inherited);
    const int fd = open_descriptor();
    bool all = true;
    const int used = g_used.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
        Reservation& slot = g_table[i];
        const std::uintptr_t base = slot.base.load(std::memory_order_acquire);
        if (base == kClaimed)
            slot.base.store(0, std::memory_order_release);  // its thread is not in the child
        if (base <= kClaimed) continue;
        const std::size_t bytes = slot.bytes.load(std::memory_order_relaxed);
        const bool registered = fd >= 0 && register_pages(fd, base, bytes);
        if (!registered && !mapped(base)) {
            // Released in the parent, by a thread that had unmapped it but
            // not yet taken it out of the table when the fork came.
            slot.base.store(0, std::memory_order_release);
            continue;
        }
        slot.registered.store(registered, std::memory_order_release);
        all = all && registered;
    }
    g_descriptor.store(fd, std::memory_order_release);
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    if (g_owner_mark != nullptr) g_owner_mark->store(1, std::memory_order_release);
    if (!all) [[maybe_unused]]
        const ssize_t n = write(STDERR_FILENO, kChildUnregistered, sizeof kChildUnregistered - 1);
}

// When a fork on this thread (from a signal handler) gave the process a
// descriptor of its own since `generation` was read, registers the pages
// with it and answers whether that worked (updating `generation`); false
// when there was no such fork.
bool registered_after_fork(unsigned& generation, std::uintptr_t base, std::size_t bytes) {
    bool registered = false;
    for (unsigned now; (now = g_generation.load(std::memory_order_acquire)) != generation;) {
        generation = now;
        registered = register_pages(g_descriptor.load(std::memory_order_acquire), base, bytes);
    }
    return registered;
}

// A child whose fork ran none of our handlers registers again here, once,
// at its first reservation, commit or missing-page fault.
void own_descriptor() {
    std::atomic<unsigned>* const mark = g_owner_mark;
    if (mark == nullptr || mark->load(std::memory_order_acquire) != 0) return;
    if (mark->exchange(1, std::memory_order_acq_rel) == 0) register_again_in_child();
}

// The page of g_owner_mark, set; nullptr where the kernel cannot wipe it.
std::atomic<unsigned>* make_owner_mark() {
    void* page = mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    if (madvise(page, page_size(), MADV_WIPEONFORK) != 0) {
        munmap(page, page_size());
        return nullptr;
    }
    auto* mark = new (page) std::atomic<unsigned>(1);
    return mark;
}

}  // namespace

int start() {
    if (g_descriptor.load(std::memory_order_acquire) >= 0) return 0;
    if (g_zero_page == nullptr) {
        void* zeros = mmap(nullptr, page_size(), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (zeros == MAP_FAILED) return errno;
        g_zero_page = zeros;
    }
    const int fd = open_descriptor();
    if (fd < 0) return errno;
    int refused = try_probe_page(fd);
    static bool s_fork_handler = false;
    if (refused == 0 && !s_fork_handler) {
        refused = pthread_atfork(nullptr, nullptr, register_again_in_child);
        s_fork_handler = refused == 0;
    }
    if (refused != 0) {
        close(fd);
        return refused;
    }
    if (g_owner_mark == nullptr) g_owner_mark = make_owner_mark();
    g_descriptor.store(fd, std::memory_order_release);
    return 0;
}

void stop() {
    const int fd = g_descriptor.exchange(-1);
    if (fd >= 0) close(fd);
    if (g_owner_mark != nullptr) munmap(static_cast<void*>(g_owner_mark), page_size());
    g_owner_mark = nullptr;
    // Only the slots ever claimed: the rest of the table was never touched,
    // and touching it would fault in its pages at every unload.
    const int used = g_used.exchange(0, std::memory_order_acq_rel);
    for (int i = 0; i < used; ++i) g_table[i].base.store(0, std::memory_order_release);
    if (g_zero_page != nullptr) munmap(const_cast<void*>(g_zero_page), page_size());
    g_zero_page = nullptr;
}

void* reserve(std::size_t bytes) {
    own_descriptor();
    const int fd = g_descriptor.load(std::memory_order_acquire);
    Reservation* slot = fd >= 0 ? claim_slot() : nullptr;
    if (slot == nullptr) return mprotect_backend::reserve(bytes);
    const std::size_t pages = round_to_pages(bytes);
    const std::size_t span = reservation_span(bytes);
    void* p = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        slot->base.store(0, std::memory_order_release);
        return nullptr;
    }
    if (mprotect(p, pages, PROT_READ | PROT_WRITE) != 0) {
        // Under strict overcommit the kernel charges writable private pages
        // when they are mapped, not when they are touched: this reservation
        // stays one of the mprotect method, charged page by page.
        slot->base.store(0, std::memory_order_release);
        return p;
    }
    // Where transparent huge pages are on for every mapping, the first write
    // to a missing page in each 2 MiB would have the kernel clear a huge
    // page, find the registration and free the page again: measured here,
    // ten commits' time. Advice only: a kernel that refuses it changes no
    // result.
    madvise(p, pages, MADV_NOHUGEPAGE);
    unsigned generation = g_generation.load(std::memory_order_acquire);
    if (!register_pages(fd, address_of(p), pages) &&
        !registered_after_fork(generation, address_of(p), pages)) {
        slot->base.store(0, std::memory_order_release);
        munmap(p, span);
        return nullptr;
    }
    publish(*slot, address_of(p), pages);
    // Forked here, from a signal handler, the child found this slot only
    // claimed: it registers the pages now that they are published.
    registered_after_fork(generation, address_of(p), pages);
    return p;
}

bool holds(const void* address) {
    own_descriptor();
    const Reservation* slot = find(address_of(address));
    return slot != nullptr && slot->registered.load(std::memory_order_acquire);
}

namespace {

Filled fill_pages(void* page, std::size_t bytes, bool copy) {
    own_descriptor();
    const Reservation* slot = find(address_of(page));
    if (slot == nullptr) return Filled::NotOurs;
    if (!slot->registered.load(std::memory_order_acquire)) return Filled::Yes;
    for (;;) {
        // A fill with a descriptor that a fork (from a signal handler here)
        // replaced is made again with the child's.
        const unsigned generation = g_generation.load(std::memory_order_acquire);
        if (fill(g_descriptor.load(std::memory_order_acquire), address_of(page), bytes, copy))
            return Filled::Yes;
        if (g_generation.load(std::memory_order_acquire) == generation) return Filled::No;
    }
}

}  // namespace

Filled commit(void* page, std::size_t bytes) {
    return fill_pages(page, bytes, bytes == page_size() && write_waits_on(page));
}

Filled commit_writable(void* page, std::size_t bytes) { return fill_pages(page, bytes, true); }

void forget(const void* base) {
    const int used = g_used.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
        std::uintptr_t expected = address_of(base);
        if (g_table[i].base.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return;
    }
}

bool in_use() { return g_used.load(std::memory_order_acquire) > 0; }

}  // namespace vmheap::platform::uffd_backend
