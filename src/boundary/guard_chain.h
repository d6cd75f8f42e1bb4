// A thread's chain of guarded sections, the part both backends share. The
// frames are the callers' own (GuardFrame, vmheap_types.h), linked innermost
// first through `outer`; each backend keeps one ChainHead per thread and
// judges which frames are dead at a fault. Only the backends include this.
//
// What a misused chain does:
// - a null frame, or a frame without a filter, is never entered;
// - a frame entered while it is the innermost already is not pushed again
//   (a section that a longjmp or a skipped destructor left behind, whose
//   memory a new section at the same address now uses, is mended so);
// - a frame entered while it is the next one out is refused;
// - a frame left out of order is taken out where it is, the others stay;
//   one that is not in the chain is left as it is;
// - at a fault, dead frames are skipped and taken out, and a chain that
//   loops ends the process with a message that says so.
// Everything here is async-signal-safe and allocates nothing.
#pragma once

#include "vmheap.h"

namespace vmheap::platform {

// One thread's chain. `outer_of_innermost` is the innermost frame's outer
// link, kept apart from that frame: a new section that reuses the memory
// of one left behind overwrites the frame, and the frames outside it are
// still found through this copy.
struct ChainHead {
    GuardFrame* innermost;
    GuardFrame* outer_of_innermost;
};

// Pushes `frame` (as described above); false when it is refused.
bool chain_enter(ChainHead& head, GuardFrame* frame);

// Takes `frame` out of the chain (as described above).
void chain_leave(ChainHead& head, GuardFrame* frame);

// The backend's judgement of one frame at a fault: true when its memory is
// no longer the caller's (it lies in the part of the thread's stack that
// the fault's stack pointer has left). `fault` is the fault's context.
using FrameIsDead = bool (*)(const GuardFrame* frame, const void* fault);

// Offers the exception to the filters, innermost first, and answers -1 as
// soon as one answers it, else 0. Dead frames are skipped and unlinked, and
// so are frames without a filter.
int chain_offer(ChainHead& head, _EXCEPTION_POINTERS* pointers, FrameIsDead is_dead, const void* fault);

}  // namespace vmheap::platform
