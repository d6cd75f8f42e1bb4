// The tool on logs the library itself writes: the replayed state must be
// the library's own (its handle table, regions, committed pages and heap
// lists, read white-box), resizes in place included, a changed copy of a
// real log must be rejected at the changed line, and the picture must show
// the library's blocks.
#include <algorithm>
#include <random>
#include <set>
#include <sstream>

#include "commands.h"
#include "heap/heap.h"
#include "parse.h"
#include "replay.h"
#include "support/library_fixture.h"
#include "svg.h"
#include "svg_shapes.h"
#include "tool_run.h"

namespace vmheap::test {
namespace {

vmlog::Replay replay_log(const std::string& text) { return vmlog::replay(vmlog::split_log(text), {}); }

std::string problem_of(const vmlog::Replay& r) {
    return "line " + std::to_string(r.problem.line) + ": found \"" + vmlog::visible(r.problem.found) +
           "\", expected " + r.problem.expected;
}

int run_tool(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::ostringstream o, e;
    const int status = vmlog::run(args, o, e);
    if (out != nullptr) *out = o.str() + e.str();
    return status;
}

std::uint64_t as_int(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The line of the file where `text` (a whole line) last stands; 0 if nowhere.
int line_of(const std::string& log, const std::string& text) {
    int found = 0;
    for (const vmlog::LogLine& l : vmlog::split_log(log)) {
        if (l.text == text) found = l.number;
    }
    return found;
}

// The log's lines, each with its line feed.
std::vector<std::string> whole_lines(const std::string& log) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t feed = log.find('\n', at);
        lines.push_back(log.substr(at, feed + 1 - at));
        at = feed + 1;
    }
    return lines;
}

// The line of the file where `text` (a whole line) first stands; 0 if nowhere.
int first_line_of(const std::string& log, const std::string& text) {
    for (const vmlog::LogLine& l : vmlog::split_log(log)) {
        if (l.text == text) return l.number;
    }
    return 0;
}

// Every slot, region and committed page the replay holds is the library's.
void expect_same_regions(const vmlog::Replay& r) {
    const ControlBlock& block = *g_state.block;
    for (int h = 0; h < kHandleSlots; ++h) {
        const vmlog::Slot& slot = r.state.table[static_cast<std::size_t>(h)];
        EXPECT_EQ(slot.record, as_int(block.table[h])) << "slot " << h;
        const VIRTUALMEMORY* region = region_of(static_cast<unsigned long>(h));
        EXPECT_EQ(slot.kind == vmlog::SlotKind::Region, region != nullptr) << "slot " << h;
        if (region == nullptr || region->base == nullptr) continue;
        const vmlog::Region* replayed = vmlog::region_at(r.state, h);
        ASSERT_NE(replayed, nullptr) << h;
        EXPECT_EQ(replayed->base, as_int(region->base)) << h;
        EXPECT_EQ(replayed->size, region->size) << h;
        const std::uint64_t end = vmlog::reservation_end(*replayed, page());
        for (std::uint64_t p = replayed->base; p < end; p += page()) {
            EXPECT_EQ(replayed->pages.count(p) == 1, page_accessible(reinterpret_cast<const void*>(p)))
                << "region " << h << " page +" << (p - replayed->base);
        }
    }
}

// The replayed heap is the library's: blocks in use newest first, free
// stretches by address, records carved and spare, the last error.
void expect_same_heap(const vmlog::Replay& r, unsigned long handle) {
    const HEAPMEMORY& heap = *heap_of(handle);
    const vmlog::Heap* replayed = vmlog::heap_at(r.state, static_cast<int>(handle));
    ASSERT_NE(replayed, nullptr) << handle;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> used, free, replayedUsed, replayedFree;
    for (const USEDMEMORY* u = heap.usedList; u != nullptr; u = u->next)
        used.emplace_back(as_int(u->address), u->size);
    for (const USEDMEMORY* f = heap.freeList; f != nullptr; f = f->next)
        free.emplace_back(as_int(f->address), f->size);
    for (auto it = replayed->used.rbegin(); it != replayed->used.rend(); ++it)
        replayedUsed.emplace_back(it->address, it->size);
    for (const vmlog::Block& b : replayed->free) replayedFree.emplace_back(b.address, b.size);
    EXPECT_EQ(replayedUsed, used) << "heap " << handle;
    EXPECT_EQ(replayedFree, free) << "heap " << handle;
    std::uint64_t spare = 0;
    for (const USEDMEMORY* s = heap.spareList; s != nullptr; s = s->next) ++spare;
    EXPECT_EQ(replayed->spare, spare) << "heap " << handle;
    EXPECT_EQ(replayed->listUsed, heap.listUsed) << "heap " << handle;
    std::uint64_t in_use = 0;
    for (const auto& block : used) in_use += block.second;
    EXPECT_EQ(replayed->inUse, in_use) << "heap " << handle;
    if (replayed->lastErrorKnown) {
        EXPECT_EQ(static_cast<unsigned long>(replayed->lastError), heap.lastError) << "heap " << handle;
    }
}

// The log so far replays, as a crash's would, to exactly the heaps (and
// the regions) the library holds.
void expect_replays_to_library(const std::vector<unsigned long>& heaps) {
    const vmlog::Replay r = replay_log(read_log());
    ASSERT_EQ(r.ending, vmlog::Ending::Crash) << problem_of(r);
    for (unsigned long each : heaps) expect_same_heap(r, each);
    expect_same_regions(r);
    // The summary's totals, kept call by call, against the library's lists and pages.
    std::uint64_t inUse = 0, committed = 0;
    for (unsigned long each : heaps) {
        for (const USEDMEMORY* u = heap_of(each)->usedList; u != nullptr; u = u->next) inUse += u->size;
        const vmlog::Heap* replayed = vmlog::heap_at(r.state, static_cast<int>(each));
        committed += vmlog::region_at(r.state, replayed->dataHandle)->pages.size() * page();
    }
    EXPECT_EQ(r.history.usage.last.inUse, inUse);
    EXPECT_EQ(r.history.usage.last.committed, committed);
}

using ToolOnLibraryLogs = LibraryTest;

TEST_F(ToolOnLibraryLogs, RegionsFaultsAndFailuresReplayToTheLibrarysState) {
    const int P = static_cast<int>(page());
    unsigned long a = INVALID_HANDLE, b = INVALID_HANDLE, refused = INVALID_HANDLE;
    int sizeA = 3 * P + 100;
    auto* baseA = static_cast<volatile char*>(VirtualReserve(&a, sizeA));
    ASSERT_NE(baseA, nullptr);
    {
        GuardedSection guard(a);
        baseA[P + 7] = 1;
        baseA[3 * P + 50] = 2;
    }
    FailPlan plan;
    plan.refuse_above = static_cast<std::size_t>(2 * P);
    platform::set_fail_hook(&FailPlan::hook, &plan);
    int sizeB = 5 * P;
    void* baseB = VirtualReserve(&b, sizeB);  // shrinks to two pages
    ASSERT_NE(baseB, nullptr);
    ASSERT_EQ(sizeB, 2 * P);
    FailPlan none;
    none.fail_from = 0;
    platform::set_fail_hook(&FailPlan::hook, &none);
    int sizeRefused = P;
    EXPECT_EQ(VirtualReserve(&refused, sizeRefused), nullptr);  // its line has no line feed
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NO_ADDRESS_SPACE);
    platform::set_fail_hook(nullptr, nullptr);
    // The byte at base + size of a region of whole pages lies past it.
    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    record.NumberParameters = 2;
    record.ExceptionInformation[1] = as_int(baseB) + static_cast<unsigned>(sizeB);
    EXCEPTION_POINTERS pointers{&record, nullptr};
    EXPECT_EQ(ExpFilter(b, &pointers), EXCEPTION_CONTINUE_SEARCH);
    // Every region record taken: the next reservation fails for want of one.
    std::vector<unsigned long> many;
    for (;;) {
        unsigned long h = INVALID_HANDLE;
        int one = 1;
        if (VirtualReserve(&h, one) == nullptr) break;
        many.push_back(h);
    }
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NO_HANDLE_FREE);
    for (std::size_t i = 0; i + 1 < many.size(); i += 2) VirtualRelease(&many[i]);
    VirtualRelease(&a);

    const std::string before = read_log();
    const vmlog::Replay crashed = replay_log(before);
    ASSERT_EQ(crashed.ending, vmlog::Ending::Crash) << problem_of(crashed);
    expect_same_regions(crashed);
    EXPECT_EQ(crashed.history.failures.at("reservation refused"), 1u);
    EXPECT_EQ(crashed.history.failures.at("commit failed"), 1u);
    EXPECT_EQ(crashed.history.failures.at("no region handle or record"), 1u);
    EXPECT_EQ(crashed.history.regions.front().peakPages, 3u) << "region a: its first page and two touched";
    EXPECT_EQ(crashed.state.geometry.bits, static_cast<int>(8 * sizeof(void*)));

    const std::string taken = "Getting virtual memory handle,\t handle = " + std::to_string(b) +
                              ",\t address for virtual object = " + hex(g_state.block->table[b]) + "!\n";
    ASSERT_EQ(DllMain(nullptr, kProcessDetach, nullptr), 1);
    std::string report;
    EXPECT_EQ(run_tool({"check", "mem.log"}, &report), vmlog::kExitOk) << report;
    EXPECT_EQ(run_tool({"leaks", "mem.log"}, &report), vmlog::kExitLeaks) << "regions are still held";
    EXPECT_NE(
        report.find("region " + std::to_string(b) + " at " + hex(baseB) + ", " + std::to_string(2 * P) +
                    " bytes, 1 page committed; taken at line " + std::to_string(line_of(read_log(), taken))),
        std::string::npos)
        << report;
    EXPECT_NE(report.find("held at shut-down: " + std::to_string(1 + many.size() / 2) + " regions, 0 heaps"),
              std::string::npos)
        << report;
}

