// The heap validator: a sound heap passes, and each invariant, broken on
// its own, is named.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "heap/full_check.h"
#include "heap/index.h"
#include "heap_support.h"

namespace vmheap::test {
namespace {

// A heap of 16 pages (list region: 4) with, by offset:
//   a 0..32 used, b 32..96 free, c 96..192 used, d 192..320 free,
//   e 320..352 used, rest 352.. free; f's record (352..384 once) spare.
class HeapValidateTest : public LibraryTest {
protected:
    // A fatal failure here, or in the build() it calls, makes GoogleTest skip the test body, so
    // the tests can rely on the layout without checking it again.
    void SetUp() override {
        LibraryTest::SetUp();
        int size = static_cast<int>(16 * page());
        ASSERT_EQ(HeapCreate(&h, size), 1);
        // base has to be set before build(), which checks the address of the last stretch against
        // it.
        base = data_base(h);
        build();
    }

    // Each case breaks one thing on the heap laid out afresh; the validator
    // must name it.
    struct Broken {
        // Label printed with a failure, so that a table entry can be told from its neighbours.
        const char* what;
        // Runs after build() and reads the piece pointers through the fixture at that moment, so
        // it sees the records of the latest layout, not those present when the table was written.
        std::function<void()> break_it;
        // The exact text the validator must return, compared as a string.
        const char* named;
    };
    // Taking the array by reference lets N be deduced, so a table can grow without a count to
    // maintain. The last case's damage is still on the heap when this returns.
    template <std::size_t N>
    void expect_each_named(const Broken (&cases)[N]) {
        for (const Broken& broken : cases) {
            // Resetting and rebuilding wipes what the previous case broke, in the index as well as
            // in the lists. The assertion after it proves that, so a wrong answer cannot be left
            // over from an earlier case.
            HeapReset(h);
            build();
            ASSERT_STREQ(validate(h), nullptr) << "before " << broken.what;
            broken.break_it();
            // A wrong answer is not fatal, so the remaining cases still run.
            EXPECT_STREQ(validate(h), broken.named) << broken.what;
        }
    }

    // Lays out the pieces above on the heap, fresh or reset.
    void build() {
        void* blocks[6];
        const unsigned long sizes[] = {32, 64, 96, 128, 32, 32};
        // Sizes are whole granules of 32 bytes, so the blocks lie end to end: 0, 32, 96, 192, 320
        // and 352, with the free rest starting at 384.
        for (int i = 0; i < 6; ++i) blocks[i] = HeapAlloc(h, sizes[i]);
        HEAPMEMORY& heap = heap_record(h);
        // The used list has its newest block at the head, so walking it from there meets the six
        // blocks in reverse order of allocation. This must happen before the frees below take
        // three of them off the list.
        f = heap.usedList;
        e = f->next;
        d = e->next;
        c = d->next;
        b = c->next;
        a = b->next;
        rest = heap.freeList;
        // Frees b, d and f. b and d have used blocks on both sides and stay separate stretches; f
        // touches the free rest, so the two merge, rest moves back from 384 to 352 and f's record
        // becomes spare.
        for (int i : {1, 3, 5}) HeapFree(h, &blocks[i]);
        // The cases depend on this exact shape: used blocks newest first, free stretches by
        // ascending address, and one spare record.
        ASSERT_EQ(records(heap.usedList), (std::vector<const USEDMEMORY*>{e, c, a}));
        ASSERT_EQ(records(heap.freeList), (std::vector<const USEDMEMORY*>{b, d, rest}));
        ASSERT_EQ(records(heap.spareList), (std::vector<const USEDMEMORY*>{f}));
        ASSERT_EQ(rest->address, base + 352);
        new_log();
    }

