// Reading back one input's slice of mem.log and replaying it.
#include "log_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/records.h"
#include "core/state.h"
#include "parse.h"
#include "replay.h"
#include "shadow.h"

namespace vmheap::fuzz {

namespace {

std::size_t g_log_end = 0;    // where the lines of the last input ended
std::size_t g_slice = 0;      // where this input's lines begin
bool g_from_startup = false;  // the slice begins with the file's own start-up line

// The log's text from `offset` to its end: the sink grows the file ahead of
// its lines, and the lines stop at the first zero byte.
std::string read_from(std::size_t offset) {
    std::string text;
    const int fd = open(g_state.logPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot read %s", g_state.logPath);
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = pread(fd, chunk, sizeof chunk, static_cast<off_t>(offset + text.size()));
        if (n <= 0) break;
        const std::string_view got(chunk, static_cast<std::size_t>(n));
        const std::size_t zero = got.find('\0');
        text.append(got.substr(0, zero));
        if (zero != std::string_view::npos || static_cast<std::size_t>(n) < sizeof chunk) break;
    }
    close(fd);
    return text;
}

std::string startup_line() {
    char line[256];
    std::snprintf(
        line, sizeof line,
        "Library is Initialized,\t one page memory is %lu bytes,\t total handle number:%d,\t virtual "
        "memory number:%d,\t heap memory number:%d!\n",
        g_state.pageSize, kHandleSlots, kRegionRecords, kHeapRecords);
    return line;
}

}  // namespace

void log_slice_begins() {
    g_slice = g_log_end;
    g_from_startup = g_slice == 0;
}

void log_restarted() {
    g_log_end = g_slice = 0;
    g_from_startup = true;
}

void check_log_slice() {
    const std::string slice = read_from(g_slice);
    g_log_end = g_slice + slice.size();
    const std::string log = g_from_startup ? slice : startup_line() + slice;
    vmlog::Options options;
    options.recordSize = sizeof(USEDMEMORY);
    const vmlog::Replay replayed = vmlog::replay(vmlog::split_log(log), options);
    if (replayed.ending == vmlog::Ending::Crash) return;  // stopped between calls, as it should
    fail("the log does not replay: line %d of this input's lines\n  found:    \"%s\"\n  expected: %s",
         replayed.problem.line, vmlog::visible(replayed.problem.found).c_str(),
         replayed.problem.expected.c_str());
}

}  // namespace vmheap::fuzz
