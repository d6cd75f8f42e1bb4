// Handles and records, taken lowest first and given back at once. The
// control block's address never appears in the log, so the pools' places
// (and with them whether the log is a 32-bit or a 64-bit build's) are
// learnt from the first acquisition: the record it takes is its pool's
// first, and the record it finds next lies one record further on.
#include "replay_internal.h"

namespace vmlog::detail {

namespace {

// The line kinds of one pool, so that taking and giving back are written once for both regions and
// heaps.
struct PoolLines {
    Kind failed, taken, found, givenBack;
    SlotKind slot;
};

PoolLines lines_of(Pool pool) {
    if (pool == Pool::Region) {
        return {Kind::RegionHandleFailed, Kind::RegionTaken, Kind::NextRegionRecord, Kind::RegionGivenBack,
                SlotKind::Region};
    }
    return {Kind::HeapHandleFailed, Kind::HeapTaken, Kind::NextHeapRecord, Kind::HeapGivenBack,
            SlotKind::Heap};
}

// The lowest free record of the pool, by reference so that callers can move it. Once the geometry
// is known, 0 means that the pool is full.
std::uint64_t& cursor_of(State& s, Pool pool) { return pool == Pool::Region ? s.nextRegion : s.nextHeap; }

bool in_use(const State& s, Pool pool, std::uint64_t record) {
    return pool == Pool::Region ? s.regions.count(record) != 0 : s.heaps.count(record) != 0;
}

// Learns the pools from the first record taken and the one found after it.
void learn_geometry(Cursor& c, Pool pool, std::uint64_t first, const LogLine& found) {
    Geometry& g = c.s.geometry;
    const std::uint64_t next = hex(found, 0), end = hex(found, 1);
    // If `next` lies below `first` this wraps around; the test of next <= first rejects that case
    // before the value is used.
    const std::uint64_t record = next - first;
    const bool region = pool == Pool::Region;
    const bool narrow = record == (region ? 8u : 32u), wide = record == (region ? 16u : 64u);
    if (next <= first || !(narrow || wide) || end - first != kPoolRecords * record) {
        const std::uint64_t guess = region ? 16 : 64;
        reject(
            found,
            quoted(spelt(lines_of(pool).found, {first + guess, first + kPoolRecords * guess})) +
                " (records 8 or 16 bytes apart in the region pool, 32 or 64 in the heap pool, 64 of them)");
    }
    // The region pool lies directly before the heap pool, and a heap record is four times a region
    // record, so one pool gives the other. Region records at 0x1000 and 0x1010 with the end at
    // 0x1400 are 16 bytes each, 64 of them: a 64-bit build, with heap records of 64 bytes from
    // 0x1400 to 0x2400.
    g.known = true;
    g.bits = narrow ? 32 : 64;
    if (region) {
        g.regionRecord = record;
        g.regionBase = first;
        g.regionEnd = end;
        g.heapRecord = 4 * record;
        g.heapBase = end;
        g.heapEnd = end + kPoolRecords * g.heapRecord;
        // Only the other pool's cursor is set here; take_handle() sets that of the pool being
        // taken from.
        c.s.nextHeap = g.heapBase;
    } else {
        g.heapRecord = record;
        g.heapBase = first;
        g.heapEnd = end;
        g.regionRecord = record / 4;
        g.regionEnd = first;
        g.regionBase = first - kPoolRecords * g.regionRecord;
        c.s.nextRegion = g.regionBase;
    }
    g.blockRecord = c.options.recordSize != 0 ? c.options.recordSize : g.bits == 32 ? 16 : 32;
}

}  // namespace

// Checks the lines in the order handle taken, next handle, next record. On false only the failure
// line was read, and `handle` and `record` are unchanged.
bool take_handle(Cursor& c, Pool pool, int& handle, std::uint64_t& record) {
    State& s = c.s;
    const PoolLines names = lines_of(pool);
    std::uint64_t& cursor = cursor_of(s, pool);
    // Before the geometry is known a cursor of 0 means not learnt yet, not full, so the test has
    // to wait for it.
    if (s.geometry.known && (s.nextHandle < 0 || cursor == 0)) {
        expect(c, names.failed, {});
        ++c.h.failures[pool == Pool::Region ? "no region handle or record" : "no heap handle or record"];
        return false;
    }
    const int h = static_cast<int>(s.nextHandle);
    const LogLine* taken;
    if (s.geometry.known) {
        taken = &expect(c, names.taken, {dec_value(h), cursor});
    } else {
        const std::string wanted =
            quoted(spelt(names.taken, {dec_value(h), 0})) + " with the pool's first record";
        taken = &expect_kind(c, names.taken, wanted);
        if (dec(*taken, 0) != h || hex(*taken, 1) == 0) reject(*taken, wanted);
    }
    const std::uint64_t r = hex(*taken, 1);
    s.table[h] = Slot{names.slot, r};
    if (pool == Pool::Region) {
        Region region;
        region.handle = h;
        region.record = r;
        region.takenLine = taken->number;
        s.regions[r] = region;
    } else {
        Heap heap;
        heap.handle = h;
        heap.record = r;
        heap.takenLine = taken->number;
        s.heaps[r] = heap;
    }

    // h was the lowest free handle, so the search can start above it. When none is left, no line
    // is expected and -1 stays.
    s.nextHandle = -1;
    for (int i = h + 1; i < kHandleLimit; ++i) {
        if (s.table[i].kind == SlotKind::Empty) {
            s.nextHandle = i;
            expect(c, Kind::NextHandle, {dec_value(i)});
            break;
        }
    }

    if (!s.geometry.known) {
        const LogLine& found = expect_kind(c, names.found, quoted(spelt(names.found, {0, 0})));
        learn_geometry(c, pool, r, found);
        cursor = hex(found, 0);
    } else {
        const Geometry& g = s.geometry;
        const std::uint64_t step = pool == Pool::Region ? g.regionRecord : g.heapRecord;
        const std::uint64_t end = pool == Pool::Region ? g.regionEnd : g.heapEnd;
        // The new record is already entered, and those below it are in use, so the search goes
        // upwards only. Unlike the handle's line, this one is expected even when nothing is free,
        // with 0 as the record.
        cursor = 0;
        for (std::uint64_t candidate = r + step; candidate < end; candidate += step) {
            if (!in_use(s, pool, candidate)) {
                cursor = candidate;
                break;
            }
        }
        expect(c, names.found, {cursor, end});
    }
    handle = h;
    record = r;
    return true;
}

void give_back(Cursor& c, Pool pool, int handle) {
    State& s = c.s;
    // A copy, because the table's entry is cleared below while the record is still needed. An
    // empty slot gives no line and changes nothing.
    const Slot slot = s.table[handle];
    if (slot.kind == SlotKind::Empty) return;
    const PoolLines names = lines_of(pool);
    expect(c, names.givenBack, {dec_value(handle), slot.record});
    s.table[handle] = Slot{};
    // A line follows only if the lowest free handle changes: with 5 as the next one, giving back 3
    // writes it, giving back 7 does not.
    if (s.nextHandle == -1 || s.nextHandle > handle) {
        s.nextHandle = handle;
        expect(c, Kind::NextHandle, {dec_value(handle)});
    }
    if (pool == Pool::Region) {
        // The totals are lowered before the entry is erased, as its pages are needed for that:
        // three pages of 4096 bytes take off 12288. Regions not marked as data regions were no
        // part of the total.
        const auto it = s.regions.find(slot.record);
        if (it != s.regions.end() && it->second.dataRegion)
            s.heapBytesCommitted -= it->second.pages.size() * s.pageSize;
        s.regions.erase(slot.record);
    } else {
        const auto it = s.heaps.find(slot.record);
        // Blocks still in use go with their heap, so their bytes leave the total here.
        if (it != s.heaps.end()) s.heapBytesInUse -= it->second.inUse;
        s.heaps.erase(slot.record);
    }
    std::uint64_t& cursor = cursor_of(s, pool);
    // The same rule as for handles, with 0 instead of -1 for a pool that was full.
    if (cursor == 0 || cursor > slot.record) {
        cursor = slot.record;
        expect(c, names.found,
               {slot.record, pool == Pool::Region ? s.geometry.regionEnd : s.geometry.heapEnd});
    }
}

}  // namespace vmlog::detail
