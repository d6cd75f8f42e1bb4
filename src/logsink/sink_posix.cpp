// The log sink on POSIX: a memory-mapped log file.
//
// A line is copied into a shared mapping of the file, so it sits in the
// page cache when the call returns and outlives any death of the process,
// for the price of a memcpy instead of a system call.
//
// - Byte o of the file lives at g_base + o, inside one reservation of
//   address space. The file grows one window at a time: fallocate first, so
//   that a full disk shows as a failed call and never as SIGBUS on a store,
//   then mmap over the reservation, then pre-fault the pages.
// - Each line takes its byte range with one compare-and-swap on the file's
//   end counter, so writers on other threads (faults among them) never
//   share a byte. The writer whose range enters window k maps window k+1.
// - A range not (yet) mapped is written with pwrite at the same offset: the
//   mapping and pwrite share the page cache.
// - Closing (unload, or the next _InitLogFile) stops the counter, cuts the
//   file to its true length and sends later lines to pwrite at the end.
// - fork: the counter lives in a MAP_SHARED page, so parent and child take
//   disjoint ranges of the one file. The child writes with pwrite only and
//   never closes the parent's file.
//
// After an abnormal death the file ends in zero bytes up to the end of the
// last window mapped. Windows are never unmapped while a writer may use
// them: _InitLogFile, which replaces them, must not run concurrently with
// other log calls. Nothing here allocates or takes a lock; errno is kept.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "logsink.h"
#include "logsink/format.h"

