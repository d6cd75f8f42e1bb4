// The benchmark's hold on the log sink. The library's objects are linked
// into the benchmark, so the benchmark's own _LogPrint and _LogPrintOne
// take their calls: two jumps that go on, untouched, to the sink as shipped,
// or return at once, or (_LogPrint only) record the line for a replay.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

enum class LogMode : unsigned char {
    kShipped = 0,  // every call reaches the shipped sink
    kOff = 1,      // every call returns at once
    kRecord = 2,   // _LogPrint calls are recorded, nothing is written
};

void set_log_mode(LogMode mode);

// The shipped sink's _LogPrint, called directly.
using PrintFn = void (*)(const char* path, const char* format, ...);
PrintFn shipped_print();

// One recorded _LogPrint call: its format and its first four arguments as
// they were passed (an int for "%d", a uintptr_t for "%x"; every line of the
// library takes four at most).
struct RecordedLine {
    const char* format;
    std::uintptr_t args[4];
};

// Recording keeps the first lines up to the capacity; starting a recording
// forgets the earlier ones.
constexpr std::size_t kRecordCapacity = 1 << 14;
void start_recording();
const RecordedLine* recorded_lines(std::size_t* count);

// Looks the shipped sink up; false when it cannot be found.
bool bind_shipped_sink();

}  // namespace bench
