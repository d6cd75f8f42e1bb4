// vmheap: reserved regions that commit on first touch, sub-heaps built on
// them, and MMX block copies.
//
// Every function here runs on the caller's thread. The functions of regions
// and heaps may be called from any thread at any time: a call on a heap
// holds that heap's lock, and a call that takes or gives back handles the
// handle table's, for the whole call, so calls on different heaps run at
// the same time and the lines of one call stand together in the log.
// ExpFilter, the guarded sections and the MMX routines take no lock. A
// sequence of calls on one heap (a walk of its blocks, say) is not one
// step: order those yourself. A failed call answers its failure value and
// leaves its reason on the thread (GetVmheapReason, below). A call made
// while its thread is inside a call already (from a signal handler) is
// refused: it answers its failure value at once, changes nothing, writes no
// line and leaves VMHEAP_REASON_NESTED_CALL.
// On Windows every function here is __cdecl (VMHEAP_CDECL) whatever the
// caller's default convention.
#pragma once

// The records, constants and export macros shared with the C interface
// (vmheap_c.h); C-compatible, and needing only <stdint.h>.
#include "vmheap_types.h"

// ---------------------------------------------------------------------------
// Reserved regions

// Reserves `size` bytes without access under a new handle, written to
// *handle, and commits the first page. While the platform refuses, `size`
// shrinks by one page (in the caller's variable). Answers the base or NULL;
// after a refusal *handle is INVALID_HANDLE.
VMHEAP_API void* VMHEAP_CDECL VirtualReserve(unsigned long* handle, int& size);

// Gives a region and its handle back; *handle becomes INVALID_HANDLE.
VMHEAP_API void VMHEAP_CDECL VirtualRelease(unsigned long* handle);

// The commit-on-fault filter: commits the page of an access violation inside
// region `handle` that is not committed yet and answers -1 (run the access
// again), or answers 0 (pass the fault on). A read or write of a committed
// page, an execute fault and a record without the faulting address are
// passed on without a line; a fault on a page another thread committed since
// runs again. Runs in signal or exception-handler context.
VMHEAP_API int VMHEAP_CDECL ExpFilter(unsigned long handle, _EXCEPTION_POINTERS* pointers);

// ---------------------------------------------------------------------------
// Sub-heaps: blocks are 32-byte aligned from the data region's base; all
// bookkeeping lives in the heap's list region, a quarter of its data size.

VMHEAP_API int VMHEAP_CDECL HeapCreate(unsigned long* handle, int& size);  // 1 or 0
VMHEAP_API void VMHEAP_CDECL HeapRelease(unsigned long* handle);
VMHEAP_API void VMHEAP_CDECL HeapReset(unsigned long handle);
VMHEAP_API USEDMEMORY* VMHEAP_CDECL GetMemoryListHead(unsigned long handle);  // newest block in use
VMHEAP_API USEDMEMORY* VMHEAP_CDECL GetMemoryListNext(unsigned long handle);
VMHEAP_API unsigned long VMHEAP_CDECL GetZentError(unsigned long handle);  // 0, 16 or 32
VMHEAP_API void* VMHEAP_CDECL HeapAlloc(unsigned long handle, unsigned long size);
VMHEAP_API void VMHEAP_CDECL HeapFree(unsigned long handle, void** block);  // *block becomes NULL

// The size of the block in use that begins at `block`, as its record holds
// it (a multiple of 32 but for a block that ends the data region), found in
// a few steps whatever the heap holds; 0 when no block in use begins there
// (an address inside a block, a free one, a foreign one), with the reason
// left. Writes no line.
VMHEAP_API unsigned long VMHEAP_CDECL HeapBlockSize(unsigned long handle, const void* block);
// Resizes the block in use at `block` in place to `size` bytes raised to
// whole granules: it grows into the free stretch that begins where it ends,
// or gives its tail back to the free list. 1 when the block has that size
// now (or had it), with its address and its contents up to the smaller size
// kept and every page of it committed; 0, changing nothing, when no block
// in use begins there, `size` is 0 or larger than any block, the stretch
// after it is too small (lastError HEAP_ERROR_NO_FIT), a shrink needed a
// new record and the list region is full (HEAP_ERROR_LIST_FULL), or the
// platform refused a page.
VMHEAP_API int VMHEAP_CDECL HeapResize(unsigned long handle, void* block, unsigned long size);

// ---------------------------------------------------------------------------
// MMX block copy (forward, no overlap test; 1 when run, 0 for a NULL
// pointer) and the fill entry points, which write nothing and answer 0.

VMHEAP_API int VMHEAP_CDECL mmx_CopyMemory(void* destination, void* source, int count);
VMHEAP_API int VMHEAP_CDECL mmx_CopyMemory_test(void* destination, void* source, int count);
VMHEAP_API int VMHEAP_CDECL mmx_SetBMemory(void* destination, int count, unsigned long value);
VMHEAP_API int VMHEAP_CDECL mmx_SetWMemory(void* destination, int count, unsigned long value);
VMHEAP_API int VMHEAP_CDECL mmx_SetDWMemory(void* destination, int count, unsigned long value);

// ---------------------------------------------------------------------------
// Why the calling thread's last failed call of regions and heaps failed: a
// VmheapReason (vmheap_types.h), kept per thread whatever the log setting.
// A call that succeeds leaves it as it was, as errno is: read it right after
// the call that answered its failure value. VMHEAP_REASON_NONE until a call
// of this thread fails.
VMHEAP_API int VMHEAP_CDECL GetVmheapReason();
// A short text for a reason code ("no free stretch is large enough"); an
// unknown code answers "unknown reason". Never NULL.
VMHEAP_API const char* VMHEAP_CDECL VmheapReasonText(int code);

// ---------------------------------------------------------------------------
// The library's version, "MAJOR.MINOR.PATCH": the library that is running,
// which may be newer than the VMHEAP_VERSION_STRING of the vmheap_version.h
// a caller was built with.
VMHEAP_API const char* VMHEAP_CDECL GetVmheapVersion();

// ---------------------------------------------------------------------------
// Guarded sections (GuardFrame and GuardFilter: vmheap_types.h)

// Push `frame` (filter and context filled in) as the thread's innermost
// section, and pop it again. Sections nest strictly. Misuse does not hang:
// a NULL frame or filter is refused, a frame that is the innermost or the
// next one out is not entered again, a frame left out of order is taken out
// where it stands, and one left behind by a longjmp or a skipped destructor
// is taken out at a fault once the stack has left it (see vmheap_types.h).
VMHEAP_API void VMHEAP_CDECL EnterGuardedSection(GuardFrame* frame);
VMHEAP_API void VMHEAP_CDECL LeaveGuardedSection(GuardFrame* frame);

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
    static int VMHEAP_CDECL region_filter(void* context, _EXCEPTION_POINTERS* pointers) {
        return ExpFilter(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(context)), pointers);
    }
    GuardFrame frame_;
};