namespace {

// A window is one huge page's worth, mapped at a matching address, so that
// the page cache can hold it in large folios (see prefault).
constexpr std::size_t kWindowBytes = std::size_t{2} << 20;
// Address space that mirrors the file; bytes beyond it go through pwrite.
constexpr std::size_t kReserveBytes =
    static_cast<std::size_t>(sizeof(void*) == 8 ? std::uint64_t{16} << 30 : std::uint64_t{128} << 20);
constexpr std::size_t kWindows = kReserveBytes / kWindowBytes;

// The counter word: the phase in its top two bits, the next free file
// offset below them.
constexpr unsigned kPhaseShift = sizeof(std::size_t) * CHAR_BIT - 2;
constexpr std::size_t kOffsetMask = (std::size_t{1} << kPhaseShift) - 1;
enum Phase : std::size_t {
    kOpen = 0,     // writers copy into the mapping
    kClosing = 1,  // the file is being cut; writers wait
    kClosed = 2,   // writers pwrite at their offsets, the file stays exact
    kFull = 3,     // (answer of take_range only) no offset left: drop the line
};
// A bound on every wait, so that a writer interrupted on the closer's own
// thread (a fault during unload) delays it instead of hanging it.
constexpr int kMaxWaits = 100000;

// Shared between a process and its forked children.
struct Counter {
    std::atomic<std::size_t> state;  // phase << kPhaseShift | end of the file's lines
    std::atomic<int> mappers;        // window maps under way, which a closer waits for
};
static_assert(std::atomic<std::size_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the counter is shared across processes");

enum Window : unsigned char { kUnmapped, kMapping, kReady, kFailed };

// Set by _InitLogFile before g_counter is published, read by writers after
// they load g_counter.
std::atomic<Counter*> g_counter{nullptr};
int g_fd = -1;
char* g_base = nullptr;  // the reservation, reused by every file of this process
std::atomic<unsigned char> g_window[kWindows];
std::atomic<std::size_t> g_mapped_end{0};  // [0, g_mapped_end) is mapped in this process
std::atomic<bool> g_child{false};          // a forked child: pwrite only, never close
bool g_counter_shared = false;             // a child may hold g_counter: do not reuse it
// A window map outlived a close: it may still store into g_window, so no
// later file of this process is mapped.
bool g_mapping_abandoned = false;
std::size_t g_page = 4096;

std::size_t phase_of(std::size_t state) { return state >> kPhaseShift; }
std::size_t with_phase(std::size_t state, Phase phase) { return (state & kOffsetMask) | (phase << kPhaseShift); }

void pwrite_all(std::size_t offset, const char* bytes, std::size_t length) {
    while (length > 0) {
        ssize_t n = pwrite(g_fd, bytes, length, static_cast<off_t>(offset));
        if (n < 0 && errno == ESPIPE) n = write(g_fd, bytes, length);  // a pipe or device
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // full disk or file size limit: the rest is lost
        bytes += n;
        offset += static_cast<std::size_t>(n);
        length -= static_cast<std::size_t>(n);
    }
}

// Write faults on every page now, so that the lines do not pay them one by
// one. Asking for huge pages first lets the kernel fill the window in large
// folios, a fault per folio instead of per page: measured here, about 1 us
// a page instead of 4.5 on ext4. Touching with an atomic add of zero keeps
// bytes that a pwrite put there.
void prefault(char* window) {
#if defined(MADV_HUGEPAGE)
    madvise(window, kWindowBytes, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
    madvise(window, kWindowBytes, MADV_POPULATE_READ);
    if (madvise(window, kWindowBytes, MADV_POPULATE_WRITE) == 0) return;
#endif
    for (std::size_t at = 0; at < kWindowBytes; at += g_page) {
        __atomic_fetch_add(reinterpret_cast<unsigned char*>(window + at), 0, __ATOMIC_RELAXED);
    }
}

// Moves g_mapped_end over every ready window that follows it.
void advance_mapped_end() {
    std::size_t end = g_mapped_end.load(std::memory_order_acquire);
    while (end / kWindowBytes < kWindows && g_window[end / kWindowBytes].load(std::memory_order_acquire) == kReady) {
        if (g_mapped_end.compare_exchange_weak(end, end + kWindowBytes, std::memory_order_acq_rel)) end += kWindowBytes;
    }
}

// True when window k is mapped. The first caller to find it unmapped maps
// it; a caller that finds another at work does not wait.
bool map_window(Counter& counter, std::size_t k) {
    if (k >= kWindows) return false;
    unsigned char seen = kUnmapped;
    if (!g_window[k].compare_exchange_strong(seen, kMapping, std::memory_order_acq_rel)) return seen == kReady;
    // Registered before looking at the phase: a closer either sees this
    // map under way and waits for it, or this map sees the file closing.
    counter.mappers.fetch_add(1, std::memory_order_seq_cst);
    const off_t at = static_cast<off_t>(k * kWindowBytes);
    char* const window = g_base + k * kWindowBytes;
    bool ok = phase_of(counter.state.load(std::memory_order_seq_cst)) == kOpen &&
              fallocate(g_fd, 0, at, static_cast<off_t>(kWindowBytes)) == 0;
    if (ok && mmap(window, kWindowBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, g_fd, at) == MAP_FAILED) {
        // A failed fixed map may have left a hole in the reservation; fill it
        // so that no other mapping can land there.
        mmap(window, kWindowBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
        ok = false;
    }
    if (ok) prefault(window);
    g_window[k].store(ok ? kReady : kFailed, std::memory_order_release);
    counter.mappers.fetch_sub(1, std::memory_order_seq_cst);
    if (ok) advance_mapped_end();
    return ok;
}

// True when [offset, offset + length) can be copied into the mapping.
bool range_mapped(Counter& counter, std::size_t offset, std::size_t length) {
    if (offset + length <= g_mapped_end.load(std::memory_order_acquire)) return true;
    if (length > kReserveBytes - offset || offset > kReserveBytes) return false;
    for (std::size_t k = offset / kWindowBytes; k <= (offset + length - 1) / kWindowBytes; ++k) {
        if (!map_window(counter, k)) return false;
    }
    return true;
}

// The range that holds the first byte of window k maps window k + 1.
void map_ahead(Counter& counter, std::size_t offset, std::size_t length) {
    const std::size_t k = (offset + length - 1) / kWindowBytes;
    if (offset <= k * kWindowBytes) map_window(counter, k + 1);
}

// Takes `length` bytes at the end of the file: answers the phase they were
// taken in, or kFull.
std::size_t take_range(Counter& counter, std::size_t length, std::size_t& offset) {
    std::size_t state = counter.state.load(std::memory_order_relaxed);
    for (int waits = 0;;) {
        const std::size_t phase = phase_of(state);
        if (phase == kClosing && waits < kMaxWaits) {
            ++waits;
            sched_yield();
            state = counter.state.load(std::memory_order_relaxed);
            continue;
        }
        offset = state & kOffsetMask;
        if (length > kOffsetMask - offset) return kFull;
        if (counter.state.compare_exchange_weak(state, state + length, std::memory_order_relaxed)) return phase;
    }
}

void write_line(const char* bytes, std::size_t length) {
    Counter* const counter = g_counter.load(std::memory_order_acquire);
    if (counter == nullptr || length == 0) return;
    std::size_t offset = 0;
    const std::size_t phase = take_range(*counter, length, offset);
    if (phase == kFull) return;
    if (phase == kOpen && !g_child.load(std::memory_order_relaxed) && range_mapped(*counter, offset, length)) {
        std::memcpy(g_base + offset, bytes, length);
        map_ahead(*counter, offset, length);
        return;
    }
    pwrite_all(offset, bytes, length);
}

// Stops the mapped writers, cuts the file to its lines and lets later lines
// go to pwrite at the end. False when a window map was still under way at
// the deadline: the file then keeps its zero tail and its windows.
bool close_file(Counter& counter) {
    std::size_t state = counter.state.load(std::memory_order_seq_cst);
    do {
        if (phase_of(state) != kOpen) return true;  // never mapped: pwrite kept it exact
    } while (!counter.state.compare_exchange_weak(state, with_phase(state, kClosing), std::memory_order_seq_cst));
    bool drained = false;
    for (int waits = 0; waits < kMaxWaits && !drained; ++waits) {
        drained = counter.mappers.load(std::memory_order_seq_cst) == 0;
        if (!drained) sched_yield();
    }
    // Every range taken so far lies below the cut; no one stores past it.
    if (drained) {
        [[maybe_unused]] const int cut = ftruncate(g_fd, static_cast<off_t>(state & kOffsetMask));
    }
    state = counter.state.load(std::memory_order_seq_cst);
    while (!counter.state.compare_exchange_weak(state, with_phase(state, kClosed), std::memory_order_seq_cst)) {
    }
    return drained;
}

// Puts a bare reservation back over the windows of the last file.
void drop_windows() {
    for (auto& window : g_window) window.store(kUnmapped, std::memory_order_relaxed);
    g_mapped_end.store(0, std::memory_order_relaxed);
    if (g_base == nullptr) return;
    void* const p = mmap(g_base, kReserveBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) g_base = nullptr;
}

// True when `path` names the file already open (a forked child asking for
// its parent's log).
bool names_open_file(const char* path) {
    struct stat named {}, open_file {};
    return lstat(path, &named) == 0 && fstat(g_fd, &open_file) == 0 && named.st_dev == open_file.st_dev &&
           named.st_ino == open_file.st_ino;
}

void open_file(const char* path, Counter* reuse) {
    if (path == nullptr) return;
    constexpr int kFlags = O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
    int fd = open(path, O_RDWR | kFlags, 0644);
    bool mappable = fd >= 0;
    if (fd < 0) fd = open(path, O_WRONLY | kFlags, 0644);  // a mapping needs read access
    if (fd < 0) return;
    struct stat info {};
    mappable = mappable && !g_mapping_abandoned && fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    g_page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

    Counter* counter = reuse;
    if (counter == nullptr) {
        void* const page = mmap(nullptr, sizeof(Counter), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) {
            close(fd);
            return;
        }
        counter = static_cast<Counter*>(page);  // zero-filled: a valid pair of atomics
        g_counter_shared = false;
    }
    if (mappable && g_base == nullptr) {
        // One window more than needed, so that the base can lie on a window
        // boundary; the slack stays reserved.
        void* const p =
            mmap(nullptr, kReserveBytes + kWindowBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED) {
            const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
            g_base = reinterpret_cast<char*>((at + kWindowBytes - 1) & ~(kWindowBytes - 1));
        }
    }
    mappable = mappable && g_base != nullptr;
    counter->mappers.store(0, std::memory_order_relaxed);
    counter->state.store(with_phase(0, mappable ? kOpen : kClosed), std::memory_order_relaxed);
    g_fd = fd;
    g_counter.store(counter, std::memory_order_release);
    if (mappable && map_window(*counter, 0)) map_window(*counter, 1);
}

void on_fork_parent() { g_counter_shared = true; }

void on_fork_child() {
    g_counter_shared = true;
    g_child.store(true, std::memory_order_relaxed);
    g_mapped_end.store(0, std::memory_order_relaxed);
}

__attribute__((destructor)) void on_unload() {
    const int saved = errno;
    Counter* const counter = g_counter.load(std::memory_order_acquire);
    if (counter != nullptr && !g_child.load(std::memory_order_relaxed)) close_file(*counter);
    errno = saved;
}

}  // namespace

extern "C" {

void _InitLogFile(const char* path) {
    const int saved = errno;
    static bool fork_handlers = false;
    if (!fork_handlers) fork_handlers = pthread_atfork(nullptr, on_fork_parent, on_fork_child) == 0;

    Counter* const old = g_counter.load(std::memory_order_acquire);
    const bool child = g_child.load(std::memory_order_relaxed);
    // A child that names its parent's log keeps writing it as a child:
    // emptying it would cut the file under the parent's mapping.
    if (old != nullptr && child && path != nullptr && names_open_file(path)) {
        errno = saved;
        return;
    }
    Counter* reuse = nullptr;
    if (old != nullptr) {
        g_counter.store(nullptr, std::memory_order_release);
        if (child || close_file(*old)) {
            drop_windows();
            close(g_fd);
            if (!g_counter_shared) reuse = old;
        } else {
            g_mapping_abandoned = true;  // the late map keeps its reservation and descriptor
        }
        g_fd = -1;
    }
    g_child.store(false, std::memory_order_relaxed);
    open_file(path, reuse);
    errno = saved;
}

void _LogPrintOne(const char* /*path*/, const char* text, int length) {
    if (text == nullptr || length <= 0) return;
    const int saved = errno;
    write_line(text, static_cast<std::size_t>(length));
    errno = saved;
}

void _LogPrint(const char* /*path*/, const char* format, ...) {
    if (format == nullptr) return;
    const int saved = errno;
    char line[logsink::kLineLimit];
    va_list args;
    va_start(args, format);
    const std::size_t length = logsink::format_line(line, sizeof line, format, args);
    va_end(args);
    write_line(line, length);
    errno = saved;
}
}
