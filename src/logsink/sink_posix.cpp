// The log sink on POSIX: a memory-mapped log file that several processes
// may write at once.
//
// A line is copied into a shared mapping of the file, so it sits in the
// page cache when the call returns and outlives any death of the process,
// for the price of a memcpy instead of a system call.
//
// - Only a file of our own is written: a regular file, owned by the
//   effective user, with one link, on a file system that stores files (not
//   proc, sysfs and the like). Anything else, or a file that cannot be
//   opened, gives no log and one line on standard error (notice.h); so does
//   a write the file refuses later, which turns logging off.
// - Every process that writes the file holds a shared open-file-description
//   lock on it, through a description of its own: a forked child opens the
//   file again before fork returns in it, so that its lock outlives its
//   parent's. A newcomer that can take the lock exclusively knows that no
//   live process writes the file: it empties the file and starts a fresh
//   counter. Otherwise it joins the writers: it appends after their lines.
// - The counter (the end of the lines taken, and the bytes preallocated)
//   lives in a small shared memory object named after the file's device and
//   inode, so unrelated processes take disjoint ranges; forked children
//   share it through their inherited mapping. Each line takes its range with
//   one compare-and-swap. Every process that uses the object holds a shared
//   lock on it too, so one that no live process holds is known stale: the
//   object of a file whose writers were all killed is removed by a program
//   that starts a fresh log of any file, once ten seconds have passed since
//   the last such sweep.
// - No range passes the preallocated end: the writer that needs more calls
//   fallocate first, so a full disk drops whole lines and is never a SIGBUS.
//   Nothing grows the file past RLIMIT_FSIZE either, which would raise
//   SIGXFSZ: the limit is a full disk.
// - The file is mapped one 2 MiB window at a time, each on a 2 MiB boundary
//   of its own, when a line first falls in it; address space is used only
//   for windows in use and stays within a share of RLIMIT_AS. Ranges
//   outside a mapped window go by pwrite at their offset: the mapping and
//   pwrite share the page cache. The file is booked (preallocated) as its
//   lines grow, a page at first, and each process write-faults the pages
//   ahead of its lines in stretches that grow with what it has written, so
//   that a process that writes a few lines pays for a few pages only.
// - Another process may cut the file under a window: the store raises SIGBUS,
//   and the process's fault handler hands it to _LogSinkFault (fault.h):
//   the sink installs none of its own (logsink.h), vmheap's does. That puts
//   anonymous memory under every window and moves this process to pwrite
//   for the rest of its life. Each writer checks for that switch after
//   its copy and then writes its line again at the same offset.
// - The last counted writer to close (unload, exit, or the next
//   _InitLogFile) stops the counter, cuts the file to its lines and sends
//   later lines to pwrite at the end. A forked child writes with pwrite only
//   and is not counted. Whoever closes and then finds no other process
//   holding the file, child or not, removes the shared object.
//
// After SIGKILL the file may hold zero bytes where a line was being written
// (with the part of it already copied among them), and zero bytes after the
// last line up to the end of the last window
// preallocated. Windows are never unmapped while a writer may use them:
// _InitLogFile, which replaces them, must not run concurrently with other
// log calls. Writing a line allocates nothing and takes no lock; errno is
// kept. Every system call that can fail, but those of the fault path, goes
// through the seam of seam.h, where tests make it fail.
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "logsink.h"
#include "logsink/fault.h"
#include "logsink/format.h"
#include "logsink/notice.h"
#include "logsink/posix_counter.h"
#include "logsink/posix_locks.h"
#include "logsink/posix_object.h"
#include "logsink/posix_windows.h"
#include "logsink/seam.h"

