// The fill entry points. Three exported names share one body, which reads
// and writes nothing and answers 0, the value by which the copies report a
// refused call; like every MMX entry point it leaves the MMX state empty.
#include "mmx/mmx_state.h"
#include "vmheap.h"

int mmx_SetBMemory(void* /*destination*/, int /*count*/, unsigned long /*value*/) {
    vmheap::mmx::empty_mmx_state();
    return 0;
}

// The other two names are bound to the body above, not to copies of it. An
// alias names its target by the symbol's (Itanium-mangled) name, and the
// compiler rejects it if that name is not defined in this file. `copy` hands
// the aliases what GCC inferred about the body (for PE it infers nothrow and
// otherwise warns that the aliases promise less). Clang has no `copy` and
// asks for none.
#if defined(__clang__)
int mmx_SetWMemory(void* destination, int count, unsigned long value)
    __attribute__((alias("_Z14mmx_SetBMemoryPvim")));
int mmx_SetDWMemory(void* destination, int count, unsigned long value)
    __attribute__((alias("_Z14mmx_SetBMemoryPvim")));
#else
int mmx_SetWMemory(void* destination, int count, unsigned long value)
    __attribute__((alias("_Z14mmx_SetBMemoryPvim"), copy(mmx_SetBMemory)));
int mmx_SetDWMemory(void* destination, int count, unsigned long value)
    __attribute__((alias("_Z14mmx_SetBMemoryPvim"), copy(mmx_SetBMemory)));
#endif
