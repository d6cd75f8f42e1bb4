// logsink: the line-oriented log writer vmheap writes mem.log through.
//
// Each call writes one whole line and returns with it in the file, so a
// crash right after a call loses nothing. Writing a line allocates nothing
// and takes no lock of this process's threads, so _LogPrint and
// _LogPrintOne are safe on a fault path and from several threads at once.
// _InitLogFile is not: it takes locks that other processes writing the
// same file share (file locks on POSIX, a named mutex on Windows), and it
// must not run while another call of this process does. None reports
// failure: a sink that cannot open or write its file returns.
//
// On POSIX the sink installs no signal handler of its own. A line is stored
// into a shared mapping of the file, and a store into a file that another
// process has cut raises SIGBUS; the process's SIGBUS handler must pass the
// fault's address to the exported `int _LogSinkFault(const void* address)`
// first, which answers 1 when it was the sink's (the store may then run
// again) and 0 otherwise. vmheap's fault handler does so while vmheap is
// loaded; a program that uses the sink alone, and whose log another program
// may cut, calls it from a handler of its own or dies of that SIGBUS.
#pragma once

#if defined(_WIN32)
#if defined(LOGSINK_BUILD)
#define LOGSINK_API __declspec(dllexport)
#else
#define LOGSINK_API __declspec(dllimport)
#endif
/* __cdecl whatever a caller's compiler takes by default (stdcall under /Gz
 * or -mrtd), so that the names it imports never depend on its flags. */
#define LOGSINK_CDECL __cdecl
#else
#define LOGSINK_API __attribute__((visibility("default")))
#define LOGSINK_CDECL
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Opens the log file at `path`, creating it when there is none. When no
// other live process writes the file it is emptied first; otherwise this
// process joins its writers and appends after their lines. Closes the file
// opened before, if any (nullptr opens none). Later calls write to that
// file whatever path they pass.
LOGSINK_API void LOGSINK_CDECL _InitLogFile(const char* path);

// Writes `length` bytes of `text` as they stand.
LOGSINK_API void LOGSINK_CDECL _LogPrintOne(const char* path, const char* text, int length);

// Writes `format` with each conversion filled from the next argument:
// "%d" an int (signed decimal), "%x" a uintptr_t (lower-case hex, no
// leading zeros), "%%" a percent sign. A line is cut at 1023 bytes.
LOGSINK_API void LOGSINK_CDECL _LogPrint(const char* path, const char* format, ...);
#ifdef __cplusplus
}
#endif