namespace {

namespace seam = logsink::seam;
using namespace logsink::posix;

// The share of RLIMIT_AS that the windows may take, when a limit is set.
constexpr unsigned kAddressSpaceShare = 16;

// Lines are formatted on the stack in pieces of this size: a heap or region
// line fits in one, and the fault path keeps its stack small.
constexpr std::size_t kPiece = 128;

// A bound on every wait, so that a writer interrupted on the closer's own
// thread (a fault during unload) delays it instead of hanging it. What is
// waited for (a window map under way, the cut of the file) is a few system
// calls; on an idle machine here the yields took 0.4 us each, so the bound
// is about 40 ms there, and longer where other threads take the turns.
constexpr int kMaxWaits = 100000;
// Tries to start or join the log before giving up on it. A newcomer fails a
// try while another holds the file's lock exclusively (a writer setting up,
// a few system calls) or while the counter it found is not yet sized or was
// just removed as stale; a try then sleeps 1 to 4 ms (sleep_briefly), so
// the tries outlast any set-up by far, about 1.25 s in all.
constexpr int kOpenAttempts = 500;
enum Window : unsigned char { kUnmapped, kMapping, kReady, kFailed };

// Set once at open: written only by _InitLogFile (and the fork handler, in
// the child before fork returns), before g_shared is published; read by
// writers after they load g_shared.
int g_fd = -1;
bool g_mappable = false;               // the file may be mapped (preallocation works, read access)
std::size_t g_window_limit = kWindows;  // from RLIMIT_AS
std::size_t g_page = 4096;
char g_path[PATH_MAX];  // the file's name, for the notice
// A forked child that could not open the file again holds its lock through
// its parent's description: it never lets go of it, and leaves the file as
// it finds it.
bool g_parents_lock = false;
// A window map outlived a close: it may still store into g_window, so no
// later file of this process is mapped. Set by a close, read at open.
bool g_mapping_abandoned = false;
std::size_t g_opened_at = 0;  // the file's end when this process opened it

// Shared by writers, and by the fault handler: atomics, each written by
// whichever writer gets there first.
std::atomic<Shared*> g_shared{nullptr};  // the open file's counter; nullptr: no log
std::atomic<char*> g_window_at[kWindows];
std::atomic<unsigned char> g_window[kWindows];  // Window, per window
std::atomic<std::size_t> g_windows_used{0};     // windows [0, used) may be mapped
std::atomic<bool> g_child{false};       // a forked child: pwrite only, not counted
std::atomic<bool> g_positional{false};  // a window was cut under us: pwrite for good
std::atomic<bool> g_disk_full_told{false};
// This process's page tables over the windows are filled ahead of its lines
// (fill_ahead): up to g_filled, and again once a line ends past g_fill_mark.
std::atomic<std::size_t> g_filled{0};
std::atomic<std::size_t> g_fill_mark{0};

// Keeps errno across the system calls of a slow path; the copy into the
// mapping, the common path, makes none and needs no saving.
struct ErrnoKept {
    int saved = errno;
    ~ErrnoKept() { errno = saved; }
};

std::size_t round_up(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

// The notice of notice.h, in one writev so that it stays one line.
void tell(const char* path, const char* why, const char* detail = nullptr) {
    using namespace logsink::notice;
    auto piece = [](const char* text) { return iovec{const_cast<char*>(text), std::strlen(text)}; };
    const bool detailed = detail != nullptr;
    iovec pieces[] = {piece(kPrefix),
                      piece(path),
                      piece(kMiddle),
                      piece(why),
                      piece(detailed ? kDetailOpen : ""),
                      piece(detailed ? detail : ""),
                      piece(detailed ? kDetailClose : ""),
                      piece(kSuffix)};
    [[maybe_unused]] const ssize_t n = writev(STDERR_FILENO, pieces, 8);
}

// Says once that the file takes no more lines (a full disk, the file size
// limit, a write the file refused); from then on this process writes none.
void give_up_on_the_file() {
    if (g_disk_full_told.exchange(true, std::memory_order_relaxed)) return;
    const ErrnoKept kept;
    tell(g_path, logsink::notice::kCannotWrite);
}

// A write the file refuses (an I/O error, a file system that takes no
// writes) is the end of this process's log, as a full disk is.
void pwrite_all(std::size_t offset, const char* bytes, std::size_t length) {
    const ErrnoKept kept;
    while (length > 0) {
        ssize_t n = seam::pwrite(g_fd, bytes, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            give_up_on_the_file();
            return;
        }
        bytes += n;
        offset += static_cast<std::size_t>(n);
        length -= static_cast<std::size_t>(n);
    }
}

// Raises the preallocated end to at least `end`: to twice the end while the
// file is short, then a window at a time, and on a full disk a page, then
// the bytes asked; only those once the file is closed, so that it stays
// exact. Never past the file size limit. False when the disk or the limit
// leaves no room: the caller drops its line. A short log thus books little
// ahead: on ext4, cutting a file back past blocks it booked and never wrote
// costs some 60 us at its close, against 5 us within its last block.
bool preallocate(Shared& shared, std::size_t end, bool exact = false) {
    std::size_t have = shared.allocated.load(std::memory_order_acquire);
    if (end <= have) return true;
    const ErrnoKept kept;
    const std::size_t limit = size_limit();
    if (end > limit) return false;
    const std::size_t ahead = std::min(round_up(end, kWindowBytes), round_up(2 * end, g_page));
    const std::size_t steps[] = {std::min(ahead, limit), std::min(round_up(end, g_page), limit), end};
    for (std::size_t step = exact ? 2 : 0; step < 3; ++step) {
        const std::size_t target = steps[step];
        int result = -1;
        do {
            result = seam::fallocate(g_fd, static_cast<off_t>(have), static_cast<off_t>(target - have));
        } while (result != 0 && errno == EINTR);
        if (result == 0) {
            while (have < target &&
                   !shared.allocated.compare_exchange_weak(have, target, std::memory_order_acq_rel)) {
            }
            return true;
        }
        if (errno != ENOSPC && errno != EDQUOT && errno != EFBIG) break;
    }
    return false;
}

// True when window k is mapped. The first caller to find it unmapped maps
// it; a caller that finds another at work does not wait.
bool map_window(Shared& shared, std::size_t k) {
    if (k >= g_window_limit || !g_mappable || g_positional.load(std::memory_order_relaxed)) return false;
    unsigned char seen = kUnmapped;
    if (!g_window[k].compare_exchange_strong(seen, kMapping, std::memory_order_acq_rel))
        return seen == kReady;
    // Registered before looking at the phase: a closer either sees this
    // map under way and waits for it, or this map sees the file closing.
    shared.mappers.fetch_add(1, std::memory_order_seq_cst);
    // The window may reach past the file's end (past its preallocated end,
    // past a file size limit): no range is taken there, and fill_ahead
    // touches only preallocated bytes.
    const std::size_t start = k * kWindowBytes;
    bool ok = phase_of(shared.state.load(std::memory_order_seq_cst)) == kOpen && start < size_limit();
    char* window = nullptr;
    if (ok) {
        char* const previous = k > 0 ? g_window_at[k - 1].load(std::memory_order_acquire) : nullptr;
        window = map_aligned(g_fd, k, previous, g_window_limit > k + 1 ? g_window_limit - k - 1 : 0);
        ok = window != nullptr;
    }
    if (ok) {
        std::size_t used = g_windows_used.load(std::memory_order_relaxed);
        while (used < k + 1 &&
               !g_windows_used.compare_exchange_weak(used, k + 1, std::memory_order_seq_cst)) {
        }
        remember_window(window);
        g_window_at[k].store(window, std::memory_order_seq_cst);
        // Either the fault handler's switch sees this window, or this sees
        // the switch (both sides are sequentially consistent).
        if (g_positional.load(std::memory_order_seq_cst)) {
            neutralise(window);
            ok = false;
        } else {
            advise_large_folios(window);
        }
    }
    g_window[k].store(ok ? kReady : kFailed, std::memory_order_release);
    shared.mappers.fetch_sub(1, std::memory_order_seq_cst);
    return ok;
}

// The address of file offset `offset` when [offset, offset + length) lies in
// one mapped window, else nullptr.
char* mapped_address(Shared& shared, std::size_t offset, std::size_t length) {
    const std::size_t k = offset / kWindowBytes;
    if (k != (offset + length - 1) / kWindowBytes || k >= kWindows) return nullptr;
    char* window = g_window_at[k].load(std::memory_order_acquire);
    if (window == nullptr && g_window[k].load(std::memory_order_acquire) == kUnmapped &&
        map_window(shared, k)) {
        window = g_window_at[k].load(std::memory_order_acquire);
    }
    return window == nullptr ? nullptr : window + offset % kWindowBytes;
}

// Fills this process's pages of the file ahead of a line that ended at
// `end`, past g_fill_mark: maps the windows ahead as needed and
// write-faults their pages now, so that the lines that follow take no
// fault. A process that has written less than half a window fills a
// stretch as long as what it has written, within the preallocated end; one
// that has written more fills whole windows, the one after the window its
// lines have entered, preallocated first, so that the kernel fills it in
// folios as large as the window. Registered as a window map, as it touches
// the file: a closer waits for it, and it touches nothing once the file is
// closing.
void fill_ahead(Shared& shared, std::size_t end) {
    std::size_t mark = g_fill_mark.load(std::memory_order_relaxed);
    if (end <= mark) return;
    const std::size_t written = end > g_opened_at ? end - g_opened_at : 0;
    const bool whole = written >= kWindowBytes / 2;
    const std::size_t ahead = whole ? kWindowBytes : std::max(round_up(written, g_page), g_page);
    const std::size_t wanted =
        std::min(whole ? (end / kWindowBytes + 2) * kWindowBytes : round_up(end + ahead, g_page), kMappedBytes);
    // The next fill when the lines reach the last window filled, or are
    // halfway through the stretch. One thread fills each; one that loses
    // the mark leaves it.
    if (!g_fill_mark.compare_exchange_strong(mark, wanted - (whole ? kWindowBytes : ahead / 2),
                                             std::memory_order_relaxed)) {
        return;
    }
    shared.mappers.fetch_add(1, std::memory_order_seq_cst);
    if (phase_of(shared.state.load(std::memory_order_seq_cst)) == kOpen) {
        if (whole) preallocate(shared, wanted);
        const std::size_t to = std::min(wanted, shared.allocated.load(std::memory_order_acquire));
        // Stopped short by the preallocated end: again once a line passes it.
        if (to < wanted) g_fill_mark.store(std::max(to, end), std::memory_order_relaxed);
        std::size_t from = g_filled.load(std::memory_order_relaxed);
        while (from < to && !g_filled.compare_exchange_weak(from, to, std::memory_order_relaxed)) {
        }
        from = std::max(from, end) / g_page * g_page;
        while (from < to) {
            const std::size_t k = from / kWindowBytes;
            const std::size_t until = std::min((k + 1) * kWindowBytes, to);
            if (!map_window(shared, k)) break;
            char* const window = g_window_at[k].load(std::memory_order_acquire);
            if (window == nullptr) break;  // neutralised meanwhile
            prefault(window + from % kWindowBytes, round_up(until - from, g_page), g_page);
            from = until;
        }
    }
    shared.mappers.fetch_sub(1, std::memory_order_seq_cst);
}

// Takes `length` bytes at the end of the file: answers the phase they were
// taken in, or kFull (nothing taken).
std::size_t take_range(Shared& shared, std::size_t length, std::size_t& offset) {
    std::size_t state = shared.state.load(std::memory_order_relaxed);
    for (int waits = 0;;) {
        const std::size_t phase = phase_of(state);
        if (phase == kClosing && waits < kMaxWaits) {
            ++waits;
            sched_yield();
            state = shared.state.load(std::memory_order_relaxed);
            continue;
        }
        offset = state & kOffsetMask;
        if (length > kOffsetMask - offset) return kFull;
        const std::size_t allocated = shared.allocated.load(std::memory_order_acquire);
        if (offset + length > allocated) {
            if (!preallocate(shared, offset + length, phase == kClosed)) return kFull;
            state = shared.state.load(std::memory_order_relaxed);
            continue;
        }
        // Without preallocation each line's pwrite grows the file itself.
        if (allocated == kOffsetMask && offset + length > size_limit()) return kFull;
        if (shared.state.compare_exchange_weak(state, state + length, std::memory_order_relaxed))
            return phase;
    }
}

// Where the bytes of one line go: into the mapping, or by pwrite.
struct Range {
    std::size_t offset;
    char* mapped;  // nullptr: pwrite
    bool mapping;  // this process maps the file: the line may map the next window
};

// Takes the range of a line of `length` bytes; false when it is dropped.
bool take_line(Shared& shared, std::size_t length, Range& range) {
    if (g_disk_full_told.load(std::memory_order_relaxed)) return false;
    const std::size_t phase = take_range(shared, length, range.offset);
    if (phase == kFull) {
        give_up_on_the_file();
        return false;
    }
    range.mapped = nullptr;
    range.mapping = phase == kOpen && !g_child.load(std::memory_order_relaxed) &&
                    !g_positional.load(std::memory_order_relaxed);
    // A line that ends in the file's first page goes by pwrite: a log of a
    // few lines never maps a window (six system calls and a fault more
    // than the two pwrites of a start and an end).
    if (range.mapping && range.offset + length > g_page)
        range.mapped = mapped_address(shared, range.offset, length);
    return true;
}

// Puts bytes [at, at + length) of the line taken as `range`.
void put(const Range& range, std::size_t at, const char* bytes, std::size_t length) {
    if (range.mapped != nullptr) {
        std::memcpy(range.mapped + at, bytes, length);
        // After the copy: a switch that came before it or during it sends the
        // bytes again, to the same place.
        if (!g_positional.load(std::memory_order_seq_cst)) return;
    }
    pwrite_all(range.offset + at, bytes, length);
}

// A line that ends past the fill mark fills ahead, also when it went by
// pwrite (it straddled two windows, or the first window was still to be
// mapped): the pages ahead are then mapped and filled in large folios
// before any pwrite reaches them, which would leave them in small ones, a
// fault per page.
void finish_line(Shared& shared, const Range& range, std::size_t length) {
    if (range.mapping && range.offset + length > g_fill_mark.load(std::memory_order_relaxed))
        fill_ahead(shared, range.offset + length);
}

// Copies a line of `length` bytes (at least 1) with whole moves of 32, 16,
// 8, 4 or 1 bytes, the last move of each size overlapping the one before:
// no call, and no loop for a line of up to 64 bytes. Every store lands
// inside [to, to + length).
inline void copy_line(char* to, const char* from, std::size_t length) {
    if (length >= 32) {
        for (std::size_t at = 0; at + 32 < length; at += 32) std::memcpy(to + at, from + at, 32);
        std::memcpy(to + length - 32, from + length - 32, 32);
    } else if (length >= 16) {
        std::memcpy(to, from, 16);
        std::memcpy(to + length - 16, from + length - 16, 16);
    } else if (length >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + length - 8, from + length - 8, 8);
    } else if (length >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + length - 4, from + length - 4, 4);
    } else {
        for (std::size_t at = 0; at < length; ++at) to[at] = from[at];
    }
}

