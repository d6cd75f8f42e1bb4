// The heaps' bytes over a log: the series stays bounded and evenly spread
// however long the log, each of its points is what a replay up to that
// line holds, and the peaks are the largest of them, first reached.
#include <gtest/gtest.h>

#include "hand_logs.h"
#include "report.h"
#include "tool_run.h"

namespace vmlog::test {
namespace {

// The totals summed afresh from a state: the heaps' bytes in use and their
// data regions' committed bytes.
UsagePoint summed(const Replay& r) {
    UsagePoint p;
    p.line = r.lastLine;
    for (const auto& entry : r.state.heaps) p.inUse += entry.second.inUse;
    for (const auto& entry : r.state.regions) {
        const Region& region = entry.second;
        const Heap* owner = region.heap >= 0 ? heap_at(r.state, region.heap) : nullptr;
        if (owner != nullptr && owner->dataHandle == region.handle)
            p.committed += region.pages.size() * r.state.pageSize;
    }
    return p;
}

TEST(Usage, ALongRunKeepsABoundedEvenSeriesAndItsPeaks) {
    Usage usage;
    const int calls = 100000;
    for (int line = 3; line <= 3 * calls; line += 3) {
        // A rise to the middle, then a fall; the committed bytes stay at the peak.
        const std::uint64_t inUse = static_cast<std::uint64_t>(line <= 150000 ? line : 300000 - line);
        note_usage(usage, {line, inUse, 200000});
        ASSERT_LT(usage.points.size(), 2 * Usage::kKeptPoints);
    }
    EXPECT_EQ(usage.peakInUse.line, 150000);
    EXPECT_EQ(usage.peakInUse.inUse, 150000u);
    EXPECT_EQ(usage.peakCommitted.line, 3) << "first reached";
    const std::vector<UsagePoint> series = usage_series(usage, 10);
    ASSERT_EQ(series.size(), 10u);
    EXPECT_EQ(series.back().line, 300000);
    for (int i = 1; i < 10; ++i) {
        const int target = 30000 * i, at = series[static_cast<std::size_t>(i - 1)].line;
        EXPECT_LE(std::abs(at - target), usage.stride) << "point " << i << " at line " << at;
    }
}

TEST(Usage, FewCallsGiveOnePointEachAndAnEmptyLogNone) {
    Usage usage;
    EXPECT_TRUE(usage_series(usage, 10).empty());
    for (int line : {5, 9, 12}) note_usage(usage, {line, 0, 0});
    const std::vector<UsagePoint> series = usage_series(usage, 10);
    ASSERT_EQ(series.size(), 3u);
    EXPECT_EQ(series[0].line, 5);
    EXPECT_EQ(series[2].line, 12);
}

TEST(Usage, TheFreeShareOfTheCommittedBytes) {
    const struct {
        std::uint64_t inUse, committed;
        double share;
    } cases[] = {{0, 0, 0}, {1024, 4096, 0.75}, {4096, 4096, 0}, {0, 8192, 1}, {5000, 4096, 0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(free_share({1, c.inUse, c.committed}), c.share) << c.inUse;
}

// Every point of the hand logs' series (a point per call, they are short)
// against the state that the replay up to its line holds.
TEST(Usage, EachPointIsTheStateAtItsLine) {
    for (const std::string& log : {joined(merge_log()), joined(list_full_log()), joined(region_log())}) {
        const std::vector<LogLine> lines = split_log(log);
        const Replay whole = replay(lines, {});
        const Usage& usage = whole.history.usage;
        ASSERT_FALSE(usage.points.empty());
        UsagePoint peakInUse, peakCommitted;
        for (const UsagePoint& p : usage.points) {
            Options upTo;
            upTo.untilLine = p.line;
            const UsagePoint state = summed(replay(lines, upTo));
            EXPECT_EQ(p.inUse, state.inUse) << "line " << p.line;
            EXPECT_EQ(p.committed, state.committed) << "line " << p.line;
            if (p.inUse > peakInUse.inUse) peakInUse = p;
            if (p.committed > peakCommitted.committed) peakCommitted = p;
        }
        EXPECT_EQ(usage.peakInUse.line, peakInUse.line);
        EXPECT_EQ(usage.peakInUse.inUse, peakInUse.inUse);
        EXPECT_EQ(usage.peakCommitted.line, peakCommitted.line);
        EXPECT_EQ(usage.peakCommitted.committed, peakCommitted.committed);
        EXPECT_EQ(usage.last.line, usage.points.back().line);
    }
}

// The three-block merge: three blocks of 128 bytes in a heap of one page,
// freed, then reset and released.
TEST(Usage, TheSummaryEndsWithTheSeries) {
    write("merge.log", joined(merge_log()));
    const ToolRun r = run_tool({"summary", "merge.log"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    const std::string section =
        "\nheaps over time (free: committed bytes of the data regions not in blocks in use):\n"
        "  peak in use     384 bytes       at line 19\n"
        "  peak committed  4096 bytes      at line 13\n"
        "  line 13        0 bytes in use          4096 bytes committed      free 1.000\n"
        "  line 15        128 bytes in use        4096 bytes committed      free 0.969\n"
        "  line 19        384 bytes in use        4096 bytes committed      free 0.906\n"
        "  line 23        128 bytes in use        4096 bytes committed      free 0.969\n"
        "  line 28        0 bytes in use          4096 bytes committed      free 1.000\n"
        "  line 38        0 bytes in use          0 bytes committed         free 0.000\n"
        "  line 39        0 bytes in use          0 bytes committed         free 0.000\n";
    ASSERT_GE(r.out.size(), section.size());
    EXPECT_EQ(r.out.substr(r.out.size() - section.size()), section);

    const ToolRun json = run_tool({"summary", "merge.log", "--format=json"});
    const std::string overTime =
        "\"over_time\": {\"peak_in_use\": {\"line\": 19, \"in_use\": 384, \"committed\": 4096, "
        "\"free_share\": "
        "0.906}, \"peak_committed\": {\"line\": 13, \"in_use\": 0, \"committed\": 4096, \"free_share\": "
        "1.000}, "
        "\"points\": [{\"line\": 13, \"in_use\": 0, \"committed\": 4096, \"free_share\": 1.000}, {\"line\": "
        "15, "
        "\"in_use\": 128, \"committed\": 4096, \"free_share\": 0.969}, {\"line\": 19, \"in_use\": 384, "
        "\"committed\": 4096, \"free_share\": 0.906}, {\"line\": 23, \"in_use\": 128, \"committed\": 4096, "
        "\"free_share\": 0.969}, {\"line\": 28, \"in_use\": 0, \"committed\": 4096, \"free_share\": 1.000}, "
        "{\"line\": 38, \"in_use\": 0, \"committed\": 0, \"free_share\": 0.000}, {\"line\": 39, \"in_use\": "
        "0, "
        "\"committed\": 0, \"free_share\": 0.000}]}}\n";
    ASSERT_GE(json.out.size(), overTime.size());
    EXPECT_EQ(json.out.substr(json.out.size() - overTime.size()), overTime);
}

}  // namespace
}  // namespace vmlog::test
