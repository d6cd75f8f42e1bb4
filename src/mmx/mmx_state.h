// The one MMX-state operation every MMX entry point ends with.
#pragma once

namespace vmheap::mmx {

// EMMS: marks every x87 register empty again, so floating-point code after
// the call finds the stack as the calling convention promises it.
inline void empty_mmx_state() { asm volatile("emms" ::: "memory"); }

}  // namespace vmheap::mmx
