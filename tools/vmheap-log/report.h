// The text reports over a replayed log.
#pragma once

#include <ostream>
#include <string>

#include "replay.h"

namespace vmlog {

// One sentence on how the log ends: shut down, failed start-up, crashed
// (between calls or inside one), a bad line, or where the replay stopped.
std::string describe_ending(const Replay& r);

// Counts of each line, failures by kind, peak committed pages and bytes of
// each region, peak bytes in use of each heap, and the largest free stretch
// at each failed allocation.
// `lines`: the number of the log's last line.
void write_summary(std::ostream& out, const std::string& name, int lines, const Replay& r);

// Regions and heaps still held at the end, with the blocks in use in each
// heap, each with the line where it was taken.
void write_leaks(std::ostream& out, const std::string& name, const Replay& r);

}  // namespace vmlog
