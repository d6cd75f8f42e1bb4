// The lines the library writes to mem.log, each named once, and the small
// formatter that spells a line as the library's log sink would.
//
// "%d" is a signed 32-bit decimal, "%x" a lower-case hex number without
// leading zeros (a whole address, 64 bits wide on 64-bit builds).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vmlog {

enum class Kind {
    Unknown,
    // start-up and shut-down
    Startup,
    StartupFailed,
    Shutdown,
    // handles and records
    RegionHandleFailed,
    HeapHandleFailed,
    RegionTaken,
    HeapTaken,
    NextHandle,
    NextRegionRecord,
    NextHeapRecord,
    RegionGivenBack,
    HeapGivenBack,
    // regions
    Reserved,
    ReserveFailed,
    RegionReleased,
    Committed,
    CommitFailed,
    // heaps
    HeapCreated,
    HeapCreateFailed,
    HeapReset,
    HeapReleased,
    Split,
    ListFull,
    Allocated,
    AllocFailed,
    BlockFreed,
    FreeInserted,
    FreeMerged,
};

struct LineText {
    Kind kind;
    const char* name;    // a short name for reports
    const char* format;  // exactly as the library passes it to the sink
};

// Every line the library writes, in the order of `Kind` (Unknown excluded).
const std::vector<LineText>& line_texts();
const LineText& text_of(Kind kind);

// The values of a line's conversions, in order: a "%d" value as its
// signed 32-bit value widened (so -1 is all ones), a "%x" value as it is.
using Values = std::vector<std::uint64_t>;

inline std::uint64_t dec_value(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// The line as the sink writes it. A "%d" value prints as the int the
// library passes (its low 32 bits); a "%x" value as an unsigned address.
std::string format_line(Kind kind, const Values& values);

// Lower-case hex of an address, "0x" in front, as the lines spell it.
std::string hex(std::uint64_t value);

}  // namespace vmlog
