// Which windows of the log this process maps, and when: a window when a
// line first falls in it, and the pages ahead of the lines filled in
// stretches that grow with what the process has written; the switch to
// pwrite when another process cuts the file under a window (_LogSinkFault).
// The mapping of one window itself is posix_windows.cpp's.
#include <errno.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "logsink.h"
#include "logsink/fault.h"
#include "logsink/posix_counter.h"
#include "logsink/posix_sink.h"
#include "logsink/posix_windows.h"

namespace logsink::posix {

std::atomic<char*> g_window_at[kWindows];
std::atomic<bool> g_positional{false};
std::atomic<std::size_t> g_fill_mark{0};

namespace {

enum Window : unsigned char { kUnmapped, kMapping, kReady, kFailed };

std::atomic<unsigned char> g_window[kWindows];  // Window, per window
std::atomic<std::size_t> g_windows_used{0};     // windows [0, used) may be mapped
// This process's page tables over the windows are filled ahead of its lines
// up to g_filled.
std::atomic<std::size_t> g_filled{0};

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

}  // namespace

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
    const std::size_t wanted = std::min(
        whole ? (end / kWindowBytes + 2) * kWindowBytes : round_up(end + ahead, g_page), kMappedBytes);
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

void start_fills(std::size_t opened_at) {
    g_filled.store(opened_at, std::memory_order_relaxed);
    // The lines of the file's first page go by pwrite (take_line).
    g_fill_mark.store(std::max(opened_at, g_page), std::memory_order_relaxed);
}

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

}  // namespace logsink::posix

using namespace logsink::posix;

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
}
