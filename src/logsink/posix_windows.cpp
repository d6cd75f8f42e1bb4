// The mapping of one log window (posix_windows.h): where it goes, its
// first faults, the anonymous memory put under it when its file is cut, and
// the table of window starts that the fault handler asks. Which windows the
// log maps, and when, is the writer's business (sink_posix.cpp).
#include "logsink/posix_windows.h"

#include <errno.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "logsink/seam.h"

namespace logsink::posix {

namespace {

// Windows' room left free after a window that could not follow the one
// before it (map_aligned): 128 MiB of address space, reserved for a moment,
// on 64-bit builds; 32 MiB on 32-bit ones.
constexpr std::size_t kRoomWindows = sizeof(void*) == 8 ? 64 : 16;

// The start of every mapped window, for the fault handler to tell
// its own faults from the library's in a probe or two: an open-addressed
// table, at most half full, 0 marking a free slot. A start is added before
// its window is published and stays until forget_windows.
constexpr std::size_t kStartSlots = 2 * kWindows;
static_assert((kStartSlots & (kStartSlots - 1)) == 0, "slots are found by a mask");
std::atomic<std::uintptr_t> g_window_starts[kStartSlots];
// Which 4 KiB stretches of the table hold a start, bit i for stretch i:
// forget_windows clears those only, so that a log of a window or two does
// not write (and fault in) the whole table as it closes.
constexpr std::size_t kSlotsPerStretch = 4096 / sizeof(std::uintptr_t);
constexpr std::size_t kStretches = (kStartSlots + kSlotsPerStretch - 1) / kSlotsPerStretch;
static_assert(kStretches <= 64, "one bit a stretch");
std::atomic<std::uint64_t> g_stretches_used{0};

// The slot where the probe for window start `start` begins.
std::size_t start_slot(std::uintptr_t start) {
    return static_cast<std::size_t>(start / kWindowBytes * 0x9e3779b1u) & (kStartSlots - 1);
}

}  // namespace

// Asking for huge pages lets the kernel fill the window in large folios, a
// fault per folio instead of per page, when its pages are filled.
void advise_large_folios(char* window) {
#if defined(MADV_HUGEPAGE)
    madvise(window, kWindowBytes, MADV_HUGEPAGE);
#endif
}

// Write faults on `bytes` of a window from `at` (pages the file holds) now,
// so that the lines do not pay them one by one. Touching with an atomic add
// of zero keeps bytes that another writer put there.
void prefault(char* at, std::size_t bytes, std::size_t page) {
#if defined(MADV_POPULATE_WRITE)
    // Reading first fills the page cache in large folios; measured here,
    // about 1 us a page instead of 4.5 on ext4.
    madvise(at, bytes, MADV_POPULATE_READ);
    if (madvise(at, bytes, MADV_POPULATE_WRITE) == 0) return;
    if (errno == EFAULT) return;  // the file was cut under it: the fault handler takes over
#endif
    for (std::size_t done = 0; done < bytes; done += page) {
        __atomic_fetch_add(reinterpret_cast<unsigned char*>(at + done), 0, __ATOMIC_RELAXED);
    }
}

void remember_window(const char* window) {
    const auto start = reinterpret_cast<std::uintptr_t>(window);
    for (std::size_t slot = start_slot(start);; slot = (slot + 1) & (kStartSlots - 1)) {
        std::uintptr_t seen = 0;
        if (g_window_starts[slot].compare_exchange_strong(seen, start, std::memory_order_seq_cst) ||
            seen == start) {
            g_stretches_used.fetch_or(std::uint64_t{1} << (slot / kSlotsPerStretch),
                                      std::memory_order_relaxed);
            return;
        }
    }
}

// Windows start on a boundary of their size, so the one that could hold
// `address` is known, and a probe or two finds whether it is remembered.
bool in_a_window(const void* address) {
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(address) & ~(kWindowBytes - 1);
    if (start == 0) return false;
    for (std::size_t slot = start_slot(start), probes = 0; probes < kStartSlots;
         slot = (slot + 1) & (kStartSlots - 1), ++probes) {
        const std::uintptr_t seen = g_window_starts[slot].load(std::memory_order_seq_cst);
        if (seen == start) return true;
        if (seen == 0) return false;
    }
    return false;
}

// Any store still under way into the window then completes without a fault.
void neutralise(char* window) {
    mmap(window, kWindowBytes, PROT_READ | PROT_WRITE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

// Maps window k at an address of its size's alignment, where the kernel can
// map the page cache's large folios whole: right after window k - 1 when that
// room is free (the two then make one kernel mapping, so a growing log does
// not add mappings), else at the start of a stretch reserved with room for
// up to kRoomWindows more after it, the rest given back. The kernel hands out
// stretches from the top of a hole down, so without that room a window lands
// right under another mapping and the next must look elsewhere: a mapping
// for every two windows. Where the room cannot be had, a stretch twice the
// window's size is enough to align it.
char* map_aligned(int fd, std::size_t k, char* previous, std::size_t later) {
#if defined(MAP_FIXED_NOREPLACE)
    if (previous != nullptr) {
        char* const next = previous + kWindowBytes;
        void* const p =
            seam::mmap(next, kWindowBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd,
                       static_cast<off_t>(k * kWindowBytes));
        if (p == next) return next;
        if (p != MAP_FAILED) munmap(p, kWindowBytes);  // a kernel that took the address as a hint
    }
#endif
    // No more room than the windows the log may still map: under an
    // address-space limit the log never holds more than its share of it,
    // not even for a moment.
    const std::size_t room = later < kRoomWindows ? later : kRoomWindows;
    auto reserve = [](std::size_t bytes) {
        return seam::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    };
    std::size_t reserved = (room + 2) * kWindowBytes;
    void* stretch = reserve(reserved);
    if (stretch == MAP_FAILED && room > 0) stretch = reserve(reserved = 2 * kWindowBytes);
    if (stretch == MAP_FAILED) return nullptr;
    char* const start = static_cast<char*>(stretch);
    char* const aligned = reinterpret_cast<char*>(
        (reinterpret_cast<std::uintptr_t>(start) + kWindowBytes - 1) & ~(kWindowBytes - 1));
    void* const window = seam::mmap(aligned, kWindowBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                                    static_cast<off_t>(k * kWindowBytes));
    if (window == MAP_FAILED) {
        munmap(start, reserved);
        return nullptr;
    }
    if (aligned > start) munmap(start, static_cast<std::size_t>(aligned - start));
    char* const end = start + reserved;
    if (aligned + kWindowBytes < end)
        munmap(aligned + kWindowBytes, static_cast<std::size_t>(end - aligned - kWindowBytes));
    return aligned;
}

void forget_windows() {
    const std::uint64_t used = g_stretches_used.exchange(0, std::memory_order_relaxed);
    for (std::size_t stretch = 0; stretch < kStretches; ++stretch) {
        if ((used >> stretch & 1) == 0) continue;
        const std::size_t end = std::min((stretch + 1) * kSlotsPerStretch, kStartSlots);
        for (std::size_t slot = stretch * kSlotsPerStretch; slot < end; ++slot)
            g_window_starts[slot].store(0, std::memory_order_relaxed);
    }
}

}  // namespace logsink::posix
