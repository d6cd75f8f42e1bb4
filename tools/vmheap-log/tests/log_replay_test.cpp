// The tool on logs written out by hand: recognising lines, replaying them
// into heaps and regions, rejecting changed logs at the right line, the
// heap picture, and the command line.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "block_spans.h"
#include "commands.h"
#include "hand_logs.h"
#include "parse.h"
#include "replay.h"
#include "svg.h"
#include "svg_shapes.h"
#include "tool_run.h"

namespace vmlog::test {
namespace {

// With the default options the whole log is replayed; a test that needs an earlier state sets
// untilLine, and one that overrides the record size sets recordSize.
Replay replay_text(const std::string& text, Options options = {}) { return replay(split_log(text), options); }

// Throws when the handle has no heap, so a wrong replay fails the test with the handle named
// instead of reading through null. The reference is into r's own state, so the Replay must outlive
// its use.
const Heap& heap_of(const Replay& r, int handle) {
    const Heap* heap = heap_at(r.state, handle);
    if (heap == nullptr) throw std::runtime_error("no heap " + std::to_string(handle));
    return *heap;
}

// --- lines -------------------------------------------------------------------

TEST(Lines, EveryTextIsRecognisedWithItsValues) {
    // The values stand in the order in which the text spells them. Negative decimals go through
    // dec_value because the values are compared in the form that recognise stores, and a text
    // without numbers has an empty list.
    const struct {
        std::string text;
        Kind kind;
        Values values;
    } cases[] = {
        {startup(65536), Kind::Startup, {65536, 128, 64, 64}},
        {lines::region_taken(7, 0x7ffd12345670), Kind::RegionTaken, {7, 0x7ffd12345670}},
        {lines::next_region(0, kRegionEnd), Kind::NextRegionRecord, {0, kRegionEnd}},
        {lines::reserved(100, 0x1000, 0x1064), Kind::Reserved, {100, 0x1000, 0x1064}},
        {lines::kReserveFailed, Kind::ReserveFailed, {}},
        {lines::commit_failed(3, 0xfffff000), Kind::CommitFailed, {3, 0xfffff000}},
        {"\t *************************Heap created is fail,\t size = -4095 bytes, list size = 0, handle = "
         "-1!\n",
         Kind::HeapCreateFailed,
         {dec_value(-4095), 0, dec_value(-1)}},
        {lines::split(32, 256), Kind::Split, {32, 256}},
        {lines::kListFull, Kind::ListFull, {}},
        {lines::freed(0x10000080), Kind::BlockFreed, {0x10000080}},
        {lines::merged(0x10, 0x20), Kind::FreeMerged, {0x10, 0x20}},
        {lines::kLibraryReleased, Kind::Shutdown, {}},
    };
    // Checked in both directions: text to kind and values, then back through format_line to the
    // identical text. A new kind of line needs both halves, or the replay could accept a line that
    // it cannot spell when it reports what it expected.
    for (const auto& c : cases) {
        const LogLine line = recognise(c.text);
        EXPECT_EQ(line.kind, c.kind) << visible(c.text);
        EXPECT_EQ(line.values, c.values) << visible(c.text);
        EXPECT_EQ(format_line(c.kind, c.values), c.text) << "spelt back";
    }
}

TEST(Lines, SpellingsTheSinkNeverWritesAreNoLines) {
    // Near misses of real lines: an upper-case hex digit, a leading zero, a signed zero, a plus
    // sign, a missing tab or line feed, a carriage return. The numbers also probe the limits:
    // 2147483648 is one more than a 32-bit int holds, and 0x10000000000000000 is 2^64, one more
    // than 64 bits hold.
    const std::string cases[] = {
        lines::region_taken(1, 0xa10200)
            .replace(lines::region_taken(1, 0xa10200).find("a10200"), 6, "A10200"),
        "Finding next handle,\t handle = 01!\n",
        "Finding next handle,\t handle = -0!\n",
        "Finding next handle,\t handle = +1!\n",
        "Finding next handle,\t handle = 2147483648!\n",
        "Virtual memory is freed at 0x0a10000!\n",
        "Virtual memory is freed at 0x!\n",
        "Virtual memory is freed at 0x10000000000000000!\n",
        "Finding next handle, handle = 1!\n",
        "Finding next handle,\t handle = 1!",
        "Library is released!\r\n",
        "",
    };
    for (const std::string& text : cases) EXPECT_EQ(recognise(text).kind, Kind::Unknown) << visible(text);
}

TEST(Lines, TheReservationFailureSharesItsLineOfTheFileWithTheNext) {
    // Four texts but three lines of the file. The refusal ends without a line feed, so the
    // acquisition after it is a separate entry that carries the same number 2, and the next handle
    // line is number 3. Numbers therefore cannot be used as indexes into the split log.
    const std::string text =
        startup() + lines::kReserveFailed + lines::region_taken(0, 0xa10200) + lines::next_handle(1);
    const std::vector<LogLine> lines = split_log(text);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].kind, Kind::ReserveFailed);
    EXPECT_EQ(lines[1].number, 2);
    EXPECT_EQ(lines[2].kind, Kind::RegionTaken);
    EXPECT_EQ(lines[2].number, 2);
    EXPECT_EQ(lines[3].number, 3);
}

