// The block copies, observed from outside. A forward copy whose destination
// lies a few bytes above its source propagates bytes differently under byte
// moves, 4-byte moves, 16-byte steps (both loads before either store) and
// main steps, so each case compares the copy's result with a replay of the
// move sequence it should make. Copies between fenced pages show that nothing
// outside offsets [0, n) of either range is read or written.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "mmx/plan.h"
#include "support/fence.h"
#include "vmheap.h"

namespace vmheap::test {
namespace {

// One move: `width` 1 (byte move), 4 (4-byte move), 16 (16-byte step) or 32
// (main step), at offset `at`.
struct Move {
    int width;
    int at;
};
using Moves = std::vector<Move>;

// Spells a move sequence the way the cases below list it: "b0-2 w3,7 s11
// m27,59 b99" is byte moves at 0 to 2, 4-byte moves at 3 and 7, a 16-byte
// step at 11, main steps at 27 and 59, and a byte move at 99. A range a-b
// holds every unit from a up to b.
Moves parse_moves(const std::string& text) {
    Moves moves;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        const int width = word[0] == 'b' ? 1 : word[0] == 'w' ? 4 : word[0] == 's' ? 16 : 32;
        std::istringstream items(word.substr(1));
        std::string item;
        while (std::getline(items, item, ',')) {
            const auto dash = item.find('-');
            const int first = std::stoi(item.substr(0, dash));
            const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
            for (int at = first; at <= last; at += width) moves.push_back({width, at});
        }
    }
    return moves;
}

// A sequence is well formed when its moves follow each other without gap
// from offset 0 and end at n (or there are none, for n <= 0).
::testing::AssertionResult covers(const Moves& moves, int n) {
    int end = 0;
    for (const Move& move : moves) {
        if (move.at != end)
            return ::testing::AssertionFailure() << "a move at " << move.at << ", expected " << end;
        end += move.width;
    }
    if (end != (n > 0 ? n : 0)) return ::testing::AssertionFailure() << "the moves end at " << end;
    return ::testing::AssertionSuccess();
}

// Replays `moves` with the accesses of each unit in the copies' order: a
// byte or 4-byte move loads, then stores; a 16-byte step loads at i and
// i + 8, then stores at i and i + 8; a main step is a 16-byte step at i,
// then one at i + 16.
void replay(const Moves& moves, unsigned char* dst, const unsigned char* src) {
    auto step16 = [&](int at) {
        unsigned char low[8], high[8];
        std::memcpy(low, src + at, 8);
        std::memcpy(high, src + at + 8, 8);
        std::memcpy(dst + at, low, 8);
        std::memcpy(dst + at + 8, high, 8);
    };
    for (const Move& move : moves) {
        if (move.width <= 4) {
            unsigned char unit[4];
            std::memcpy(unit, src + move.at, move.width);
            std::memcpy(dst + move.at, unit, move.width);
        } else {
            step16(move.at);
            if (move.width == 32) step16(move.at + 16);
        }
    }
}

// The moves of a copy with n >= d from their closed form: the lead-in is d
// byte moves, or (d & 3) byte moves, (d & 12) / 4 four-byte moves and
// (d & 16) / 16 sixteen-byte steps; the main steps cover (n - d) / 32 * 32
// bytes; the rest r goes as r byte moves, or one 16-byte step when r >= 16,
// then (r & 12) / 4 four-byte moves and (r & 3) byte moves.
Moves closed_form(bool widest, int m, int n) {
    Moves moves;
    int at = 0;
    auto add = [&](int width, int count) {
        for (int k = 0; k < count; ++k, at += width) moves.push_back({width, at});
    };
    auto units = [&](int bytes, bool down) {  // the widest units of `bytes`, narrow first or wide first
        if (!widest) return add(1, bytes);
        if (down) {
            add(16, bytes / 16);
            add(4, (bytes & 12) / 4);
            add(1, bytes & 3);
        } else {
            add(1, bytes & 3);
            add(4, (bytes & 12) / 4);
            add(16, bytes / 16);
        }
    };
    const int d = m == 0 ? 0 : 32 - m;
    units(d, false);
    add(32, (n - d) / 32);
    units((n - d) % 32, true);
    return moves;
}

using Copy = int (*)(void*, void*, int);

struct Routine {
    const char* name;
    Copy copy;
};
const Routine kBytewise{"mmx_CopyMemory", &mmx_CopyMemory};
const Routine kWidest{"mmx_CopyMemory_test", &mmx_CopyMemory_test};

// Destination alignment m, count n, and the moves of each copy.
struct Case {
    int m;
    int n;
    const char* bytewise;  // mmx_CopyMemory
    const char* widest;    // mmx_CopyMemory_test
};

const Case kCases[] = {
    // The lead-in for each alignment, followed by one main step.
    {0, 32, "m0", "m0"},
    {1, 63, "b0-30 m31", "b0-2 w3,7,11 s15 m31"},
    {5, 59, "b0-26 m27", "b0-2 w3,7 s11 m27"},
    {13, 51, "b0-18 m19", "b0-2 s3 m19"},
    {16, 48, "b0-15 m16", "s0 m16"},
    {17, 47, "b0-14 m15", "b0-2 w3,7,11 m15"},
    {20, 44, "b0-11 m12", "w0,4,8 m12"},
    {28, 36, "b0-3 m4", "w0 m4"},
    {31, 33, "b0 m1", "b0 m1"},
    // Counts of 0 or less move nothing.
    {9, -1, "", ""},
    {9, 0, "", ""},
    {0, INT_MIN, "", ""},
    // Tails, and counts around and below d.
    {0, 64, "m0,32", "m0,32"},
    {0, 63, "m0 b32-62", "m0 s32 w48,52,56 b60-62"},
    {0, 16, "b0-15", "s0"},
    {0, 7, "b0-6", "w0 b4-6"},
    {5, 100, "b0-26 m27,59 b91-99", "b0-2 w3,7 s11 m27,59 w91,95 b99"},
    {13, 100, "b0-18 m19,51 b83-99", "b0-2 s3 m19,51 s83 b99"},
    {31, 40, "b0 m1 b33-39", "b0 m1 w33 b37-39"},
    {1, 32, "b0-31", "b0-2 w3,7,11 s15 b31"},
    {5, 10, "b0-9", "b0-2 w3 b7-9"},
    {5, 26, "b0-25", "b0-2 w3,7,11,15,19 b23-25"},
    {16, 15, "b0-14", "w0,4,8 b12-14"},
    {16, 16, "b0-15", "s0"},
    {28, 3, "b0-2", "b0-2"},
    {28, 4, "b0-3", "w0"},
};

std::string describe(const Routine& routine, int m, int n) {
    return std::string(routine.name) + " m=" + std::to_string(m) + " n=" + std::to_string(n);
}

// Distinct-looking bytes, so that a byte taken from the wrong offset shows.
unsigned char pattern(std::size_t i, unsigned salt) {
    return static_cast<unsigned char>(((i + salt) * 2654435761u) >> 24);
}

// Both ranges in one buffer, the destination at alignment m and `distance`
// bytes above the source (below it for a negative distance).
struct Overlap {
    static constexpr std::size_t kSize = 2048;
    static constexpr std::size_t kDestination =
        512;  // a multiple of 32, farther from either end than any distance
    alignas(64) unsigned char bytes[kSize];

