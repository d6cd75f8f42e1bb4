// The benchmark's hold on the log sink. The library's objects are linked
// into the benchmark, so the benchmark's own _LogPrint and _LogPrintOne
// take their calls: two jumps that go on, untouched, to the sink as shipped,
// or return at once, or (_LogPrintOne only, the call every line of the
// library ends in) record the line's bytes for a replay.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

enum class LogMode : unsigned char {
    kShipped = 0,  // every call reaches the shipped sink
    kOff = 1,      // every call returns at once
    kRecord = 2,   // _LogPrintOne calls are recorded, nothing is written
};

void set_log_mode(LogMode mode);

// The shipped sink's _LogPrint, called directly.
using PrintFn = void (*)(const char* path, const char* format, ...);
PrintFn shipped_print();

// One recorded _LogPrintOne call: the line's bytes.
struct RecordedLine {
    const char* text;
    std::size_t length;
};

// Recording keeps the first lines up to the capacity (in lines and in
// bytes); starting a recording forgets the earlier ones.
constexpr std::size_t kRecordCapacity = 1 << 14;
constexpr std::size_t kRecordBytes = 1 << 21;
void start_recording();
const RecordedLine* recorded_lines(std::size_t* count);

// Looks the shipped sink up; false when it cannot be found.
bool bind_shipped_sink();

}  // namespace bench