// Heaps of several sizes under a long seeded run of calls, including the
// calls the library refuses or passes over; after each stretch of calls the
// log so far replays to exactly the heaps the library holds.
TEST_F(ToolOnLibraryLogs, HeapsReplayToTheLibrarysLists) {
    const unsigned seed = 20261222;
    std::mt19937 random(seed);
    std::vector<unsigned long> heaps;
    for (int size : {64 * 1024, 256, 3 * static_cast<int>(page()) + 1000}) {
        unsigned long h = INVALID_HANDLE;
        int s = size;
        ASSERT_EQ(HeapCreate(&h, s), 1);
        heaps.push_back(h);
    }
    std::vector<std::vector<void*>> live(heaps.size());
    std::vector<void*> stale;
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    for (int step = 1; step <= 3000; ++step) {
        const std::size_t which = pick(heaps.size());
        const unsigned long h = heaps[which];
        std::vector<void*>& blocks = live[which];
        const unsigned op = random() % 100;
        if (op < 50) {
            const unsigned long sizes[] = {1, 32, 33, 100, 128, 500, 4096, 5000, 9000};
            void* p = HeapAlloc(h, sizes[pick(std::size(sizes))]);
            if (p != nullptr) blocks.push_back(p);
        } else if (op < 85 && !blocks.empty()) {
            const std::size_t i = pick(blocks.size());
            void* p = blocks[i];
            HeapFree(h, &p);
            stale.push_back(blocks[i]);
            blocks.erase(blocks.begin() + static_cast<long>(i));
        } else if (op < 88 && !blocks.empty()) {
            void* inside = static_cast<char*>(blocks[pick(blocks.size())]) + 16;
            HeapFree(h, &inside);  // an address inside a block: passed over
        } else if (op < 91 && !stale.empty()) {
            void* old = stale[pick(stale.size())];
            HeapFree(h, &old);  // stale, or by now another block's address
        } else if (op < 93 && !blocks.empty()) {
            void* p = blocks.back();
            HeapFree(heaps[(which + 1) % heaps.size()], &p);  // under another heap's handle: passed over
        } else if (op < 95) {
            EXPECT_EQ(HeapAlloc(h, 0), nullptr);
            EXPECT_EQ(new_reason(), VMHEAP_REASON_SIZE_OUT_OF_RANGE);
            EXPECT_EQ(HeapAlloc(h, 0xFFFFFFFFul), nullptr);
            EXPECT_EQ(new_reason(), VMHEAP_REASON_SIZE_OUT_OF_RANGE);
        } else if (op < 96) {
            HeapReset(h);
            for (void* p : blocks) stale.push_back(p);
            blocks.clear();
        }
        if (step % 250 == 0) {
            expect_replays_to_library(heaps);
            if (HasFailure()) FAIL() << "seed " << seed << " step " << step;
        }
    }
    HeapRelease(&heaps[1]);
    ASSERT_EQ(DllMain(nullptr, kProcessDetach, nullptr), 1);
    std::string report;
    EXPECT_EQ(run_tool({"check", "mem.log"}, &report), vmlog::kExitOk) << report;
    EXPECT_EQ(run_tool({"summary", "mem.log"}, &report), vmlog::kExitOk);
    EXPECT_NE(report.find("list region full"), std::string::npos) << "the 256-byte heap ran out of records\n"
                                                                  << report;
}

