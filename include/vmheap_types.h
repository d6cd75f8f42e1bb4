/* vmheap's shared types: what the C++ interface (vmheap.h) and the C
 * interface (vmheap_c.h) both use, in C that compiles as C11 and as C++.
 * The export and calling-convention macros, the exception records a guarded
 * section's filter receives, the frame of a guarded section, the block record
 * of a heap, and the constants. In C++ the constants are typed constexpr
 * values; in C they are macros of the same names and values. */
#pragma once

/* Only what every compiler ships: callers built for the Microsoft ABI may
 * have no C or C++ library headers at hand beyond this one. */
#include <stdint.h>

#if defined(_WIN32)
#if defined(VMHEAP_BUILD)
#define VMHEAP_API __declspec(dllexport)
#elif defined(VMHEAP_STATIC)
#define VMHEAP_API
#else
#define VMHEAP_API __declspec(dllimport)
#endif
/* Every exported function, C and C++, and every guarded-section filter is
 * __cdecl whatever a caller's compiler takes by default (stdcall under /Gz
 * or -mrtd): the names a caller imports, and how it calls, never depend on
 * its flags. Placed between the result type and the name. */
#define VMHEAP_CDECL __cdecl
#else
#define VMHEAP_API __attribute__((visibility("default")))
#define VMHEAP_CDECL
#endif

/* ---------------------------------------------------------------------------
 * Exception information handed to a guarded section's filter.
 *
 * On Windows these are the system's own types. Elsewhere the library defines
 * the same shapes: a fault becomes an access violation (or an in-page error
 * for a bus error) with the faulting address in ExceptionInformation[1] and,
 * where the platform tells, 0 for a read or 1 for a write in [0]. A filter
 * written in C names the type `struct _EXCEPTION_POINTERS`, which every
 * platform has. */
#if defined(_WIN32)
struct _EXCEPTION_POINTERS;

/* A filter's answers, spelt as the system's <excpt.h> spells them (an
 * identical redefinition is allowed), so that a filter written with only
 * this header compiles on every platform. */
#ifndef EXCEPTION_EXECUTE_HANDLER
#define EXCEPTION_EXECUTE_HANDLER 1
#endif
#ifndef EXCEPTION_CONTINUE_SEARCH
#define EXCEPTION_CONTINUE_SEARCH 0
#endif
#ifndef EXCEPTION_CONTINUE_EXECUTION
#define EXCEPTION_CONTINUE_EXECUTION -1
#endif
#else
typedef struct EXCEPTION_RECORD {
    uint32_t ExceptionCode;
    uint32_t ExceptionFlags;
    struct EXCEPTION_RECORD* ExceptionRecord;
    void* ExceptionAddress;
    uint32_t NumberParameters;
    uintptr_t ExceptionInformation[15];
} EXCEPTION_RECORD;

typedef struct _EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    void* ContextRecord; /* the platform's machine context (ucontext_t) */
} EXCEPTION_POINTERS;

#ifdef __cplusplus
constexpr uint32_t EXCEPTION_ACCESS_VIOLATION = 0xC0000005u;
constexpr uint32_t EXCEPTION_IN_PAGE_ERROR = 0xC0000006u;
constexpr int EXCEPTION_CONTINUE_EXECUTION = -1;
constexpr int EXCEPTION_CONTINUE_SEARCH = 0;
constexpr int EXCEPTION_EXECUTE_HANDLER = 1;
#else
#define EXCEPTION_ACCESS_VIOLATION ((uint32_t)0xC0000005u)
#define EXCEPTION_IN_PAGE_ERROR ((uint32_t)0xC0000006u)
#define EXCEPTION_CONTINUE_EXECUTION (-1)
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_EXECUTE_HANDLER 1
#endif
#endif

/* ---------------------------------------------------------------------------
 * Handles and records */

/* "No handle" is what a function that gives a handle back leaves in the
 * caller's variable. A heap's last-error codes are read with GetZentError:
 * no free stretch large enough (16), no room for another block record (32). */
