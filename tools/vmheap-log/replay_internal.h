// The replay's cursor over the log and the steps that replay each call.
// Each step reads the lines its call writes, in the library's order, and
// throws Mismatch at the first line that the rules do not predict.
#pragma once

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "replay.h"

namespace vmlog::detail {

// The first line that is not what the replay predicts.
struct Mismatch {
    const LogLine* line;
    std::string expected;
};

// The log (or the part replayed) ends inside a call.
struct EndOfLog {
    std::string expected;
};

// The log ends inside a line, or zero bytes stand where a line should: the
// process died while writing it.
struct DiedWriting {
    const LogLine* line;
};

constexpr std::size_t kKinds = static_cast<std::size_t>(Kind::ResizeFailed) + 1;

// The replay's view of the log: the lines of the call being replayed, and
// the line after them once a step has looked at it. A line read stays put
// until the call ends, so that a step may hold on to any line of its call.
struct Cursor {
    Cursor(const NextLine& p, Replay& r, const Options& o)
        : pull(p), out(r), options(o), s(r.state), h(r.history) {}
    const NextLine& pull;
    Replay& out;
    const Options& options;
    State& s;
    History& h;
    std::deque<LogLine> held;   // this call's lines, then the line looked at
    std::size_t used = 0;       // lines of `held` read by the call
    bool ahead = false;         // held[used] is the next line, read from the log
    bool done = false;          // no line follows within what is replayed
    bool stoppedEarly = false;  // ... because Options::untilLine was reached
    std::array<std::uint64_t, kKinds> counts{};
    int previousNumber = 0;  // the last line read whose number differs from the latest
    Kind previousKind = Kind::Unknown;
};

// Begins the next call: the lines of the one before are let go.
void start_call(Cursor& c);
// The next line, or NULL at the end of what is replayed. A filter's line
// for a caller's region, which another thread may write at any point, is
// replayed here, wherever it stands.
const LogLine* peek(Cursor& c);
// Reads the next line; `expected` says what a log that ends here lacks.
const LogLine& next(Cursor& c, const std::string& expected);
// Reads the next line, which must be exactly this one.
const LogLine& expect(Cursor& c, Kind kind, const Values& values);
// Whether the line is exactly this one.
bool is_line(const LogLine& line, Kind kind, const Values& values);
// Reads the next line, which must be of this kind; its values are the caller's to check.
const LogLine& expect_kind(Cursor& c, Kind kind, const std::string& expected);
[[noreturn]] void reject(const LogLine& line, const std::string& expected);

std::int64_t dec(const LogLine& line, std::size_t i);   // a "%d" value
std::uint64_t hex(const LogLine& line, std::size_t i);  // a "%x" value

// A line as the library would write it, and as messages quote it.
std::string spelt(Kind kind, const Values& values);
std::string quoted(const std::string& text);
std::uint64_t page_of(const State& s, std::uint64_t address);

// What may begin a call, for messages.
extern const char kCallStartText[];

// --- handles and records --------------------------------------------------
enum class Pool { Region, Heap };
// GetVirtualObject / GetHeapObject: false after the failure line.
bool take_handle(Cursor& c, Pool pool, int& handle, std::uint64_t& record);
// FreeVirtualObject / FreeHeapObject of a handle; no line for an empty slot.
void give_back(Cursor& c, Pool pool, int handle);

// --- regions --------------------------------------------------------------
struct Reservation {
    bool granted = false;
    bool handleTaken = false;  // false when no handle or record was free
    bool bare = false;         // white-box: the handle was taken on its own, nothing reserved
    int handle = -1;
};
// VirtualReserve for a caller (heap -1) or for a heap's data or list region;
// `asked`, when above 0, is the size asked for as the replay knows it.
Reservation reserve_region(Cursor& c, int heap, bool dataRegion, std::int64_t asked);
// VirtualRelease of `handle`; no line when its slot holds no live region.
void release_region(Cursor& c, int handle);
// A page committed for the fault of a guarded section: the commit line (or,
// with `may_fail`, the failure line, and then false).
bool expect_commit(Cursor& c, int handle, std::uint64_t page, bool may_fail);
void commit_page(Cursor& c, Region& region, std::uint64_t page);
// A filter's line for a caller's region: another thread's, which can stand
// anywhere, even among the lines of a call or after the shut-down line.
bool is_callers_fault(const State& s, const LogLine& line);
// Checks and applies a fault's line, read already.
void apply_fault(Cursor& c, const LogLine& line);

// The history kept for a region or heap, or NULL without history.
RegionLife* life_of(Cursor& c, const Region& region);
HeapLife* life_of(Cursor& c, const Heap& heap);

void replay_reserve(Cursor& c);
void replay_release(Cursor& c);
void replay_fault(Cursor& c);

// --- heaps ----------------------------------------------------------------
void replay_heap_create(Cursor& c);
void replay_heap_create_refused(Cursor& c);
void replay_heap_reset(Cursor& c);
void replay_heap_release(Cursor& c);
void replay_alloc(Cursor& c);
void replay_alloc_failed(Cursor& c);
void replay_free(Cursor& c);
void replay_resize(Cursor& c);
void replay_resize_failed(Cursor& c);
// The pages the touch walk of the block of `size` bytes at `address` meets
// that are not committed yet, each committed with its line; false after a
// commit's failure line, which ends the walk.
bool walk_block_pages(Cursor& c, Heap& heap, std::uint64_t address, std::uint64_t size);
void replay_give_back(Cursor& c);

}  // namespace vmlog::detail