// Takes the general path below: every phase, preallocation, window maps,
// pwrite and the retries of a lost compare-and-swap.
__attribute__((noinline)) void write_slowly(Shared& shared, const char* bytes, std::size_t length) {
    Range range;
    if (!take_line(shared, length, range)) return;
    put(range, 0, bytes, length);
    finish_line(shared, range, length);
}

// The common line, in one pass and without a call: the counter open, its
// range preallocated and inside one window already mapped, the first
// compare-and-swap won. Anything else goes to write_slowly, which then
// takes the line as if the attempt here had not been made: nothing is
// taken here until the compare-and-swap succeeds, and after it only a
// switch to pwrite (checked as in put) or a line past the fill mark (which
// fills ahead, as finish_line does) leaves this path.
inline void write_text(const char* bytes, std::size_t length) {
    Shared* const shared = g_shared.load(std::memory_order_acquire);
    if (shared == nullptr) return;
    std::size_t state = shared->state.load(std::memory_order_relaxed);
    const std::size_t offset = state;  // the phase bits are zero while the counter is open
    const std::size_t k = offset / kWindowBytes;
    const bool plain = phase_of(state) == kOpen && !g_disk_full_told.load(std::memory_order_relaxed) &&
                       !g_child.load(std::memory_order_relaxed) &&
                       !g_positional.load(std::memory_order_relaxed) && length <= kOffsetMask - offset &&
                       offset + length <= shared->allocated.load(std::memory_order_acquire) && k < kWindows &&
                       (offset + length - 1) / kWindowBytes == k;
    char* const window = plain ? g_window_at[k].load(std::memory_order_acquire) : nullptr;
    if (window == nullptr ||
        !shared->state.compare_exchange_strong(state, state + length, std::memory_order_relaxed)) {
        write_slowly(*shared, bytes, length);
        return;
    }
    copy_line(window + offset % kWindowBytes, bytes, length);
    if (g_positional.load(std::memory_order_seq_cst)) pwrite_all(offset, bytes, length);
    if (offset + length > g_fill_mark.load(std::memory_order_relaxed)) fill_ahead(*shared, offset + length);
}

