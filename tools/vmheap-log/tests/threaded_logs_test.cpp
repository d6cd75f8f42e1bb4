// Logs of threaded programs: the lines of each call stand together, but the
// filter's lines of other threads' guarded sections may stand anywhere,
// and other threads may still call, and be refused, after the shut-down
// line.
#include <gtest/gtest.h>

#include "hand_logs.h"
#include "reader.h"
#include "replay.h"
#include "tool_run.h"

namespace vmlog::test {
namespace {

// Bases of the heap's data region, its list region and the caller's region. They lie at least
// 0x10000 bytes apart and the largest region reserved here has 16384 bytes, so no address belongs
// to two regions.
constexpr std::uint64_t kData = 0x10000000, kList = 0x10010000, kCallers = 0x20000000;

// A caller's region (handle 0) touched by one thread while another creates
// heap 1, allocates and frees a block; the lines marked "other thread"
// are the first thread's faults. After the shut-down line both threads
// still call.
std::vector<std::string> threaded_log() {
    // The tests below pick lines by the numbers at the right, so a line added or removed here
    // shifts the numbers they replace, leave out and expect. The caller's region has 16384 bytes,
    // four pages of 4096, with its last page at kCallers + 12288.
    return {
        startup(),                                           // 1
        lines::region_taken(0, region_record(0)),            // 2
        lines::next_handle(1),                               // 3
        lines::next_region(region_record(1), kRegionEnd),    // 4
        lines::reserved(16384, kCallers, kCallers + 16384),  // 5
        lines::heap_taken(1, heap_record(0)),                // 6
        lines::committed(0, kCallers + 4096),                // 7 other thread
        lines::next_handle(2),                               // 8
        lines::next_heap(heap_record(1), kHeapEnd),          // 9
        lines::region_taken(2, region_record(1)),            // 10
        lines::next_handle(3),                               // 11
        lines::next_region(region_record(2), kRegionEnd),    // 12
        lines::reserved(4096, kData, kData + 4096),          // 13
        lines::region_taken(3, region_record(2)),            // 14
        lines::next_handle(4),                               // 15
        lines::next_region(region_record(3), kRegionEnd),    // 16
        lines::reserved(1024, kList, kList + 1024),          // 17
        lines::committed(0, kCallers + 8192),                // 18 other thread
        lines::heap_created(4096, 1024, 1),                  // 19
        lines::split(128, 4096),                             // 20
        lines::commit_failed(0, kCallers + 16384),           // 21 other thread: base + size, past the region
        lines::allocated(128, 1),                            // 22
        lines::freed(kData),                                 // 23
        lines::committed(0, kCallers + 12288),               // 24 other thread
        lines::merged(kData + 128, kData + 4096),            // 25
        lines::kLibraryReleased,                             // 26
        lines::kAllocFailed,                                 // 27 refused: the library is shut down
        lines::committed(0, kCallers + 4096),                // 28 other thread, a page it had
        lines::heap_create_failed(4096, 0, -1),              // 29 refused
    };
}

// Replays the log with the foreign faults, then the same calls without them, and compares the heap
// and its data region. The literal sizes in between keep the two replays from agreeing on a wrong
// result.
TEST(ThreadedLogs, OtherThreadsFaultsArePlacedByTheirHandleWhereverTheyStand) {
    const std::vector<std::string> lines = threaded_log();
    // The history is needed here, since the refused calls and the failed commit are counted in it.
    const Replay r = replay(split_log(joined(lines)), {});
    // The shut-down line decides the ending even though three more lines follow it.
    ASSERT_EQ(r.ending, Ending::ShutDown) << r.problem.line << ": " << r.problem.expected;
    const Region* callers = region_at(r.state, 0);
    ASSERT_NE(callers, nullptr);
    EXPECT_EQ(callers->pages,
              (std::set<std::uint64_t>{kCallers, kCallers + 4096, kCallers + 8192, kCallers + 12288}));
    EXPECT_EQ(r.history.failures.at("commit failed"), 1u);
    EXPECT_EQ(r.history.failures.at("allocation refused"), 1u) << "after the shut-down line";
    EXPECT_EQ(r.history.failures.at("heap create refused"), 1u);
    // Counts lines, not pages: 7, 18, 24 and 28, although the last repeats a page.
    EXPECT_EQ(r.counts.at(Kind::Committed), 4u);

    // The heap is what the same calls give without the other thread.
    std::vector<std::string> alone;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Drops the other thread's lines and all that follows the shut-down line, which leaves 22
        // of the 29. The index starts at 0 and the line numbers at 1, hence the i + 1.
        if (i + 1 != 7 && i + 1 != 18 && i + 1 != 21 && i + 1 != 24 && i + 1 <= 26) alone.push_back(lines[i]);
    }
    const Replay single = replay(split_log(joined(alone)), {});
    ASSERT_EQ(single.ending, Ending::ShutDown);
    const Heap* heap = heap_at(r.state, 1);
    const Heap* expected = heap_at(single.state, 1);
    ASSERT_NE(heap, nullptr);
    ASSERT_NE(expected, nullptr);
    // The freed 128 bytes and the 3968 behind them, from kData + 128 to kData + 4096, must be one
    // free block of 4096 bytes again.
    EXPECT_EQ(heap->free.size(), 1u);
    EXPECT_EQ(heap->free.front().size, 4096u);
    EXPECT_EQ(heap->spare, expected->spare);
    EXPECT_EQ(heap->listUsed, expected->listUsed);
    EXPECT_EQ(region_at(r.state, 2)->pages, region_at(single.state, 2)->pages);