TEST(Lines, ZerosAfterTheLastLineAreNoPartOfTheLogButACutLineIs) {
    // The 4096 zero bytes follow a complete line, so they add no entry and are not taken for a cut
    // one.
    const std::vector<LogLine> padded =
        split_log(startup() + lines::kLibraryReleased + std::string(4096, '\0'));
    ASSERT_EQ(padded.size(), 2u);
    EXPECT_EQ(padded[1].kind, Kind::Shutdown);

    // Text left after the last line feed is kept as an entry of its own, marked cut and of unknown
    // kind, which lets the replay tell a torn line from a log that ends cleanly.
    const std::vector<LogLine> cut = split_log(startup() + "Library is rel");
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_TRUE(cut[1].cut);
    EXPECT_EQ(cut[1].kind, Kind::Unknown);
}

// --- replay ------------------------------------------------------------------

TEST(Replay, TheThreeBlockMergeOfA32BitLog) {
    const std::string log = joined(merge_log());
    // Base of heap 0's data region, which is 4096 bytes long: three blocks of 128 bytes leave a
    // free stretch of 4096 - 384 = 3712 at d + 384.
    const std::uint64_t d = 0x10000000;

    const Replay whole = replay_text(log);
    EXPECT_EQ(whole.ending, Ending::ShutDown) << whole.problem.line << " " << whole.problem.expected;
    EXPECT_EQ(whole.state.geometry.bits, 32);
    EXPECT_EQ(whole.state.geometry.blockRecord, 16u);
    EXPECT_EQ(heap_at(whole.state, 0), nullptr) << "released";
    ASSERT_EQ(whole.history.heaps.size(), 1u);
    // The history outlives the heap: the state no longer has handle 0, yet the peak of 3 * 128 =
    // 384 bytes and the line of the release can still be read here.
    EXPECT_EQ(whole.history.heaps[0].peakInUse, 384u);
    EXPECT_EQ(whole.history.heaps[0].releasedLine, 29);

    // The record count ties the columns together: used, free and spare records add up to four at
    // each step, and 4 * 16 bytes is the listUsed of 64. Freeing the middle block moves its record
    // to the free list. Freeing the first joins the two stretches and leaves one record spare;
    // freeing the last joins three stretches into one and leaves two more, hence 3. Spare records
    // stay carved, so listUsed does not shrink.
    const struct {
        int line;
        Spans used;  // oldest first
        Spans free;
        std::uint64_t spare, listUsed;
    } steps[] = {
        {19, {{d, 128}, {d + 128, 128}, {d + 256, 128}}, {{d + 384, 3712}}, 0, 64},
        {21, {{d, 128}, {d + 256, 128}}, {{d + 128, 128}, {d + 384, 3712}}, 0, 64},
        {23, {{d + 256, 128}}, {{d, 256}, {d + 384, 3712}}, 1, 64},
        {26, {}, {{d, 4096}}, 3, 64},
    };
    // Each step is a fresh replay from the first line, stopped once the given line has been
    // applied. The ending is then Stopped, not Crash, although lines remain.
    for (const auto& step : steps) {
        Options at;
        at.untilLine = step.line;
        const Replay r = replay_text(log, at);
        ASSERT_EQ(r.ending, Ending::Stopped) << step.line;
        const Heap& heap = heap_of(r, 0);
        EXPECT_EQ(spans(heap.used), step.used) << step.line;
        EXPECT_EQ(spans(heap.free), step.free) << step.line;
        EXPECT_EQ(heap.spare, step.spare) << step.line;
        EXPECT_EQ(heap.listUsed, step.listUsed) << step.line;
    }

    Options atFailure;
    atFailure.untilLine = 27;
    const Replay failed = replay_text(log, atFailure);
    ASSERT_EQ(failed.history.allocFailures.size(), 1u);
    EXPECT_EQ(failed.history.allocFailures[0].heap, 0);
    EXPECT_EQ(failed.history.allocFailures[0].largestFree,
              (std::vector<std::pair<int, std::uint64_t>>{{0, 4096}}));
    EXPECT_FALSE(heap_of(failed, 0).lastErrorKnown) << "the line does not tell a refused call from no fit";
    // One line further the heap's last error is known again, so the flag is a matter of the
    // position in the log and can go from unknown back to known.
    Options afterReset;
    afterReset.untilLine = 28;
    EXPECT_TRUE(heap_of(replay_text(log, afterReset), 0).lastErrorKnown);
}

