// Where the library's lines meet the sink: the current call's frame, and
// the gate that keeps a long call's lines together.
//
// The gate's word counts the writers outside a frame that are handing a
// range to the sink right now, and has kStraight set while one call writes
// its lines as they come. A writer waits while kStraight is set by another
// thread's call; the call that sets it then waits until the writers
// counted before it are done. So no range from elsewhere lands among the
// lines of a call that went straight. The sink itself keeps each range
// whole, so a frame's lines, handed over in one range, need nothing more.
//
// Everything here may run in a signal handler, the filter's lines above
// all: a handler that interrupts an append or a flush of its thread's frame
// (busy) writes its own line straight to the sink, through the gate unless
// its thread holds it; and the thread that holds the gate marks its frame
// straight before it waits for the writers, so that a handler on it never
// waits for its own thread.
#include "boundary/log.h"

#include <atomic>

namespace vmheap::log {

const char* g_path = "";
bool g_on = false;

namespace {

constexpr unsigned kStraight = 1u << 31;
std::atomic<unsigned> g_gate{0};

void to_sink(const char* bytes, std::size_t length) {
    if (length != 0) _LogPrintOne(g_path, bytes, static_cast<int>(length));
}

void through_gate(const char* bytes, std::size_t length) {
    unsigned seen = g_gate.load(std::memory_order_relaxed);
    for (;;) {
        if ((seen & kStraight) != 0) {
            platform::yield();
            seen = g_gate.load(std::memory_order_relaxed);
        } else if (g_gate.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
            break;
        }
    }
    to_sink(bytes, length);
    // Never below 0: a child forked from a signal handler while this thread
    // was counted here starts its gate from 0 (take_over_gate).
    seen = g_gate.load(std::memory_order_relaxed);
    while (
        (seen & ~kStraight) != 0 &&
        !g_gate.compare_exchange_weak(seen, seen - 1, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

void write_out(const CallFrame* frame, const char* bytes, std::size_t length) {
    if (length == 0) return;
    if (frame != nullptr && frame->straight) {
        to_sink(bytes, length);
    } else {
        through_gate(bytes, length);
    }
}

// Takes the gate for the rest of `frame`'s call.
void go_straight(CallFrame& frame) {
    if (frame.straight) return;
    unsigned seen = g_gate.load(std::memory_order_relaxed);
    for (;;) {
        if ((seen & kStraight) != 0) {
            platform::yield();
            seen = g_gate.load(std::memory_order_relaxed);
        } else if (g_gate.compare_exchange_weak(seen, seen | kStraight, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
            break;
        }
    }
    frame.straight = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    while ((g_gate.load(std::memory_order_acquire) & ~kStraight) != 0) platform::yield();
}

}  // namespace

void put(const char* bytes, std::size_t length) {
    CallFrame* const frame = platform::current_call();
    if (frame == nullptr || frame->busy != 0) {
        write_out(frame, bytes, length);
        return;
    }
    frame->busy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (kCallLineBytes - frame->used < length) {
        go_straight(*frame);
        to_sink(frame->lines, frame->used);
        frame->used = 0;
    }
    std::memcpy(frame->lines + frame->used, bytes, length);  // a line is far shorter than a frame
    done_appending(*frame, length);
}

// Writes out the frame's lines; with `last`, lets the gate go too.
void flush(CallFrame& frame, bool last) {
    frame.busy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    write_out(&frame, frame.lines, frame.used);
    frame.used = 0;
    if (last && frame.straight) {
        g_gate.fetch_and(~kStraight, std::memory_order_release);
        frame.straight = false;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    frame.busy = 0;
}

void write_out_call(CallFrame& frame) { flush(frame, true); }

void flush_current_call() {
    CallFrame* const frame = platform::current_call();
    if (frame != nullptr && frame->busy == 0) flush(*frame, false);
}

void take_over_gate() {
    const CallFrame* const frame = platform::current_call();
    g_gate.store(frame != nullptr && frame->straight ? kStraight : 0, std::memory_order_relaxed);
}

}  // namespace vmheap::log
