// The log sink on Windows: one WriteFile per line, at the file pointer of a
// handle opened once for synchronous I/O, so that a line is in the file
// when the call returns. The system serialises the calls on such a handle
// and moves its pointer past each write before the next, so lines of
// parallel threads never overwrite each other. (An append-only handle does
// not give that under Wine, which appends at the end it last saw; writes at
// an offset of our own would, but cost Wine ten times as much.) The file is
// shared for reading and writing, so a reader can follow the log while it is
// open. Lines are formatted on the stack by the formatter shared with POSIX:
// nothing here allocates, so every call is safe inside the exception handler.
#include <windows.h>

#include <atomic>
#include <cstdarg>

#include "logsink.h"
#include "logsink/format.h"

namespace {

std::atomic<HANDLE> g_file{INVALID_HANDLE_VALUE};

void write_all(const char* bytes, std::size_t length) {
    const HANDLE file = g_file.load(std::memory_order_acquire);
    if (file == INVALID_HANDLE_VALUE) return;
    const DWORD saved = GetLastError();
    DWORD written = 0;
    // A short write (full disk) loses the rest of this line, never another.
    WriteFile(file, bytes, static_cast<DWORD>(length), &written, nullptr);
    SetLastError(saved);
}

}  // namespace

extern "C" {

void _InitLogFile(const char* path) {
    const DWORD saved = GetLastError();
    const HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const HANDLE old = g_file.exchange(file, std::memory_order_acq_rel);
    if (old != INVALID_HANDLE_VALUE) CloseHandle(old);
    SetLastError(saved);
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
