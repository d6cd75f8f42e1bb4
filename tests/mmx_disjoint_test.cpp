// Copies between ranges that do not overlap, which take the page-by-page
// block path: the bytes, at every count up to 300 and around page sizes and
// at every destination and source alignment within 64 bytes, between fenced
// pages; and each block kind the processor has, called directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mmx/sequence.h"
#include "support/fence.h"
#include "vmheap.h"

namespace vmheap::test {
namespace {

using Copy = int (*)(void*, void*, int);
constexpr unsigned char kCanary = 0xA5;

const unsigned char* canaries() {
    static unsigned char bytes[128];
    std::memset(bytes, kCanary, sizeof bytes);
    return bytes;
}

unsigned char pattern(std::size_t i) { return static_cast<unsigned char>(((i + 7) * 2654435761u) >> 24); }

// A source and a destination fence of `pages` pages each. The source holds
// the pattern, the destination the canary.
struct Ranges {
    explicit Ranges(std::size_t pages)
        : src_fence(pages), dst_fence(pages), size(pages * platform::page_size()) {
        for (std::size_t i = 0; i < size; ++i) src_fence.lo[i] = pattern(i);
        std::memset(dst_fence.lo, kCanary, size);
    }
    Fence src_fence, dst_fence;
    std::size_t size;

    // A range of n bytes at alignment `offset` mod 64: at the fence's lower
    // end, or as close to its upper guard page as that alignment allows.
    static unsigned char* place(Fence& fence, std::size_t size, int n, int offset, bool high) {
        if (!high) return fence.lo + offset;
        const std::size_t start = size - static_cast<std::size_t>(n);
        return fence.lo + (start - ((start - static_cast<std::size_t>(offset)) & 63));
    }

    // Copies, then checks the destination against memcmp and its 64 bytes
    // on either side against the canary, and puts the canary back.
    ::testing::AssertionResult copy_and_check(Copy copy, int n, int dst_offset, int src_offset,
                                              bool src_high) {
        unsigned char* dst = place(dst_fence, size, n, dst_offset, !src_high);
        unsigned char* src = place(src_fence, size, n, src_offset, src_high);
        if (copy(dst, src, n) != 1) return ::testing::AssertionFailure() << "the copy reported failure";
        const auto count = static_cast<std::size_t>(n);
        if (std::memcmp(dst, src, count) != 0) {
            std::size_t at = 0;
            while (dst[at] == src[at]) ++at;
            return ::testing::AssertionFailure() << "first wrong byte at offset " << at;
        }
        const std::size_t below = static_cast<std::size_t>(dst - dst_fence.lo) < 64 ? dst - dst_fence.lo : 64;
        const std::size_t above_room = size - static_cast<std::size_t>(dst - dst_fence.lo) - count;
        const std::size_t above = above_room < 64 ? above_room : 64;
        if (std::memcmp(dst - below, canaries(), below) != 0)
            return ::testing::AssertionFailure() << "wrote below";
        if (std::memcmp(dst + count, canaries(), above) != 0)
            return ::testing::AssertionFailure() << "wrote above";
        std::memset(dst, kCanary, count);
        return ::testing::AssertionSuccess();
    }