// A line longer than one piece: measured first, then formatted again piece
// by piece into its range.
__attribute__((noinline)) void write_long_line(Shared& shared, char (&piece)[kPiece], const char* format,
                                               va_list args) {
    std::size_t length = 0;
    for (std::size_t n = kPiece; n == kPiece && length < logsink::kLineLimit;) {
        va_list again;
        va_copy(again, args);
        n = logsink::format_line(piece, kPiece, format, again, length);
        va_end(again);
        if (n > logsink::kLineLimit - length) n = logsink::kLineLimit - length;
        length += n;
    }
    Range range;
    if (!take_line(shared, length, range)) return;
    for (std::size_t at = 0; at < length; at += kPiece) {
        const std::size_t size = length - at < kPiece ? length - at : kPiece;
        va_list again;
        va_copy(again, args);
        logsink::format_line(piece, size, format, again, at);
        va_end(again);
        put(range, at, piece, size);
    }
    finish_line(shared, range, length);
}

// Stops the mapped writers, cuts the file to its lines and lets later lines
// go to pwrite at the end. False when a window map was still under way at
// the deadline: the file then keeps its zero tail and its windows.
bool close_file(Shared& shared) {
    std::size_t state = shared.state.load(std::memory_order_seq_cst);
    do {
        if (phase_of(state) != kOpen) return true;  // never mapped: pwrite kept it exact
    } while (
        !shared.state.compare_exchange_weak(state, with_phase(state, kClosing), std::memory_order_seq_cst));
    bool drained = false;
    for (int waits = 0; waits < kMaxWaits && !drained; ++waits) {
        drained = shared.mappers.load(std::memory_order_seq_cst) == 0;
        if (!drained) sched_yield();
    }
    // Every range taken so far lies below the cut; no one stores past it.
    if (drained) {
        [[maybe_unused]] const int cut = seam::ftruncate(g_fd, static_cast<off_t>(state & kOffsetMask));
        shared.allocated.store(state & kOffsetMask, std::memory_order_release);
    }
    state = shared.state.load(std::memory_order_seq_cst);
    while (
        !shared.state.compare_exchange_weak(state, with_phase(state, kClosed), std::memory_order_seq_cst)) {
    }
    return drained;
}

