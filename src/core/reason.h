// Failure reasons: a failing exported call of regions and heaps leaves one
// on its thread just before it answers its failure value; a call that
// succeeds leaves the thread's reason as it was. Set on every failure path,
// whatever the log setting, and never read by the library itself.
#pragma once

#include "boundary/platform.h"
#include "vmheap_types.h"

namespace vmheap {

inline void fail_because(VmheapReason reason) { platform::set_thread_reason(reason); }

}  // namespace vmheap