TEST(Replay, AFullListRegionAndTheTouchWalkAcrossTwoHeaps) {
    const Replay r = replay_text(joined(list_full_log()));
    ASSERT_EQ(r.ending, Ending::ShutDown) << r.problem.line << " " << r.problem.expected;
    // base[0] is where heap 0's data begins and base[2] where heap 3's does.
    const auto base = list_full_heaps();

    const Heap& small = heap_of(r, 0);
    EXPECT_EQ(small.lastError, 32);
    EXPECT_TRUE(small.lastErrorKnown);
    // 4 * 16 bytes fill the 64-byte list region. A further split has no room for its record, so a
    // request for 32 bytes is refused while 160 are free. Taking the whole 160-byte stretch needs
    // no split, which is why the last block can still be placed and the free list ends empty.
    EXPECT_EQ(small.listUsed, 64u) << "four records: the first and three splits";
    EXPECT_EQ(spans(small.used),
              (Spans{{base[0], 32}, {base[0] + 32, 32}, {base[0] + 64, 32}, {base[0] + 96, 160}}));
    EXPECT_TRUE(small.free.empty());
    // The refusal is recorded once, under the list-full line, with the 256 - 3 * 32 = 160 bytes
    // that were free when it happened.
    ASSERT_EQ(r.history.allocFailures.size(), 1u);
    EXPECT_EQ(r.history.allocFailures[0].kind, FailureKind::ListFull);
    EXPECT_EQ(r.history.allocFailures[0].line, 22);
    EXPECT_EQ(r.history.allocFailures[0].largestFree, (std::vector<std::pair<int, std::uint64_t>>{{0, 160}}));

    // Heaps and regions draw their handles from one sequence: heap 0 is followed by its two
    // regions, so the second heap is 3, with its data region at 4 and its list region at 5.
    const Heap& large = heap_of(r, 3);
    EXPECT_EQ(large.dataHandle, 4);
    EXPECT_EQ(large.listHandle, 5);
    const Region* data = region_at(r.state, 4);
    ASSERT_NE(data, nullptr);
    // Three pages for 8192 bytes in use: the block covers the first two, and the third begins
    // exactly at its end, at base[2] + 8192, and is committed as well.
    EXPECT_EQ(data->pages, (std::set<std::uint64_t>{base[2], base[2] + 4096, base[2] + 8192}));
    // life is the region's index in the history. The handle would not do as an index, since heaps
    // take handles too and a later run starts again from 0.
    EXPECT_EQ(r.history.regions[data->life].peakPages, 3u);
}