// Leaving the file. The last counted writer cuts it to its lines, under its
// shared lock, so that no newcomer starts afresh meanwhile. Then each lets go
// of its lock and tries once to take it exclusively: one that can is alone
// (its peers left, or were killed without cutting the file, which it then
// cuts) and removes the shared object. Of writers that leave at once, the
// last to try always can: all let go before they try.
void leave(Shared& shared) {
    if (g_parents_lock) return;
    const bool last = !g_child.load(std::memory_order_relaxed) &&
                      shared.writers.fetch_sub(1, std::memory_order_acq_rel) == 1;
    bool drained = !last || close_file(shared);
    unlock(g_fd);
    if (lock_exclusively(g_fd)) {
        if (!last) drained = close_file(shared);
        remove_object();
        unlock(g_fd);
    }
    if (!drained) g_mapping_abandoned = true;  // the late map keeps its windows and descriptor
}

// Unmaps the windows of the last file.
void drop_windows() {
    const std::size_t used = g_windows_used.load(std::memory_order_relaxed);
    for (std::size_t k = 0; k < used; ++k) {
        char* const window = g_window_at[k].exchange(nullptr, std::memory_order_relaxed);
        if (window != nullptr) munmap(window, kWindowBytes);
    }
    for (auto& window : g_window) window.store(kUnmapped, std::memory_order_relaxed);
    forget_windows();
    g_windows_used.store(0, std::memory_order_relaxed);
}

