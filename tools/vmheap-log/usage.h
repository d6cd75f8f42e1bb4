// The heaps' bytes over a log, for the summary: the bytes in blocks in use
// and the bytes of the data regions' committed pages, summed over every
// heap held, with their peaks and a series at evenly spaced lines.
//
// The series is kept in bounded memory however long the log: a point at
// the end of the first call at or past every `stride` lines, and when
// 2 * kKeptPoints are held, every other one is dropped and the stride
// doubles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vmlog {

struct UsagePoint {
    int line = 0;                 // line of the file the call ended on
    std::uint64_t inUse = 0;      // bytes in blocks in use
    std::uint64_t committed = 0;  // bytes of committed pages of the data regions
};

struct Usage {
    static constexpr std::size_t kKeptPoints = 64;
    UsagePoint peakInUse, peakCommitted;  // where each peak was first reached
    UsagePoint last;                      // at the end of the last call
    std::vector<UsagePoint> points;       // ascending lines
    std::int64_t stride = 1;              // lines between points
    std::int64_t nextLine = 1;            // the next point goes at the first call end at or past it
};

// After each call.
void note_usage(Usage& usage, const UsagePoint& now);

// `count` points at about every count-th part of the log, the last at its
// end; fewer when the log has fewer calls.
std::vector<UsagePoint> usage_series(const Usage& usage, int count);

// Committed bytes not in blocks in use, as a share of the committed bytes
// (0 when nothing is committed), and that share spelt with three decimals,
// as both reports give it.
double free_share(const UsagePoint& point);
std::string free_share_text(const UsagePoint& point);

}  // namespace vmlog