// Blocks that end exactly at the end of a data region of whole pages and of
// one that ends inside a page: the touch walk reads the region's last byte
// instead of the byte past it.
TEST_F(ToolOnLibraryLogs, BlocksEndingAtTheDataRegionsEnd) {
    const unsigned long P = page();
    for (int size : {static_cast<int>(3 * P), static_cast<int>(3 * P) - 96}) {
        unsigned long h = INVALID_HANDLE;
        int s = size;
        ASSERT_EQ(HeapCreate(&h, s), 1);
        void* whole = HeapAlloc(h, static_cast<unsigned long>(size));
        ASSERT_NE(whole, nullptr);
        HeapFree(h, &whole);
        ASSERT_NE(HeapAlloc(h, P), nullptr);
        ASSERT_NE(HeapAlloc(h, static_cast<unsigned long>(size) - P), nullptr);  // ends at the region's end
        const vmlog::Replay r = replay_log(read_log());
        ASSERT_EQ(r.ending, vmlog::Ending::Crash) << size << ": " << problem_of(r);
        expect_same_heap(r, h);
        expect_same_regions(r);
        HeapRelease(&h);
    }
}

// The three-block merge as the library writes it, then copies of its log
// with one line changed, dropped or cut.
TEST_F(ToolOnLibraryLogs, ChangedCopiesOfARealLogAreRejectedAtTheirLine) {
    unsigned long h = INVALID_HANDLE;
    int size = 4096;
    ASSERT_EQ(HeapCreate(&h, size), 1);
    void* a = HeapAlloc(h, 100);
    void* b = HeapAlloc(h, 100);
    void* c = HeapAlloc(h, 100);
    HeapFree(h, &b);
    HeapFree(h, &a);
    HeapFree(h, &c);
    ASSERT_EQ(DllMain(nullptr, kProcessDetach, nullptr), 1);
    const std::string log = read_log();
    ASSERT_EQ(replay_log(log).ending, vmlog::Ending::ShutDown) << problem_of(replay_log(log));

    const std::vector<std::string> lines = whole_lines(log);
    auto first = [&](const std::string& start) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].rfind(start, 0) == 0) return static_cast<int>(i) + 1;
        }
        return 0;
    };
    const int merge = first("\t Heap add a freed memory to free list, and merge");
    const int allocated = first("\t Heap memory is allocated");
    const int nextHandle = first("Finding next handle");
    const int insert = first("\t Heap add a freed memory to free list,\t address");
    ASSERT_GT(merge, 0);
    ASSERT_GT(allocated, 0);
    ASSERT_GT(insert, 0);
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    const struct {
        const char* what;
        int line;                 // the line changed (1-based)
        std::string replacement;  // the line's new text; empty: dropped
        vmlog::Ending ending;
        int reported;
    } cases[] = {
        {"a wrong address in a merge line", merge, replaced(lines[merge - 1], "0x", "0x1"),
         vmlog::Ending::BadLine, merge},
        {"a missing line", nextHandle, "", vmlog::Ending::BadLine, nextHandle},
        {"a wrong size", allocated, replaced(lines[allocated - 1], "128", "160"), vmlog::Ending::BadLine,
         allocated},
        {"a missing insert line", insert, "", vmlog::Ending::BadLine, insert + 1},
        {"a cut line", merge, lines[merge - 1].substr(0, 20), vmlog::Ending::TornLine, merge},
    };
    for (const auto& change : cases) {
        std::string changed;
        for (int i = 1; i <= static_cast<int>(lines.size()); ++i) {
            if (i == change.line) {
                changed += change.replacement;
                if (change.what == std::string("a cut line")) break;  // the file ends inside it
            } else {
                changed += lines[static_cast<std::size_t>(i - 1)];
            }
        }
        const vmlog::Replay r = replay_log(changed);
        EXPECT_EQ(r.ending, change.ending) << change.what << ": " << problem_of(r);
        EXPECT_EQ(r.problem.line, change.reported) << change.what << ": " << problem_of(r);
    }
}