TEST(Replay, CallerRegionsFaultsAndARefusedReservation) {
    const Replay r = replay_text(joined(region_log()));
    ASSERT_EQ(r.ending, Ending::ShutDown) << r.problem.line << " " << r.problem.expected;
    // at() throws when the key is absent, so a failure that was not counted ends the test here
    // instead of passing as zero.
    EXPECT_EQ(r.history.failures.at("reservation refused"), 1u);
    EXPECT_EQ(r.history.failures.at("commit failed"), 1u);
    // Both regions stay in the history, the released one with its line. The shut-down line does
    // not drop a region the caller still holds, so region 1 can be looked up in the final state.
    ASSERT_EQ(r.history.regions.size(), 2u);
    EXPECT_EQ(r.history.regions[0].peakPages, 3u);
    EXPECT_EQ(r.history.regions[0].releasedLine, 19);
    const Region* held = region_at(r.state, 1);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->takenLine, 14) << "the acquisition on the refusal's line of the file";
    EXPECT_EQ(held->pages.size(), 1u) << "the failed commit committed nothing";
}

// A second process that opened the file while the first still held it
// appends its run after the first one's shut-down line: the second run
// starts from a fresh table, and the history holds both. A start-up that
// follows no shut-down line is still no line of a run.
TEST(Replay, ARunAfterTheShutDownLineStartsAfresh) {
    std::vector<std::string> two_runs = region_log();
    // Taken before the second run is appended. It counts strings but is used below as a number of
    // lines of the file, which holds only while the strings of region_log together contain as many
    // line feeds as there are strings.
    const std::size_t first = two_runs.size();
    for (const std::string& l : merge_log()) two_runs.push_back(l);
    const Replay r = replay_text(joined(two_runs));
    ASSERT_EQ(r.ending, Ending::ShutDown) << r.problem.line << " " << r.problem.expected;
    const Replay second = replay_text(joined(merge_log()));
    ASSERT_EQ(second.ending, Ending::ShutDown);
    EXPECT_EQ(r.state.shutDownLine, static_cast<int>(first) + second.state.shutDownLine);
    // The first run left two regions in the history, so index 2 is the first one of the second
    // run.
    EXPECT_EQ(r.history.regions.size(), 2 + second.history.regions.size());
    EXPECT_EQ(r.history.regions[2].handle, second.history.regions[0].handle) << "handles start at 0 again";
    ASSERT_EQ(r.state.heaps.size(), second.state.heaps.size());
    EXPECT_EQ(region_at(r.state, 1), nullptr) << "the first run's region 1 is no region of the second";
    // The failure counts are carried across the runs as well; the second run adds no refusal, so
    // the count stays 1.
    EXPECT_EQ(r.history.failures.at("reservation refused"), 1u);

    // Without its last line the first run has first - 1 lines, which puts the second start-up at
    // line number first.
    std::vector<std::string> after_crash = region_log();
    after_crash.pop_back();  // no shut-down line
    for (const std::string& l : merge_log()) after_crash.push_back(l);
    const Replay crashed = replay_text(joined(after_crash));
    EXPECT_EQ(crashed.ending, Ending::BadLine);
    EXPECT_EQ(crashed.problem.line, static_cast<int>(first)) << "the start-up line";
}

