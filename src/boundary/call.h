// The record of the exported call a thread is inside, kept on that call's
// own stack and named by the thread's current_call() (platform.h) from the
// call's entry to its return. It holds the call's log lines until they go
// to the sink in one range (log.h), and which of the library's locks the
// call holds, for the fork and exit handlers (core/lock.h).
//
// Only its own thread reads or writes a frame, but a signal handler may run
// on that thread at any instruction of the call: the fields are plain, and
// every change that such a handler may look at is fenced against it.
#pragma once

#include <cstddef>

namespace vmheap {

// The lines a call holds back; a call that writes more takes the log's
// gate and writes straight on (log.cpp). A touch walk over some sixty
// fresh pages fits.
constexpr std::size_t kCallLineBytes = 4096;

struct CallFrame {
    std::size_t used = 0;        // bytes of `lines` taken
    unsigned busy = 0;           // an append or flush of `lines` under way: a handler that
                                 // interrupts it writes its own line straight to the sink
    bool straight = false;       // holds the log's gate: this call's lines go out as they come
    int heap = -1;               // position in the heap pool of the heap lock held, or -1
    bool table = false;          // holds the handle table's lock
    char lines[kCallLineBytes];  // not cleared: only the first `used` bytes mean anything
};

}  // namespace vmheap
