// Resizes in place. The resize line names the heap, the block and both
// sizes: the block in use there must hold the old size, and the new one
// must be what the library's rule gives for some request, within the block
// and the free stretch that begins where it ends. What the change needs
// follows: the pages a grown block gains, or the record of a shrink's new
// stretch; a refusal among them, then the failure line, leaves the heap as
// it was.
#include "heap_rules.h"
#include "replay_internal.h"

namespace vmlog::detail {

namespace {

// A size the block can be given in place, with `room` bytes from its start
// to the end of the stretch after it: whole granules leaving at least one
// granule of the stretch, or the whole room (the block that ends the data
// region keeps its odd tail).
bool fits_in_place(std::uint64_t from, std::uint64_t to, std::uint64_t room) {
    if (to == from || to == room) return to > 0;
    return to > 0 && to % kGranule == 0 && to < room && room - to >= kGranule;
}

void refused(Cursor& c, const char* why) {
    expect(c, Kind::ResizeFailed, {});
    ++c.h.failures[why];
}

// The shrink's tail needs a record when no stretch follows the block: from
// the spare list, or carved (with its list page committed). False after a
// refusal's lines.
bool take_tail_record(Cursor& c, Heap& heap) {
    const std::uint64_t record = c.s.geometry.blockRecord;
    if (list_full(heap, record)) {
        expect(c, Kind::ListFull, {});
        heap.lastError = 32;
        heap.lastErrorKnown = true;
        refused(c, "list region full");
        return false;
    }
    if (needs_new_record(heap)) {
        const std::uint64_t page = page_of(c.s, next_record_address(heap));
        const Region* list = region_at(c.s, heap.listHandle);
        if (list != nullptr && list->pages.count(page) == 0 &&
            !expect_commit(c, heap.listHandle, page, true)) {
            refused(c, "resize refused (a page not committed)");
            return false;
        }
        heap.listUsed += record;
    } else {
        --heap.spare;
    }
    return true;
}

}  // namespace

void replay_resize(Cursor& c) {
    const LogLine& line = next(c, "");
    const std::uint64_t address = hex(line, 0);
    const std::int64_t from = dec(line, 1), to = dec(line, 2), handle = dec(line, 3);
    Heap* heap = handle >= 0 && handle < kHandleLimit ? heap_at(c.s, static_cast<int>(handle)) : nullptr;
    if (heap == nullptr || heap->createdLine == 0) reject(line, "a resize in a heap that is held");
    const Block* block = find_used(*heap, address);
    if (block == nullptr || from <= 0 || block->size != static_cast<std::uint64_t>(from)) {
        reject(line, "a resize of a block in use, from the size it holds");
    }
    const std::uint64_t old_size = static_cast<std::uint64_t>(from);
    const Block* after = heap->free.starting_at(address + old_size);
    const std::uint64_t room = old_size + (after != nullptr ? after->size : 0);
    if (to <= 0 || !fits_in_place(old_size, static_cast<std::uint64_t>(to), room)) {
        reject(line, "a size the block can take in place: up to " + std::to_string(room) + " bytes");
    }
    const std::uint64_t new_size = static_cast<std::uint64_t>(to);

    if (new_size > old_size) {
        if (!walk_block_pages(c, *heap, address, new_size)) {
            refused(c, "resize refused (a page not committed)");
            return;
        }
        const std::uint64_t gained = new_size - old_size;
        if (new_size == room) {
            heap->free.erase(after->address);
            ++heap->spare;
        } else {
            heap->free.change(after->address, after->address + gained, after->size - gained);
        }
    } else if (new_size < old_size) {
        const std::uint64_t tail = old_size - new_size;
        if (after != nullptr) {
            heap->free.change(after->address, after->address - tail, after->size + tail);
        } else {
            if (!take_tail_record(c, *heap)) return;
            heap->free.insert(Block{address + new_size, tail, line.number});
        }
    }
    heap->used.resize(address, new_size);
    heap->inUse = heap->inUse + new_size - old_size;
    c.s.heapBytesInUse = c.s.heapBytesInUse + new_size - old_size;
    if (HeapLife* life = life_of(c, *heap)) {
        if (heap->inUse > life->peakInUse) life->peakInUse = heap->inUse;
    }
}

// The failure line alone: the call was refused before a block and a size
// were settled (no library, a bad handle or address, size 0 or too large,
// no room after the block). The line names no heap: a refusal for lack of
// room left 16 in the last error of the heap it named.
void replay_resize_failed(Cursor& c) {
    next(c, "");
    for (auto& entry : c.s.heaps) {
        if (c.s.shutDown) break;
        if (entry.second.createdLine != 0) entry.second.lastErrorKnown = false;
    }
    ++c.h.failures["resize failed (no fit, or refused)"];
}

}  // namespace vmlog::detail
