// vmheap: reserved regions that commit on first touch, sub-heaps built on
// them, and MMX block copies.
//
// Every function here runs on the caller's thread and takes no lock; calls
// that touch the same region or heap from several threads must be
// serialised by the caller. Failures are reported as return values only.
#pragma once

// Only what every compiler ships: callers built for the Microsoft ABI may have
// no C++ standard library headers at hand.
#include <stdint.h>

#if defined(_WIN32)
#if defined(VMHEAP_BUILD)
#define VMHEAP_API __declspec(dllexport)
#elif defined(VMHEAP_STATIC)
#define VMHEAP_API
#else
#define VMHEAP_API __declspec(dllimport)
#endif
#else
#define VMHEAP_API __attribute__((visibility("default")))
#endif

// ---------------------------------------------------------------------------
// Exception information handed to a guarded section's filter.
//
// On Windows these are the system's own types. Elsewhere the library defines
// the same shapes: a fault becomes an access violation (or an in-page error
// for a bus error) with the faulting address in ExceptionInformation[1] and,
// where the platform tells, 0 for a read or 1 for a write in [0].
#if defined(_WIN32)
struct _EXCEPTION_POINTERS;

// A filter's answers, spelt as the system's <excpt.h> spells them (an
// identical redefinition is allowed), so that a filter written with only
// this header compiles on every platform.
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
struct EXCEPTION_RECORD {
    uint32_t ExceptionCode;
    uint32_t ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    void* ExceptionAddress;
    uint32_t NumberParameters;
    uintptr_t ExceptionInformation[15];
};

struct _EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    void* ContextRecord;  // the platform's machine context (ucontext_t)
};
using EXCEPTION_POINTERS = _EXCEPTION_POINTERS;

constexpr uint32_t EXCEPTION_ACCESS_VIOLATION = 0xC0000005u;
constexpr uint32_t EXCEPTION_IN_PAGE_ERROR = 0xC0000006u;
constexpr int EXCEPTION_CONTINUE_EXECUTION = -1;
constexpr int EXCEPTION_CONTINUE_SEARCH = 0;
constexpr int EXCEPTION_EXECUTE_HANDLER = 1;
#endif

// ---------------------------------------------------------------------------
// Handles and records

// "No handle": what a function that gives a handle back leaves in the
// caller's variable.
constexpr unsigned long INVALID_HANDLE = static_cast<unsigned long>(-1);

// Last-error codes of a heap, read with GetZentError.
constexpr unsigned long HEAP_ERROR_NO_FIT = 16;     // no free stretch large enough
constexpr unsigned long HEAP_ERROR_LIST_FULL = 32;  // no room for another block record

// One block in use, free stretch or spare record of a heap. The records that
// GetMemoryListHead/GetMemoryListNext return are the library's own, inside
// the heap's list region: read them, never write them. 16 bytes on 32-bit
// builds; each word widens to pointer width on 64-bit builds.
struct USEDMEMORY {
    void* address;        // first byte of the block, inside the data region
    unsigned long size;   // length in bytes (a multiple of 32 but for the region's last block)
    unsigned long reserved;  // never read or written by the library
    USEDMEMORY* next;     // next record of the same list; NULL at the end
};

// ---------------------------------------------------------------------------
// Reserved regions

// Reserves `size` bytes without access under a new handle, written to
// *handle, and commits the first page. While the platform refuses, `size`
// shrinks by one page (in the caller's variable). Answers the base or NULL;
// after a refusal *handle is INVALID_HANDLE.
VMHEAP_API void* VirtualReserve(unsigned long* handle, int& size);

// Gives a region and its handle back; *handle becomes INVALID_HANDLE.
VMHEAP_API void VirtualRelease(unsigned long* handle);

// The commit-on-fault filter: commits the page of an access violation inside
// region `handle` and answers -1 (run the access again), or answers 0 (pass
// the fault on). Runs in signal or exception-handler context.
VMHEAP_API int ExpFilter(unsigned long handle, _EXCEPTION_POINTERS* pointers);

// ---------------------------------------------------------------------------
// Sub-heaps: blocks are 32-byte aligned from the data region's base; all
// bookkeeping lives in the heap's list region, a quarter of its data size.

VMHEAP_API int HeapCreate(unsigned long* handle, int& size);  // 1 or 0
VMHEAP_API void HeapRelease(unsigned long* handle);
VMHEAP_API void HeapReset(unsigned long handle);
VMHEAP_API USEDMEMORY* GetMemoryListHead(unsigned long handle);  // newest block in use
VMHEAP_API USEDMEMORY* GetMemoryListNext(unsigned long handle);
VMHEAP_API unsigned long GetZentError(unsigned long handle);     // 0, 16 or 32
VMHEAP_API void* HeapAlloc(unsigned long handle, unsigned long size);
VMHEAP_API void HeapFree(unsigned long handle, void** block);  // *block becomes NULL

// ---------------------------------------------------------------------------
// MMX block copy (forward, no overlap test; 1 when run, 0 for a NULL
// pointer) and the fill entry points, which write nothing and answer 0.

VMHEAP_API int mmx_CopyMemory(void* destination, void* source, int count);
VMHEAP_API int mmx_CopyMemory_test(void* destination, void* source, int count);
VMHEAP_API int mmx_SetBMemory(void* destination, int count, unsigned long value);
VMHEAP_API int mmx_SetWMemory(void* destination, int count, unsigned long value);
VMHEAP_API int mmx_SetDWMemory(void* destination, int count, unsigned long value);

// ---------------------------------------------------------------------------
// Guarded sections
//
// A fault on a thread inside guarded sections is offered to their filters,
// innermost first. A filter answers -1 to run the faulting access again, or
// 0 (or 1) to offer the fault to the next section out; when none takes it
// the fault goes on as if the library were not there. Filters run in signal
// or exception-handler context: they must be async-signal-safe and may not
// longjmp or throw.

using GuardFilter = int (*)(void* context, _EXCEPTION_POINTERS* pointers);

// One section; lives on the stack of the thread that entered it.
struct GuardFrame {
    GuardFrame* outer;
    GuardFilter filter;
    void* context;
};

// Push `frame` (filter and context filled in) as the thread's innermost
// section, and pop it again. Sections nest strictly.
VMHEAP_API void EnterGuardedSection(GuardFrame* frame);
VMHEAP_API void LeaveGuardedSection(GuardFrame* frame);

// Makes the rest of the enclosing scope a guarded section:
//     GuardedSection guard(handle);           // filter: ExpFilter(handle, ...)
//     GuardedSection guard(filter, context);  // any filter
class GuardedSection {
public:
    explicit GuardedSection(unsigned long handle)
        : GuardedSection(&region_filter, reinterpret_cast<void*>(static_cast<uintptr_t>(handle))) {}
    GuardedSection(GuardFilter filter, void* context) : frame_{nullptr, filter, context} {
        EnterGuardedSection(&frame_);
    }
    ~GuardedSection() { LeaveGuardedSection(&frame_); }
    GuardedSection(const GuardedSection&) = delete;
    GuardedSection& operator=(const GuardedSection&) = delete;

private:
    static int region_filter(void* context, _EXCEPTION_POINTERS* pointers) {
        return ExpFilter(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(context)), pointers);
    }
    GuardFrame frame_;
};