    write("threaded.log", joined(lines));
    const ToolRun check = run_tool({"check", "threaded.log"});
    EXPECT_EQ(check.status, kExitOk) << check.err;
    // The count takes in the three lines after the shut-down line, while the line named is that of
    // the shut-down itself.
    EXPECT_EQ(check.out, "threaded.log: 29 lines, consistent; shut down at line 26\n");
}

// Only a caller's region's fault may stand among another call's lines, and
// only refused calls' failure lines and faults may follow the shut-down line.
TEST(ThreadedLogs, WhatNoThreadWritesIsStillRejected) {
    using Lines = std::vector<std::string>;
    // Builds a change that replaces one line, numbered from 1. Replacing rather than inserting
    // keeps the other numbers as they are, so the line put in is also the line the replay must
    // name.
    auto set = [](int number, std::string text) {
        return [number, text](Lines& l) { l[static_cast<std::size_t>(number - 1)] = text; };
    };
    const struct {
        const char* what;
        std::function<void(Lines&)> change;
        int line;
        std::string expected;  // a part of the message
    } cases[] = {
        {"a fault of the heap's data region inside its allocation",
         set(21, lines::committed(2, kData + 4096)), 21, "Heap memory is allocated 128 bytes, handle = 1"},
        {"a fault under a handle that holds no region", set(24, lines::committed(5, kCallers)), 24,
         "handle 5 names none"},
        {"a fault outside the caller's region", set(18, lines::committed(0, kCallers + 20480)), 18,
         "the start of a page of region 0"},
        {"a handle line after the shut-down line", set(28, lines::next_handle(1)), 28,
         "no more lines after the shut-down line"},
        {"an allocation after the shut-down line", set(27, lines::split(128, 4096)), 27,
         "no more lines after the shut-down line"},
    };
    for (const auto& c : cases) {
        // A fresh log for each case, since the change alters it in place.
        Lines lines = threaded_log();
        c.change(lines);
        const Replay r = replay(split_log(joined(lines)), {});
        EXPECT_EQ(r.ending, Ending::BadLine) << c.what;
        EXPECT_EQ(r.problem.line, c.line) << c.what << ": " << r.problem.expected;
        // Only a part of the message is compared, so its other wording may change without breaking
        // the test.
        EXPECT_NE(r.problem.expected.find(c.expected), std::string::npos)
            << c.what << ": " << r.problem.expected;
    }
}

// Another thread's fault between a full list region's line and the failure
// line: the map still names the error the call's own lines imply.
TEST(ThreadedLogs, AFaultBetweenTheListLineAndTheFailureChangesNothing) {
    // Two small regions of the heap: 256 bytes of data, and 64 bytes for the list so that it fills
    // after a few blocks.
    const std::uint64_t d = 0x30000000, l = 0x30010000;
    write("full.log", joined({
                          startup(),                                           // 1
                          lines::region_taken(0, region_record(0)),            // 2
                          lines::next_handle(1),                               // 3
                          lines::next_region(region_record(1), kRegionEnd),    // 4
                          lines::reserved(16384, kCallers, kCallers + 16384),  // 5
                          lines::heap_taken(1, heap_record(0)),                // 6
                          lines::next_handle(2),                               // 7
                          lines::next_heap(heap_record(1), kHeapEnd),          // 8
                          lines::region_taken(2, region_record(1)),            // 9
                          lines::next_handle(3),                               // 10
                          lines::next_region(region_record(2), kRegionEnd),    // 11
                          lines::reserved(256, d, d + 256),                    // 12
                          lines::region_taken(3, region_record(2)),            // 13
                          lines::next_handle(4),                               // 14
                          lines::next_region(region_record(3), kRegionEnd),    // 15
                          lines::reserved(64, l, l + 64),                      // 16
                          lines::heap_created(256, 64, 1),                     // 17
                          lines::split(32, 256),                               // 18
                          lines::allocated(32, 1),                             // 19
                          lines::split(32, 224),                               // 20
                          lines::allocated(32, 1),                             // 21
                          lines::split(32, 192),                               // 22
                          lines::allocated(32, 1),                             // 23
                          lines::split(32, 160),                               // 24
                          lines::kListFull,                                    // 25
                          lines::committed(0, kCallers + 4096),                // 26 other thread
                          lines::kAllocFailed,                                 // 27
                      }));
    const struct {
        const char* at;
        std::string title, error;
    } cases[] = {
        {"27", "heap 1 at line 27: allocation failed (list region full)", "last error 32 (list region full)"},
        {"26", "heap 1 at line 26: page committed", "last error 0 (none)"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run_tool({"map", "full.log", "--heap", "1", "--at", c.at, "-o", "full.svg"});
        // Both runs write the same picture file, so a failed run must stop the test here, before
        // the picture of the run before it is read as its own.
        ASSERT_EQ(r.status, kExitOk) << r.err;
        const std::string svg = read("full.svg");
        // Searching up to the closing tag makes the whole title count, not just its beginning; the
        // error below is likewise tied to the end of its text.
        EXPECT_NE(svg.find("<title>" + c.title + "</title>"), std::string::npos) << c.at;
        EXPECT_NE(svg.find(c.error + "</text>"), std::string::npos) << c.at;
    }
    // The failed allocation and the foreign fault are both consistent; the status comes from the
    // log ending without a shut-down.
    EXPECT_EQ(run_tool({"check", "full.log"}).status, kExitCrash) << "no shut-down line";
}

}  // namespace
}  // namespace vmlog::test
