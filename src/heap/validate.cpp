// The heap validator. It reads the heap's record, its three lists and the
// page table (through the platform layer), never the blocks themselves, and
// dereferences a record only after finding it inside the carved part of the
// list region, so even a badly broken heap cannot make it fault.
#include "heap/validate.h"

#include "boundary/platform.h"
#include "heap/heap.h"
#include "heap/index.h"
#include "regions/region.h"

namespace vmheap {

namespace {

constexpr std::size_t kWordBits = 64;

std::size_t words_for(std::size_t bits) { return (bits + kWordBits - 1) / kWordBits; }

// Records the list region holds; the first one is written even in a list
// region smaller than a record.
std::size_t record_capacity(const VIRTUALMEMORY& list) {
    const std::size_t whole = region_bytes(list) / kRecordBytes;
    return whole > 0 ? whole : 1;
}

std::size_t granules(const VIRTUALMEMORY& data) { return (region_bytes(data) + kGranule - 1) / kGranule; }
std::size_t pages(const VIRTUALMEMORY& data) {
    return (region_bytes(data) + g_state.pageSize - 1) / g_state.pageSize;
}

// A bit set over scratch words.
struct Marks {
    std::uint64_t* words;
    std::size_t bits;

    void clear() {
        for (std::size_t i = 0; i < words_for(bits); ++i) words[i] = 0;
    }
    // Marks [from, to); false when any of them was marked already.
    bool mark(std::size_t from, std::size_t to) {
        bool fresh = true;
        while (from < to) {
            const std::size_t bit = from % kWordBits;
            const std::size_t n = to - from < kWordBits - bit ? to - from : kWordBits - bit;
            const std::uint64_t ones = n == kWordBits ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
            std::uint64_t& word = words[from / kWordBits];
            if ((word & (ones << bit)) != 0) fresh = false;
            word |= ones << bit;
            from += n;
        }
        return fresh;
    }
    void mark_one(std::size_t i) { words[i / kWordBits] |= std::uint64_t{1} << (i % kWordBits); }
    bool marked(std::size_t i) const { return (words[i / kWordBits] >> (i % kWordBits) & 1) != 0; }
    bool all_marked(std::size_t count) const {
        for (std::size_t i = 0; i < count / kWordBits; ++i) {
            if (words[i] != ~std::uint64_t{0}) return false;
        }
        const std::size_t rest = count % kWordBits;
        return rest == 0 || (words[count / kWordBits] & ((std::uint64_t{1} << rest) - 1)) ==
                                (std::uint64_t{1} << rest) - 1;
    }
    std::size_t count_marked() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < words_for(bits); ++i) {
            n += static_cast<std::size_t>(__builtin_popcountll(words[i]));
        }
        return n;
    }
};

struct Check {
    std::uintptr_t data_begin, data_end;  // recorded size, not page-rounded
    std::uintptr_t list_begin, carved_end;
    Marks records;      // one bit per carved record: seen on some list
    Marks covered;      // one bit per data granule: inside some block or stretch
    Marks first_pages;  // one bit per data page: holds the first byte of some piece

    // Index of a record pointer inside the carved list region, or -1.
    long record_index(const USEDMEMORY* r) const {
        const auto p = reinterpret_cast<std::uintptr_t>(r);
        if (p < list_begin || p >= carved_end || (p - list_begin) % kRecordBytes != 0) return -1;
        return static_cast<long>((p - list_begin) / kRecordBytes);
    }

    // Marks every record of a list; checks that each is carved and seen once.
    const char* walk(const USEDMEMORY* head) {
        for (const USEDMEMORY* r = head; r != nullptr; r = r->next) {
            const long i = record_index(r);
            if (i < 0) return "a list holds a record outside the carved list region";
            if (!records.mark(static_cast<std::size_t>(i), static_cast<std::size_t>(i) + 1)) {
                return "a record is on two lists, or twice on one";
            }
        }
        return nullptr;
    }

    // One block or free stretch: inside the data region, on a granule, not
    // overlapping any seen before. Its first page is noted for the probe.
    const char* piece(const USEDMEMORY* r) {
        const auto begin = reinterpret_cast<std::uintptr_t>(r->address);
        if (begin < data_begin || begin >= data_end || r->size == 0 || r->size > data_end - begin) {
            return "a block or stretch lies outside the data region";
        }
        const std::uintptr_t offset = begin - data_begin;
        const std::uintptr_t end = begin + r->size;
        if (offset % kGranule != 0) return "a block or stretch does not start on a granule from the base";
        if (r->size % kGranule != 0 && end != data_end) {
            return "a block or stretch ends off a granule before the data region's end";
        }
        if (!covered.mark(offset / kGranule, (offset + r->size + kGranule - 1) / kGranule)) {
            return "blocks and stretches overlap";
        }
        first_pages.mark_one(offset / g_state.pageSize);
        return nullptr;
    }
};