// A small heap drawn from the replay shows the library's own blocks,
// stretches and committed pages, to scale.
TEST_F(ToolOnLibraryLogs, TheMapOfASmallHeapShowsTheLibrarysBlocks) {
    const std::size_t P = page();
    unsigned long h = INVALID_HANDLE;
    int size = static_cast<int>(6 * P);
    ASSERT_EQ(HeapCreate(&h, size), 1);
    void* a = HeapAlloc(h, 100);
    void* b = HeapAlloc(h, 2 * P + 10);
    ASSERT_NE(HeapAlloc(h, 300), nullptr);
    ASSERT_NE(a, nullptr);
    HeapFree(h, &b);
    ASSERT_NE(HeapAlloc(h, 64), nullptr);

    const vmlog::Replay r = replay_log(read_log());
    ASSERT_EQ(r.ending, vmlog::Ending::Crash) << problem_of(r);
    const vmlog::Heap& replayed = *vmlog::heap_at(r.state, static_cast<int>(h));
    const std::vector<vmlog::test::Shape> drawn =
        vmlog::test::shapes(vmlog::heap_svg(r.state, replayed, r.lastLine));

    const HEAPMEMORY& heap = *heap_of(h);
    const auto* region = region_of(heap.dataHandle);
    const std::uint64_t base = as_int(region->base), end = base + static_cast<unsigned>(region->size);
    const double scale = vmlog::kSvgBarWidth / static_cast<double>(end - base);
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> expected, seen;
    for (const USEDMEMORY* u = heap.usedList; u != nullptr; u = u->next)
        expected.emplace_back("used", as_int(u->address), u->size);
    for (const USEDMEMORY* f = heap.freeList; f != nullptr; f = f->next)
        expected.emplace_back("free", as_int(f->address), f->size);
    for (std::uint64_t p = base; p < end; p += P) {
        if (!page_accessible(reinterpret_cast<const void*>(p))) continue;
        auto& last = expected.back();
        if (std::get<0>(last) == "committed" && std::get<1>(last) + std::get<2>(last) * P == p) {
            ++std::get<2>(last);
        } else {
            expected.emplace_back("committed", p, 1);
        }
    }
    for (const vmlog::test::Shape& s : drawn) {
        seen.emplace_back(s.kind, s.address, s.size);
        const std::uint64_t bytes = s.kind == "committed" ? s.size * P : s.size;
        EXPECT_NEAR(s.x, vmlog::kSvgBarX + static_cast<double>(s.address - base) * scale, 0.001);
        EXPECT_NEAR(s.width, static_cast<double>(std::min(s.address + bytes, end) - s.address) * scale,
                    0.001);
    }
    std::sort(expected.begin(), expected.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);
}

