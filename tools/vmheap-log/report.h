// The reports over a replayed log: text for a terminal, JSON for scripts
// (one object on one line).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "replay.h"

namespace vmlog {

// One sentence on how the log ends: shut down, failed start-up, crashed
// (between calls or inside one), a bad line, or where the replay stopped.
std::string describe_ending(const Replay& r);

// Counts of each line, failures by kind, peak committed pages and bytes of
// each region, peak bytes in use of each heap, the largest free stretch at
// each failed allocation, and the heaps' bytes in use and committed over
// the log: their peaks and kUsagePoints points, the last at its end.
// `lines`: the number of the log's last line.
void write_summary(std::ostream& out, const std::string& name, int lines, const Replay& r);
constexpr int kUsagePoints = 10;

// Regions and heaps still held at the end, the blocks in use grouped by
// heap and size (leak_groups()), and each heap with its blocks in use, each
// with the line where it was taken.
void write_leaks(std::ostream& out, const std::string& name, const Replay& r);

// The frees of pointers not in use, by kind, each with its count and its
// first line; nothing when there were none. For standard error: the
// library refused them rightly, so they leave a log consistent.
void write_refused_frees(std::ostream& err, const std::string& name, const History& h);

// The summary's count of each kind of line, in the order of the lines'
// table: a freed line that no free-list line follows is counted apart, as
// a refused free, not as a block freed.
struct EventCount {
    const char* name;
    std::uint64_t count;
};
constexpr const char kFreeRefusedName[] = "free refused (not in use)";
std::vector<EventCount> event_counts(const Replay& r);

// The blocks in use of one heap and one size: how many, their bytes, and
// the line of the first one's allocation.
struct LeakGroup {
    int heap = -1;
    std::uint64_t size = 0;
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    int firstLine = 0;
};
// Every group of the heaps held, the most bytes first (then the larger
// size, then the lower handle).
std::vector<LeakGroup> leak_groups(const State& s);

// What the state still holds: callers' regions, heaps, and blocks in use
// in those heaps.
struct Held {
    std::size_t regions = 0, heaps = 0, blocks = 0;
};
Held held_at_end(const State& s);

// The same reports as JSON. `lines`: the number of the log's last line.
// For check, `status` is its exit status, `lines` 0 unless the log is
// consistent, and `hintRecordSize` the block record size under which a
// bad log replays (0: none).
void write_check_json(std::ostream& out, const std::string& name, int status, int lines,
                      std::uint64_t hintRecordSize, const Replay& r);
void write_summary_json(std::ostream& out, const std::string& name, int lines, const Replay& r);
void write_leaks_json(std::ostream& out, const std::string& name, const Replay& r);

}  // namespace vmlog