    unsigned long h = INVALID_HANDLE;
    char* base = nullptr;
    // Records inside the heap's list region, not copies: writing through them damages the heap
    // itself. build() sets them again after a reset.
    USEDMEMORY *a, *b, *c, *d, *e, *f, *rest;
};

// The string comparison accepts a null result only against null, and on failure prints the
// invariant that was named, which a pointer comparison would not.
TEST_F(HeapValidateTest, SoundHeapPasses) { EXPECT_STREQ(validate(h), nullptr); }

TEST_F(HeapValidateTest, NamesTheHandleThatHoldsNoHeap) {
    unsigned long region = INVALID_HANDLE;
    int size = 4096;
    ASSERT_NE(VirtualReserve(&region, size), nullptr);
    // The first handle is a live region that was reserved without a heap, which must be refused
    // just like numbers that name no heap here.
    for (unsigned long handle : {region, 40ul, 64ul, INVALID_HANDLE}) {
        EXPECT_STREQ(validate(handle), "no heap lives under this handle") << handle;
        EXPECT_EQ(heap_scratch_words(handle), 0u);
    }
}

// Pins the size from both sides: one word fewer than heap_scratch_words() asks for is refused, and
// exactly that many is enough.
TEST_F(HeapValidateTest, RefusesTooLittleScratch) {
    std::vector<std::uint64_t> scratch(heap_scratch_words(h));
    // With more than one word, the short scratch below is still not empty, so the refusal is about
    // its length.
    ASSERT_GT(scratch.size(), 1u);
    EXPECT_STREQ(ValidateHeap(h, scratch.data(), scratch.size() - 1),
                 "the scratch lent to the validator is too small");
    EXPECT_EQ(ValidateHeap(h, scratch.data(), scratch.size()), nullptr);
}

// Each case breaks one thing; the heap's record and its carved records are
// put back after each.
TEST_F(HeapValidateTest, NamesEachBrokenInvariant) {
    HEAPMEMORY& heap = heap_record(h);
    char* list = list_base(h);
    const std::size_t P = page();
    // Takes a byte offset rather than a record index, so that a case can form a pointer off a
    // record boundary, such as offset 8.
    auto record_at = [&](std::size_t offset) { return reinterpret_cast<USEDMEMORY*>(list + offset); };
    // The cases touch just the heap's record and its carved records, because those are what the
    // loop below restores. Several also leave the index disagreeing with the lists, yet the list
    // fault is the one that must be named.
    const Broken cases[] = {
        {"listUsed off a record", [&] { heap.listUsed += 1; },
         "listUsed is not a whole number of records within the list region"},
        {"listUsed past the list region", [&] { heap.listUsed = 4 * P + kRecord; },
         "listUsed is not a whole number of records within the list region"},
        {"no first record", [&] { heap.listUsed = 0; },
         "listUsed is not a whole number of records within the list region"},
        {"unknown error code", [&] { heap.lastError = 5; }, "lastError is not a heap error code"},
        {"records carved on an uncommitted page", [&] { heap.listUsed = P + kRecord; },
         "a carved record lies on a page that is not committed"},
        {"a data region that is gone", [&] { heap.dataHandle = 60; }, "a region of the heap is missing"},
        {"a record past listUsed", [&] { f->next = record_at(heap.listUsed); },
         "a list holds a record outside the carved list region"},
        {"a record off its boundary", [&] { f->next = record_at(8); },
         "a list holds a record outside the carved list region"},
        {"a record on two lists", [&] { f->next = heap.usedList; },
         "a record is on two lists, or twice on one"},
        {"a cycle in the free list", [&] { rest->next = heap.freeList; },
         "a record is on two lists, or twice on one"},
        {"a record on no list", [&] { heap.spareList = nullptr; }, "a record below listUsed is on no list"},
        {"a block past the data region", [&] { a->address = base + 16 * P; },
         "a block or stretch lies outside the data region"},
        {"a block below the data region", [&] { a->address = base - 32; },
         "a block or stretch lies outside the data region"},
        {"an empty block", [&] { a->size = 0; }, "a block or stretch lies outside the data region"},
        {"a stretch running past the end", [&] { rest->size += 32; },
         "a block or stretch lies outside the data region"},
        {"a block off a granule",
         [&] {
             // Start and size change together: 112 + 80 is still 192, where d begins, so the end
             // stays on a granule and the start, at 3.5 granules, is off one.
             c->address = base + 112;
             c->size = 80;
         },
         "a block or stretch does not start on a granule from the base"},
        {"a block ending off a granule", [&] { c->size -= 16; },
         "a block or stretch ends off a granule before the data region's end"},
        {"overlapping pieces", [&] { c->size += 32; }, "blocks and stretches overlap"},
        {"a gap", [&] { c->size -= 32; }, "blocks and stretches leave a gap in the data region"},
        {"stretches out of order",
         [&] {
             // The stretches now come at 192, 32 and 352. Their extents are unchanged, so the
             // pieces still cover the region and the order is what is wrong.
             heap.freeList = d;
             d->next = b;
             b->next = rest;
         },
         "the free list is not strictly ascending, or two stretches touch"},
        {"touching stretches",
         [&] {
             // The free list now holds 32..96, 96..192 and 192..320, ascending but touching, which
             // a sound heap would have merged into one stretch.
             e->next = a;  // c leaves the used list for the free list, beside b
             b->next = c;
             c->next = d;
         },
         "the free list is not strictly ascending, or two stretches touch"},
        {"a stretch starting on an uncommitted page",
         [&] {
             // e grows to end at page 8 and rest takes the remaining 8 pages, so the pieces still
             // tile all 16. What breaks is that rest now begins on a page that was not committed.
             e->size = 8 * P - 320;
             rest->address = base + 8 * P;
             rest->size = 8 * P;
         },
         "the first page of a block or stretch is not committed"},
        {"a cursor off a record", [&] { heap.cursor = record_at(8); },
         "the walk cursor is not a carved record"},
        {"a cursor past listUsed", [&] { heap.cursor = record_at(heap.listUsed); },
         "the walk cursor is not a carved record"},
    };
    const HEAPMEMORY saved_heap = heap;
    // The length is taken while listUsed is still sound: seven records, a to f and rest. Some
    // cases change listUsed, so the copy back uses the saved size instead.
    std::vector<char> saved_records(list, list + heap.listUsed);
    for (const auto& broken : cases) {
        broken.break_it();
        EXPECT_STREQ(validate(h), broken.named) << broken.what;
        heap = saved_heap;
        std::memcpy(list, saved_records.data(), saved_records.size());
        ASSERT_STREQ(validate(h), nullptr) << "after " << broken.what;
    }
}

// The index against the lists: each case files one stretch or block wrongly
// (through the index's own changes, or one word of it, so the lists stay
// sound) on a heap laid out afresh.
TEST_F(HeapValidateTest, NamesEachDisagreementOfTheIndex) {
    HEAPMEMORY& heap = heap_record(h);
    // The cases below edit the index directly, so they need a heap that has one.
    ASSERT_TRUE(heap_index::in_use(heap));
    // The spelled-out reference return type matters: a deduced one would return a copy, and the
    // cases could not assign to the map's word.
    auto map = [&](const void* at) -> std::uint32_t& { return heap_index::map_at(heap, at); };
    // Level 0 of the bitmap has a bit per granule, and each level above a bit per word below. c
    // starts at granule 96 / 32 = 3, so marking bit 3 claims a stretch inside a used block.
    // Setting 2 in level 1 calls word 1 live, though no stretch starts in granules 64 to 127. With
    // 4096-byte pages the region has 2048 granules in 32 words, so bit 32 of level 1 lies past it.
    const Broken cases[] = {
        {"a stretch missing by size", [&] { heap_index::free_size_erase(heap, d); },
         "a free stretch is missing from the index by size"},
        {"a stretch's start unmarked",
         [&] {
             // The erase takes d out of the bitmap and its size bin; the insert files it by size
             // again, so the missing mark is what is left to find.
             heap_index::free_erase(heap, d);
             heap_index::free_size_insert(heap, d);
         },
         "a free stretch's start is not marked in the index's bitmap"},
        {"a stretch filed under another size",
         [&] {
             // The bin is chosen from the record's size, so d must leave while it still says 128.
             // It then joins the bin for 32 and gets its true size back, leaving the lists sound.
             heap_index::free_size_erase(heap, d);
             d->size = 32;
             heap_index::free_size_insert(heap, d);
             d->size = 128;
         },
         "a free stretch is in the wrong bin of the index"},
        {"a block called spare", [&] { heap_index::node_of(heap, a).state = heap_index::kSpare; },
         "a record's state in the index is not its list's"},
        {"a stretch called a block", [&] { heap_index::node_of(heap, b).state = heap_index::kUsed; },
         "a record's state in the index is not its list's"},
        {"a spare record called free", [&] { heap_index::node_of(heap, f).state = heap_index::kFree; },
         "a record's state in the index is not its list's"},
        {"a wrong back link", [&] { heap_index::node_of(heap, c).back = heap_index::kNone; },
         "a back link of the used list is wrong"},
        {"a stretch's back link past the one before",
         [&] { heap_index::node_of(heap, rest).back = heap_index::kNone; },
         "a back link of the free list is wrong"},
        {"a block named wrongly", [&] { map(c->address) = map(e->address); },
         "a block is not named in the index's map at its first granule"},
        {"a stretch named wrongly at its start", [&] { map(d->address) = map(b->address); },
         "a free stretch is not named in the index's map at its first granule"},
        {"a stretch named wrongly at its end",
         [&] { map(static_cast<char*>(d->address) + d->size - 32) = map(b->address); },
         "a free stretch is not named in the index's map at its last granule"},
        {"a granule marked where no stretch starts",
         [&] { heap_index::bitmap_word(heap, 0, 0) |= std::uint64_t{1} << (96 / 32); },
         "the index's bitmap marks a granule where no free stretch starts"},
        {"a live word of 0", [&] { heap_index::bitmap_word(heap, 1, 0) |= 2; },
         "a live word of the index's bitmap is 0"},
        {"a word not marked one level up", [&] { heap_index::bitmap_word(heap, 2, 0) = 0; },
         "a word of the index's bitmap that is not 0 is not marked one level up"},
        {"a word past the data region live",
         [&] { heap_index::bitmap_word(heap, 1, 0) |= std::uint64_t{1} << (16 * page() / 32 / 64); },
         "the index's bitmap marks a granule outside the data region"},
    };
    expect_each_named(cases);
    // The last case's stray bitmap bit is still set here, so passing shows that a reset clears the
    // index even after damage.
    HeapReset(h);
    EXPECT_STREQ(validate(h), nullptr) << "a reset empties the index";
}

// The full-check build refuses at once each change of the index that its
// structure does not allow, with the reason (the validator would only see
// the damage after the call).
TEST_F(HeapValidateTest, TheFullCheckBuildRefusesEachChangeTheIndexDoesNotAllow) {
    // Other builds do not check these preconditions, so the calls below would not end the process
    // and the death tests would fail.
    if (!full_check_built()) GTEST_SKIP() << "the index's preconditions are checked in the full-check build";
    HEAPMEMORY& heap = heap_record(h);
    auto map = [&](const void* at) -> std::uint32_t& { return heap_index::map_at(heap, at); };
    // d starts at 192, so this is granule 6: bit 6 of word 0 in the bitmap's lowest level.
    const std::size_t d_granule = static_cast<std::size_t>(static_cast<char*>(d->address) - base) / 32;
    const struct {
        const char* what;
        std::function<void()> change;
        // Matched as a regular expression against what the dying process prints, so a character
        // special to one would need escaping.
        const char* why;
    } cases[] = {
        {"a stretch joining the free list twice", [&] { heap_index::free_insert(heap, d); },
         "a stretch joins the free list once"},
        {"a block taken off the free list", [&] { heap_index::free_erase(heap, a); },
         "a stretch leaves the free list only from it"},
        {"a stretch taken off the used list", [&] { heap_index::used_erase(heap, b); },
         "a block leaves the used list only from it"},
        {"a block pushed twice", [&] { heap_index::used_push(heap, a); }, "a block joins the used list once"},
        {"a block freed where the map names another",
         [&] {
             // The map now names e's record where c starts, so freeing c meets a map that
             // contradicts the record passed in.
             map(c->address) = map(e->address);
             heap_index::free_insert(heap, c);
         },
         "the map names a block at its first granule"},
        {"a stretch before a freed block that the map does not name",
         [&] {
             // b is the free stretch that ends where c starts. Freeing c looks for such a
             // neighbour, and finds b's start marked but named as e.
             map(b->address) = map(e->address);
             heap_index::free_insert(heap, c);
         },
         "the bitmap marks a stretch's start, and the map names it there"},
        {"a stretch leaving whose start is not marked",
         [&] {
             // Clears just d's own bit and leaves the others in the word, so b's mark at granule 1
             // stands.
             heap_index::bitmap_word(heap, 0, d_granule / 64) &= ~(std::uint64_t{1} << (d_granule % 64));
             heap_index::free_erase(heap, d);
         },
         "the bitmap marks the start of the stretch that leaves"},
        {"a stretch leaving a bin list it is not in",
         [&] {
             // d is alone in its bin, so emptying the root leaves the record claiming a place in a
             // list that no longer reaches it.
             heap_index::bin_fields(heap, d->size).root = heap_index::kNone;
             heap_index::free_size_erase(heap, d);
         },
         "a stretch leaves the bin list it is in"},
    };
    // The change runs in a child process, so this heap stays undamaged and needs no reset between
    // cases.
    for (const auto& refused : cases) EXPECT_DEATH(refused.change(), refused.why) << refused.what;
}

// A bin's own fields against what it holds: each broken on its own is named.
TEST_F(HeapValidateTest, NamesEachBrokenBinOfTheIndex) {
    HEAPMEMORY& heap = heap_record(h);
    // b (64 bytes) and d (128) are each alone in a bin kept as a list, while rest is in the last
    // bin, which is a treap even with one stretch. The link cases borrow the other bin's root, a
    // real stretch, so the fault is where it is filed.
    const Broken cases[] = {
        {"a bin that miscounts", [&] { ++heap_index::bin_fields(heap, b->size).count; },
         "a bin of the index miscounts its stretches"},
        {"a bin of one stretch that calls itself a treap",
         [&] { heap_index::bin_fields(heap, b->size).tree = true; },
         "a bin of the index is a list or a treap against its count"},
        {"the last bin called a list", [&] { heap_index::bin_fields(heap, rest->size).tree = false; },
         "a bin of the index is a list or a treap against its count"},
        {"a list's head linking back",
         [&] { heap_index::node_of(heap, b).size_left = heap_index::bin_fields(heap, d->size).root; },
         "a link back in a bin's list of the index is wrong"},
        {"a list linking on to another bin's stretch",
         [&] { heap_index::node_of(heap, b).size_right = heap_index::bin_fields(heap, d->size).root; },
         "a free stretch is in the wrong bin of the index"},
        {"a list's tail short of its last stretch",
         [&] { heap_index::bin_fields(heap, b->size).last = heap_index::kNone; },
         "the tail of a bin of the index is wrong"},
        {"a treap with a tail",
         [&] {
             // BinFields refers to the bin's fields rather than copying them, which is why writing
             // through a const one changes the index. A treap keeps no tail, so a tail equal to
             // its root is still wrong.
             const heap_index::BinFields last_bin = heap_index::bin_fields(heap, rest->size);
             last_bin.last = last_bin.root;
         },
         "the tail of a bin of the index is wrong"},
    };
    expect_each_named(cases);
}

// A bin that holds no stretch (96 bytes here) keeps every field empty: each
// filled on its own is named, and put back.
TEST_F(HeapValidateTest, NamesAnEmptyBinThatIsNot) {
    HEAPMEMORY& heap = heap_record(h);
    // The free stretches are 64, 128 and the large rest. c has 96 bytes but is in use, so this bin
    // is empty.
    const heap_index::BinFields empty = heap_index::bin_fields(heap, 96);
    // Names b's record, so the head and tail cases hold a real stretch and are wrong just because
    // the bin should be empty.
    const std::uint32_t stretch = heap_index::bin_fields(heap, b->size).root;
    const struct {
        const char* what;
        std::function<void()> fill, put_back;
    } cases[] = {
        {"a head", [&] { empty.root = stretch; }, [&] { empty.root = heap_index::kNone; }},
        {"a tail", [&] { empty.last = stretch; }, [&] { empty.last = heap_index::kNone; }},
        {"a count", [&] { empty.count = 1; }, [&] { empty.count = 0; }},
        {"a treap", [&] { empty.tree = true; }, [&] { empty.tree = false; }},
    };
    for (const auto& filled : cases) {
        ASSERT_STREQ(validate(h), nullptr) << "before " << filled.what;
        filled.fill();
        EXPECT_STREQ(validate(h), "a bin of the index that holds no stretch is not empty") << filled.what;
        filled.put_back();
    }
    // The check at the top of the loop covers the earlier cases; this one covers the last
    // put_back.
    EXPECT_STREQ(validate(h), nullptr);
}

// Two stretches of one size, linked both ways but in the wrong order.
TEST_F(HeapValidateTest, NamesABinListOutOfOrder) {
    HEAPMEMORY& heap = heap_record(h);
    void* more[4];
    // Neither b nor d is large enough for 160 bytes, so the four blocks are cut from rest, at 352,
    // 512, 672 and 832.
    for (void*& m : more) ASSERT_NE(m = HeapAlloc(h, 160), nullptr);  // a size no stretch has
    // Freeing the third and first leaves the second between them and the fourth before rest, so
    // nothing merges and two stretches of 160 remain.
    HeapFree(h, &more[2]);
    HeapFree(h, &more[0]);
    ASSERT_STREQ(validate(h), nullptr);
    const heap_index::BinFields bin = heap_index::bin_fields(heap, 160);
    ASSERT_EQ(bin.count, 2u);
    std::vector<USEDMEMORY*> stretches;
    // The free list ascends by address, so stretches[0] is the one at 352 and stretches[1] the one
    // at 672.
    for (USEDMEMORY* r = heap.freeList; r != nullptr; r = r->next) {
        if (r->size == 160) stretches.push_back(r);
    }
    ASSERT_EQ(stretches.size(), 2u);
    heap_index::Node& low = heap_index::node_of(heap, stretches[0]);
    heap_index::Node& high = heap_index::node_of(heap, stretches[1]);
    // Both are copies, taken before the links are rewritten; bin.root itself refers to the index
    // and changes below.
    const std::uint32_t first = bin.root, second = low.size_right;
    ASSERT_EQ(high.size_left, first);
    // The links are swapped completely: root to high, high to low, with back links and tail to
    // match. A half-done swap would be reported as a bad link or tail instead of as wrong order.
    bin.root = second;
    bin.last = first;
    high.size_left = heap_index::kNone;
    high.size_right = first;
    low.size_left = second;
    low.size_right = heap_index::kNone;
    EXPECT_STREQ(validate(h), "the index is out of order under its records' keys");
}

// Only the piece that ends at the data region's end may be off a granule.
TEST_F(HeapValidateTest, AcceptsAnOddSizedLastPiece) {
    unsigned long odd = INVALID_HANDLE;
    // 1000 is 31 granules and 8 bytes, so the region's end is off a granule and so is whatever
    // piece reaches it.
    int size = 1000;
    ASSERT_EQ(HeapCreate(&odd, size), 1);
    EXPECT_STREQ(validate(odd), nullptr);
    // Rounds up to 512 and leaves 488. The next request rounds to 480, and the 8 bytes beyond that
    // are less than a granule, so they go with the block.
    ASSERT_NE(HeapAlloc(odd, 500), nullptr);
    ASSERT_NE(HeapAlloc(odd, 456), nullptr);  // takes the last 488 bytes whole
    EXPECT_EQ(heap_record(odd).freeList, nullptr);
    // The odd end now belongs to a used block; the first check above covered it as a free stretch.
    EXPECT_STREQ(validate(odd), nullptr);
}

}  // namespace
}  // namespace vmheap::test
