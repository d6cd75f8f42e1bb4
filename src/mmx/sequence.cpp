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

// Bytes [lo, hi) as one block of `blocks`' moves; `down` (AVX and
// kAvx512Down only) from the end down, for a block inside one page of each
// range.
[[gnu::target("sse2")]] void move_block(Blocks blocks, Byte* d, const Byte* s, int lo, int hi, bool streaming,
                                        bool down = false) {
    const auto len = static_cast<std::size_t>(hi - lo);
    if (blocks == Blocks::kMmx) return copy_block_mmx(d + lo, s + lo, len);
    if (blocks == Blocks::kStrings) return copy_run_strings(d + lo, s + lo, len);
    if ((blocks == Blocks::kAvx512 || blocks == Blocks::kAvx512Down) && len > 64) {
        if (down) return copy_block_avx512_down(d + lo, s + lo, len);
        return copy_bulk_avx512(d + lo, s + lo, len);
    }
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

// A run of `blocks`' moves over [lo, hi), and the destination's boundaries
// at which everything below is stored and nothing above touched yet
// (blocks.h): every 128 bytes for AVX, every 256 for AVX-512, every byte
// for the string moves.
[[gnu::target("sse2")]] void move_run(Blocks blocks, Byte* d, const Byte* s, int lo, int hi, bool streaming) {
    if (hi <= lo) return;
    const auto len = static_cast<std::size_t>(hi - lo);
    if (blocks == Blocks::kStrings) return copy_run_strings(d + lo, s + lo, len);
    if (blocks == Blocks::kAvx512) return copy_run_avx512(d + lo, s + lo, len);
    copy_run_avx(d + lo, s + lo, len, streaming);
}
constexpr std::uintptr_t run_boundary(Blocks blocks) {
    return blocks == Blocks::kStrings ? 1 : blocks == Blocks::kAvx512 ? 256 : 128;
}

// The runs (see move_run) let the copy go on across every page boundary
// that falls on a run boundary of the destination and on the start of a
// unit of the sequence: at such a boundary the run has stored everything
// below it, and touches the source's page, then the destination's, as the
// unit there does. That is every page boundary of the destination (the
// sequence's units start at each, and each is a multiple of 256), and those
// of the source too when both ranges lie alike in their pages. A run ends
// only at the others, each a page boundary of the source: at the unit that
// holds it, which is made exactly when it spans the boundary.
[[gnu::target("mmx")]] void copy_disjoint_in_runs(Units units, Byte* d, const Byte* s, int n, bool streaming,
                                                  Blocks blocks) {
    std::int64_t cut = static_cast<std::int64_t>(kPage - (address(s) & (kPage - 1)));
    if (cut >= n || ((address(d) - address(s)) & (kPage - 1)) == 0) {
        // No page boundary of the source inside the copy, or the ranges lie
        // alike in their pages, where each is one of the destination too:
        // one run covers the copy.
        return move_run(blocks, d, s, 0, n, streaming);
    }
    const MovePlan plan = plan_moves(units, d, n);
    const std::uintptr_t boundary = run_boundary(blocks);
    // Inside the main steps a source page boundary lies on a unit's start
    // and a run boundary of the destination exactly when the two ranges lie
    // alike modulo 32 and modulo the run boundary: then none there ends a
    // run.
    const std::uintptr_t alike_modulo = boundary > 32 ? boundary : 32;
    const bool alike = ((address(d) - address(s)) & (alike_modulo - 1)) == 0;
    int at = 0;
    // The runs and units from `at` up to `limit`, the start of a unit of the
    // sequence (a destination page boundary, say) or n; a run that goes on
    // past it stops there.
    auto runs_up_to = [&](int limit) __attribute__((target("mmx"))) {
        while (at < limit) {
            while (cut <= at) cut += kPage;
            // The next source page boundary that ends a run.
            Unit unit{n, 0};
            for (; cut < n; cut += kPage) {
                if (alike && cut >= plan.end[2] && cut < plan.end[3]) {
                    cut += (plan.end[3] - 1 - cut) / kPage * kPage;  // the last one inside them
                    continue;
                }
                unit = unit_at(plan, static_cast<int>(cut));
                if (unit.at != cut || ((address(d) + static_cast<std::uintptr_t>(cut)) & (boundary - 1)) != 0)
                    break;
                unit = {n, 0};
            }
            if (unit.at >= limit) {
                move_run(blocks, d, s, at, limit, streaming);
                at = limit;
                return;
            }
            move_run(blocks, d, s, at, unit.at, streaming);
            if (unit.at == cut) {
                at = unit.at;
                cut += kPage;  // this boundary starts the next run
                continue;
            }
            move_unit(d, s, unit.at, unit.width);
            at = unit.at + unit.width;
        }
    };
    if (blocks == Blocks::kAvx512 && !alike) {
        // Inside the main steps every destination page meets the source's
        // boundary at the same offset: from the first destination page that
        // begins inside them, each whole page there is one call's work, with
        // the runs and the unit laid out alike in each.
        std::int64_t first = static_cast<std::int64_t>(kPage - (address(d) & (kPage - 1)));
        if (first < plan.end[2])
            first += (plan.end[2] - first + kPage - 1) / static_cast<std::int64_t>(kPage) * kPage;
        if (first + static_cast<std::int64_t>(kPage) <= plan.end[3]) {
            runs_up_to(static_cast<int>(first));
            const int pages = (plan.end[3] - at) / static_cast<int>(kPage);
            const auto ahead = static_cast<std::size_t>((address(d) - address(s)) & (kPage - 1));
            copy_pages_avx512(d + at, s + at, static_cast<std::size_t>(pages), ahead);
            at += pages * static_cast<int>(kPage);
        }
    }
    if (blocks == Blocks::kStrings && !alike) {
        // Inside the main steps each source page boundary lies inside a main
        // step, the same way in each, 4096 bytes apart: from the first of
        // those steps on, one call makes the step and the run after it,
        // period by period.
        std::int64_t main_cut = cut;
        while (main_cut < plan.end[2]) main_cut += kPage;
        const int first = main_cut < plan.end[3] ? unit_at(plan, static_cast<int>(main_cut)).at : n;
        if (first + static_cast<std::int64_t>(kPage) <= plan.end[3]) {
            runs_up_to(first);
            const int periods = (plan.end[3] - at) / static_cast<int>(kPage);
            copy_periods_strings(d + at, s + at, static_cast<std::size_t>(periods));
            at += periods * static_cast<int>(kPage);
        }
    }
    runs_up_to(n);
}

}  // namespace