#ifdef __cplusplus
constexpr unsigned long INVALID_HANDLE = static_cast<unsigned long>(-1);
constexpr unsigned long HEAP_ERROR_NO_FIT = 16;
constexpr unsigned long HEAP_ERROR_LIST_FULL = 32;
#else
#define INVALID_HANDLE ((unsigned long)-1)
#define HEAP_ERROR_NO_FIT 16ul
#define HEAP_ERROR_LIST_FULL 32ul
#endif

/* Why the calling thread's last failed call failed (GetVmheapReason,
 * vmheap_last_reason): kept per thread, whatever the log setting, and left
 * as it was by a call that succeeds, as errno is. VmheapReasonText gives
 * each a short text. */
#ifdef __cplusplus
enum VmheapReason : int {
#else
enum VmheapReason {
#endif
    VMHEAP_REASON_NONE = 0,            /* no call of this thread has failed */
    VMHEAP_REASON_NOT_INITIALISED = 1, /* the library did not start, or has shut down */
    VMHEAP_REASON_NULL_ARGUMENT = 2,   /* a pointer the call needs is NULL */
    VMHEAP_REASON_BAD_HANDLE = 3,      /* the handle is out of range or names nothing */
    VMHEAP_REASON_WRONG_KIND = 4, /* the handle names a region where a heap is due, or a heap's own region */
    VMHEAP_REASON_SIZE_OUT_OF_RANGE = 5, /* a size of 0 or less, or larger than a heap can hold */
    VMHEAP_REASON_NO_HANDLE_FREE = 6,    /* every handle, or every region or heap record, is taken */
    VMHEAP_REASON_NO_ADDRESS_SPACE = 7,  /* the platform reserved no size down to one page */
    VMHEAP_REASON_PLATFORM_REFUSED = 8,  /* the platform refused to commit a page */
    VMHEAP_REASON_LIST_FULL = 9,         /* the heap's list region holds no more records */
    VMHEAP_REASON_NO_FIT = 10,           /* no free stretch of the heap is large enough */
    VMHEAP_REASON_NOT_IN_USE = 11,       /* the pointer is no block in use: freed already, or foreign */
    VMHEAP_REASON_NESTED_CALL = 12       /* called from a signal handler inside a call of this thread */
};

/* One block in use, free stretch or spare record of a heap. The records that
 * GetMemoryListHead/GetMemoryListNext return are the library's own, inside
 * the heap's list region: read them, never write them. 16 bytes on 32-bit
 * builds; each word widens to pointer width on 64-bit builds. */
typedef struct USEDMEMORY {
    void* address;           /* first byte of the block, inside the data region */
    unsigned long size;      /* length in bytes (a multiple of 32 but for the region's last block) */
    unsigned long reserved;  /* never read or written by the library */
    struct USEDMEMORY* next; /* next record of the same list; NULL at the end */
} USEDMEMORY;

/* ---------------------------------------------------------------------------
 * Guarded sections
 *
 * A fault on a thread inside guarded sections is offered to their filters,
 * innermost first. A filter answers -1 to run the faulting access again, or
 * 0 (or 1) to offer the fault to the next section out; when none takes it
 * the fault goes on as if the library were not there. Filters run in signal
 * or exception-handler context: they must be async-signal-safe and may not
 * longjmp or throw. A filter is VMHEAP_CDECL, as the library calls it: a
 * caller whose compiler defaults to another convention marks its own.
 *
 * A section that is never left (a longjmp out of it, an unwind that skips
 * its destructor) stays in the chain until a fault finds it below the
 * thread's stack pointer: it is then skipped and taken out. A new section
 * entered at its address takes its place. A frame entered again deeper in
 * the chain makes a loop: the next fault ends the process with a message
 * on standard error. */

typedef int(VMHEAP_CDECL* GuardFilter)(void* context, struct _EXCEPTION_POINTERS* pointers);

/* One section; lives on the stack (or in memory) of the thread that entered
 * it, until it is left. `outer` is the library's. */
typedef struct GuardFrame {
    struct GuardFrame* outer;
    GuardFilter filter;
    void* context;
} GuardFrame;
