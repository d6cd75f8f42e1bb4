// The copies' move sequences, and the page-by-page copy of disjoint ranges.
//
// What a guarded section sees of a copy is the order in which the copy
// first touches each page of the two ranges: each first touch of a page not
// yet committed is a fault, and the filter's line for it. The disjoint copy
// keeps that order, and the point of the copy that each fault interrupts,
// by these rules:
// - a piece of the copy that lies inside one page of each range, and whose
//   first access is a load, touches the source page, then the destination
//   page, before it stores anything, as the first unit of the sequence over
//   the same bytes does (its loads come before its stores);
// - a unit of the sequence that spans a page boundary is made as the
//   sequence makes it, since its accesses reach the pages in an order of
//   their own; or, where the boundary is the source's and lies inside a
//   run of loads that come before their stores (a half of a main step, or a
//   narrower unit), that run begins a piece copied from its end down, whose
//   first loads lie above the boundary and whose loads below it meet a page
//   the piece before touched;
// - every other piece touches only pages that earlier pieces touched.
// Cutting at every page boundary of either range, or at the start of the
// unit that spans it, satisfies all three.
#include "mmx/sequence.h"

#include <cstddef>
#include <cstdint>

#include "mmx/blocks.h"

namespace vmheap::mmx {
namespace {

// Bytes [lo, hi) as one block of `blocks`' moves; `down` (AVX only) from
// the end down, for a block inside one page of each range.
[[gnu::target("sse2")]] void move_block(Blocks blocks, Byte* d, const Byte* s, int lo, int hi, bool streaming,
                                        bool down = false) {
    const auto len = static_cast<std::size_t>(hi - lo);
    if (blocks == Blocks::kMmx) return copy_block_mmx(d + lo, s + lo, len);
    if (blocks == Blocks::kAvx && len > 64) {
        if (down) return copy_block_avx_down(d + lo, s + lo, len);
        return copy_bulk_avx(d + lo, s + lo, len, streaming);
    }
    copy_block_sse2(d + lo, s + lo, len, streaming);
}

// The destination lies less than 256 bytes above the source modulo 4096,
// where a forward copy's loads wait on its own recent stores.
bool aliases_forward(const Byte* d, const Byte* s) {
    const std::uintptr_t ahead = (address(d) - address(s)) & (kPage - 1);
    return ahead != 0 && ahead < 256;
}

}  // namespace

[[gnu::target("mmx")]] void copy_by_moves(Units units, Byte* d, const Byte* s, int n) {
    const int i = main_steps<false>(d, s, lead_in_moves(units, d, s, n), n);
    tail_moves(units, d, s, i, n);
}

// Copies beyond this many bytes stream their stores around the caches,
// which they would only fill with bytes evicted before their next use.
constexpr int kStreamingCount = 8 << 20;

namespace {

// The AVX runs (see copy_run_avx) let the copy go on across every page
// boundary that falls on a 128-byte boundary of the destination and on the
// start of a unit of the sequence: at such a boundary the run has stored
// everything below it, and touches the source's page, then the
// destination's, as the unit there does. That is every page boundary of the
// destination (the sequence's units start at each), and those of the source
// too when both ranges lie alike in their pages. A run ends only at the
// others, each a page boundary of the source: at the unit that holds it,
// which is made exactly when it spans the boundary.
[[gnu::target("mmx")]] void copy_disjoint_in_runs(Units units, Byte* d, const Byte* s, int n,
                                                  bool streaming) {
    if (((address(d) - address(s)) & (kPage - 1)) == 0) {
        // The ranges lie alike in their pages: each boundary is one of both,
        // so a boundary of the destination, and one run covers the copy.
        return copy_run_avx(d, s, static_cast<std::size_t>(n), streaming);
    }
    const MovePlan plan = plan_moves(units, d, n);
    auto run = [d, s, streaming](int lo, int hi) {
        if (hi > lo) copy_run_avx(d + lo, s + lo, static_cast<std::size_t>(hi - lo), streaming);
    };
    // Inside the main steps a source page boundary lies on a unit's start
    // and a 128-byte boundary of the destination exactly when the two
    // ranges lie alike modulo 128: then none there ends a run.
    const bool alike = ((address(d) - address(s)) & 127) == 0;
    std::int64_t cut = static_cast<std::int64_t>(kPage - (address(s) & (kPage - 1)));
    int at = 0;
    while (at < n) {
        while (cut <= at) cut += kPage;
        // The next source page boundary that ends a run.
        Unit unit{n, 0};
        for (; cut < n; cut += kPage) {
            if (alike && cut >= plan.end[2] && cut < plan.end[3]) {
                cut += (plan.end[3] - 1 - cut) / kPage * kPage;  // the last one inside them
                continue;
            }
            unit = unit_at(plan, static_cast<int>(cut));
            if (unit.at != cut || ((address(d) + static_cast<std::uintptr_t>(cut)) & 127) != 0) break;
            unit = {n, 0};
        }
        run(at, unit.at);
        if (unit.width == 0) break;
        if (unit.at == cut) {
            at = unit.at;
            cut += kPage;  // this boundary starts the next run
            continue;
        }
        move_unit(d, s, unit.at, unit.width);
        at = unit.at + unit.width;
    }
}

}  // namespace

[[gnu::target("mmx")]] void copy_disjoint(Units units, Byte* d, const Byte* s, int n, Blocks blocks) {
    const bool streaming = blocks != Blocks::kMmx && n >= kStreamingCount;
    // Offsets where the source and the destination next enter a page: 64-bit,
    // since they run up to a page past n.
    std::int64_t next_source = static_cast<std::int64_t>(kPage - (address(s) & (kPage - 1)));
    std::int64_t next_destination = static_cast<std::int64_t>(kPage - (address(d) & (kPage - 1)));
    if (n <= next_source && n <= next_destination) return move_block(blocks, d, s, 0, n, false);
    // Runs go forward across the destination's pages; a copy whose forward
    // loads would wait on its stores goes in pieces inside one page of each
    // range instead, each from its end down.
    const bool down = blocks == Blocks::kAvx && !streaming && aliases_forward(d, s);
    if (blocks == Blocks::kAvx && !down) {
        copy_disjoint_in_runs(units, d, s, n, streaming);
        if (streaming) finish_streaming();
        return;
    }

    const MovePlan plan = plan_moves(units, d, n);
    int at = 0;  // the start of a unit; every page the copy meets below it is touched
    // One piece, or one unit, from `at` on; false once the copy is done.
    auto step = [&]() __attribute__((target("mmx"))) {
        while (next_source <= at) next_source += kPage;
        while (next_destination <= at) next_destination += kPage;
        const std::int64_t cut = next_source < next_destination ? next_source : next_destination;
        if (cut >= n) {
            move_block(blocks, d, s, at, n, streaming, down);
            at = n;
            return false;
        }
        const Unit unit = unit_at(plan, static_cast<int>(cut));
        if (unit.at == cut) {
            move_block(blocks, d, s, at, unit.at, streaming, down);
            at = unit.at;
            return true;
        }
        if (down) {
            // The boundary lies inside a unit of loads, then stores (a main
            // step's half, or a narrower unit): a block from that unit's start
            // up to the next cut, copied from its end down, first loads above
            // the boundary, then stores, as the unit does, and its loads
            // below the boundary meet a page that the block before touched.
            const int half = unit.width == 32 && cut - unit.at >= 16 ? unit.at + 16 : unit.at;
            if (half > 0) {
                if (half > at) move_block(blocks, d, s, at, half, streaming, down);
                at = half;
                next_source += kPage;  // inside the next block
                return true;
            }
        }
        if (unit.at > at) move_block(blocks, d, s, at, unit.at, streaming, down);
        move_unit(d, s, unit.at, unit.width);
        at = unit.at + unit.width;
        return true;
    };
    if (down) {
        // Inside the main steps the pieces of each destination page are
        // known without a look at the plan: a destination page begins a
        // main step, and the source's boundary `ahead` bytes on (ahead <
        // 256) lies in the 16-byte step `split` bytes on. So from the first
        // destination page that begins inside them, each whole page there
        // is the piece up to that step and the piece from it, as the steps
        // above would cut it.
        const int ahead = static_cast<int>((address(d) - address(s)) & (kPage - 1));
        const int split = ahead / 16 * 16;
        std::int64_t first = next_destination;
        if (first < plan.end[2])
            first += (plan.end[2] - first + kPage - 1) / static_cast<std::int64_t>(kPage) * kPage;
        if (first + static_cast<std::int64_t>(kPage) <= plan.end[3]) {
            while (at < first && step()) {
            }
        }
        // A destination page boundary is always a cut, so the steps stop on
        // `first`; the test keeps the pages whole whatever they did.
        if (at == first && first + static_cast<std::int64_t>(kPage) <= plan.end[3]) {
            const int pages = (plan.end[3] - at) / static_cast<int>(kPage);
            copy_pages_avx_down(d + at, s + at, static_cast<std::size_t>(pages),
                                static_cast<std::size_t>(split));
            at += pages * static_cast<int>(kPage);
        }
    }
    while (at < n && step()) {
    }
    if (streaming) finish_streaming();
}

}  // namespace vmheap::mmx
