// The shared chain of guarded sections (guard_chain.h). A frame's `outer`
// is read only through the head for the innermost frame, and through the
// frame itself further out. The offer walks the links as they were found,
// and Brent's cycle test on that walk finds a loop within twice its length.
#include "boundary/guard_chain.h"

#include "boundary/platform.h"

namespace vmheap::platform {

namespace {

constexpr char kLoopingChain[] =
    "vmheap: this thread's chain of guarded sections loops (a section entered again while a section "
    "inside it was still open); the process ends\n";

// Brent's test over a walk of frames: fed each frame in turn, true once a
// frame comes round again.
struct LoopTest {
    const GuardFrame* anchor = nullptr;
    unsigned long power = 1, steps = 0;
    bool seen(const GuardFrame* frame) {
        if (frame == anchor) return true;
        if (++steps == power) {
            anchor = frame;
            power *= 2;
            steps = 0;
        }
        return false;
    }
};

// The link that leads out of `frame`: the head's copy for the innermost.
GuardFrame* outer_of(const ChainHead& head, const GuardFrame* frame) {
    return frame == head.innermost ? head.outer_of_innermost : frame->outer;
}

// Makes `frame`'s outer link (the head's copy for the innermost) `outer`.
void set_outer(ChainHead& head, GuardFrame* frame, GuardFrame* outer) {
    if (frame == nullptr) {  // the head itself: `outer` becomes the innermost
        head.innermost = outer;
        head.outer_of_innermost = outer != nullptr ? outer->outer : nullptr;
        return;
    }
    frame->outer = outer;
    if (frame == head.innermost) head.outer_of_innermost = outer;
}

}  // namespace

bool chain_enter(ChainHead& head, GuardFrame* frame) {
    if (frame == nullptr || frame->filter == nullptr) return false;
    if (frame == head.innermost) {
        frame->outer = head.outer_of_innermost;
        return false;
    }
    if (frame == head.outer_of_innermost) return false;
    frame->outer = head.innermost;
    head.outer_of_innermost = head.innermost;
    head.innermost = frame;
    return true;
}

void chain_leave(ChainHead& head, GuardFrame* frame) {
    if (frame == nullptr) return;
    LoopTest loop;
    GuardFrame* before = nullptr;  // nullptr: the head
    for (GuardFrame* at = head.innermost; at != nullptr; at = outer_of(head, at)) {
        if (loop.seen(at)) abandon(kLoopingChain);
        if (at == frame) {
            set_outer(head, before, outer_of(head, at));
            return;
        }
        before = at;
    }
}

int chain_offer(ChainHead& head, _EXCEPTION_POINTERS* pointers, FrameIsDead is_dead, const void* fault) {
    LoopTest loop;
    GuardFrame* before = nullptr;  // the last frame kept; nullptr: the head
    GuardFrame* at = head.innermost;
    while (at != nullptr) {
        if (loop.seen(at)) abandon(kLoopingChain);
        GuardFrame* const outer = outer_of(head, at);
        if (is_dead(at, fault) || at->filter == nullptr) {
            set_outer(head, before, outer);
        } else {
            if (at->filter(at->context, pointers) == EXCEPTION_CONTINUE_EXECUTION)
                return EXCEPTION_CONTINUE_EXECUTION;
            before = at;
        }
        at = outer;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace vmheap::platform