// A heap of 20,000 blocks whose free share grows along it, fifth by fifth:
// its picture stays small, the blocks too narrow for a pixel go into bands
// whose free bytes are the library's, and the bands' shades change with the
// share.
TEST_F(ToolOnLibraryLogs, TheMapOfALargeHeapShowsWhereItIsFragmented) {
    unsigned long h = INVALID_HANDLE;
    int size = 5 << 20;
    ASSERT_EQ(HeapCreate(&h, size), 1);
    constexpr int kBlocks = 20000;
    std::vector<void*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
        void* p = HeapAlloc(h, 256);
        ASSERT_NE(p, nullptr) << i;
        blocks.push_back(p);
    }
    // Freed highest first, so that each free finds its place at once.
    const int keepOneIn[] = {1, 4, 2, 4, 8};  // of each fifth: none freed, 1 in 4, 1 in 2, 3 in 4, 7 in 8
    for (int i = kBlocks - 1; i >= 0; --i) {
        const int fifth = i * 5 / kBlocks, every = keepOneIn[fifth];
        const bool freed = fifth == 0   ? false
                           : fifth == 1 ? i % 4 == 0
                           : fifth == 2 ? i % 2 == 0
                                        : i % every != 0;
        if (freed) HeapFree(h, &blocks[static_cast<std::size_t>(i)]);
    }

    const vmlog::Replay r = replay_log(read_log());
    ASSERT_EQ(r.ending, vmlog::Ending::Crash) << problem_of(r);
    const vmlog::Heap& replayed = *vmlog::heap_at(r.state, static_cast<int>(h));
    const std::string svg = vmlog::heap_svg(r.state, replayed, r.lastLine);
    vmlog::test::write("large-heap.svg", svg);
    EXPECT_LE(svg.size(), 1000000u);

    // The library's free bytes in [from, to).
    const HEAPMEMORY& heap = *heap_of(h);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> free;
    for (const USEDMEMORY* f = heap.freeList; f != nullptr; f = f->next)
        free.emplace_back(as_int(f->address), as_int(f->address) + f->size);
    auto free_in = [&](std::uint64_t from, std::uint64_t to) {
        std::uint64_t bytes = 0;
        for (const auto& [a, e] : free) bytes += a < to && from < e ? std::min(e, to) - std::max(a, from) : 0;
        return bytes;
    };
    const auto* data = region_of(heap.dataHandle);
    const std::uint64_t base = as_int(data->base), end = base + static_cast<unsigned>(data->size);
    const std::vector<vmlog::test::Band> drawn = vmlog::test::bands(svg);
    const std::vector<vmlog::test::Shape> wide = vmlog::test::shapes(svg);
    ASSERT_GT(drawn.size(), 500u);
    // Bands and wide shapes together cover the data region once.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    std::set<std::string> fills;
    for (const auto& b : drawn) {
        if (b.kind != "band") continue;
        EXPECT_EQ(b.share, free_in(b.address, b.address + b.size)) << std::hex << b.address;
        // At least a pixel wide, unless a wide piece or the end cut it short.
        const bool cutShort = b.address + b.size == end ||
                              std::any_of(wide.begin(), wide.end(), [&](const vmlog::test::Shape& s) {
                                  return s.kind != "committed" && s.address == b.address + b.size;
                              });
        if (!cutShort) {
            EXPECT_GE(b.width, 0.999) << std::hex << b.address;
        }
        spans.emplace_back(b.address, b.address + b.size);
        fills.insert(b.fill);
    }
    for (const auto& s : wide) {
        if (s.kind != "committed") spans.emplace_back(s.address, s.address + s.size);
    }
    std::sort(spans.begin(), spans.end());
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans.front().first, base);
    EXPECT_EQ(spans.back().second, end);
    for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_EQ(spans[i].first, spans[i - 1].second) << i;
    // Each fifth of the blocks has its own shade.
    EXPECT_GE(fills.size(), 5u);
    std::set<std::string> firstFifth;
    const std::uint64_t fifthBytes = static_cast<std::uint64_t>(kBlocks / 5) * 256;
    for (const auto& b : drawn) {
        if (b.kind == "band" && b.address + b.size <= base + fifthBytes) firstFifth.insert(b.fill);
    }
    EXPECT_EQ(firstFifth.size(), 1u) << "nothing freed there: all in use";
}

