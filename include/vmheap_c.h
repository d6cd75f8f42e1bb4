/* vmheap's C interface: the functions of vmheap.h under prefixed snake_case
 * names, for C and for any language that calls C (ctypes, cgo, Rust). Each
 * runs the same code as its C++ twin and writes the same log lines; a size
 * the C++ function takes by reference is a pointer here, and a NULL size
 * pointer is taken as a size of 0. Compiles as C11 and as C++.
 *
 * Every function runs on the caller's thread. Those of regions and heaps
 * may be called from any thread at any time: the library orders its calls
 * itself (one lock per heap, one for the handle table), and the caller need
 * not; calls on different heaps run at the same time. A call made from a
 * signal handler while its thread is inside a call is refused, with no
 * effect and no line (VMHEAP_REASON_NESTED_CALL). Each thread has its own
 * chain of guarded sections. A sequence of calls is not one step, though: another
 * thread's calls on the same heap may come between a walk's head and next
 * calls, or change the records a walk answers, so order such sequences
 * yourself. A failed call answers its failure value and leaves its reason
 * on the thread (vmheap_last_reason); for a heap, vmheap_get_zent_error
 * tells too, and its line in the log says more. */
#pragma once

#include "vmheap_types.h"
#include "vmheap_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* --- reserved regions (VirtualReserve, VirtualRelease, ExpFilter) -------- */

/* Reserves *size bytes under a new handle written to *handle and commits
 * the first page; *size shrinks by whole pages while the platform refuses.
 * Answers the base, or NULL. After NULL, *handle is INVALID_HANDLE when a
 * handle was taken and every size was refused (the handle is given back);
 * it keeps its value when the call was refused before a handle was taken:
 * *size 0 or less (or size NULL), no handle or region record free, or the
 * library not initialised. */
VMHEAP_API void* VMHEAP_CDECL vmheap_virtual_reserve(unsigned long* handle, int* size);
/* Gives the region back; *handle becomes INVALID_HANDLE. */
VMHEAP_API void VMHEAP_CDECL vmheap_virtual_release(unsigned long* handle);
/* The commit-on-fault filter of region `handle`: -1 when it committed the
 * faulting page, 0 to pass the fault on. */
VMHEAP_API int VMHEAP_CDECL vmheap_exp_filter(unsigned long handle, struct _EXCEPTION_POINTERS* pointers);

/* --- sub-heaps ------------------------------------------------------------ */

/* Creates a heap whose data region is *size bytes (shrinking as a region
 * does) and whose list region is a quarter of that; 1 or 0. After 0,
 * *handle is INVALID_HANDLE when a heap handle was taken and one of the
 * regions could not be reserved (the handle is given back); it keeps its
 * value when the call was refused before: *size 0 or less (or size NULL),
 * no heap handle or record free, or the library not initialised. */
VMHEAP_API int VMHEAP_CDECL vmheap_heap_create(unsigned long* handle, int* size);
VMHEAP_API void VMHEAP_CDECL vmheap_heap_release(unsigned long* handle);
VMHEAP_API void VMHEAP_CDECL vmheap_heap_reset(unsigned long handle);
/* The walk of the blocks in use, newest first: one cursor per heap, so a
 * head call restarts it and walks of one heap cannot nest. NULL at the end. */
VMHEAP_API USEDMEMORY* VMHEAP_CDECL vmheap_get_memory_list_head(unsigned long handle);
VMHEAP_API USEDMEMORY* VMHEAP_CDECL vmheap_get_memory_list_next(unsigned long handle);
/* 0, HEAP_ERROR_NO_FIT or HEAP_ERROR_LIST_FULL. */
VMHEAP_API unsigned long VMHEAP_CDECL vmheap_get_zent_error(unsigned long handle);
VMHEAP_API void* VMHEAP_CDECL vmheap_heap_alloc(unsigned long handle, unsigned long size);
/* *block becomes NULL. */
VMHEAP_API void VMHEAP_CDECL vmheap_heap_free(unsigned long handle, void** block);
/* The size of the block in use that begins at `block`, or 0 (HeapBlockSize). */
VMHEAP_API unsigned long VMHEAP_CDECL vmheap_heap_block_size(unsigned long handle, const void* block);
/* Resizes the block in use at `block` in place; 1 or 0 (HeapResize). */
VMHEAP_API int VMHEAP_CDECL vmheap_heap_resize(unsigned long handle, void* block, unsigned long size);

/* --- MMX copies (count in bytes) and the fill entry points ---------------- */

VMHEAP_API int VMHEAP_CDECL vmheap_mmx_copy_memory(void* destination, void* source, int count);
VMHEAP_API int VMHEAP_CDECL vmheap_mmx_copy_memory_test(void* destination, void* source, int count);
VMHEAP_API int VMHEAP_CDECL vmheap_mmx_set_b_memory(void* destination, int count, unsigned long value);
VMHEAP_API int VMHEAP_CDECL vmheap_mmx_set_w_memory(void* destination, int count, unsigned long value);
VMHEAP_API int VMHEAP_CDECL vmheap_mmx_set_dw_memory(void* destination, int count, unsigned long value);

/* --- guarded sections ------------------------------------------------------ */

/* Pushes `frame` (filter and context filled in) as the thread's innermost
 * section, and pops it again. Sections nest strictly; a NULL frame, or one
 * without a filter, is refused (vmheap.h says what other misuse does). */
VMHEAP_API void VMHEAP_CDECL vmheap_enter_guarded_section(GuardFrame* frame);
VMHEAP_API void VMHEAP_CDECL vmheap_leave_guarded_section(GuardFrame* frame);
/* Fills `frame` with the library's own filter for region `handle` (it calls
 * ExpFilter) and pushes it; leave it with vmheap_leave_guarded_section. For
 * callers that cannot supply a filter that runs in signal context, such as
 * an interpreter's callbacks: the frame may live in memory the caller
 * allocated, until it is left. */
VMHEAP_API void VMHEAP_CDECL vmheap_enter_region_section(GuardFrame* frame, unsigned long handle);

/* --- failure reasons ------------------------------------------------------- */

/* Why the calling thread's last failed call of regions and heaps failed: a
 * VmheapReason (vmheap_types.h), kept per thread whatever the log setting;
 * a call that succeeds leaves it as it was, as errno is. */
VMHEAP_API int VMHEAP_CDECL vmheap_last_reason(void);
/* A short text for a reason code; "unknown reason" for any other. Never NULL. */
VMHEAP_API const char* VMHEAP_CDECL vmheap_reason_text(int code);

/* --- version ---------------------------------------------------------------- */

/* The running library's version, "MAJOR.MINOR.PATCH". */
VMHEAP_API const char* VMHEAP_CDECL vmheap_version(void);

#ifdef __cplusplus
}
#endif