// The record size decides when a list region is full: 16 bytes on 32-bit
// builds, 32 by default on 64-bit builds, and what the flag says.
TEST(Replay, TheRecordSizeComesFromTheBuildUnlessTheFlagSaysOtherwise) {
    // These addresses need more than 32 bits, and the region records of the log below lie 16 bytes
    // apart, against 8 in the 32-bit logs (0xa10200, then 0xa10208). The start-up line is spelt no
    // differently for it.
    const std::uint64_t regions = 0x7f0000001400, heaps = 0x7f0000001800, d = 0x7f1000000000,
                        l = 0x7f1000010000;
    const std::string wide = joined({
        startup(),
        lines::heap_taken(0, heaps),
        lines::next_handle(1),
        lines::next_heap(heaps + 64, heaps + 64 * 64),
        lines::region_taken(1, regions),
        lines::next_handle(2),
        lines::next_region(regions + 16, regions + 64 * 16),
        lines::reserved(256, d, d + 256),
        lines::region_taken(2, regions + 16),
        lines::next_handle(3),
        lines::next_region(regions + 32, regions + 64 * 16),
        lines::reserved(64, l, l + 64),
        lines::heap_created(256, 64, 0),
        lines::split(32, 256),
        lines::allocated(32, 0),
        lines::split(32, 224),
        lines::kListFull,  // 17: two 32-byte records fill 64 bytes
        lines::kAllocFailed,
        lines::kLibraryReleased,
    });
    const std::string narrow = joined(list_full_log());
    const struct {
        const char* what;
        const std::string* log;
        std::uint64_t flag;
        Ending ending;
        int badLine;
    } cases[] = {
        {"64-bit log, default", &wide, 0, Ending::ShutDown, 0},
        {"64-bit log, 32 given", &wide, 32, Ending::ShutDown, 0},
        {"64-bit log, 16 given", &wide, 16, Ending::BadLine, 17},
        {"32-bit log, default", &narrow, 0, Ending::ShutDown, 0},
        {"32-bit log, 32 given", &narrow, 32, Ending::BadLine, 17},
    };
    for (const auto& c : cases) {
        Options options;
        options.recordSize = c.flag;
        const Replay r = replay_text(*c.log, options);
        EXPECT_EQ(r.ending, c.ending) << c.what << ": " << r.problem.expected;
        EXPECT_EQ(r.problem.line, c.badLine) << c.what;
    }
    EXPECT_EQ(replay_text(wide).state.geometry.bits, 64);
}

// One line changed, dropped, added or cut: the first line that is not what
// the library writes there is the one reported.
TEST(Check, RejectsEachChangedLogAtTheRightLine) {
    using Lines = std::vector<std::string>;
    const std::uint64_t d = 0x10000000;
    // Line numbers are 1-based, as in the reports, so the index is one less. The text is captured
    // by value because the change runs later, in the loop over the cases.
    auto set = [](int number, std::string text) {
        return [number, text](Lines& l) { l[static_cast<std::size_t>(number - 1)] = text; };
    };
    // The lines after the dropped one move up, so the number reported belongs to the line that has
    // taken its place, or to a later one.
    auto drop = [](int number) { return [number](Lines& l) { l.erase(l.begin() + (number - 1)); }; };
    const struct {
        const char* what;
        std::function<void(Lines&)> change;
        Ending ending;
        int line;
        std::string expected;  // a part of what the message says was expected
    } cases[] = {
        {"a wrong address in a merge line", set(25, lines::merged(d + 32, d + 384)), Ending::BadLine, 25,
         "from 0x10000000 to 0x10000180"},
        {"a wrong end in the second merge line", set(26, lines::merged(d + 384, d + 4064)), Ending::BadLine,
         26, "from 0x10000180 to 0x10001000"},
        {"a missing record line", drop(7), Ending::BadLine, 7,
         "address = 0xa10208 , last object address = 0xa10400"},
        {"a missing insert line", drop(21), Ending::BadLine, 22,
         "address from 0x10000000 to 0x10000080, is 128"},
        {"a wrong size in an allocated line", set(15, lines::allocated(160, 0)), Ending::BadLine, 15,
         "allocated 128 bytes, handle = 0"},
        {"a stretch best fit does not choose", set(16, lines::split(128, 4000)), Ending::BadLine, 16,
         "heap 0: from 3968 bytes"},
        {"a list region larger than asked", set(12, lines::reserved(2048, 0x10010000, 0x10010800)),
         Ending::BadLine, 12, "1024 bytes"},
        {"a created line with another size", set(13, lines::heap_created(4096, 1000, 0)), Ending::BadLine, 13,
         "list size = 1024"},
        {"a handle out of turn", set(5, lines::region_taken(2, region_record(0))), Ending::BadLine, 5,
         "handle = 1,\\t address for virtual object = 0xa10200"},
        {"a misspelt line", set(20, "\t Heap is free 0x10000080 from heap, handle!\n"), Ending::BadLine, 20,
         "Heap is freed 0x%x"},
        {"a free inside a block, then a free-list line", set(20, lines::freed(d + 144)), Ending::BadLine, 21,
         "no block in use begins at 0x10000090"},
        {"a second start-up line", [](Lines& l) { l.insert(l.begin() + 13, startup()); }, Ending::BadLine, 14,
         "the first line of a call"},
        {"a line after the shut-down line", [](Lines& l) { l.push_back(lines::next_handle(1)); },
         Ending::BadLine, 40, "no more lines after the shut-down line"},
        {"cut inside a line: the process died writing it",
         [](Lines& l) {
             // Keeps 25 lines and leaves the last one 30 characters long, without its line feed.
             // The two cuts after this one end on whole lines, so they test the position within a
             // call and not the torn text.
             l.resize(25);
             l[24].resize(30);
         },
         Ending::TornLine, 25, ""},
        {"cut inside a call", [](Lines& l) { l.resize(14); }, Ending::InsideCall, 14,
         "Heap memory is allocated 128 bytes, handle = 0"},
        {"cut between calls", [](Lines& l) { l.resize(38); }, Ending::Crash, 38, ""},
    };
    // The unchanged log must pass first, or a rejection below would prove nothing about the change
    // that was made.
    const Replay sound = replay_text(joined(merge_log()));
    ASSERT_EQ(sound.ending, Ending::ShutDown);
    for (const auto& c : cases) {
        Lines lines = merge_log();
        c.change(lines);
        const Replay r = replay_text(joined(lines));
        EXPECT_EQ(r.ending, c.ending) << c.what << ": " << r.problem.expected;
        // A log that ends between two calls has no line at fault, so its end is compared through
        // lastLine; the other endings set problem.line.
        EXPECT_EQ(c.ending == Ending::Crash ? r.lastLine : r.problem.line, c.line) << c.what;
        EXPECT_NE(r.problem.expected.find(c.expected), std::string::npos)
            << c.what << ": expected " << r.problem.expected;
    }
}