    Overlap() {
        for (std::size_t i = 0; i < kSize; ++i) bytes[i] = pattern(i, 0);
    }
    unsigned char* dst(int m) { return bytes + kDestination + m; }
    unsigned char* src(int m, int distance) { return dst(m) - distance; }
};

// The copy and the replay of `moves` must leave the buffer alike, for every
// distance from 1 to 33 either way (so every source alignment), for ranges
// that share only one byte or none at all, the other's neighbour (where
// a copy that took them for apart gives the source's first byte, not its
// last, at the end of a destination above it), and for ranges apart; the
// first distance that differs is reported.
void expect_moves(const Routine& routine, int m, int n, const Moves& moves) {
    std::vector<int> distances;
    for (int k = 1; k <= 33; ++k) distances.push_back(k), distances.push_back(-k);
    if (n > 1) {
        for (int k : {n - 1, n, 1 - n, -n}) distances.push_back(k);
    }
    distances.push_back(n > 0 ? n + 40 : 40);
    for (int k : distances) {
        Overlap copied, replayed;
        ASSERT_EQ(routine.copy(copied.dst(m), copied.src(m, k), n), 1) << describe(routine, m, n);
        replay(moves, replayed.dst(m), replayed.src(m, k));
        for (std::size_t i = 0; i < Overlap::kSize; ++i) {
            if (copied.bytes[i] != replayed.bytes[i]) {
                ADD_FAILURE() << describe(routine, m, n) << ", destination " << k
                              << " bytes above the source (negative: below): first difference at offset "
                              << static_cast<long>(i) - static_cast<long>(Overlap::kDestination + m);
                return;  // one report per case and routine
            }
        }
    }
}

TEST(MmxCopy, CasesListWellFormedMoves) {
    for (const Case& c : kCases) {
        EXPECT_TRUE(covers(parse_moves(c.bytewise), c.n))
            << "m=" << c.m << " n=" << c.n << ": " << c.bytewise;
        EXPECT_TRUE(covers(parse_moves(c.widest), c.n)) << "m=" << c.m << " n=" << c.n << ": " << c.widest;
    }
}

TEST(MmxCopy, OverlappingCopiesMakeTheListedMovesAtEverySourceAlignment) {
    // Small overlapping copies take a path of their own from the entry
    // points once a disjoint copy has asked the processor what it has: one
    // goes first, so that every case below takes it.
    alignas(64) unsigned char from[256] = {1}, to[256] = {};
    ASSERT_EQ(mmx_CopyMemory(to, from, 200), 1);
    ASSERT_EQ(to[0], 1);
    for (const Case& c : kCases) {
        expect_moves(kBytewise, c.m, c.n, parse_moves(c.bytewise));
        expect_moves(kWidest, c.m, c.n, parse_moves(c.widest));
    }
}

TEST(MmxCopy, EveryDestinationAlignmentMakesTheMovesOfTheClosedForm) {
    for (int m = 0; m < 32; ++m) {
        const int d = m == 0 ? 0 : 32 - m;
        for (int rest : {0, 1, 3, 4, 15, 16, 17, 31, 32, 47, 63, 100}) {
            const int n = d + rest;
            ASSERT_TRUE(covers(closed_form(false, m, n), n));
            ASSERT_TRUE(covers(closed_form(true, m, n), n));
            expect_moves(kBytewise, m, n, closed_form(false, m, n));
            expect_moves(kWidest, m, n, closed_form(true, m, n));
        }
    }
}

// The plan of a copy, unit by unit, as the page-by-page path finds them:
// the unit that holds each offset.
Moves moves_of_plan(mmx::Units units, int m, int n) {
    alignas(32) static unsigned char destination[64];
    const mmx::MovePlan plan = mmx::plan_moves(units, destination + m, n);
    Moves moves;
    for (int at = 0; at < n;) {
        const mmx::Unit unit = mmx::unit_at(plan, at);
        for (int inside = at; inside < at + unit.width && inside < n; ++inside) {
            const mmx::Unit same = mmx::unit_at(plan, inside);
            if (same.at != unit.at || same.width != unit.width) return {{0, inside}};  // a unit that moved
        }
        moves.push_back({unit.width, unit.at});
        at = unit.at + unit.width;
    }
    return moves;
}

std::string spell(const Moves& moves) {
    std::string text;
    for (const Move& move : moves) text += " " + std::to_string(move.width) + "@" + std::to_string(move.at);
    return text;
}

TEST(MmxCopy, PlansPlaceEveryUnitWhereTheSequenceMakesIt) {
    for (const Case& c : kCases) {
        if (c.n <= 0) continue;
        EXPECT_EQ(spell(moves_of_plan(mmx::Units::kBytes, c.m, c.n)), spell(parse_moves(c.bytewise)))
            << "m=" << c.m << " n=" << c.n;
        EXPECT_EQ(spell(moves_of_plan(mmx::Units::kWidest, c.m, c.n)), spell(parse_moves(c.widest)))
            << "m=" << c.m << " n=" << c.n;
    }
    for (int m = 0; m < 32; ++m) {
        const int d = m == 0 ? 0 : 32 - m;
        for (int n = d > 0 ? d : 1; n <= d + 100; ++n) {
            EXPECT_EQ(spell(moves_of_plan(mmx::Units::kBytes, m, n)), spell(closed_form(false, m, n)))
                << "m=" << m << " n=" << n;
            EXPECT_EQ(spell(moves_of_plan(mmx::Units::kWidest, m, n)), spell(closed_form(true, m, n)))
                << "m=" << m << " n=" << n;
        }
    }
}

// Where the destination `n` bytes at alignment m can go in [lo, hi): at the
// lower or the upper end, with fewer than 32 bytes to spare.
unsigned char* lowest_at(unsigned char* lo, int m) { return lo + m; }
unsigned char* highest_at(unsigned char* hi, int n, int m) {
    const auto last = reinterpret_cast<std::uintptr_t>(hi - n);
    return hi - n - ((last - static_cast<std::uintptr_t>(m)) & 31);
}

TEST(MmxCopy, FencedCopiesTouchNothingOutsideTheirRanges) {
    const std::size_t size = platform::page_size();
    for (const Case& c : kCases) {
        if (c.n <= 0) continue;
        for (const Routine& routine : {kBytewise, kWidest}) {
            for (bool src_high : {false, true}) {
                for (bool dst_high : {false, true}) {
                    Fence src_fence(1), dst_fence(1);
                    for (std::size_t i = 0; i < size; ++i) src_fence.lo[i] = pattern(i, 1);
                    std::memset(dst_fence.lo, 0xA5, size);
                    unsigned char* src = src_high ? src_fence.hi - c.n : src_fence.lo;
                    unsigned char* dst =
                        dst_high ? highest_at(dst_fence.hi, c.n, c.m) : lowest_at(dst_fence.lo, c.m);
                    const std::string what = describe(routine, c.m, c.n) +
                                             (src_high ? ", source at the upper" : ", source at the lower") +
                                             " guard" +
                                             (dst_high ? ", destination high" : ", destination low");
                    int result;
                    int touches;
                    std::uintptr_t first_touch;
                    {
                        FenceWatch watch(src_fence, dst_fence);
                        result = routine.copy(dst, src, c.n);
                        touches = watch.touches;
                        first_touch = watch.first_touch;
                    }
                    EXPECT_EQ(result, 1) << what;
                    EXPECT_EQ(touches, 0)
                        << what << ": touched a guard page at offset "
                        << static_cast<long>(first_touch - reinterpret_cast<std::uintptr_t>(
                                                               dst_fence.contains(first_touch) ? dst : src));
                    EXPECT_EQ(std::memcmp(dst, src, static_cast<std::size_t>(c.n)), 0) << what;
                    std::size_t stray = 0;
                    for (std::size_t i = 0; i < size; ++i) {
                        const bool inside = dst_fence.lo + i >= dst && dst_fence.lo + i < dst + c.n;
                        if (!inside && dst_fence.lo[i] != 0xA5) ++stray;
                        if (src_fence.lo[i] != pattern(i, 1)) ++stray;
                    }
                    EXPECT_EQ(stray, 0u) << what << ": bytes changed outside the destination";
                }
            }
        }
    }
}

TEST(MmxCopy, NullPointerIsRefusedWithoutTouchingTheOtherRange) {
    Fence no_access(0), unused(0);
    void* untouchable = no_access.hi + 9;
    for (const Routine& routine : {kBytewise, kWidest}) {
        for (int n : {64, 1, 0, -1}) {
            FenceWatch watch(no_access, unused);
            EXPECT_EQ(routine.copy(nullptr, untouchable, n), 0)
                << describe(routine, 9, n) << ", null destination";
            EXPECT_EQ(routine.copy(untouchable, nullptr, n), 0) << describe(routine, 9, n) << ", null source";
            EXPECT_EQ(routine.copy(nullptr, nullptr, n), 0) << describe(routine, 9, n) << ", both null";
            EXPECT_EQ(watch.touches, 0) << describe(routine, 9, n);
        }
    }
}

TEST(MmxCopy, CountOfZeroOrLessReportsSuccessAndTouchesNothing) {
    Fence src_fence(0), dst_fence(0);
    for (const Routine& routine : {kBytewise, kWidest}) {
        for (int n : {0, -1, -32, INT_MIN}) {
            FenceWatch watch(src_fence, dst_fence);
            EXPECT_EQ(routine.copy(dst_fence.hi + 9, src_fence.hi + 3, n), 1) << describe(routine, 9, n);
            EXPECT_EQ(watch.touches, 0) << describe(routine, 9, n);
        }
    }
}

}  // namespace
}  // namespace vmheap::test
