// One window of the log file: kWindowBytes of it mapped shared at an
// address of that alignment. These calls map, fill and neutralise a window
// and remember where windows start; they own no window of the log's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace logsink::posix {

// A window is one huge page's worth, so that the page cache can hold it in
// large folios (see advise_large_folios).
constexpr std::size_t kWindowBytes = std::size_t{2} << 20;
// The most of the file that is ever mapped; bytes beyond go through pwrite.
constexpr std::size_t kMappedBytes =
    static_cast<std::size_t>(sizeof(void*) == 8 ? std::uint64_t{16} << 30 : std::uint64_t{128} << 20);
constexpr std::size_t kWindows = kMappedBytes / kWindowBytes;

// Asks the kernel for large folios under `window`, once it is mapped.
void advise_large_folios(char* window);

// Write faults on `bytes` of one window from `at`, which are preallocated
// pages of the file, now, `page` bytes a page.
void prefault(char* at, std::size_t bytes, std::size_t page);

// Puts anonymous memory under `window`. Async-signal-safe: the fault path's.
void neutralise(char* window);

// Maps window k of the file `fd` at an address of its size's alignment,
// right after `previous` (window k - 1, or nullptr) when that room is free;
// `later` is how many windows the log may still map after this one. Answers
// the window, or nullptr.
char* map_aligned(int fd, std::size_t k, char* previous, std::size_t later);

// Adds the start of `window` to the table, before the window is published.
void remember_window(const char* window);

// True when `address` lies in a window remembered. Async-signal-safe.
bool in_a_window(const void* address);

// Empties the table, once no window is mapped (never beside a writer).
void forget_windows();

}  // namespace logsink::posix