// --- the picture -------------------------------------------------------------

TEST(Svg, TheRectanglesAreTheReplayedBlocksStretchesAndPagesToScale) {
    for (int line : {24, 38, 40}) {
        Options at;
        at.untilLine = line;
        const Replay r = replay_text(joined(list_full_log()), at);
        const int handle = line == 24 ? 0 : 3;
        const Heap& heap = heap_of(r, handle);
        const std::string svg = heap_svg(r.state, heap, r.lastLine);
        EXPECT_NE(svg.find("heap " + std::to_string(handle) + " at line " + std::to_string(line)),
                  std::string::npos);

        const double scale = kSvgBarWidth / static_cast<double>(heap.dataSize);
        // Shapes are compared index by index, so this order is part of the check: free stretches,
        // then blocks in use, then committed pages.
        std::vector<Shape> expected;
        for (const Block& b : heap.free) expected.push_back({"free", 0, 0, b.address, b.size});
        for (const Block& b : heap.used) expected.push_back({"used", 0, 0, b.address, b.size});
        const Region& data = *region_at(r.state, heap.dataHandle);
        const std::uint64_t page = r.state.pageSize;
        for (std::uint64_t p : data.pages) {  // runs of pages, each page its own run unless adjacent
            if (!expected.empty() && expected.back().kind == "committed" &&
                expected.back().address + expected.back().size * page == p) {
                ++expected.back().size;
            } else {
                expected.push_back({"committed", 0, 0, p, 1});
            }
        }
        const std::vector<Shape> drawn = shapes(svg);
        ASSERT_EQ(drawn.size(), expected.size()) << line;
        for (std::size_t i = 0; i < drawn.size(); ++i) {
            const Shape& s = drawn[i];
            const Shape& e = expected[i];
            EXPECT_EQ(s.kind, e.kind) << line << " #" << i;
            EXPECT_EQ(s.address, e.address) << line << " #" << i;
            EXPECT_EQ(s.size, e.size) << line << " #" << i;
            const std::uint64_t bytes = e.kind == "committed" ? e.size * page : e.size;
            // Pages can reach past the end of the data: a 4096-byte page over heap 0's 256 bytes
            // would end at +4096, so the width is cut off at +256, where the bar ends.
            const std::uint64_t end = std::min(e.address + bytes, heap.dataBase + heap.dataSize);
            EXPECT_NEAR(s.x, kSvgBarX + static_cast<double>(e.address - heap.dataBase) * scale, 0.001);
            EXPECT_NEAR(s.width, static_cast<double>(end - e.address) * scale, 0.001) << line << " #" << i;
        }
    }
}

