// Where each unit of a move sequence lies, without making the moves. A
// sequence is seven stages, each a run of units of one width: the lead-in
// (bytes, 4-byte moves, one 16-byte step), the main steps, and the tail
// (one 16-byte step, 4-byte moves, bytes). mmx_CopyMemory's sequence leaves
// the 4- and 16-byte stages empty. The stage ends follow from the
// destination's alignment and the count alone, by the same tests the moves
// make one unit at a time.
#pragma once

#include <cstdint>

namespace vmheap::mmx {

// Which copy's sequence: mmx_CopyMemory's single bytes at both ends, or
// mmx_CopyMemory_test's widest units that fit.
enum class Units { kBytes, kWidest };

inline constexpr int kStageWidth[7] = {1, 4, 16, 32, 16, 4, 1};

// end[k]: the offset where stage k ends; stage k begins where stage k - 1
// ends (stage 0 at 0) and holds whole units of kStageWidth[k]. Ends never
// decrease, and end[6] is the count.
struct MovePlan {
    int end[7];
};

// A unit of the sequence: its first offset and its width in bytes.
struct Unit {
    int at;
    int width;
};

// d: bytes from the destination to its next 32-byte boundary, 0 when it
// lies on one.
inline int lead_in_length(const void* destination) {
    const int m = static_cast<int>(reinterpret_cast<std::uintptr_t>(destination) & 31);
    return m == 0 ? 0 : 32 - m;
}

// The plan of a copy of n > 0 bytes to `destination`. Differences like
// n - i never overflow, since 0 <= i <= n.
inline MovePlan plan_moves(Units units, const void* destination, int n) {
    const int d = lead_in_length(destination);
    MovePlan plan{};
    int i = 0;
    auto close = [&](int stage) { plan.end[stage] = i; };
    auto main_steps = [&] {
        if (n - i >= 32) i += (n - i) / 32 * 32;
    };
    if (units == Units::kBytes) {
        i = d < n ? d : n;
        close(0), close(1), close(2);
        main_steps();
        close(3), close(4), close(5);
    } else {
        i = (d & 3) < n ? (d & 3) : n;
        close(0);
        // Only once the bytes reached the 4-byte boundary (else n - i is 0).
        const int words = (n - i) / 4 < (d & 12) / 4 ? (n - i) / 4 : (d & 12) / 4;
        i += 4 * words;
        close(1);
        if ((d & 16) != 0 && n - i >= 16) i += 16;
        close(2);
        main_steps();
        close(3);
        if (n - i >= 16) i += 16;
        close(4);
        i += (n - i) / 4 * 4;
        close(5);
    }
    plan.end[6] = n;
    return plan;
}

// The unit that holds `offset`, 0 <= offset < n.
inline Unit unit_at(const MovePlan& plan, int offset) {
    if (offset >= plan.end[2] && offset < plan.end[3]) {  // the main steps, where most offsets lie
        return {plan.end[2] + (offset - plan.end[2]) / 32 * 32, 32};
    }
    int begin = 0;
    for (int stage = 0; stage < 7; ++stage) {
        if (offset < plan.end[stage]) {
            const int width = kStageWidth[stage];
            return {begin + (offset - begin) / width * width, width};
        }
        begin = plan.end[stage];
    }
    return {offset, 1};  // not reached for an offset below n
}

}  // namespace vmheap::mmx