// True when `path` names the file already open (a forked child asking for
// its parent's log).
bool names_open_file(const char* path) {
    struct stat named {
    }, open_file{};
    return lstat(path, &named) == 0 && fstat(g_fd, &open_file) == 0 && named.st_dev == open_file.st_dev &&
           named.st_ino == open_file.st_ino;
}

// A pause of 1 to 4 ms between tries, which differs from process to process
// so that newcomers that started together do not keep meeting.
void sleep_briefly(int attempt) {
    const timespec pause{0, (1 + (getpid() + attempt) % 4) * 1000000L};
    nanosleep(&pause, nullptr);
}

// True when the file lies on a file system of the kernel's own making,
// whose files are settings and reports rather than storage: writing one
// could change the system (as root), and none keeps a log. Devtmpfs reports
// itself as tmpfs: its devices are refused as not regular, and a regular
// file there is memory like any tmpfs file.
bool on_pseudo_file_system(int fd) {
    struct statfs info {};
    if (fstatfs(fd, &info) != 0) return true;
    // The kernel's numbers; configfs, fusectl and mqueue have no name in
    // <linux/magic.h>.
    constexpr unsigned long kPseudo[] = {
        PROC_SUPER_MAGIC, SYSFS_MAGIC,      CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, DEBUGFS_MAGIC,
        TRACEFS_MAGIC,    SECURITYFS_MAGIC, SELINUX_MAGIC,      SMACK_MAGIC,         BPF_FS_MAGIC,
        PSTOREFS_MAGIC,   EFIVARFS_MAGIC,   BINFMTFS_MAGIC,     NSFS_MAGIC,          DEVPTS_SUPER_MAGIC,
        0x62656570,       0x65735543,       0x19800202};
    const unsigned long type = static_cast<unsigned long>(info.f_type) & 0xffffffffu;
    for (const unsigned long pseudo : kPseudo) {
        if (type == pseudo) return true;
    }
    return false;
}