// Scattered commits over a large data region: page runs and the gaps
// between them narrower than a pixel go into bands whose committed bytes
// are the pages', and a wide gap is left to the background.
TEST(Svg, ScatteredPagesOfALargeRegionAreDrawnAsBands) {
    // Built by hand, without a log. The lookup by handle goes through two maps, so the slot of
    // handle 1 and the entry in regions must both use the same key, 0x100, or the heap's data
    // region is not found.
    State s;
    s.pageSize = 4096;
    const std::uint64_t base = 0x40000000, size = 64u << 20;  // 16,384 pages: 17 pages a pixel
    Region data;
    data.handle = 1;
    data.base = base;
    data.size = static_cast<std::int64_t>(size);
    // Every third page of the first half, numbers 0, 3, 6 up to 8190: 2731 single-page runs, each
    // about a seventeenth of a pixel wide.
    for (std::uint64_t p = base; p < base + size / 2; p += 3 * 4096) data.pages.insert(p);
    s.table[1] = Slot{SlotKind::Region, 0x100};
    s.regions[0x100] = data;
    Heap heap;
    heap.handle = 0;
    heap.dataHandle = 1;
    heap.dataBase = base;
    heap.dataSize = size;
    heap.free.insert({base, size, 0});

    const std::string svg = heap_svg(s, heap, 1);
    write("scattered-pages.svg", svg);
    // End of the bands seen so far. Each page band must begin exactly here, so neither a gap nor
    // an overlap between two of them goes unnoticed.
    std::uint64_t covered = base;
    std::size_t pageBands = 0;
    for (const Band& b : bands(svg)) {
        if (b.kind != "page-band") continue;
        ++pageBands;
        EXPECT_EQ(b.address, covered) << "contiguous";
        // Counted afresh from the page set, a page belonging to the band in which it starts. The
        // share must match to the byte, so a page that is lost or counted twice at a band's edge
        // shows up.
        std::uint64_t committed = 0;
        for (std::uint64_t p : data.pages) {
            if (p >= b.address && p < b.address + b.size) committed += 4096;
        }
        EXPECT_EQ(b.share, committed) << std::hex << b.address;
        covered = b.address + b.size;
    }
    // At 17 pages a pixel the 8192 pages of the first half span about 481 pixels, so more than 400
    // bands means close to one a pixel and not a few coarse ones.
    EXPECT_GT(pageBands, 400u);
    // The last committed page is number 8190 of the region; the bands may end anywhere from page
    // 8189 to page 8192, the middle.
    EXPECT_GE(covered, base + size / 2 - 3 * 4096) << "the committed half";
    EXPECT_LE(covered, base + size / 2) << "nothing drawn over the uncommitted half";
    EXPECT_LT(svg.size(), 1000000u);
}

// --- the command line --------------------------------------------------------

