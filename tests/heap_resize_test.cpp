// Blocks asked after and resized in place: the size of the block in use at
// an address, and a resize that grows a block into the free stretch after
// it or gives its tail back, with its lines, its refusals and the pages a
// grown block gains.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "heap_support.h"

namespace vmheap::test {
namespace {

class HeapResizeTest : public HeapTest {
protected:
    // Blocks of these sizes from the front of the heap, then the ones at
    // `freed` given back; the log and reasons consumed.
    std::vector<char*> lay_out(unsigned long h, const std::vector<unsigned long>& sizes,
                               const std::vector<int>& freed) {
        std::vector<char*> blocks;
        for (unsigned long size : sizes) {
            blocks.push_back(static_cast<char*>(HeapAlloc(h, size)));
            EXPECT_NE(blocks.back(), nullptr) << size;
        }
        for (int i : freed) {
            void* v = blocks[static_cast<std::size_t>(i)];
            HeapFree(h, &v);
            EXPECT_EQ(v, nullptr);
        }
        new_log();
        new_reason();
        return blocks;
    }
};

// (offset from the data region's base, size) of each free stretch; a size
// of 0 stands for the rest of the heap's `bytes`.
using Offsets = std::vector<std::pair<long, unsigned long>>;
Pieces at(const char* base, long long bytes, const Offsets& offsets) {
    Pieces all;
    for (const auto& [offset, size] : offsets) {
        all.emplace_back(base + offset, size != 0 ? size : static_cast<unsigned long>(bytes - offset));
    }
    return all;
}

// Grows, shrinks, a size the block has already, and refusals, each on a
// heap laid out afresh: the answer, the lines, the block's size, the free
// list, the records carved, the last error and the reason, and the
// block's bytes kept up to the smaller size.
TEST_F(HeapResizeTest, GrowsShrinksOrRefusesInPlace) {
    constexpr unsigned long kFar = 0xFFFFFFE1ul;
    const struct Case {
        const char* what;
        long long heap;  // 0: a list region of four records
        std::vector<unsigned long> blocks;
        std::vector<int> freed;
        int block;  // the one resized
        unsigned long request;
        int answer;
        unsigned long size;  // the block's size afterwards
        Offsets free;        // afterwards
        int carved;          // records carved by the call
        unsigned long error;
        int reason;
    } cases[] = {
        {"grow into the front of the stretch after",
         4096,
         {64, 128, 32},
         {1},
         0,
         100,
         1,
         128,
         {{128, 64}, {224, 0}},
         0,
         0,
         VMHEAP_REASON_NONE},
        {"grow leaving one granule of it",
         4096,
         {64, 128, 32},
         {1},
         0,
         160,
         1,
         160,
         {{160, 32}, {224, 0}},
         0,
         0,
         VMHEAP_REASON_NONE},
        {"grow taking the stretch after whole",
         4096,
         {64, 128, 32},
         {1},
         0,
         192,
         1,
         192,
         {{224, 0}},
         0,
         0,
         VMHEAP_REASON_NONE},
        {"grow one byte past the stretch after",
         4096,
         {64, 128, 32},
         {1},
         0,
         193,
         0,
         64,
         {{64, 128}, {224, 0}},
         0,
         HEAP_ERROR_NO_FIT,
         VMHEAP_REASON_NO_FIT},
        {"grow with a block in use after",
         4096,
         {64, 32},
         {},
         0,
         65,
         0,
         64,
         {{96, 0}},
         0,
         HEAP_ERROR_NO_FIT,
         VMHEAP_REASON_NO_FIT},
        {"grow over the whole rest of the heap",
         4096,
         {64},
         {},
         0,
         4096,
         1,
         4096,
         {},
         0,
         0,
         VMHEAP_REASON_NONE},
        {"the size it has, raised",
         4096,
         {64, 128, 32},
         {1},
         0,
         33,
         1,
         64,
         {{64, 128}, {224, 0}},
         0,
         0,
         VMHEAP_REASON_NONE},
        {"shrink into the stretch after",
         4096,
         {64, 128, 32},
         {1},
         0,
         32,
         1,
         32,
         {{32, 160}, {224, 0}},
         0,
         0,
         VMHEAP_REASON_NONE},
        {"shrink before a block in use: a new record",
         4096,
         {128, 32},
         {},
         0,
         1,
         1,
         32,
         {{32, 96}, {160, 0}},
         1,
         0,
         VMHEAP_REASON_NONE},
        {"shrink before a block in use: a spare record",
         4096,
         {128, 32, 64},
         {2},
         0,
         1,
         1,
         32,
         {{32, 96}, {160, 0}},
         0,
         0,
         VMHEAP_REASON_NONE},
        // The first record and the three blocks' fill the list region.
        {"shrink needing a record, the list full",
         0,
         {64, 32, 64},
         {},
         0,
         32,
         0,
         64,
         {{160, 0}},
         0,
         HEAP_ERROR_LIST_FULL,
         VMHEAP_REASON_LIST_FULL},
        {"shrink needing none, the list full",
         0,
         {64, 32, 64},
         {},
         2,
         32,
         1,
         32,
         {{128, 0}},
         0,
         0,
         VMHEAP_REASON_NONE},
        // 4100 bytes: the block or stretch that ends the region holds its
        // odd 4 bytes.
        {"shrink at the region's end",
         4100,
         {4096},
         {},
         0,
         4000,
         1,
         4000,
         {{4000, 100}},
         1,
         0,
         VMHEAP_REASON_NONE},
        {"shrink at the region's end leaving its odd tail",
         4100,
         {4096},
         {},
         0,
         4064,
         1,
         4064,
         {{4064, 36}},
         1,
         0,
         VMHEAP_REASON_NONE},
        {"less than a granule off the region's end: no change",
         4100,
         {4096},
         {},
         0,
         4065,
         1,
         4100,
         {},
         0,
         0,
         VMHEAP_REASON_NONE},
        {"past the region's end",
         4100,
         {4096},
         {},
         0,
         4097,
         0,
         4100,
         {},
         0,
         HEAP_ERROR_NO_FIT,
         VMHEAP_REASON_NO_FIT},
        {"grow to the region's end taking its odd tail",
         4100,
         {64},
         {},
         0,
         4080,
         1,
         4100,
         {},
         0,
         0,
         VMHEAP_REASON_NONE},
        {"size 0", 4096, {64}, {}, 0, 0, 0, 64, {{64, 0}}, 0, 0, VMHEAP_REASON_SIZE_OUT_OF_RANGE},
        {"a size no rounding holds",
         4096,
         {64},
         {},
         0,
         kFar,
         0,
         64,
         {{64, 0}},
         0,
         HEAP_ERROR_NO_FIT,
         VMHEAP_REASON_SIZE_OUT_OF_RANGE},
        {"the largest roundable size",
         4096,
         {64},
         {},
         0,
         0xFFFFFFE0ul,
         0,
         64,
         {{64, 0}},
         0,
         HEAP_ERROR_NO_FIT,
         VMHEAP_REASON_NO_FIT},
    };
    const std::size_t P = page();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const long long bytes = c.heap != 0 ? c.heap : static_cast<long long>(16 * kRecord);
        unsigned long h = create(bytes);
        const unsigned long data = heap_record(h).dataHandle;
        char* const base = data_base(h);
        const std::vector<char*> blocks = lay_out(h, c.blocks, c.freed);
        char* const block = blocks[static_cast<std::size_t>(c.block)];
        const unsigned long old_size = HeapBlockSize(h, block);
        for (unsigned long i = 0; i < old_size; ++i) block[i] = static_cast<char>(i * 7 + 1);
        const unsigned long carved = heap_record(h).listUsed;
        const bool commits = c.answer == 1 && c.size > old_size && (block - base) + c.size > P;

        EXPECT_EQ(HeapResize(h, block, c.request), c.answer);
        std::string expected;
        if (c.answer == 1 || c.reason == VMHEAP_REASON_LIST_FULL) {
            expected += resized_line(block, old_size, c.answer == 1 ? c.size : (c.request + 31) / 32 * 32, h);
        }
        if (commits) expected += commit_line(data, base + P);
        if (c.answer == 0) {
            if (c.reason == VMHEAP_REASON_LIST_FULL) expected += kListFull;
            expected += kResizeFailed;
        }
        EXPECT_EQ(new_log(), expected);
        EXPECT_EQ(new_reason(), c.reason);
        EXPECT_EQ(GetZentError(h), c.error);
        EXPECT_EQ(HeapBlockSize(h, block), c.size);
        EXPECT_EQ(pieces(heap_record(h).freeList), at(base, bytes, c.free));
        EXPECT_EQ(heap_record(h).listUsed, carved + kRecord * static_cast<unsigned long>(c.carved));
        bool kept = true;
        for (unsigned long i = 0; i < std::min(old_size, c.size); ++i) {
            kept = kept && block[i] == static_cast<char>(i * 7 + 1);
        }
        EXPECT_TRUE(kept) << "the block's bytes up to the smaller size stay";
        EXPECT_STREQ(validate(h), nullptr);
        HeapRelease(&h);
        new_log();
    }
}

// A stretch the grown block swallows whole gives its record to the spare
// list, where the next split takes it. Where the stretch began, inside the
// grown block now, no block begins: not while its record is spare, nor once
// it describes a block elsewhere.
TEST_F(HeapResizeTest, SwallowedStretchRecordIsTheNextSplitsRecord) {
    const unsigned long h = create(4096);
    const std::vector<char*> b = lay_out(h, {64, 128, 32}, {1});
    USEDMEMORY* const swallowed = heap_record(h).freeList;
    ASSERT_EQ(swallowed->address, b[1]);
    auto no_block_where_it_began = [&]() {
        EXPECT_EQ(HeapBlockSize(h, b[1]), 0u);
        EXPECT_EQ(new_reason(), VMHEAP_REASON_NOT_IN_USE);
        EXPECT_EQ(HeapResize(h, b[1], 32), 0);
        EXPECT_EQ(new_reason(), VMHEAP_REASON_NOT_IN_USE);
        EXPECT_EQ(HeapBlockSize(h, b[0]), 192u);
        new_log();
    };
    ASSERT_EQ(HeapResize(h, b[0], 192), 1);
    EXPECT_EQ(heap_record(h).spareList, swallowed);
    no_block_where_it_began();
    const unsigned long carved = heap_record(h).listUsed;
    EXPECT_EQ(HeapAlloc(h, 32), b[2] + 32);
    EXPECT_EQ(heap_record(h).usedList, swallowed);
    EXPECT_EQ(heap_record(h).listUsed, carved);
    no_block_where_it_began();
    EXPECT_STREQ(validate(h), nullptr);
}

// A block that took the whole heap gives back all but its first MiB: the
// tail begins past every granule a stretch ever began at, where the index
// has not yet written its bitmap, and is found, filed and taken again as
// any stretch.
TEST_F(HeapResizeTest, TailPastEveryStretchStartSoFarJoinsTheFreeList) {
    constexpr long long kBytes = 4 << 20;
    constexpr long kKept = (1 << 20) + 4096;
    const unsigned long h = create(kBytes);
    char* const block = static_cast<char*>(HeapAlloc(h, kBytes));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(heap_record(h).freeList, nullptr);
    ASSERT_EQ(HeapResize(h, block, kKept), 1);
    EXPECT_EQ(pieces(heap_record(h).freeList), at(block, kBytes, {{kKept, 0}}));
    EXPECT_STREQ(validate(h), nullptr);
    EXPECT_EQ(HeapAlloc(h, 64), block + kKept);
    void* v = block;
    HeapFree(h, &v);
    EXPECT_EQ(pieces(heap_record(h).freeList), at(block, kBytes, {{0, kKept}, {kKept + 64, 0}}));
    EXPECT_STREQ(validate(h), nullptr);
}

// The size of the block in use that begins at an address; 0 with a reason
// anywhere else, and never a line.
TEST_F(HeapResizeTest, BlockSizeAnswersOnlyAtTheStartOfABlockInUse) {
    const unsigned long h = create(4100);
    const std::vector<char*> b = lay_out(h, {100, 32, 64, 3872}, {2});
    char* const base = data_base(h);
    const unsigned long region = heap_record(h).dataHandle;
    int local = 0;
    const struct {
        const char* what;
        unsigned long handle;
        const void* at;
        unsigned long size;
        int reason;
    } cases[] = {
        {"a block in use", h, b[0], 128, VMHEAP_REASON_NONE},
        {"the newest block, which ends the region", h, b[3], 4100 - 224, VMHEAP_REASON_NONE},
        {"inside a block", h, b[0] + 32, 0, VMHEAP_REASON_NOT_IN_USE},
        {"one byte into a block", h, b[1] + 1, 0, VMHEAP_REASON_NOT_IN_USE},
        {"a free stretch", h, b[2], 0, VMHEAP_REASON_NOT_IN_USE},
        {"below the data region", h, base - 32, 0, VMHEAP_REASON_NOT_IN_USE},
        {"past the data region", h, base + 4128, 0, VMHEAP_REASON_NOT_IN_USE},
        {"foreign memory", h, &local, 0, VMHEAP_REASON_NOT_IN_USE},
        {"NULL", h, nullptr, 0, VMHEAP_REASON_NULL_ARGUMENT},
        {"no handle", INVALID_HANDLE, b[0], 0, VMHEAP_REASON_BAD_HANDLE},
        {"a handle out of range", 1000, b[0], 0, VMHEAP_REASON_BAD_HANDLE},
        {"an empty slot", h + 10, b[0], 0, VMHEAP_REASON_BAD_HANDLE},
        {"the heap's own region", region, b[0], 0, VMHEAP_REASON_WRONG_KIND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(HeapBlockSize(c.handle, c.at), c.size);
        EXPECT_EQ(new_reason(), c.reason);
        EXPECT_EQ(new_log(), "");
    }
    EXPECT_EQ(GetZentError(h), 0u);
}

// A resize refused before any block is looked at, or of no block in use:
// the failure line, nothing changed, and the last error as it was.
TEST_F(HeapResizeTest, ResizeOfNoBlockInUseChangesNothing) {
    const unsigned long h = create(4096);
    const std::vector<char*> b = lay_out(h, {64, 128, 32}, {1});
    const unsigned long region = heap_record(h).dataHandle;
    const Pieces free_before = pieces(heap_record(h).freeList);
    const struct {
        const char* what;
        unsigned long handle;
        void* at;
        int reason;
    } cases[] = {
        {"inside a block", h, b[0] + 32, VMHEAP_REASON_NOT_IN_USE},
        {"a free stretch", h, b[1], VMHEAP_REASON_NOT_IN_USE},
        {"NULL", h, nullptr, VMHEAP_REASON_NULL_ARGUMENT},
        {"no handle", INVALID_HANDLE, b[0], VMHEAP_REASON_BAD_HANDLE},
        {"a handle out of range", 1000, b[0], VMHEAP_REASON_BAD_HANDLE},
        {"an empty slot", h + 10, b[0], VMHEAP_REASON_BAD_HANDLE},
        {"the heap's own region", region, b[0], VMHEAP_REASON_WRONG_KIND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(HeapResize(c.handle, c.at, 32), 0);
        EXPECT_EQ(new_reason(), c.reason);
        EXPECT_EQ(new_log(), kResizeFailed);
        EXPECT_EQ(pieces(heap_record(h).freeList), free_before);
        EXPECT_EQ(HeapBlockSize(h, b[0]), 64u);
        EXPECT_EQ(GetZentError(h), 0u);
        EXPECT_STREQ(validate(h), nullptr);
    }
}

TEST_F(HeapResizeTest, AfterShutDownBothCallsAnswerNotInitialised) {
    const unsigned long h = create(4096);
    void* const p = HeapAlloc(h, 32);
    ASSERT_NE(p, nullptr);
    DllMain(nullptr, kProcessDetach, nullptr);
    new_log();
    EXPECT_EQ(HeapBlockSize(h, p), 0u);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NOT_INITIALISED);
    EXPECT_EQ(new_log(), "");
    EXPECT_EQ(HeapResize(h, p, 64), 0);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_NOT_INITIALISED);
    EXPECT_EQ(new_log(), kResizeFailed);
}

// A grown block's pages are committed before the call answers, top down and
// each with the filter's line, as an allocation's walk commits them: only
// the pages no walk committed before.
TEST_F(HeapResizeTest, GrowCommitsTheNewPagesAsAnAllocationDoes) {
    const std::size_t P = page();
    const unsigned long h = create(static_cast<long long>(16 * P));
    const unsigned long data = heap_record(h).dataHandle;
    char* const base = data_base(h);
    lay_out(h, {32}, {});
    ASSERT_EQ(HeapResize(h, base, 2 * P), 1);
    EXPECT_EQ(new_log(), resized_line(base, 32, 2 * P, h) + commit_line(data, base + 2 * P) +
                             commit_line(data, base + P));
    EXPECT_TRUE(page_accessible(base + 2 * P));
    EXPECT_FALSE(page_accessible(base + 3 * P));
    ASSERT_EQ(HeapResize(h, base, 3 * P + 32), 1);
    EXPECT_EQ(new_log(), resized_line(base, 2 * P, 3 * P + 32, h) + commit_line(data, base + 3 * P));
    // A shrink and a grow back over committed pages commit nothing.
    ASSERT_EQ(HeapResize(h, base, 64), 1);
    ASSERT_EQ(HeapResize(h, base, 3 * P), 1);
    EXPECT_EQ(new_log(), resized_line(base, 3 * P + 32, 64, h) + resized_line(base, 64, 3 * P, h));
    for (std::size_t i = 0; i < 3 * P; i += 512) base[i] = 1;  // writable, without a fault
    EXPECT_STREQ(validate(h), nullptr);
}

// Fails the commits numbered in `fail` (0-based; -1 for every one) once
// armed, and counts them.
struct FailCommits {
    bool armed = false;
    int commits = 0;
    std::vector<int> fail;
    static bool hook(platform::Op op, std::size_t, void* context) {
        auto* self = static_cast<FailCommits*>(context);
        if (op != platform::Op::Commit || !self->armed) return false;
        const int n = self->commits++;
        return std::find(self->fail.begin(), self->fail.end(), n) != self->fail.end() ||
               std::find(self->fail.begin(), self->fail.end(), -1) != self->fail.end();
    }
};

// A page of the grown block that the platform refuses: the call answers 0
// after the resize line, the refused page's line and the failure line, and
// the heap stays as it was; the pages committed above it stay committed, and a later grow
// commits the rest.
TEST_F(HeapResizeTest, RefusedCommitDuringAGrowChangesNothing) {
    const std::size_t P = page();
    const struct {
        const char* what;
        std::vector<int> fail;
        int committed_above;  // pages committed before the refusal
    } cases[] = {{"the top page", {0}, 0}, {"the page below it", {1}, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned long h = create(static_cast<long long>(16 * P));
        const unsigned long data = heap_record(h).dataHandle;
        char* const base = data_base(h);
        lay_out(h, {32}, {});
        const Pieces free_before = pieces(heap_record(h).freeList);
        FailCommits injector;
        injector.fail = c.fail;
        platform::set_fail_hook(&FailCommits::hook, &injector);
        injector.armed = true;
        const int answer = HeapResize(h, base, 2 * P);
        injector.armed = false;
        platform::set_fail_hook(nullptr, nullptr);
        EXPECT_EQ(answer, 0);
        EXPECT_EQ(new_reason(), VMHEAP_REASON_PLATFORM_REFUSED);
        std::string expected = resized_line(base, 32, 2 * P, h);
        if (c.committed_above == 1) expected += commit_line(data, base + 2 * P);
        expected +=
            lines::commit_failed(static_cast<long long>(data),
                                 reinterpret_cast<std::uintptr_t>(base + (2 - c.committed_above) * P));
        EXPECT_EQ(new_log(), expected + kResizeFailed);
        EXPECT_EQ(HeapBlockSize(h, base), 32u);
        EXPECT_EQ(pieces(heap_record(h).freeList), free_before);
        EXPECT_EQ(GetZentError(h), 0u);
        EXPECT_EQ(page_accessible(base + 2 * P), c.committed_above == 1);
        EXPECT_FALSE(page_accessible(base + P));
        EXPECT_STREQ(validate(h), nullptr);

        ASSERT_EQ(HeapResize(h, base, 2 * P), 1);
        std::string retried = resized_line(base, 32, 2 * P, h);
        if (c.committed_above == 0) retried += commit_line(data, base + 2 * P);
        EXPECT_EQ(new_log(), retried + commit_line(data, base + P));
        EXPECT_STREQ(validate(h), nullptr);
        unsigned long gone = h;
        HeapRelease(&gone);
        new_log();
    }
}

// A shrink whose tail needs a record carved fresh at the start of a list
// page the platform refuses: 0 after the resize line, the page's line and
// the failure line, the record left uncarved, and the heap as it was.
// Every commit is refused: the new record's node in the heap's index may
// need one first (that refusal only puts the index out of use, and the
// heap keeps to its walks, with the same answers).
TEST_F(HeapResizeTest, RefusedListPageForTheTailsRecordChangesNothing) {
    const std::size_t P = page();
    const unsigned long h = create(static_cast<long long>(16 * P));
    const unsigned long list = heap_record(h).listHandle;
    // The first record and one per block fill the list region's first page.
    std::vector<unsigned long> sizes(P / kRecord - 1, 32);
    sizes[0] = 64;
    const std::vector<char*> b = lay_out(h, sizes, {});
    ASSERT_EQ(heap_record(h).listUsed, P);
    const Pieces free_before = pieces(heap_record(h).freeList);
    FailCommits injector;
    injector.fail = {-1};
    platform::set_fail_hook(&FailCommits::hook, &injector);
    injector.armed = true;
    const int answer = HeapResize(h, b[0], 32);
    injector.armed = false;
    platform::set_fail_hook(nullptr, nullptr);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_PLATFORM_REFUSED);
    EXPECT_EQ(new_log(), resized_line(b[0], 64, 32, h) +
                             lines::commit_failed(static_cast<long long>(list),
                                                  reinterpret_cast<std::uintptr_t>(list_base(h) + P)) +
                             kResizeFailed);
    EXPECT_EQ(heap_record(h).listUsed, P);
    EXPECT_EQ(HeapBlockSize(h, b[0]), 64u);
    EXPECT_EQ(pieces(heap_record(h).freeList), free_before);
    EXPECT_EQ(GetZentError(h), 0u);
    EXPECT_STREQ(validate(h), nullptr);

    ASSERT_EQ(HeapResize(h, b[0], 32), 1);
    EXPECT_EQ(new_log(), resized_line(b[0], 64, 32, h) + commit_line(list, list_base(h) + P));
    EXPECT_EQ(heap_record(h).listUsed, P + kRecord);
    EXPECT_STREQ(validate(h), nullptr);
}

}  // namespace
}  // namespace vmheap::test