// Empties the file for a fresh log. One no longer than a page is zeroed in
// place instead, and keeps its size until the preallocation of its first
// page: the file is the same then, zero bytes to the preallocated end. On
// ext4 a cut to zero of a file that holds data costs some 70 us and starts
// its writeback; zeroing its page in place costs some 6 us. File systems
// that cannot zero a range (tmpfs) cut it.
void empty_file(int fd) {
    struct stat info {};
    if (fstat(fd, &info) == 0 && info.st_size == 0) return;
    const bool small = info.st_size > 0 && static_cast<std::size_t>(info.st_size) <= g_page;
    if (small && seam::zero_range(fd, info.st_size) == 0) return;
    [[maybe_unused]] const int emptied = seam::ftruncate(fd, 0);
}

// Opens the file, checks that it is ours and joins or starts its log.
void open_file(const char* path) {
    using namespace logsink::notice;
    std::strncpy(g_path, path, sizeof g_path - 1);
    g_disk_full_told.store(false, std::memory_order_relaxed);
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        tell(path, kCannotOpen, strerror(errno));
        return;
    }
    struct stat info {};
    const char* refusal = nullptr;
    if (fstat(fd, &info) != 0) {
        refusal = kNotRegular;
    } else if (!S_ISREG(info.st_mode) || on_pseudo_file_system(fd)) {
        refusal = kNotRegular;  // checked before anything is written, or emptied
    } else if (info.st_uid != geteuid()) {
        refusal = kOtherOwner;
    } else if (info.st_nlink != 1) {
        refusal = kOtherLinks;
    }
    if (refusal != nullptr) {
        close(fd);
        tell(path, refusal);
        return;
    }
    g_page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    name_shared_object(info);
    rlimit limit{};
    g_window_limit = kWindows;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const std::size_t share =
            static_cast<std::size_t>(limit.rlim_cur / kAddressSpaceShare / kWindowBytes);
        if (share < g_window_limit) g_window_limit = share;
    }

    // Start a fresh log when nobody else holds the file, else join; a writer
    // that is setting up holds the lock exclusively for a moment.
    Shared* shared = nullptr;
    bool fresh = false;
    for (int attempt = 0; attempt < kOpenAttempts && shared == nullptr; ++attempt) {
        if (lock_exclusively(fd)) {
            fresh = true;
            empty_file(fd);
            shared = create_shared();
            if (shared == nullptr) break;
        } else if (lock_shared(fd)) {
            if (lock_exclusively(fd)) {
                unlock(fd);  // the others left meanwhile: start afresh
                continue;
            }
            shared = attach_shared();
            if (shared == nullptr) unlock(fd);
        }
        if (shared == nullptr) sleep_briefly(attempt);
    }
    if (shared == nullptr) {
        close(fd);
        tell(path, fresh ? kCannotShare : kHeldElsewhere);
        return;
    }
    g_fd = fd;
    if (fresh) {
        // Preallocation is what keeps a full disk from raising SIGBUS; a file
        // system without it is written by pwrite alone. A page to begin
        // with: the file grows as its lines come (preallocate).
        const std::size_t first = std::min(g_page, size_limit());
        const bool allocated = first > 0 && seam::fallocate(fd, 0, static_cast<off_t>(first)) == 0;
        // A file zeroed in place and not preallocated is cut after all.
        if (!allocated) {
            [[maybe_unused]] const int emptied = seam::ftruncate(fd, 0);
        }
        const bool no_room =
            !allocated && (first == 0 || errno == ENOSPC || errno == EDQUOT || errno == EFBIG);
        g_mappable = !g_mapping_abandoned && (allocated || no_room);
        shared->allocated.store(allocated ? first : no_room ? 0 : kOffsetMask, std::memory_order_relaxed);
        shared->mappers.store(0, std::memory_order_relaxed);
        shared->writers.store(1, std::memory_order_relaxed);
        shared->state.store(with_phase(0, kOpen), std::memory_order_relaxed);
        lock_shared(fd);  // downgrade: others may join now
    } else {
        shared->writers.fetch_add(1, std::memory_order_acq_rel);
        g_mappable = !g_mapping_abandoned && shared->allocated.load(std::memory_order_relaxed) != kOffsetMask;
    }
    // No window is mapped yet: the first line past the file's first page
    // maps its own, and fills a few pages ahead of it. A process that
    // writes a few lines thus never maps a window, nor fills 2 MiB of it.
    g_opened_at = shared->state.load(std::memory_order_relaxed) & kOffsetMask;
    g_filled.store(g_opened_at, std::memory_order_relaxed);
    g_fill_mark.store(std::max(g_opened_at, g_page), std::memory_order_relaxed);
    g_shared.store(shared, std::memory_order_release);
}

