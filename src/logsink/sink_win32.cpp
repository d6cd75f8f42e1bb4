// The log sink on Windows: one positional WriteFile per line, at an offset
// taken from a counter that every process writing the same file shares, so
// that a line is in the file when the call returns and lines of threads and
// processes never overwrite each other. (Neither the file pointer nor an
// append-only handle gives that across processes under Wine.)
//
// - Sharing: the counter sits in a named section named after the file's
//   identity (volume and file index). Each process that writes the file
//   holds it open, so it lives exactly as long as some process writes the
//   file. A newcomer that creates it finds no live writer and empties the
//   file; one that finds it adds its lines after theirs. The decision is
//   made under a named mutex of the same identity (which a dead holder
//   leaves abandoned, not held), so two newcomers never both empty the file.
// - Only a regular file with one link is written; a device, pipe, folder or
//   hard link is left alone. A file that cannot be opened or written turns
//   logging off for the rest of the process, said once on standard error.
// - The handle is closed at the next _InitLogFile and at DLL_PROCESS_DETACH.
//
// Lines are formatted on the stack by the formatter shared with POSIX:
// nothing here allocates, so every call is safe inside the exception handler.
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <initializer_list>

#include "logsink.h"
#include "logsink/format.h"
#include "logsink/notice.h"

namespace {

namespace notice = logsink::notice;

struct SharedEnd {
    volatile LONG64 end;  // next free offset of the file
};

struct Log {
    HANDLE file;
    HANDLE section;
    SharedEnd* shared;
};

std::atomic<Log*> g_log{nullptr};
Log g_slot;  // the one open log; g_log points here while it is open
char g_path[MAX_PATH];

// One line on standard error: which file, why, and that logging is off.
// Built by hand: a failed write can happen inside the exception handler.
void say_no_log(const char* path, const char* why) {
    char text[MAX_PATH + 160];
    DWORD length = 0;
    for (const char* part : {notice::kPrefix, path, notice::kMiddle, why, notice::kSuffix}) {
        for (const char* c = part; *c != '\0' && length < sizeof text; ++c) text[length++] = *c;
    }
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (err != nullptr && err != INVALID_HANDLE_VALUE) WriteFile(err, text, length, &written, nullptr);
}

void close_log(Log* log) {
    if (log == nullptr) return;
    if (log->shared != nullptr) UnmapViewOfFile(log->shared);
    if (log->section != nullptr) CloseHandle(log->section);
    if (log->file != INVALID_HANDLE_VALUE) CloseHandle(log->file);  // drops the live lock too
    *log = Log{INVALID_HANDLE_VALUE, nullptr, nullptr};
}

// The name of a system object that belongs to the file `info` describes:
// "Local\\vmheap-log-KIND-" and the file's volume and index in hex. Built by
// hand, so that the sink needs none of the C library's formatting.
void object_name(char (&name)[64], const char* kind, const BY_HANDLE_FILE_INFORMATION& info) {
    std::size_t length = 0;
    const auto put = [&](const char* text) {
        while (*text != '\0' && length + 1 < sizeof name) name[length++] = *text++;
    };
    const auto put_hex = [&](DWORD value) {
        for (int shift = 28; shift >= 0 && length + 1 < sizeof name; shift -= 4) {
            name[length++] = "0123456789abcdef"[(value >> shift) & 0xF];
        }
    };
    put("Local\\vmheap-log-");
    put(kind);
    put("-");
    put_hex(info.dwVolumeSerialNumber);
    put("-");
    put_hex(info.nFileIndexHigh);
    put_hex(info.nFileIndexLow);
    name[length] = '\0';
}

// Opens the shared end of `file`, emptying the file when no other process
// writes it. Answers false when the system refuses a section or a view.
bool share_file(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info, Log& log) {
    char name[64];
    object_name(name, "gate", info);
    const HANDLE gate = CreateMutexA(nullptr, FALSE, name);
    if (gate == nullptr) return false;
    const DWORD waited = WaitForSingleObject(gate, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(gate);
        return false;
    }
    object_name(name, "end", info);
    log.section =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(SharedEnd), name);
    const bool live = log.section != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
    if (log.section != nullptr) {
        log.shared =
            static_cast<SharedEnd*>(MapViewOfFile(log.section, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SharedEnd)));
    }
    if (log.shared != nullptr && !live) {
        LARGE_INTEGER zero{};
        SetFilePointerEx(file, zero, nullptr, FILE_BEGIN);
        SetEndOfFile(file);
        InterlockedExchange64(&log.shared->end, 0);
    }
    ReleaseMutex(gate);
    CloseHandle(gate);
    return log.shared != nullptr;
}

// Opens `path` for this process's lines, or says why not and answers false.
bool open_log(const char* path, Log& log) {
    log = Log{INVALID_HANDLE_VALUE, nullptr, nullptr};
    log.file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log.file == INVALID_HANDLE_VALUE) {
        say_no_log(path,
                   GetLastError() == ERROR_SHARING_VIOLATION ? notice::kHeldElsewhere : notice::kCannotOpen);
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(log.file) != FILE_TYPE_DISK || !GetFileInformationByHandle(log.file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        say_no_log(path, notice::kNotRegular);
        close_log(&log);
        return false;
    }
    if (info.nNumberOfLinks != 1) {
        say_no_log(path, notice::kOtherLinks);
        close_log(&log);
        return false;
    }
    if (!share_file(log.file, info, log)) {
        say_no_log(path, notice::kCannotShare);
        close_log(&log);
        return false;
    }
    return true;
}

void write_line(const char* bytes, std::size_t length) {
    Log* log = g_log.load(std::memory_order_acquire);
    if (log == nullptr || length == 0) return;
    const DWORD saved = GetLastError();
    const LONG64 offset = InterlockedExchangeAdd64(&log->shared->end, static_cast<LONG64>(length));
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
    DWORD written = 0;
    if (!WriteFile(log->file, bytes, static_cast<DWORD>(length), &written, &at) || written != length) {
        // A full disk: this line is lost, and so is every later one, said once.
        if (g_log.exchange(nullptr, std::memory_order_acq_rel) != nullptr)
            say_no_log(g_path, notice::kCannotWrite);
    }
    SetLastError(saved);
}

}  // namespace

extern "C" {

void _InitLogFile(const char* path) {
    const DWORD saved = GetLastError();
    // Callers do not log while the log is being opened again, so the old
    // record can be closed and reused at once.
    close_log(g_log.exchange(nullptr, std::memory_order_acq_rel));
    if (path != nullptr) {
        lstrcpynA(g_path, path, sizeof g_path);
        if (open_log(path, g_slot)) g_log.store(&g_slot, std::memory_order_release);
    }
    SetLastError(saved);
}

void _LogPrintOne(const char* /*path*/, const char* text, int length) {
    if (text == nullptr || length <= 0) return;
    write_line(text, static_cast<std::size_t>(length));
}

void _LogPrint(const char* /*path*/, const char* format, ...) {
    if (format == nullptr) return;
    char line[logsink::kLineLimit];
    va_list args;
    va_start(args, format);
    const std::size_t length = logsink::format_line(line, sizeof line, format, args);
    va_end(args);
    write_line(line, length);
}

// The log's handle goes with the DLL: a program that loads and frees the
// library again and again keeps no handle on its log.
BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_DETACH) close_log(g_log.exchange(nullptr, std::memory_order_acq_rel));
    return TRUE;
}
}