// --- resizes in place ---------------------------------------------------------

// Refuses every commit while armed.
struct RefuseCommits {
    bool armed = false;
    static bool hook(platform::Op op, std::size_t, void* context) {
        return op == platform::Op::Commit && static_cast<RefuseCommits*>(context)->armed;
    }
};

// Heaps of several shapes under a seeded run of allocations, frees and
// resizes (grows over new pages, shrinks that need a record, sizes that do
// not fit, refused calls, a list region that fills, commits the platform
// refuses); after each stretch of calls the log so far replays to exactly
// the heaps the library holds.
TEST_F(ToolOnLibraryLogs, ResizesReplayToTheLibrarysLists) {
    const unsigned seed = 20270104;
    std::mt19937 random(seed);
    std::vector<unsigned long> heaps;
    for (int size :
         {64 * 1024, static_cast<int>(16 * sizeof(USEDMEMORY)), 3 * static_cast<int>(page()) + 1000}) {
        unsigned long h = INVALID_HANDLE;
        int s = size;
        ASSERT_EQ(HeapCreate(&h, s), 1);
        heaps.push_back(h);
    }
    RefuseCommits refuse;
    platform::set_fail_hook(&RefuseCommits::hook, &refuse);
    std::vector<std::vector<void*>> live(heaps.size());
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    int resized = 0, refused = 0;
    for (int step = 1; step <= 3000; ++step) {
        const std::size_t which = pick(heaps.size());
        const unsigned long h = heaps[which];
        std::vector<void*>& blocks = live[which];
        const unsigned op = random() % 100;
        const unsigned long sizes[] = {1, 32, 33, 100, 128, 500, 4096, 5000, 9000, 20000};
        if (op < 40) {
            void* p = HeapAlloc(h, sizes[pick(std::size(sizes))]);
            if (p != nullptr) blocks.push_back(p);
        } else if (op < 65 && !blocks.empty()) {
            const std::size_t i = pick(blocks.size());
            void* p = blocks[i];
            HeapFree(h, &p);
            blocks.erase(blocks.begin() + static_cast<long>(i));
        } else if (op < 92 && !blocks.empty()) {
            refuse.armed = op >= 90;  // a grow's page, or a shrink's list page, refused
            resized += HeapResize(h, blocks[pick(blocks.size())], sizes[pick(std::size(sizes))]);
            refuse.armed = false;
        } else if (op < 95 && !blocks.empty()) {
            void* inside = static_cast<char*>(blocks[pick(blocks.size())]) + 32;
            refused += 1 - HeapResize(h, inside, 64);
            refused += 1 - HeapResize(h, blocks.front(), 0);
            refused += 1 - HeapResize(heaps[(which + 1) % heaps.size()], blocks.front(), 64);
        } else if (op < 96) {
            HeapReset(h);
            blocks.clear();
        }
        if (step % 250 == 0) {
            expect_replays_to_library(heaps);
            if (HasFailure()) FAIL() << "seed " << seed << " step " << step;
        }
    }
    platform::set_fail_hook(nullptr, nullptr);
    EXPECT_GT(resized, 100) << "the run resized blocks";
    EXPECT_GT(refused, 100);
    ASSERT_EQ(DllMain(nullptr, kProcessDetach, nullptr), 1);
    std::ostringstream out, err;
    EXPECT_EQ(vmlog::run({"check", "mem.log"}, out, err), vmlog::kExitOk) << out.str() << err.str();
}