// Runs in a forked child before fork returns there: the child opens its
// file again, so that its lock is its own and lasts as long as it does (a
// parent that leaves lets go of its own lock). Only system calls, as fork
// may have been called from a signal handler.
void on_fork_child() {
    g_child.store(true, std::memory_order_relaxed);
    if (g_fd < 0 || g_shared.load(std::memory_order_acquire) == nullptr) return;
    char path[32] = "/proc/self/fd/";
    std::size_t length = std::strlen(path);
    char digits[12];
    std::size_t count = 0;
    for (unsigned value = static_cast<unsigned>(g_fd); count == 0 || value != 0; value /= 10)
        digits[count++] = static_cast<char>('0' + value % 10);
    while (count > 0) path[length++] = digits[--count];
    path[length] = '\0';
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) fd = open(g_path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);  // no /proc
    struct stat inherited {}, reopened{};
    const bool same = fd >= 0 && fstat(g_fd, &inherited) == 0 && fstat(fd, &reopened) == 0 &&
                      inherited.st_dev == reopened.st_dev && inherited.st_ino == reopened.st_ino;
    g_parents_lock = !(same && set_lock(fd, F_RDLCK) && dup3(fd, g_fd, O_CLOEXEC) == g_fd);
    if (fd >= 0) close(fd);
}

__attribute__((destructor)) void on_unload() {
    const int saved = errno;
    Shared* const shared = g_shared.load(std::memory_order_acquire);
    if (shared != nullptr) leave(*shared);
    errno = saved;
}

}  // namespace

extern "C" {

int _LogSinkFault(const void* address) {
    if (!in_a_window(address)) return 0;
    const int saved = errno;
    const std::size_t used = g_windows_used.load(std::memory_order_seq_cst);
    g_positional.store(true, std::memory_order_seq_cst);
    for (std::size_t k = 0; k < used; ++k) {
        char* const window = g_window_at[k].load(std::memory_order_seq_cst);
        if (window != nullptr) neutralise(window);
    }
    errno = saved;
    return 1;
}

void _InitLogFile(const char* path) {
    Shared* const old = g_shared.load(std::memory_order_acquire);
    const bool opens = path != nullptr && path[0] != '\0';  // an empty path names no file
    // Nothing open and nothing to open (a library loaded with its log off):
    // nothing to do, not even the fork handler's registration.
    if (old == nullptr && !opens && !g_child.load(std::memory_order_relaxed) && !g_parents_lock) return;
    const int saved = errno;
    static bool fork_handlers = false;
    if (!fork_handlers && opens) fork_handlers = pthread_atfork(nullptr, nullptr, on_fork_child) == 0;

    const bool child = g_child.load(std::memory_order_relaxed);
    // A child that names its parent's log keeps writing it as a child:
    // emptying it would cut the file under the parent's mapping.
    if (old != nullptr && child && path != nullptr && names_open_file(path)) {
        errno = saved;
        return;
    }
    if (old != nullptr) {
        g_shared.store(nullptr, std::memory_order_release);
        leave(*old);
        close_object();
        if (!g_mapping_abandoned) {
            drop_windows();
            close(g_fd);
            munmap(old, sizeof(Shared));
        }
        g_fd = -1;
    }
    g_child.store(false, std::memory_order_relaxed);
    g_parents_lock = false;
    if (opens) open_file(path);
    errno = saved;
}

void _LogPrintOne(const char* /*path*/, const char* text, int length) {
    if (text == nullptr || length <= 0) return;
    write_text(text, static_cast<std::size_t>(length));
}

void _LogPrint(const char* /*path*/, const char* format, ...) {
    Shared* const shared = g_shared.load(std::memory_order_acquire);
    if (format == nullptr || shared == nullptr) return;
    char piece[kPiece];
    va_list args;
    va_start(args, format);
    const std::size_t length = logsink::format_head(piece, kPiece, format, args);
    va_end(args);
    if (length < kPiece) {
        Range range;
        if (take_line(*shared, length, range)) {
            put(range, 0, piece, length);
            finish_line(*shared, range, length);
        }
    } else {
        va_start(args, format);  // from the first argument again
        write_long_line(*shared, piece, format, args);
        va_end(args);
    }
}
}
