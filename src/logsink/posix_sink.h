// The state that the POSIX sink's files share, and the calls they make of
// one another: joining and leaving the file (sink_posix.cpp), the windows
// this process maps and fills (posix_mapping.cpp), and the writing of lines
// (posix_write.cpp). Each variable is defined, and written, only in the
// file named beside its group; the others read it.
#pragma once

#include <limits.h>

#include <atomic>
#include <cstddef>

#include "logsink/posix_counter.h"
#include "logsink/posix_windows.h"

namespace logsink::posix {

// A bound on every wait, so that a writer interrupted on the closer's own
// thread (a fault during unload) delays it instead of hanging it. What is
// waited for (a window map under way, the cut of the file) is a few system
// calls; on an idle machine here the yields took 0.4 us each, so the bound
// is about 40 ms there, and longer where other threads take the turns.
constexpr int kMaxWaits = 100000;

inline std::size_t round_up(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

// --- sink_posix.cpp: set once at open ------------------------------------------
// Written only by _InitLogFile (and the fork handler, in the child before
// fork returns), before g_shared is published; read by writers after they
// load g_shared.
extern int g_fd;
extern bool g_mappable;             // the file may be mapped (preallocation works, read access)
extern std::size_t g_window_limit;  // windows this process may map, from RLIMIT_AS
extern std::size_t g_page;
extern std::size_t g_opened_at;  // the file's end when this process opened it
extern char g_path[PATH_MAX];    // the file's name, for the notice

// --- sink_posix.cpp: shared by writers ------------------------------------------
extern std::atomic<Shared*> g_shared;  // the open file's counter; nullptr: no log
extern std::atomic<bool> g_child;      // a forked child (set by the fork handler): pwrite only, not counted

// The notice of notice.h, in one writev so that it stays one line.
void tell(const char* path, const char* why, const char* detail = nullptr);

// --- posix_mapping.cpp: shared by writers, and by the fault handler -------------
extern std::atomic<char*> g_window_at[kWindows];  // window k's address; nullptr while unmapped
extern std::atomic<bool> g_positional;            // a window was cut under us: pwrite for good
// A line that ends past this fills ahead (fill_ahead).
extern std::atomic<std::size_t> g_fill_mark;

// The address of file offset `offset` when [offset, offset + length) lies in
// one mapped window (mapping the window when no one has tried yet), else
// nullptr.
char* mapped_address(Shared& shared, std::size_t offset, std::size_t length);
// Fills this process's pages ahead of a line that ended at `end`.
void fill_ahead(Shared& shared, std::size_t end);
// The fills of a file just opened, whose end was `opened_at`, begin there.
void start_fills(std::size_t opened_at);
// Unmaps the windows of the last file (never beside a writer).
void drop_windows();

// --- posix_write.cpp: shared by writers ------------------------------------------
extern std::atomic<bool> g_disk_full_told;  // the file takes no more lines; an open clears it

// Raises the preallocated end to at least `end` (posix_write.cpp); false
// when the disk or the file size limit leaves no room.
bool preallocate(Shared& shared, std::size_t end, bool exact = false);

}  // namespace logsink::posix