// Blocks that shrank and grew again, or grew over new pages, left held at
// shut-down: leaks shows each at its new size.
TEST_F(ToolOnLibraryLogs, LeaksShowAResizedBlockAtItsNewSize) {
    unsigned long h = INVALID_HANDLE;
    int size = 16384;
    ASSERT_EQ(HeapCreate(&h, size), 1);
    char* a = static_cast<char*>(HeapAlloc(h, 100));
    char* b = static_cast<char*>(HeapAlloc(h, 4000));
    char* c = static_cast<char*>(HeapAlloc(h, 32));
    ASSERT_EQ(HeapResize(h, b, 32), 1);    // its tail a stretch of its own: c follows
    ASSERT_EQ(HeapResize(h, b, 1000), 1);  // into the front of that stretch
    ASSERT_EQ(HeapResize(h, c, 9000), 1);  // over new pages
    ASSERT_EQ(DllMain(nullptr, kProcessDetach, nullptr), 1);
    std::ostringstream out, err;
    ASSERT_EQ(vmlog::run({"leaks", "mem.log"}, out, err), vmlog::kExitLeaks) << err.str();
    const std::string report = out.str();
    // The row of the block at `block`, or "" when none.
    auto row = [&](const void* block) {
        const std::size_t at = report.find("block " + vmlog::hex(as_int(block)) + " ");
        if (at == std::string::npos) return std::string();
        const std::size_t start = report.rfind('\n', at) + 1;
        return report.substr(start, report.find('\n', at) - start);
    };
    EXPECT_NE(row(a).find(" 128 bytes"), std::string::npos) << report;
    EXPECT_NE(row(b).find(" 1024 bytes"), std::string::npos) << report;
    EXPECT_NE(row(c).find(" 9024 bytes"), std::string::npos) << report;
    EXPECT_NE(report.find("3 blocks in use, 10176 bytes"), std::string::npos) << report;

    // The groups, and the summary's bytes over time, follow the new sizes.
    const std::string log = read_log(), H = std::to_string(h);
    auto first = [&](int bytes) {
        return std::to_string(first_line_of(
            log, "\t Heap memory is allocated " + std::to_string(bytes) + " bytes, handle = " + H + "!\n"));
    };
    EXPECT_NE(report.find("blocks in use by heap and size, the most bytes first:\n"
                          "  heap " +
                          H + "  9024 bytes    1 block       9024 bytes      the first allocated at line " +
                          first(32) +
                          "\n"
                          "  heap " +
                          H + "  1024 bytes    1 block       1024 bytes      the first allocated at line " +
                          first(4000) +
                          "\n"
                          "  heap " +
                          H + "  128 bytes     1 block       128 bytes       the first allocated at line " +
                          first(128) + "\n"),
              std::string::npos)
        << report;
    std::string summary;
    EXPECT_EQ(run_tool({"summary", "mem.log", "--format=json"}, &summary), vmlog::kExitOk);
    const vmlog::Replay r = replay_log(log);
    EXPECT_EQ(r.history.usage.peakInUse.inUse, 10176u);
    EXPECT_EQ(r.history.usage.last.inUse, 10176u);
    EXPECT_NE(summary.find("\"peak_in_use\": {\"line\": " + std::to_string(r.history.usage.peakInUse.line) +
                           ", \"in_use\": 10176, "),
              std::string::npos)
        << summary;
}

