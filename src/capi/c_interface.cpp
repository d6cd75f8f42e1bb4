// The C interface: each vmheap_ function hands its arguments to its C++
// twin and answers what the twin answers, so both interfaces run one body
// and write the same lines. A size the C++ function takes by reference
// arrives as a pointer; a NULL one stands for a size of 0, which the twin
// refuses as it refuses any size not above 0.
#include "vmheap.h"
#include "vmheap_c.h"

namespace {

// The library's own guarded-section filter for callers that cannot supply
// one: the context is the region's handle.
int region_filter(void* context, _EXCEPTION_POINTERS* pointers) {
    return ExpFilter(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(context)), pointers);
}

}  // namespace

extern "C" {

void* vmheap_virtual_reserve(unsigned long* handle, int* size) {
    int none = 0;
    return VirtualReserve(handle, size != nullptr ? *size : none);
}

void vmheap_virtual_release(unsigned long* handle) { VirtualRelease(handle); }

int vmheap_exp_filter(unsigned long handle, _EXCEPTION_POINTERS* pointers) {
    return ExpFilter(handle, pointers);
}

int vmheap_heap_create(unsigned long* handle, int* size) {
    int none = 0;
    return HeapCreate(handle, size != nullptr ? *size : none);
}

void vmheap_heap_release(unsigned long* handle) { HeapRelease(handle); }

void vmheap_heap_reset(unsigned long handle) { HeapReset(handle); }

USEDMEMORY* vmheap_get_memory_list_head(unsigned long handle) { return GetMemoryListHead(handle); }

USEDMEMORY* vmheap_get_memory_list_next(unsigned long handle) { return GetMemoryListNext(handle); }

unsigned long vmheap_get_zent_error(unsigned long handle) { return GetZentError(handle); }

void* vmheap_heap_alloc(unsigned long handle, unsigned long size) { return HeapAlloc(handle, size); }

void vmheap_heap_free(unsigned long handle, void** block) { HeapFree(handle, block); }

unsigned long vmheap_heap_block_size(unsigned long handle, const void* block) {
    return HeapBlockSize(handle, block);
}

int vmheap_heap_resize(unsigned long handle, void* block, unsigned long size) {
    return HeapResize(handle, block, size);
}

int vmheap_mmx_copy_memory(void* destination, void* source, int count) {
    return mmx_CopyMemory(destination, source, count);
}

int vmheap_mmx_copy_memory_test(void* destination, void* source, int count) {
    return mmx_CopyMemory_test(destination, source, count);
}

int vmheap_mmx_set_b_memory(void* destination, int count, unsigned long value) {
    return mmx_SetBMemory(destination, count, value);
}

int vmheap_mmx_set_w_memory(void* destination, int count, unsigned long value) {
    return mmx_SetWMemory(destination, count, value);
}

int vmheap_mmx_set_dw_memory(void* destination, int count, unsigned long value) {
    return mmx_SetDWMemory(destination, count, value);
}

void vmheap_enter_guarded_section(GuardFrame* frame) { EnterGuardedSection(frame); }

void vmheap_leave_guarded_section(GuardFrame* frame) { LeaveGuardedSection(frame); }

void vmheap_enter_region_section(GuardFrame* frame, unsigned long handle) {
    if (frame == nullptr) return;
    frame->filter = &region_filter;
    frame->context = reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
    EnterGuardedSection(frame);
}

const char* vmheap_version(void) { return GetVmheapVersion(); }

int vmheap_last_reason(void) { return GetVmheapReason(); }

const char* vmheap_reason_text(int code) { return VmheapReasonText(code); }

}  // extern "C"
