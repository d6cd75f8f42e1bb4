// The replay's cursor over the log and the steps that replay each call.
// Each step reads the lines its call writes, in the library's order, and
// throws Mismatch at the first line that the rules do not predict.
#pragma once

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

struct Cursor {
    const std::vector<LogLine>& lines;
    std::size_t at;   // next line to read
    std::size_t end;  // one past the last line to replay
    Replay& out;
    const Options& options;
    State& s;
    History& h;
};

const LogLine* peek(const Cursor& c);
// Reads the next line; `expected` says what a log that ends here lacks.
const LogLine& next(Cursor& c, const std::string& expected);
// Reads the next line, which must be exactly this one.
const LogLine& expect(Cursor& c, Kind kind, const Values& values);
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
void replay_give_back(Cursor& c);

}  // namespace vmlog::detail
