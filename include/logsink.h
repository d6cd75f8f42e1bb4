// logsink: the line-oriented log writer vmheap writes mem.log through.
//
// Each call writes one whole line and returns with it in the file, so a
// crash right after a call loses nothing. No call allocates or locks, so
// all three are safe on a fault path and from several threads at once.
// None reports failure: a sink that cannot open or write its file returns.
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

// Opens (creating or emptying) the log file at `path`. Later calls write to
// that file whatever path they pass.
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