TEST(Cli, CheckTellsASoundLogABadLineAndACrashApart) {
    std::vector<std::string> bad = merge_log();
    bad[24] = lines::merged(0x10000020, 0x10000180);
    std::vector<std::string> crashed = merge_log();
    crashed.resize(14);
    write("sound.log", joined(merge_log()));
    write("bad.log", joined(bad));
    write("crashed.log", joined(crashed));
    write("failed-start.log", "Sir, your initiation is fail, probably your hard disk is full!\n");

    const ToolRun sound = run_tool({"check", "sound.log"});
    EXPECT_EQ(sound.status, kExitOk);
    EXPECT_EQ(sound.out, "sound.log: 39 lines, consistent; shut down at line 39\n");

    const ToolRun wrong = run_tool({"check", "bad.log"});
    EXPECT_EQ(wrong.status, kExitBadLine);
    // Control characters are shown escaped, so the backslashes are doubled here: the tool prints
    // \t and \n as visible text, each log line on one line of the message.
    EXPECT_EQ(wrong.err,
              "bad.log:25: line 25 is not what the library writes there\n"
              "  found:    \"\\t Heap add a freed memory to free list, and merge two memory block,\\t from "
              "0x10000020 to "
              "0x10000180!\\n\"\n"
              "  expected: \"\\t Heap add a freed memory to free list, and merge two memory block,\\t from "
              "0x10000000 "
              "to 0x10000180!\\n\"\n");

    const ToolRun crash = run_tool({"check", "crashed.log"});
    EXPECT_EQ(crash.status, kExitCrash);
    EXPECT_NE(crash.err.find("crash"), std::string::npos) << crash.err;
    EXPECT_NE(crash.err.find("inside a call"), std::string::npos)
        << "the free's list line is missing: " << crash.err;

    // A log that holds nothing but the message of a failed start is consistent and passes.
    EXPECT_EQ(run_tool({"check", "failed-start.log"}).status, kExitOk);
    EXPECT_EQ(run_tool({"check", "no-such.log"}).status, kExitUsage);
    EXPECT_EQ(run_tool({"check"}).status, kExitUsage);
    EXPECT_EQ(run_tool({"explain", "sound.log"}).status, kExitUsage);
    EXPECT_EQ(run_tool({"check", "sound.log", "--record-size", "24"}).status, kExitUsage);
    const ToolRun help = run_tool({"--help"});
    EXPECT_EQ(help.status, kExitOk);
    EXPECT_NE(help.out.find("exit status"), std::string::npos);
}

TEST(Cli, SummaryLeaksAndMap) {
    // Forty lines remain, and both heaps with their blocks are still held at the end.
    std::vector<std::string> held = list_full_log();
    held.pop_back();  // no shut-down line: the end of a crashed process
    write("held.log", joined(held));

    // A crashed log is no error for summary: it exits with kExitOk and names the crash in its
    // text, while check has a status of its own for it.
    const ToolRun summary = run_tool({"summary", "held.log"});
    EXPECT_EQ(summary.status, kExitOk);
    for (const char* part :
         {"32-bit build", "page size 4096", "block records of 16 bytes", "crash: the log ends at line 40",
          "list region full", "peak 256 bytes in use", "peak 8192 bytes in use",
          "line 22      list region full, 32 bytes asked; heap 0: 160 bytes"}) {
        EXPECT_NE(summary.out.find(part), std::string::npos) << part << "\n" << summary.out;
    }

    // Blocks are listed, yet the status is kExitOk, because the log stops without a shut-down
    // line; blocks still held at a regular shut-down give kExitLeaks. The address 0x20000060 is
    // heap 0's base plus the three 32-byte blocks before it.
    const ToolRun leaks = run_tool({"leaks", "held.log"});
    EXPECT_EQ(leaks.status, kExitOk);
    for (const char* part :
         {"held at the end: 0 regions, 2 heaps", "heap 0, taken at line 2", "heap 3, taken at line 25",
          "block 0x20000060          160 bytes       allocated at line 24",
          "block 0x20100000          8192 bytes      allocated at line 38"}) {
        EXPECT_NE(leaks.out.find(part), std::string::npos) << part << "\n" << leaks.out;
    }

    const ToolRun map = run_tool({"map", "held.log", "--heap", "3", "--at", "38", "-o", "heap3.svg"});
    EXPECT_EQ(map.status, kExitOk) << map.err;
    std::ifstream in("heap3.svg");
    std::stringstream svg;
    svg << in.rdbuf();
    // rfind with position 0 can match only at the very start, so this asserts that the file begins
    // with the svg element.
    EXPECT_EQ(svg.str().rfind("<svg ", 0), 0u);
    EXPECT_NE(svg.str().find("heap 3 at line 38"), std::string::npos);
    EXPECT_EQ(run_tool({"map", "held.log", "--heap", "3", "--at", "30", "-o", "x.svg"}).status, kExitUsage)
        << "heap 3 is not yet created at line 30";
    EXPECT_EQ(run_tool({"map", "held.log", "--heap", "3"}).status, kExitUsage) << "no output file";
}

}  // namespace
}  // namespace vmlog::test