[[gnu::target("mmx")]] void copy_disjoint(Units units, Byte* d, const Byte* s, int n, Blocks blocks) {
    // Copies that stream take AVX's streamed stores.
    if ((blocks == Blocks::kAvx512 || blocks == Blocks::kAvx512Down) && n >= kStreamingCount)
        blocks = Blocks::kAvx;
    const bool streaming = blocks != Blocks::kMmx && blocks != Blocks::kStrings && n >= kStreamingCount;
    // Offsets where the source and the destination next enter a page: 64-bit,
    // since they run up to a page past n.
    std::int64_t next_source = static_cast<std::int64_t>(kPage - (address(s) & (kPage - 1)));
    std::int64_t next_destination = static_cast<std::int64_t>(kPage - (address(d) & (kPage - 1)));
    if (n <= next_source && n <= next_destination) return move_block(blocks, d, s, 0, n, false);
    // Runs go forward across the destination's pages; a copy whose forward
    // loads would wait on its stores goes in pieces inside one page of each
    // range instead, each from its end down.
    const bool aliases = aliases_forward(d, s);
    if (blocks == Blocks::kAvx512Down && !aliases) blocks = Blocks::kAvx512;
    const bool down = (blocks == Blocks::kAvx || blocks == Blocks::kAvx512Down) && !streaming && aliases;
    if (blocks >= Blocks::kAvx && !down) {
        copy_disjoint_in_runs(units, d, s, n, streaming, blocks);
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
            if (blocks == Blocks::kAvx512Down) {
                copy_pages_avx512_down(d + at, s + at, static_cast<std::size_t>(pages),
                                       static_cast<std::size_t>(split));
            } else {
                copy_pages_avx_down(d + at, s + at, static_cast<std::size_t>(pages),
                                    static_cast<std::size_t>(split));
            }
            at += pages * static_cast<int>(kPage);
        }
    }
    while (at < n && step()) {
    }
    if (streaming) finish_streaming();
}

}  // namespace vmheap::mmx