// The lines of a real log's resizes, each changed: the first line that is
// not what the library writes there is the one reported.
TEST_F(ToolOnLibraryLogs, ChangedResizeLinesAreRejectedAtTheirLine) {
    unsigned long h = INVALID_HANDLE;
    int size = 16384;
    ASSERT_EQ(HeapCreate(&h, size), 1);
    const unsigned long data = heap_of(h)->dataHandle;
    char* a = static_cast<char*>(HeapAlloc(h, 100));
    char* b = static_cast<char*>(HeapAlloc(h, 32));
    ASSERT_EQ(HeapResize(h, b, 8192), 1);  // commits the pages at b + 4096 and above
    ASSERT_EQ(HeapResize(h, a, 32), 1);    // a new stretch after a
    ASSERT_EQ(HeapResize(h, a, 128), 1);   // swallows it
    ASSERT_EQ(DllMain(nullptr, kProcessDetach, nullptr), 1);
    const std::string log = read_log();
    ASSERT_EQ(replay_log(log).ending, vmlog::Ending::ShutDown) << problem_of(replay_log(log));

    const std::vector<std::string> lines = whole_lines(log);
    const auto H = static_cast<long long>(h);
    const int grown = line_of(log, lines::resized(b, 32, 8192, H));
    const int grow_commit = grown + 1;  // the walk's top page first
    const int shrunk = line_of(log, lines::resized(a, 128, 32, H));
    const int swallowed = line_of(log, lines::resized(a, 32, 128, H));
    ASSERT_GT(grown, 0) << log;
    ASSERT_GT(shrunk, 0);
    ASSERT_GT(swallowed, 0);
    ASSERT_EQ(lines[static_cast<std::size_t>(grow_commit - 1)],
              lines::committed(static_cast<long long>(data), (as_int(b) + 8192) & ~(page() - 1)));
    const struct {
        const char* what;
        int line;                 // the line changed (1-based)
        std::string replacement;  // the line's new text; empty: dropped
        int reported;
    } cases[] = {
        {"an old size the block does not hold", grown, lines::resized(b, 64, 8192, H), grown},
        {"a new size past the room after the block", grown, lines::resized(b, 32, 16384, H), grown},
        {"a new size no request raises to", shrunk, lines::resized(a, 128, 100, H), shrunk},
        {"an address inside a block", shrunk, lines::resized(a + 32, 96, 32, H), shrunk},
        {"a heap that is not held", shrunk, lines::resized(a, 128, 32, H + 1), shrunk},
        {"a grow's commit dropped", grow_commit, "", grow_commit},
        {"a swallow taken for a grow into a stretch that is not there", swallowed,
         lines::resized(a, 32, 192, H), swallowed},
    };
    for (const auto& change : cases) {
        std::string changed;
        for (int i = 1; i <= static_cast<int>(lines.size()); ++i) {
            changed += i == change.line ? change.replacement : lines[static_cast<std::size_t>(i - 1)];
        }
        const vmlog::Replay r = replay_log(changed);
        EXPECT_EQ(r.ending, vmlog::Ending::BadLine) << change.what << ": " << problem_of(r);
        EXPECT_EQ(r.problem.line, change.reported) << change.what << ": " << problem_of(r);
    }
}

// What a program never freed, by heap and size: two groups of equal bytes
// go the larger size first, and each names its first allocation.
TEST_F(ToolOnLibraryLogs, LeaksGroupBlocksByHeapAndSizeTheMostBytesFirst) {
    unsigned long a = INVALID_HANDLE, b = INVALID_HANDLE;
    int size = 64 * 1024;
    ASSERT_EQ(HeapCreate(&a, size), 1);
    size = 64 * 1024;
    ASSERT_EQ(HeapCreate(&b, size), 1);
    void* freed = nullptr;
    for (int i = 0; i < 3; ++i) freed = HeapAlloc(a, 100);              // 128 bytes each
    for (int i = 0; i < 2; ++i) ASSERT_NE(HeapAlloc(a, 300), nullptr);  // 320
    for (int i = 0; i < 5; ++i) ASSERT_NE(HeapAlloc(b, 97), nullptr);   // 128
    HeapFree(a, &freed);
    ASSERT_EQ(DllMain(nullptr, kProcessDetach, nullptr), 1);

    const std::string log = read_log();
    auto first = [&](int bytes, unsigned long heap) {
        return std::to_string(first_line_of(log, "\t Heap memory is allocated " + std::to_string(bytes) +
                                                     " bytes, handle = " + std::to_string(heap) + "!\n"));
    };
    const std::string A = std::to_string(a), B = std::to_string(b);
    std::string report;
    EXPECT_EQ(run_tool({"leaks", "mem.log"}, &report), vmlog::kExitLeaks);
    const std::string groups =
        "blocks in use by heap and size, the most bytes first:\n"
        "  heap " +
        A + "  320 bytes     2 blocks      640 bytes       the first allocated at line " + first(320, a) +
        "\n"
        "  heap " +
        B + "  128 bytes     5 blocks      640 bytes       the first allocated at line " + first(128, b) +
        "\n"
        "  heap " +
        A + "  128 bytes     2 blocks      256 bytes       the first allocated at line " + first(128, a) +
        "\n";
    EXPECT_NE(
        report.find("held at shut-down: 0 regions, 2 heaps\n" + groups + "heap " + A + ", taken at line "),
        std::string::npos)
        << report;

    EXPECT_EQ(run_tool({"leaks", "mem.log", "--format=json"}, &report), vmlog::kExitLeaks);
    const std::string json = "\"groups\": [{\"heap\": " + A +
                             ", \"size\": 320, \"count\": 2, \"bytes\": 640, "
                             "\"first_line\": " +
                             first(320, a) + "}, {\"heap\": " + B +
                             ", \"size\": 128, \"count\": 5, "
                             "\"bytes\": 640, \"first_line\": " +
                             first(128, b) + "}, {\"heap\": " + A +
                             ", \"size\": 128, "
                             "\"count\": 2, \"bytes\": 256, \"first_line\": " +
                             first(128, a) + "}]}\n";
    ASSERT_GE(report.size(), json.size());
    EXPECT_EQ(report.substr(report.size() - json.size()), json);
}

}  // namespace
}  // namespace vmheap::test
