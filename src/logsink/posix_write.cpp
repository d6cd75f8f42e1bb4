// The writing of lines on POSIX: a range of the file taken with one
// compare-and-swap on the shared counter, the line copied into the mapped
// window that holds it, or written there by pwrite; the booking
// (preallocation) of the file ahead of the ranges, and the end of this
// process's log on a full disk or a refused write. The common line takes
// one pass without a call (write_text); every other goes the general way.
#include <errno.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "logsink.h"
#include "logsink/format.h"
#include "logsink/notice.h"
#include "logsink/posix_counter.h"
#include "logsink/posix_sink.h"
#include "logsink/posix_windows.h"
#include "logsink/seam.h"

namespace logsink::posix {

std::atomic<bool> g_disk_full_told{false};

namespace {

namespace seam = logsink::seam;

// Lines are formatted on the stack in pieces of this size: a heap or region
// line fits in one, and the fault path keeps its stack small.
constexpr std::size_t kPiece = 128;

// Keeps errno across the system calls of a slow path; the copy into the
// mapping, the common path, makes none and needs no saving.
struct ErrnoKept {
    int saved = errno;
    ~ErrnoKept() { errno = saved; }
};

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

}  // namespace

// Raises the preallocated end to at least `end`: to twice the end while the
// file is short, then a window at a time, and on a full disk a page, then
// the bytes asked; only those once the file is closed, so that it stays
// exact. Never past the file size limit. False when the disk or the limit
// leaves no room: the caller drops its line. A short log thus books little
// ahead: on ext4, cutting a file back past blocks it booked and never wrote
// costs some 60 us at its close, against 5 us within its last block.
bool preallocate(Shared& shared, std::size_t end, bool exact) {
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

namespace {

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

}  // namespace
}  // namespace logsink::posix

using namespace logsink::posix;

extern "C" {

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
