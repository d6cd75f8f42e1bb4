// Heaps: create (a heap handle, a data region, a list region a quarter of
// its size), reset and release.
#include "heap_rules.h"
#include "replay_internal.h"

namespace vmlog::detail {

namespace {

std::string failed_line(const std::string& size, const std::string& list, const std::string& handle) {
    return "\"\\t *************************Heap created is fail,\\t size = " + size +
           " bytes, list size = " + list + ", handle = " + handle + "!\\n\"";
}

// The failure line when the replay knows only some of its values. A refused
// reservation leaves the size lowered by whole pages: to 0 or less when
// every size was refused, or above 0 when the first page of a granted one
// could not be committed. `asked` is the size asked for, when known.
void expect_create_failed(Cursor& c, const std::string& handle, std::int64_t dataSize, std::int64_t asked,
                          bool reservationRefused) {
    const std::int64_t page = static_cast<std::int64_t>(c.s.pageSize);
    std::string size = "<the size asked>", list = "0";
    if (dataSize > 0) {
        size = std::to_string(dataSize);
        list = reservationRefused
                   ? "<" + std::to_string(asked) + " less whole pages, above -" + std::to_string(page) + ">"
                   : std::to_string(asked);
    } else if (reservationRefused) {
        size = "<the size asked less whole pages, above -" + std::to_string(page) + ">";
    }
    const std::string wanted = failed_line(size, list, handle);
    const LogLine& line = expect_kind(c, Kind::HeapCreateFailed, wanted);
    const std::int64_t s = dec(line, 0), l = dec(line, 1);
    bool ok = handle != "-1" || dec(line, 2) == -1;
    if (dataSize > 0) {
        ok = ok && s == dataSize &&
             (reservationRefused ? (l <= asked && l > -page && (asked - l) % page == 0) : l == asked);
    } else {
        ok = ok && l == 0 && (reservationRefused ? s > -page : s > 0);
    }
    if (!ok) reject(line, wanted);
    ++c.h.failures["heap create failed"];
}

}  // namespace

void replay_heap_create(Cursor& c) {
    State& s = c.s;
    int handle = -1;
    std::uint64_t record = 0;
    if (!take_handle(c, Pool::Heap, handle, record)) {
        const LogLine* line = peek(c);
        if (c.options.whiteBox && (line == nullptr || line->kind != Kind::HeapCreateFailed)) return;
        expect_create_failed(c, "<the caller's variable>", 0, 0, false);
        return;
    }
    if (c.options.whiteBox) {
        const LogLine* line = peek(c);
        if (line == nullptr || (line->kind != Kind::RegionTaken && line->kind != Kind::RegionHandleFailed))
            return;
    }
    const Reservation data = reserve_region(c, handle, true, 0);
    if (data.bare) return;
    if (!data.granted) {
        give_back(c, Pool::Heap, handle);
        expect_create_failed(c, "-1", 0, 0, data.handleTaken);
        return;
    }
    const std::int64_t dataSize = region_at(s, data.handle)->size;
    const std::int64_t asked = dataSize / 4;
    Reservation list;
    if (asked > 0) list = reserve_region(c, handle, false, asked);
    if (list.bare) return;
    if (!list.granted) {
        release_region(c, data.handle);
        give_back(c, Pool::Heap, handle);
        expect_create_failed(c, "-1", dataSize, asked, list.handleTaken);
        return;
    }
    const Region& dataRegion = *region_at(s, data.handle);
    const Region& listRegion = *region_at(s, list.handle);
    const LogLine& created =
        expect(c, Kind::HeapCreated, {dec_value(dataSize), dec_value(listRegion.size), dec_value(handle)});

    Heap& heap = s.heaps.at(record);
    heap.dataHandle = data.handle;
    heap.listHandle = list.handle;
    heap.dataBase = dataRegion.base;
    heap.dataSize = static_cast<std::uint64_t>(dataRegion.size);
    heap.listBase = listRegion.base;
    heap.listSize = static_cast<std::uint64_t>(listRegion.size);
    heap.createdLine = created.number;
    empty_heap(heap, s.geometry.blockRecord);
    if (c.options.history) {
        heap.life = c.h.heaps.size();
        HeapLife life;
        life.handle = handle;
        life.dataSize = heap.dataSize;
        life.listSize = heap.listSize;
        life.createdLine = created.number;
        c.h.heaps.push_back(life);
    }
}

// The failure line alone: the call's own test refused it (no library, no
// handle variable, or a size of 0 or less), before anything was taken.
void replay_heap_create_refused(Cursor& c) {
    const LogLine& line = next(c, "");
    const bool refused = c.s.shutDown || dec(line, 0) <= 0 || dec(line, 2) == -1;
    if (dec(line, 1) != 0 || !refused) {
        reject(line, "the failure of a refused call: " +
                         failed_line("<0 or less>", "0", "<the caller's variable>") +
                         ", or handle = -1 for no variable");
    }
    ++c.h.failures["heap create refused"];
}

// A handle given back on its own (white-box logs only).
void replay_give_back(Cursor& c) {
    const LogLine& line = *peek(c);
    const bool region = line.kind == Kind::RegionGivenBack;
    const std::int64_t handle = dec(line, 0);
    const Slot* slot =
        handle >= 0 && handle < kSlots ? &c.s.table[static_cast<std::size_t>(handle)] : nullptr;
    if (!c.options.whiteBox || slot == nullptr ||
        slot->kind != (region ? SlotKind::Region : SlotKind::Heap) || slot->record != hex(line, 1)) {
        next(c, "");
        reject(line, c.options.whiteBox ? "the handle and record of a slot held" : kCallStartText);
    }
    give_back(c, region ? Pool::Region : Pool::Heap, static_cast<int>(handle));
}

void replay_heap_reset(Cursor& c) {
    const LogLine& line = next(c, "");
    Heap* heap = heap_at(c.s, static_cast<int>(dec(line, 0)));
    if (heap == nullptr || heap->createdLine == 0) {
        reject(line, "the handle of a heap held: the library writes nothing for any other handle");
    }
    c.s.heapBytesInUse -= heap->inUse;
    empty_heap(*heap, c.s.geometry.blockRecord);
    if (HeapLife* life = life_of(c, *heap)) ++life->resets;
}

HeapLife* life_of(Cursor& c, const Heap& heap) { return c.options.history ? &c.h.heaps[heap.life] : nullptr; }

void replay_heap_release(Cursor& c) {
    const LogLine& first = *peek(c);
    const std::int64_t handle = dec(first, 0);
    Heap* held = handle >= 0 && handle < kHandleLimit ? heap_at(c.s, static_cast<int>(handle)) : nullptr;
    Snapshot before;
    if (handle == c.options.snapshotHeap && held != nullptr && held->createdLine != 0) {
        // The state as the lines before this one of the file leave it.
        before.taken = true;
        before.state = c.s;
        const bool sameLine = c.out.lastLine == first.number;  // after a refused reservation's line
        before.lastLine = sameLine ? c.previousNumber : c.out.lastLine;
        before.lastKind = sameLine ? c.previousKind : c.out.lastKind;
        before.failure = c.out.failure;
    }
    const LogLine& line = next(c, "");
    if (handle < 0 || handle >= kHandleLimit) {
        reject(line, "a handle from 0 to 63: the library writes nothing for any other");
    }
    Heap* heap = heap_at(c.s, static_cast<int>(handle));
    if (heap == nullptr || heap->createdLine == 0) return;  // an empty slot, or a region's: nothing more
    HeapLife* life = life_of(c, *heap);
    const int dataHandle = heap->dataHandle, listHandle = heap->listHandle;
    release_region(c, dataHandle);
    release_region(c, listHandle);
    give_back(c, Pool::Heap, static_cast<int>(handle));
    if (life != nullptr) life->releasedLine = line.number;
    if (before.taken) c.out.beforeRelease = std::move(before);
}

}  // namespace vmlog::detail
