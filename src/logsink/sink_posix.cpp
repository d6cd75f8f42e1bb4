// The log sink on POSIX: one write(2) per line to a file opened once, for
// appending, so that a line is in the file when the call returns and lines
// of parallel writers (other threads, forked children) never overwrite each
// other. Lines are formatted on the stack by a small formatter of our own:
// nothing allocates or locks, so every call is safe inside a fault handler.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>

#include "logsink/format.h"
#include "logsink.h"

namespace {

std::atomic<int> g_fd{-1};

void write_all(const char* bytes, std::size_t length) {
    const int fd = g_fd.load(std::memory_order_acquire);
    if (fd < 0) return;
    const int saved = errno;
    // O_APPEND writes of a regular file are whole; a short write (full disk)
    // loses the rest of the line, never an earlier one.
    while (length > 0) {
        const ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    errno = saved;
}

}  // namespace

extern "C" {

void _InitLogFile(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    const int old = g_fd.exchange(fd, std::memory_order_acq_rel);
    if (old >= 0) close(old);
}

void _LogPrintOne(const char* /*path*/, const char* text, int length) {
    if (text == nullptr || length <= 0) return;
    write_all(text, static_cast<std::size_t>(length));
}

void _LogPrint(const char* /*path*/, const char* format, ...) {
    if (format == nullptr) return;
    char line[logsink::kLineLimit];
    va_list args;
    va_start(args, format);
    const std::size_t length = logsink::format_line(line, sizeof line, format, args);
    va_end(args);
    write_all(line, length);
}
}