    bool source_intact() const {
        for (std::size_t i = 0; i < size; ++i) {
            if (src_fence.lo[i] != pattern(i)) return false;
        }
        return true;
    }
};

struct Routine {
    const char* name;
    Copy copy;
};

// Every destination and source alignment from 0 to 63 at each count. The
// source lies at its fence's upper end and the destination at its lower
// end, or the other way round, alternating with the alignments, so that
// each count meets both guard pages of both ranges at a distance of 0 to
// 63 bytes.
std::vector<int> all_offsets() {
    std::vector<int> offsets;
    for (int k = 0; k < 64; ++k) offsets.push_back(k);
    return offsets;
}

void expect_copies(const Routine& routine, Ranges& ranges, const std::vector<int>& counts,
                   const std::vector<int>& src_offsets = all_offsets()) {
    for (int n : counts) {
        for (int dst_offset = 0; dst_offset < 64; ++dst_offset) {
            for (int src_offset : src_offsets) {
                const bool src_high = ((dst_offset + src_offset) & 1) == 0;
                const auto result = ranges.copy_and_check(routine.copy, n, dst_offset, src_offset, src_high);
                if (!result) {
                    ADD_FAILURE() << routine.name << " n=" << n << " destination +" << dst_offset
                                  << " source +" << src_offset
                                  << (src_high ? ", source high" : ", source low") << ": "
                                  << result.message();
                    return;  // one report per routine
                }
            }
        }
        ASSERT_TRUE(ranges.source_intact()) << routine.name << " n=" << n << " wrote into its source";
    }
}

std::vector<int> small_counts() {
    std::vector<int> counts;
    for (int n = 0; n <= 300; ++n) counts.push_back(n);
    return counts;
}

// Counts around one, two and three pages.
std::vector<int> page_counts() {
    const int page = static_cast<int>(platform::page_size());
    return {page - 33, page - 1, page, page + 1, page + 31, 2 * page - 17, 2 * page + 64, 3 * page - 64};
}

const Routine kEntryPoints[] = {{"mmx_CopyMemory", &mmx_CopyMemory},
                                {"mmx_CopyMemory_test", &mmx_CopyMemory_test}};

TEST(MmxDisjointCopy, EveryCountUpTo300AtEveryAlignmentGivesTheSourceBytes) {
    Ranges ranges(1);
    for (const Routine& routine : kEntryPoints) expect_copies(routine, ranges, small_counts());
}

// The one-page blocks' widths beyond 300 bytes: on either side of 512 and
// 1024, where the blocks of loads from both ends give way to the loop.
TEST(MmxDisjointCopy, CountsAroundTheWideBlocksSizesAtEveryAlignmentGiveTheSourceBytes) {
    Ranges ranges(1);
    const std::vector<int> counts = {301, 384, 511, 512, 513, 600, 767, 768, 1000, 1023, 1024, 1025, 2000};
    for (const Routine& routine : kEntryPoints) expect_copies(routine, ranges, counts);
}

TEST(MmxDisjointCopy, CountsAroundPageSizesAtEveryAlignmentGiveTheSourceBytes) {
    Ranges ranges(4);
    for (const Routine& routine : kEntryPoints) expect_copies(routine, ranges, page_counts());
}

// Each block kind, whichever the processor would pick, through the page
// cuts of both sequences; every destination alignment, and source
// alignments that differ from it by 0, 1, 7, 13, 32 and 63 among others.
template <mmx::Units units, mmx::Blocks blocks>
int copy_with(void* destination, void* source, int count) {
    if (count > 0) {
        mmx::copy_disjoint(units, static_cast<mmx::Byte*>(destination), static_cast<const mmx::Byte*>(source),
                           count, blocks);
    }
    asm volatile("emms");
    return 1;
}

TEST(MmxDisjointCopy, EveryBlockKindOfThisProcessorGivesTheSourceBytes) {
    const struct {
        mmx::Blocks blocks;
        Routine bytewise, widest;
    } kinds[] = {
        {mmx::Blocks::kMmx,
         {"MMX blocks, byte units", &copy_with<mmx::Units::kBytes, mmx::Blocks::kMmx>},
         {"MMX blocks, widest units", &copy_with<mmx::Units::kWidest, mmx::Blocks::kMmx>}},
        {mmx::Blocks::kSse2,
         {"SSE2 blocks, byte units", &copy_with<mmx::Units::kBytes, mmx::Blocks::kSse2>},
         {"SSE2 blocks, widest units", &copy_with<mmx::Units::kWidest, mmx::Blocks::kSse2>}},
        {mmx::Blocks::kAvx,
         {"AVX blocks, byte units", &copy_with<mmx::Units::kBytes, mmx::Blocks::kAvx>},
         {"AVX blocks, widest units", &copy_with<mmx::Units::kWidest, mmx::Blocks::kAvx>}},
        {mmx::Blocks::kAvx512,
         {"AVX-512 blocks, byte units", &copy_with<mmx::Units::kBytes, mmx::Blocks::kAvx512>},
         {"AVX-512 blocks, widest units", &copy_with<mmx::Units::kWidest, mmx::Blocks::kAvx512>}},
        {mmx::Blocks::kStrings,
         {"string moves, byte units", &copy_with<mmx::Units::kBytes, mmx::Blocks::kStrings>},
         {"string moves, widest units", &copy_with<mmx::Units::kWidest, mmx::Blocks::kStrings>}},
        {mmx::Blocks::kAvx512Down,
         {"AVX-512 blocks from their end down, byte units",
          &copy_with<mmx::Units::kBytes, mmx::Blocks::kAvx512Down>},
         {"AVX-512 blocks from their end down, widest units",
          &copy_with<mmx::Units::kWidest, mmx::Blocks::kAvx512Down>}},
    };
    Ranges small(1), large(4);
    for (const auto& kind : kinds) {
        // Every processor has the string moves; the AVX-512 pieces down need
        // AVX-512.
        const mmx::Blocks needs =
            kind.blocks == mmx::Blocks::kAvx512Down ? mmx::Blocks::kAvx512 : kind.blocks;
        if (kind.blocks != mmx::Blocks::kStrings && needs > mmx::fastest_blocks()) continue;
        expect_copies(kind.bytewise, small, small_counts(), {0, 1, 7, 13, 32, 63});
        expect_copies(kind.widest, large, page_counts(), {0, 1, 7, 13, 32, 63});
    }
}

// Copies of up to 300 bytes and around a page that cross a page boundary of
// the destination, with the destination from 0 to a page above the source
// modulo the page size: the distances below 256 take the pieces copied from
// their ends down (AVX, and AVX-512 where asked for), the others the
// forward runs. Through the entry
// points, each block kind the processor has, and the string moves.
TEST(MmxDisjointCopy, CopiesAcrossAPageBoundaryAtEveryDistanceModuloThePageGiveTheSourceBytes) {
    const int page = static_cast<int>(platform::page_size());
    std::vector<Routine> routines(std::begin(kEntryPoints), std::end(kEntryPoints));
    routines.push_back({"SSE2 blocks", &copy_with<mmx::Units::kWidest, mmx::Blocks::kSse2>});
    routines.push_back({"string moves", &copy_with<mmx::Units::kWidest, mmx::Blocks::kStrings>});
    if (mmx::fastest_blocks() >= mmx::Blocks::kAvx) {
        routines.push_back({"AVX blocks, byte units", &copy_with<mmx::Units::kBytes, mmx::Blocks::kAvx>});
        routines.push_back({"AVX blocks, widest units", &copy_with<mmx::Units::kWidest, mmx::Blocks::kAvx>});
    }
    if (mmx::fastest_blocks() >= mmx::Blocks::kAvx512) {
        routines.push_back(
            {"AVX-512 blocks, byte units", &copy_with<mmx::Units::kBytes, mmx::Blocks::kAvx512>});
        routines.push_back(
            {"AVX-512 blocks, widest units", &copy_with<mmx::Units::kWidest, mmx::Blocks::kAvx512>});
        routines.push_back({"AVX-512 blocks from their end down",
                            &copy_with<mmx::Units::kWidest, mmx::Blocks::kAvx512Down>});
    }
    const int aheads[] = {0,   1,   31,  32,  33,  63,  64,       65,       127,
                          128, 129, 200, 255, 256, 257, page - 1, page - 32};
    const int before_edge[] = {1, 17, 32, 33, 64, 100, 200, 256};
    std::vector<int> counts;
    for (int n = 1; n <= 300; n += 1 + n / 64) counts.push_back(n);
    for (int n : {page - 1, page, page + 1, page + 200}) counts.push_back(n);
    Ranges ranges(3);
    for (const Routine& routine : routines) {
        for (int ahead : aheads) {
            for (int k : before_edge) {
                const int dst_offset = page - k;
                const int src_offset = ((dst_offset - ahead) % page + page) % page;
                unsigned char* dst = ranges.dst_fence.lo + dst_offset;
                unsigned char* src = ranges.src_fence.lo + src_offset;
                for (int n : counts) {
                    if (n <= k) continue;  // crosses the boundary
                    const auto count = static_cast<std::size_t>(n);
                    SCOPED_TRACE(std::string(routine.name) + " n=" + std::to_string(n) +
                                 " destination at page - " + std::to_string(k) + ", " +
                                 std::to_string(ahead) + " above the source");
                    ASSERT_EQ(routine.copy(dst, src, n), 1);
                    ASSERT_EQ(std::memcmp(dst, src, count), 0);
                    ASSERT_EQ(std::memcmp(dst - 64, canaries(), 64), 0) << "wrote below";
                    ASSERT_EQ(std::memcmp(dst + count, canaries(), 64), 0) << "wrote above";
                    std::memset(dst, kCanary, count);
                }
            }
        }
        ASSERT_TRUE(ranges.source_intact()) << routine.name << " wrote into its source";
    }
}

// The counts for which the entry points may choose the string moves or the
// AVX-512 pages (from 32 KiB on, by count and placement), at distances
// modulo the page where the source's boundaries lie on a main step's start
// or inside one, near the destination's or far from it: the bytes, and
// nothing written around them.
TEST(MmxDisjointCopy, LargeCopiesAtEveryKindOfDistanceGiveTheSourceBytes) {
    const int page = static_cast<int>(platform::page_size());
    const int counts[] = {(32 << 10) - 1, 32 << 10, 100000, (256 << 10) + 5, (1 << 20) + 3};
    const int aheads[] = {0, 1, 13, 63, 64, 100, 255, 256, 2048, page - 1};
    constexpr int kRoom = 2 * 4096 + 128;
    std::vector<unsigned char> source((1 << 20) + kRoom), destination((1 << 20) + kRoom);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = pattern(i);
    const auto page_of = [page](const unsigned char* p) {
        return static_cast<int>(reinterpret_cast<std::uintptr_t>(p) % static_cast<std::uintptr_t>(page));
    };
    for (const Routine& routine : kEntryPoints) {
        for (int n : counts) {
            for (int ahead : aheads) {
                for (int dst_offset : {0, 44}) {
                    // The destination 64 + dst_offset bytes past a page boundary,
                    // the source `ahead` bytes below it modulo the page.
                    unsigned char* dst =
                        destination.data() + (page - page_of(destination.data())) + 64 + dst_offset;
                    const int src_at = ((page_of(dst) - ahead) % page + page) % page;
                    const unsigned char* src =
                        source.data() + ((src_at - page_of(source.data())) % page + page) % page;
                    std::memset(destination.data(), kCanary, destination.size());
                    ASSERT_EQ(routine.copy(dst, const_cast<unsigned char*>(src), n), 1);
                    const std::string what = std::string(routine.name) + " n=" + std::to_string(n) +
                                             ", destination " + std::to_string(ahead) + " above the source";
                    ASSERT_EQ(std::memcmp(dst, src, static_cast<std::size_t>(n)), 0) << what;
                    ASSERT_EQ(std::memcmp(dst - 64, canaries(), 64), 0) << what << ": wrote below";
                    ASSERT_EQ(std::memcmp(dst + n, canaries(), 64), 0) << what << ": wrote above";
                }
            }
        }
    }
}

// Copies larger than the caches stream their stores: the bytes are the
// same, from each end of a page and across every page of the copy.
TEST(MmxDisjointCopy, StreamedCopiesGiveTheSourceBytes) {
    constexpr int kCount = (8 << 20) + 4096 + 77;
    std::vector<unsigned char> source(kCount + 128), destination(kCount + 128);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = pattern(i);
    std::vector<Routine> routines(std::begin(kEntryPoints), std::end(kEntryPoints));
    routines.push_back({"SSE2 blocks", &copy_with<mmx::Units::kWidest, mmx::Blocks::kSse2>});
    if (mmx::fastest_blocks() >= mmx::Blocks::kAvx) {
        routines.push_back({"AVX blocks", &copy_with<mmx::Units::kBytes, mmx::Blocks::kAvx>});
    }
    if (mmx::fastest_blocks() >= mmx::Blocks::kAvx512) {
        // Copies that stream take AVX's moves.
        routines.push_back({"AVX-512 blocks", &copy_with<mmx::Units::kBytes, mmx::Blocks::kAvx512>});
    }
    for (const Routine& routine : routines) {
        for (int dst_offset : {0, 1, 13, 63}) {
            for (int src_offset : {0, 5}) {
                std::memset(destination.data(), kCanary, destination.size());
                ASSERT_EQ(routine.copy(destination.data() + dst_offset, source.data() + src_offset, kCount),
                          1);
                const std::string what = std::string(routine.name) + " destination +" +
                                         std::to_string(dst_offset) + " source +" +
                                         std::to_string(src_offset);
                ASSERT_EQ(std::memcmp(destination.data() + dst_offset, source.data() + src_offset, kCount), 0)
                    << what;
                ASSERT_EQ(std::memcmp(destination.data(), canaries(), static_cast<std::size_t>(dst_offset)),
                          0)
                    << what;
                ASSERT_EQ(std::memcmp(destination.data() + dst_offset + kCount, canaries(), 128 - dst_offset),
                          0)
                    << what;
            }
        }
    }
}

}  // namespace
}  // namespace vmheap::test
