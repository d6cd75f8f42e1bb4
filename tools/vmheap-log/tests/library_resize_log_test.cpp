// The tool on logs of resizes in place that the library itself writes: the
// replay must end in the heaps the library holds, whatever the resizes and
// their refusals, leaks must show a block at its new size, and a changed
// resize line must be rejected at its line.
#include <random>
#include <sstream>

#include "commands.h"
#include "heap/heap.h"
#include "parse.h"
#include "replay.h"
#include "support/library_fixture.h"

namespace vmheap::test {
namespace {

vmlog::Replay replay_log(const std::string& text) { return vmlog::replay(vmlog::split_log(text), {}); }

std::string problem_of(const vmlog::Replay& r) {
    return "line " + std::to_string(r.problem.line) + ": found \"" + vmlog::visible(r.problem.found) +
           "\", expected " + r.problem.expected;
}

std::uint64_t as_int(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The replayed heap is the library's: blocks in use newest first, free
// stretches by address, records carved and spare, the data pages committed.
void expect_same_heap(const vmlog::Replay& r, unsigned long handle) {
    const HEAPMEMORY& heap = *heap_of(handle);
    const vmlog::Heap* replayed = vmlog::heap_at(r.state, static_cast<int>(handle));
    ASSERT_NE(replayed, nullptr) << handle;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> used, free, replayed_used, replayed_free;
    for (const USEDMEMORY* u = heap.usedList; u != nullptr; u = u->next)
        used.emplace_back(as_int(u->address), u->size);
    for (const USEDMEMORY* f = heap.freeList; f != nullptr; f = f->next)
        free.emplace_back(as_int(f->address), f->size);
    for (auto it = replayed->used.rbegin(); it != replayed->used.rend(); ++it)
        replayed_used.emplace_back(it->address, it->size);
    for (const vmlog::Block& b : replayed->free) replayed_free.emplace_back(b.address, b.size);
    EXPECT_EQ(replayed_used, used) << "heap " << handle;
    EXPECT_EQ(replayed_free, free) << "heap " << handle;
    std::uint64_t spare = 0;
    for (const USEDMEMORY* s = heap.spareList; s != nullptr; s = s->next) ++spare;
    EXPECT_EQ(replayed->spare, spare) << "heap " << handle;
    EXPECT_EQ(replayed->listUsed, heap.listUsed) << "heap " << handle;
    std::uint64_t in_use = 0;
    for (const auto& b : used) in_use += b.second;
    EXPECT_EQ(replayed->inUse, in_use) << "heap " << handle;
    if (replayed->lastErrorKnown) {
        EXPECT_EQ(static_cast<unsigned long>(replayed->lastError), heap.lastError) << "heap " << handle;
    }
    const vmlog::Region* data = vmlog::region_at(r.state, replayed->dataHandle);
    ASSERT_NE(data, nullptr);
    for (std::uint64_t p = data->base; p < vmlog::reservation_end(*data, page()); p += page()) {
        EXPECT_EQ(data->pages.count(p) == 1, page_accessible(reinterpret_cast<const void*>(p)))
            << "heap " << handle << " data page +" << (p - data->base);
    }
}

// Refuses every commit while armed.
struct RefuseCommits {
    bool armed = false;
    static bool hook(platform::Op op, std::size_t, void* context) {
        return op == platform::Op::Commit && static_cast<RefuseCommits*>(context)->armed;
    }
};

using ToolOnResizeLogs = LibraryTest;

// Heaps of several shapes under a seeded run of allocations, frees and
// resizes (grows over new pages, shrinks that need a record, sizes that do
// not fit, refused calls, a list region that fills, commits the platform
// refuses); after each stretch of calls the log so far replays to exactly
// the heaps the library holds.
TEST_F(ToolOnResizeLogs, ResizesReplayToTheLibrarysLists) {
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
            const vmlog::Replay r = replay_log(read_log());
            ASSERT_EQ(r.ending, vmlog::Ending::Crash)
                << "seed " << seed << " step " << step << ": " << problem_of(r);
            for (unsigned long each : heaps) expect_same_heap(r, each);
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
TEST_F(ToolOnResizeLogs, LeaksShowAResizedBlockAtItsNewSize) {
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
}

// The lines of a real log's resizes, each changed: the first line that is
// not what the library writes there is the one reported.
TEST_F(ToolOnResizeLogs, ChangedResizeLinesAreRejectedAtTheirLine) {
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

    std::vector<std::string> lines;
    for (std::size_t at = 0; at < log.size();) {
        const std::size_t feed = log.find('\n', at);
        lines.push_back(log.substr(at, feed + 1 - at));
        at = feed + 1;
    }
    auto line_of = [&](const std::string& text) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] == text) return static_cast<int>(i) + 1;
        }
        return 0;
    };
    const auto H = static_cast<long long>(h);
    const int grown = line_of(lines::resized(b, 32, 8192, H));
    const int grow_commit = grown + 1;  // the walk's top page first
    const int shrunk = line_of(lines::resized(a, 128, 32, H));
    const int swallowed = line_of(lines::resized(a, 32, 128, H));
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

}  // namespace
}  // namespace vmheap::test
