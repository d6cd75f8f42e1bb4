// Regions: reservations that shrink by whole pages while the platform
// refuses them, releases, and the pages the fault filter commits.
#include "replay_internal.h"

namespace vmlog::detail {

namespace {

// A 32-bit log prints addresses cut to 32 bits, so a sum worked out in 64 bits must be cut the
// same way before it is compared: base 0xFFFF0000 with size 0x10000 ends at 0, not at 0x100000000.
std::uint64_t address_mask(const State& s) { return s.geometry.bits == 32 ? 0xFFFFFFFFull : ~0ull; }

// Both ranges are half open, so a reservation that begins exactly where another ends does not
// overlap it. A region whose base is 0 has a handle but nothing reserved yet, and is passed over.
const Region* overlapping(const State& s, std::uint64_t base, std::uint64_t end) {
    for (const auto& [record, r] : s.regions) {
        if (r.base == 0) continue;
        if (base < reservation_end(r, s.pageSize) && r.base < end) return &r;
    }
    return nullptr;
}

}  // namespace

// The index in region.life is set by reserve_region only when history is kept, so the option has
// to be tested before the index is used.
RegionLife* life_of(Cursor& c, const Region& region) {
    return c.options.history ? &c.h.regions[region.life] : nullptr;
}

// The insert tells whether the page is new. A second commit of the same page therefore adds
// nothing to heapBytesCommitted, and pages of a list region or a caller's region never count
// there.
void commit_page(Cursor& c, Region& region, std::uint64_t page) {
    if (region.pages.insert(page).second && region.dataRegion) c.s.heapBytesCommitted += c.s.pageSize;
    if (RegionLife* life = life_of(c, region)) {
        if (region.pages.size() > life->peakPages) life->peakPages = region.pages.size();
    }
}

// The result tells four outcomes apart. No handle: handleTaken is false. Handle taken on its own:
// bare. Reservation refused: handleTaken is true, but granted is false and the handle is -1 again.
// Otherwise granted is true. replay_heap_create passes handleTaken on to choose which failure line
// it expects.
Reservation reserve_region(Cursor& c, int heap, bool dataRegion, std::int64_t asked) {
    State& s = c.s;
    Reservation result;
    std::uint64_t record = 0;
    if (!take_handle(c, Pool::Region, result.handle, record)) return result;
    result.handleTaken = true;

    // The line is only looked at here, because its kind decides the path and a bare handle must
    // leave it unread for the next call.
    const std::string reserved = quoted(text_of(Kind::Reserved).format);
    const LogLine* line = peek(c);
    if (line == nullptr) throw EndOfLog{reserved};
    if (line->kind != Kind::Reserved) {
        if (c.options.whiteBox &&
            !is_line(*line, Kind::RegionGivenBack, {dec_value(result.handle), record})) {
            result.bare = true;
            return result;
        }
        if (line->kind != Kind::RegionGivenBack) {
            reject(*line, reserved + ", or the handle given back after a refused reservation: " +
                              quoted(spelt(Kind::RegionGivenBack, {dec_value(result.handle), record})));
        }
        // The order is fixed: the handle's return is logged before the line of the refused
        // reservation.
        give_back(c, Pool::Region, result.handle);
        expect(c, Kind::ReserveFailed, {});
        ++c.h.failures["reservation refused"];
        result.handle = -1;
        return result;
    }

    // `line` stays valid after this read, since a line read is kept until its call ends.
    next(c, reserved);
    const std::int64_t size = dec(*line, 0);
    const std::uint64_t base = hex(*line, 1), end = hex(*line, 2);
    const std::uint64_t page = s.pageSize;
    if (size <= 0 || base == 0 || base % page != 0 ||
        end != ((base + static_cast<std::uint64_t>(size)) & address_mask(s))) {
        reject(*line, "a size above 0, a base at a page start and an end at base + size");
    }
    // With 10000 bytes asked for and pages of 4096, the sizes accepted are 10000, 5904 and 1808.
    // An `asked` of 0 means the size is not known, and the test is skipped.
    if (asked > 0 && (size > asked || (asked - size) % static_cast<std::int64_t>(page) != 0)) {
        reject(*line, "the size asked for, " + std::to_string(asked) + " bytes, or that less whole pages");
    }
    // The platform reserves whole pages, so the overlap test uses the end rounded up: 0x1800 bytes
    // at 0x10000 with pages of 0x1000 reach 0x12000. The mask needs a page size that is a power of
    // two.
    const std::uint64_t reservedEnd = (base + static_cast<std::uint64_t>(size) + page - 1) & ~(page - 1);
    if (const Region* other = overlapping(s, base, reservedEnd)) {
        reject(*line, "a reservation apart from those held: region " + std::to_string(other->handle) +
                          " is reserved at " + vmlog::hex(other->base));
    }
    // The record is filled in only after every check has passed. A base other than 0 is what makes
    // the region count as live elsewhere.
    Region& region = s.regions.at(record);
    region.size = size;
    region.base = base;
    region.heap = heap;
    region.dataRegion = heap >= 0 && dataRegion;
    if (c.options.history) {
        region.life = c.h.regions.size();
        RegionLife life;
        life.handle = result.handle;
        life.base = base;
        life.size = size;
        life.heap = heap;
        life.dataRegion = dataRegion;
        life.takenLine = region.takenLine;
        c.h.regions.push_back(life);
    }
    // The first page comes committed with the reservation and has no line of its own. This must
    // follow the fields above, because commit_page reads dataRegion and the history index.
    commit_page(c, region, base);
    result.granted = true;
    return result;
}

// The history entry is written before give_back, because `region` belongs to the slot that call
// empties.
void release_region(Cursor& c, int handle) {
    Region* region = region_at(c.s, handle);
    if (region == nullptr || region->base == 0) return;
    const LogLine& line = expect(c, Kind::RegionReleased, {region->base});
    if (RegionLife* life = life_of(c, *region)) life->releasedLine = line.number;
    give_back(c, Pool::Region, handle);
}

void replay_reserve(Cursor& c) { reserve_region(c, -1, false, 0); }

// The line gives a base but no handle, so the slots are searched for it. The line is only peeked
// at, because release_region reads it itself; it is read here only when no slot matches and it has
// to be rejected.
void replay_release(Cursor& c) {
    const LogLine& line = *peek(c);
    const std::uint64_t base = hex(line, 0);
    for (int handle = 0; handle < kHandleLimit; ++handle) {
        const Region* r = region_at(c.s, handle);
        if (r != nullptr && r->base == base) {
            release_region(c, handle);
            return;
        }
    }
    next(c, "");
    reject(line, "the base of a region held: no region is reserved at " + vmlog::hex(base));
}

// A failure line is accepted only for this very handle and page. Any other line falls through to
// the expected commit line and is rejected there.
bool expect_commit(Cursor& c, int handle, std::uint64_t page, bool may_fail) {
    const LogLine* line = peek(c);
    if (may_fail && line != nullptr && line->kind == Kind::CommitFailed &&
        is_line(*line, Kind::CommitFailed, {dec_value(handle), page})) {
        next(c, "");
        ++c.h.failures["commit failed"];
        return false;
    }
    expect(c, Kind::Committed, {dec_value(handle), page});
    commit_page(c, *region_at(c.s, handle), page);
    return true;
}

// The kind is tested first, since value 0 is a handle only in these two kinds of line. Faults in a
// heap's own regions are left out: they are expected at set places within a call.
bool is_callers_fault(const State& s, const LogLine& line) {
    if (line.kind != Kind::Committed && line.kind != Kind::CommitFailed) return false;
    const std::int64_t handle = dec(line, 0);
    if (handle < 0 || handle >= kHandleLimit) return false;
    const Region* region = region_at(s, static_cast<int>(handle));
    return region != nullptr && region->base != 0 && region->heap < 0;
}

void replay_fault(Cursor& c) { apply_fault(c, next(c, "")); }

// A fault of a guarded section: the filter commits the page that holds an
// address from the base to base + size (both included) when the page lies
// in the reservation, and logs the page start either way.
void apply_fault(Cursor& c, const LogLine& line) {
    const std::int64_t handle = dec(line, 0);
    const std::uint64_t page = hex(line, 1);
    Region* region =
        handle >= 0 && handle < kHandleLimit ? region_at(c.s, static_cast<int>(handle)) : nullptr;
    if (region == nullptr || region->base == 0) {
        reject(line, "the handle of a region held: handle " + std::to_string(handle) + " names none");
    }
    const std::uint64_t last = region->base + static_cast<std::uint64_t>(region->size);
    const bool committed = line.kind == Kind::Committed;
    // `last` is itself allowed, so for a base of 0x10000 and a size of 0x2000 a failure may name
    // page 0x12000, just past the reservation. A commit line may not.
    if (page % c.s.pageSize != 0 || page < region->base || page > last ||
        (committed && page >= reservation_end(*region, c.s.pageSize))) {
        reject(line, "the start of a page of region " + std::to_string(handle) + " from " +
                         vmlog::hex(region->base) + " to " + vmlog::hex(last) +
                         (committed ? ", inside its reservation" : ""));
    }
    if (committed) {
        commit_page(c, *region, page);
    } else {
        ++c.h.failures["commit failed"];
    }
}

}  // namespace vmlog::detail