bool carved_pages_committed(std::uintptr_t begin, std::uintptr_t end) {
    for (std::uintptr_t p = begin; p < end; p += g_state.pageSize) {
        if (!platform::is_committed(reinterpret_cast<const void*>(p))) return false;
    }
    return true;
}

}  // namespace

std::size_t heap_scratch_words(unsigned long handle) {
    const HEAPMEMORY* heap = live_heap(handle);
    if (heap == nullptr) return 0;
    const VIRTUALMEMORY* data = data_region(*heap);
    const VIRTUALMEMORY* list = list_region(*heap);
    if (data == nullptr || list == nullptr) return 0;
    // The records for the lists, then the index's own.
    return words_for(record_capacity(*list)) + words_for(granules(*data)) + words_for(pages(*data)) +
           heap_index::scratch_words(region_bytes(*list));
}

const char* ValidateHeap(unsigned long handle, std::uint64_t* scratch, std::size_t words) {
    const HEAPMEMORY* heap = live_heap(handle);
    if (heap == nullptr) return "no heap lives under this handle";
    const VIRTUALMEMORY* data = data_region(*heap);
    const VIRTUALMEMORY* list = list_region(*heap);
    if (data == nullptr || list == nullptr || data->base == nullptr || list->base == nullptr) {
        return "a region of the heap is missing";
    }
    if (words < heap_scratch_words(handle)) return "the scratch lent to the validator is too small";

    const std::size_t capacity = record_capacity(*list);
    if (heap->listUsed < kRecordBytes || heap->listUsed % kRecordBytes != 0 ||
        heap->listUsed / kRecordBytes > capacity) {
        return "listUsed is not a whole number of records within the list region";
    }
    if (heap->lastError != 0 && heap->lastError != HEAP_ERROR_NO_FIT &&
        heap->lastError != HEAP_ERROR_LIST_FULL) {
        return "lastError is not a heap error code";
    }
    const std::uintptr_t list_begin = region_begin(*list);
    if (!carved_pages_committed(list_begin, list_begin + heap->listUsed)) {
        return "a carved record lies on a page that is not committed";
    }

    Check check{region_begin(*data),
                region_end(*data),
                list_begin,
                list_begin + heap->listUsed,
                {scratch, capacity},
                {scratch + words_for(capacity), granules(*data)},
                {scratch + words_for(capacity) + words_for(granules(*data)), pages(*data)}};
    check.records.clear();
    check.covered.clear();
    check.first_pages.clear();

    // Every record below listUsed on exactly one list.
    const USEDMEMORY* const lists[] = {heap->usedList, heap->freeList, heap->spareList};
    for (const USEDMEMORY* head : lists) {
        if (const char* broken = check.walk(head)) return broken;
    }
    if (check.records.count_marked() != heap->listUsed / kRecordBytes) {
        return "a record below listUsed is on no list";
    }

    // Blocks and stretches tile the data region.
    for (const USEDMEMORY* r = heap->usedList; r != nullptr; r = r->next) {
        if (const char* broken = check.piece(r)) return broken;
    }
    const USEDMEMORY* previous = nullptr;
    for (const USEDMEMORY* r = heap->freeList; r != nullptr; previous = r, r = r->next) {
        if (const char* broken = check.piece(r)) return broken;
        if (previous != nullptr && reinterpret_cast<std::uintptr_t>(previous->address) + previous->size >=
                                       reinterpret_cast<std::uintptr_t>(r->address)) {
            return "the free list is not strictly ascending, or two stretches touch";
        }
    }
    if (!check.covered.all_marked(granules(*data))) {
        return "blocks and stretches leave a gap in the data region";
    }

    // Each page that holds a first byte is probed once.
    for (std::size_t page = 0; page < check.first_pages.bits; ++page) {
        if (check.first_pages.marked(page) &&
            !platform::is_committed(static_cast<const char*>(data->base) + page * g_state.pageSize)) {
            return "the first page of a block or stretch is not committed";
        }
    }

    if (heap->cursor != nullptr && check.record_index(heap->cursor) < 0) {
        return "the walk cursor is not a carved record";
    }

    // The index agrees with the lists, now known to be sound.
    return heap_index::disagreement(
        *heap, scratch + words_for(capacity) + words_for(granules(*data)) + words_for(pages(*data)));
}

}  // namespace vmheap
