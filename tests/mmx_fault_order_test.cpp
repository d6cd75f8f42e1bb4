// What a guarded section sees of a copy between pages not yet committed:
// the order of the faults, one per page first touched, and the bytes the
// copy has stored at each fault, which is what it leaves when that fault is
// declined. The block path of disjoint ranges must show exactly what the
// move sequence shows, with every block kind, across page boundaries of
// either range at every distance from the start of a unit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "boundary/platform.h"
#include "mmx/sequence.h"
#include "vmheap.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vmheap::test {
namespace {

constexpr std::size_t kPages = 4;  // the reservations' size unless a test asks for more
constexpr unsigned char kCanary = 0xA5;
constexpr unsigned char kUncommitted = 0x5A;  // how a snapshot shows a page not yet committed

unsigned char pattern(std::size_t i) { return static_cast<unsigned char>(((i + 3) * 2654435761u) >> 24); }

// A reservation of `pages` pages, none committed.
struct Lazy {
    explicit Lazy(std::size_t pages)
        : bytes(pages * platform::page_size()), base(static_cast<unsigned char*>(platform::reserve(bytes))) {}
    ~Lazy() { platform::release(base, bytes); }
    Lazy(const Lazy&) = delete;
    Lazy& operator=(const Lazy&) = delete;
    bool contains(std::uintptr_t address) const {
        return address >= reinterpret_cast<std::uintptr_t>(base) &&
               address - reinterpret_cast<std::uintptr_t>(base) < bytes;
    }
    std::size_t bytes;
    unsigned char* base;
};

// The first touch of a page: which range (0 source, 1 destination) and the
// page's index in it.
struct Touch {
    int range;
    std::size_t page;
    bool operator==(const Touch& other) const { return range == other.range && page == other.page; }
};

// What one copy showed. Everything is sized before the copy starts: the
// filter runs in signal context and allocates nothing.
struct Record {
    std::vector<Touch> touches;
    std::vector<std::vector<unsigned char>> snapshots;  // the destination at each fault
    std::vector<unsigned char> final_bytes;
    bool overflow = false;
};

// The filter: commits the page of each first touch (a source page comes
// with the pattern, a destination page with the canary), after taking a
// snapshot of the destination. A copy between overlapping ranges runs
// inside the source's reservation, and the snapshots show that one.
struct Watch {
    std::size_t pages;
    Lazy source, destination;
    std::vector<char> committed[2];
    Record record;
    std::size_t faults = 0;
    int shown = 1;  // the range the snapshots show

    explicit Watch(std::size_t count) : pages(count), source(count), destination(count) {
        committed[0].assign(pages, 0);
        committed[1].assign(pages, 0);
        record.touches.resize(2 * pages);
        record.snapshots.assign(2 * pages, std::vector<unsigned char>(destination.bytes));
    }

    void snapshot(std::vector<unsigned char>& into) const {
        const std::size_t page = platform::page_size();
        for (std::size_t p = 0; p < pages; ++p) {
            if (committed[shown][p]) {
                std::memcpy(into.data() + p * page, (shown == 0 ? source : destination).base + p * page,
                            page);
            } else {
                std::memset(into.data() + p * page, kUncommitted, page);
            }
        }
    }

    static int on_fault(void* context, _EXCEPTION_POINTERS* pointers) {
        auto* watch = static_cast<Watch*>(context);
        if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
            return EXCEPTION_CONTINUE_SEARCH;
        const auto address = static_cast<std::uintptr_t>(pointers->ExceptionRecord->ExceptionInformation[1]);
        const int range = watch->source.contains(address) ? 0 : watch->destination.contains(address) ? 1 : -1;
        if (range < 0) return EXCEPTION_CONTINUE_SEARCH;
        const Lazy& lazy = range == 0 ? watch->source : watch->destination;
        const std::size_t page = platform::page_size();
        const std::size_t index = (address - reinterpret_cast<std::uintptr_t>(lazy.base)) / page;
        if (watch->committed[range][index] || watch->faults == watch->record.touches.size()) {
            watch->record.overflow = true;  // a fault on a committed page: reported, then declined
            return EXCEPTION_CONTINUE_SEARCH;
        }
        watch->snapshot(watch->record.snapshots[watch->faults]);
        watch->record.touches[watch->faults++] = {range, index};
        unsigned char* start = lazy.base + index * page;
        platform::commit(start, page);
        for (std::size_t i = 0; i < page; ++i) start[i] = range == 0 ? pattern(index * page + i) : kCanary;
        watch->committed[range][index] = 1;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
};

using Copy = void (*)(void* destination, const void* source, int count);

// With `overlapping`, the destination lies at dst_offset in the source's
// reservation. Each range is a reservation of `pages` pages.
Record run(Copy copy, std::size_t dst_offset, std::size_t src_offset, int n, bool overlapping = false,
           std::size_t pages = kPages) {
    Watch watch(pages);
    watch.shown = overlapping ? 0 : 1;
    {
        GuardedSection section(&Watch::on_fault, &watch);
        copy((overlapping ? watch.source : watch.destination).base + dst_offset,
             watch.source.base + src_offset, n);
    }
    watch.record.touches.resize(watch.faults);
    watch.record.snapshots.resize(watch.faults);
    watch.record.final_bytes.resize(watch.destination.bytes);
    watch.snapshot(watch.record.final_bytes);
    return std::move(watch.record);
}

// The copies under test, each followed by EMMS.
template <mmx::Units units>
void by_moves(void* destination, const void* source, int count) {
    mmx::copy_by_moves(units, static_cast<mmx::Byte*>(destination), static_cast<const mmx::Byte*>(source),
                       count);
    asm volatile("emms");
}
template <mmx::Units units, mmx::Blocks blocks>
void by_blocks(void* destination, const void* source, int count) {
    mmx::copy_disjoint(units, static_cast<mmx::Byte*>(destination), static_cast<const mmx::Byte*>(source),
                       count, blocks);
    asm volatile("emms");
}
template <mmx::Units units>
void entry_point(void* destination, const void* source, int count) {
    auto copy = units == mmx::Units::kBytes ? &mmx_CopyMemory : &mmx_CopyMemory_test;
    copy(destination, const_cast<void*>(source), count);
}

// A copy under test and the sequence it must show the faults of.
struct Contender {
    const char* what;
    Copy copy, reference;
};
const Contender kEntryPoints[] = {
    {"mmx_CopyMemory", &entry_point<mmx::Units::kBytes>, &by_moves<mmx::Units::kBytes>},
    {"mmx_CopyMemory_test", &entry_point<mmx::Units::kWidest>, &by_moves<mmx::Units::kWidest>}};

std::string spell(const std::vector<Touch>& touches) {
    std::string text;
    for (const Touch& t : touches) text += (t.range == 0 ? " s" : " d") + std::to_string(t.page);
    return text.empty() ? " (none)" : text;
}

// The first fault at which the snapshots differ, or -1.
long first_different_snapshot(const Record& a, const Record& b) {
    for (std::size_t k = 0; k < a.snapshots.size() && k < b.snapshots.size(); ++k) {
        if (a.snapshots[k] != b.snapshots[k]) return static_cast<long>(k);
    }
    return -1;
}

// The copy showed what its reference showed: no fault on a page already
// committed, the same faults in the same order, the same bytes stored at
// each, and the same bytes at the end.
::testing::AssertionResult same_record(const Record& got, const Record& expected) {
    if (expected.overflow || got.overflow) {
        return ::testing::AssertionFailure()
               << (got.overflow ? "the copy" : "the reference") << " faulted on a page already committed";
    }
    if (spell(got.touches) != spell(expected.touches)) {
        return ::testing::AssertionFailure()
               << "faults" << spell(got.touches) << ", the reference's" << spell(expected.touches);
    }
    const long k = first_different_snapshot(got, expected);
    if (k >= 0) return ::testing::AssertionFailure() << "the bytes stored at fault " << k;
    if (got.final_bytes != expected.final_bytes)
        return ::testing::AssertionFailure() << "the bytes at the end";
    return ::testing::AssertionSuccess();
}

// `copy` against `reference` over the same ranges of `pages` pages each.
::testing::AssertionResult faults_as(Copy copy, Copy reference, std::size_t dst_offset,
                                     std::size_t src_offset, int n, std::size_t pages) {
    const Record expected = run(reference, dst_offset, src_offset, n, false, pages);
    ::testing::AssertionResult result =
        same_record(run(copy, dst_offset, src_offset, n, false, pages), expected);
    if (!result) {
        result << ", destination +" << dst_offset << ", source +" << src_offset << ", n=" << n;
    }
    return result;
}

template <mmx::Units units>
void expect_same_faults(const char* name) {
    const std::size_t page = platform::page_size();
    struct Candidate {
        const char* what;
        Copy copy;
    };
    std::vector<Candidate> candidates = {{"the entry point", &entry_point<units>},
                                         {"MMX blocks", &by_blocks<units, mmx::Blocks::kMmx>}};
    if (mmx::fastest_blocks() >= mmx::Blocks::kSse2)
        candidates.push_back({"SSE2 blocks", &by_blocks<units, mmx::Blocks::kSse2>});
    if (mmx::fastest_blocks() >= mmx::Blocks::kAvx)
        candidates.push_back({"AVX blocks", &by_blocks<units, mmx::Blocks::kAvx>});
    if (mmx::fastest_blocks() == mmx::Blocks::kAvx512)
        candidates.push_back(
            {"AVX-512 blocks from their end down", &by_blocks<units, mmx::Blocks::kAvx512Down>});

    // Page offsets that put a boundary at each kind of place: on a unit's
    // start, inside a main step's first or second half, inside a lead-in
    // or tail unit, or not at all. The small counts end some ranges on the
    // last byte of their page (16 at page - 16, 31 at page - 31, 32, 64 and
    // 200 at page - 32, page - 64 and page - 200) and others a few bytes
    // past it, on either side of what is copied inline in one block.
    const std::size_t src_offsets[] = {0,        1,         13,        31,        133,       page - 1,
                                       page - 7, page - 13, page - 20, page - 32, page - 64, page - 200};
    const std::size_t dst_offsets[] = {0, 5, 16, 31, page - 1, page - 16, page - 31};
    const int counts[] = {16,
                          31,
                          32,
                          40,
                          64,
                          200,
                          static_cast<int>(page) - 40,
                          static_cast<int>(page) + 1,
                          2 * static_cast<int>(page) + 17,
                          3 * static_cast<int>(page) - 100};
    for (std::size_t src_offset : src_offsets) {
        for (std::size_t dst_offset : dst_offsets) {
            for (int n : counts) {
                const Record expected = run(&by_moves<units>, dst_offset, src_offset, n);
                for (const Candidate& candidate : candidates) {
                    const Record got = run(candidate.copy, dst_offset, src_offset, n);
                    const std::string what = std::string(name) + " through " + candidate.what +
                                             ", destination +" + std::to_string(dst_offset) + ", source +" +
                                             std::to_string(src_offset) + ", n=" + std::to_string(n);
                    ASSERT_TRUE(same_record(got, expected)) << what;
                }
            }
        }
    }
}

TEST(MmxFaultOrder, BlockPathFaultsAsTheByteSequenceDoes) {
    expect_same_faults<mmx::Units::kBytes>("mmx_CopyMemory");
}

TEST(MmxFaultOrder, BlockPathFaultsAsTheWidestSequenceDoes) {
    expect_same_faults<mmx::Units::kWidest>("mmx_CopyMemory_test");
}

// Overlapping ranges take the sequence, its main steps moved with wider
// registers where the processor has them: the same faults, the same bytes
// at each, and the same result, for the destination below or above the
// source by less than a main step, a half step or more, with source pages
// met at the start of the copy, inside a half step, and between halves.
TEST(MmxFaultOrder, OverlappingCopiesFaultAsTheirSequenceDoes) {
    const std::size_t page = platform::page_size();
    const long distances[] = {-100, -33, -16, -9, -8, -1, 1, 8, 9, 16, 17, 40, 300};
    const std::size_t src_offsets[] = {page + 0,     page + 5,      2 * page - 8,
                                       2 * page - 9, 2 * page - 24, 2 * page - 100};
    const int counts[] = {64, 200, static_cast<int>(page) + 40};
    for (auto copy : {&entry_point<mmx::Units::kBytes>, &entry_point<mmx::Units::kWidest>}) {
        const bool bytes = copy == &entry_point<mmx::Units::kBytes>;
        for (long distance : distances) {
            for (std::size_t src_offset : src_offsets) {
                for (int n : counts) {
                    const auto dst_offset =
                        static_cast<std::size_t>(static_cast<long>(src_offset) + distance);
                    const Record expected =
                        run(bytes ? &by_moves<mmx::Units::kBytes> : &by_moves<mmx::Units::kWidest>,
                            dst_offset, src_offset, n, true);
                    const Record got = run(copy, dst_offset, src_offset, n, true);
                    const std::string what = std::string(bytes ? "mmx_CopyMemory" : "mmx_CopyMemory_test") +
                                             ", destination " + std::to_string(distance) +
                                             " bytes from the source at +" + std::to_string(src_offset) +
                                             ", n=" + std::to_string(n);
                    ASSERT_TRUE(same_record(got, expected)) << what;
                }
            }
        }
    }
}

// An overlapping copy whose first main step loads across two source pages
// not yet touched: at every place of that boundary in the step's halves,
// where on x86-64 one 16-byte load meets both pages (two 8-byte ones, in
// the sequence), the destination above or below the source.
TEST(MmxFaultOrder, OverlappingFirstStepAcrossTwoFreshPagesFaultsAsItsSequenceDoes) {
    const std::size_t page = platform::page_size();
    const long destinations[] = {static_cast<long>(2 * page) - 32, static_cast<long>(2 * page),
                                 static_cast<long>(2 * page) + 32};  // each on a 32-byte boundary: no lead-in
    for (auto copy : {&entry_point<mmx::Units::kBytes>, &entry_point<mmx::Units::kWidest>}) {
        const bool bytes = copy == &entry_point<mmx::Units::kBytes>;
        for (std::size_t before = 1; before < 32; ++before) {  // source bytes below the boundary
            for (long dst_offset : destinations) {
                const std::size_t src_offset = 2 * page - before;
                const Record expected =
                    run(bytes ? &by_moves<mmx::Units::kBytes> : &by_moves<mmx::Units::kWidest>,
                        static_cast<std::size_t>(dst_offset), src_offset, 200, true);
                const Record got = run(copy, static_cast<std::size_t>(dst_offset), src_offset, 200, true);
                const std::string what = std::string(bytes ? "mmx_CopyMemory" : "mmx_CopyMemory_test") +
                                         ", destination +" + std::to_string(dst_offset) + ", source +" +
                                         std::to_string(src_offset);
                ASSERT_TRUE(same_record(got, expected)) << what;
            }
        }
    }
}

// A destination 1 to 255 bytes above its source modulo the page goes in
// pieces from their end down, and the whole destination pages inside the
// main steps in one run of pages: over several such pages, for every place
// of the source's boundary in a page (before, on and inside the first main
// steps, in either half of a step, in the narrower pieces of 64 bytes and
// fewer and past them), with main steps that begin on a destination page or
// after a lead-in, and copies that end exactly on a page boundary of either
// range, or a tail past one. The entry points take the widest blocks the
// processor has, and the pieces from their end down its choice takes for
// the count; AVX's and AVX-512's are also called directly.
TEST(MmxFaultOrder, CopiesDownOverManyPagesFaultAsTheSequenceDoes) {
    const std::size_t page = platform::page_size();
    constexpr std::size_t kMany = 8;
    const std::size_t aheads[] = {1, 8, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 80, 128, 200, 255};
    const std::size_t dst_offsets[] = {0, 16, 44, page - 1};
    std::vector<Contender> candidates(std::begin(kEntryPoints), std::end(kEntryPoints));
    if (mmx::fastest_blocks() >= mmx::Blocks::kAvx) {
        candidates.push_back({"AVX blocks, byte units", &by_blocks<mmx::Units::kBytes, mmx::Blocks::kAvx>,
                              &by_moves<mmx::Units::kBytes>});
    }
    if (mmx::fastest_blocks() == mmx::Blocks::kAvx512) {
        candidates.push_back({"AVX-512 blocks from their end down, widest units",
                              &by_blocks<mmx::Units::kWidest, mmx::Blocks::kAvx512Down>,
                              &by_moves<mmx::Units::kWidest>});
    }
    for (std::size_t ahead : aheads) {
        for (std::size_t dst_offset : dst_offsets) {
            const std::size_t src_offset = (dst_offset + page - ahead) % page;
            const int counts[] = {
                static_cast<int>(5 * page - dst_offset), static_cast<int>(5 * page - src_offset),
                static_cast<int>(5 * page - dst_offset + 24), static_cast<int>(6 * page + 100 - dst_offset)};
            for (int n : counts) {
                for (const Contender& candidate : candidates) {
                    const Record expected = run(candidate.reference, dst_offset, src_offset, n, false, kMany);
                    const Record got = run(candidate.copy, dst_offset, src_offset, n, false, kMany);
                    const std::string what = std::string(candidate.what) + ", destination +" +
                                             std::to_string(dst_offset) + ", source +" +
                                             std::to_string(src_offset) + ", n=" + std::to_string(n);
                    ASSERT_TRUE(same_record(got, expected)) << what;
                }
            }
        }
    }
}

// The moves wider than AVX's (AVX-512's runs, and its pieces from their
// end down), and the string moves: a page boundary of the source at every
// byte of the first and the last moves of a piece, that is every place
// within 320 bytes after and before a destination page
// boundary (the first 64-byte moves, the first 256-byte step, and the
// block up to it; the same at the end), with the destination at or just
// past a 256-byte boundary, or inside one, and copies over more than one
// whole destination page (the pages' loop), ending on a boundary or past
// one. Each block kind called directly, whatever the count; the entry
// points take them for the counts they are chosen for.
TEST(MmxFaultOrder, WiderAndStringMovesFaultAsTheSequenceDoesWithABoundaryAtEveryByteOfTheirEndMoves) {
#if defined(VMHEAP_VALGRIND)
    // valgrind (3.19) resumes a `rep movsb` whose store faulted with its
    // count already lowered, one byte short. Its CPUID has neither FSRM nor
    // AVX-512, so the copies choose neither move there.
    GTEST_SKIP() << "valgrind's rep movsb is not restartable";
#endif
    const std::size_t page = platform::page_size();
    std::vector<Contender> candidates = {
        {"string moves, byte units", &by_blocks<mmx::Units::kBytes, mmx::Blocks::kStrings>,
         &by_moves<mmx::Units::kBytes>},
        {"string moves, widest units", &by_blocks<mmx::Units::kWidest, mmx::Blocks::kStrings>,
         &by_moves<mmx::Units::kWidest>}};

    if (mmx::fastest_blocks() == mmx::Blocks::kAvx512) {
        candidates.push_back({"AVX-512 blocks, byte units",
                              &by_blocks<mmx::Units::kBytes, mmx::Blocks::kAvx512>,
                              &by_moves<mmx::Units::kBytes>});
        candidates.push_back({"AVX-512 blocks, widest units",
                              &by_blocks<mmx::Units::kWidest, mmx::Blocks::kAvx512>,
                              &by_moves<mmx::Units::kWidest>});
        candidates.push_back({"AVX-512 blocks from their end down, byte units",
                              &by_blocks<mmx::Units::kBytes, mmx::Blocks::kAvx512Down>,
                              &by_moves<mmx::Units::kBytes>});
        candidates.push_back({"AVX-512 blocks from their end down, widest units",
                              &by_blocks<mmx::Units::kWidest, mmx::Blocks::kAvx512Down>,
                              &by_moves<mmx::Units::kWidest>});
    }
    std::vector<std::size_t> aheads;  // the destination this far above the source modulo the page
    for (std::size_t b = 0; b <= 320; ++b) aheads.push_back(b);
    for (std::size_t b = page - 320; b < page; ++b) aheads.push_back(b);
    const std::size_t dst_offsets[] = {0, 31, 200};
    for (const Contender& candidate : candidates) {
        for (std::size_t ahead : aheads) {
            for (std::size_t dst_offset : dst_offsets) {
                const std::size_t src_offset = (dst_offset + page - ahead) % page;
                const int counts[] = {static_cast<int>(3 * page - dst_offset),
                                      static_cast<int>(3 * page + 70 - src_offset)};
                for (int n : counts) {
                    ASSERT_TRUE(faults_as(candidate.copy, candidate.reference, dst_offset, src_offset, n, 5))
                        << candidate.what;
                }
            }
        }
    }
}

// Copies of up to a page whose destination crosses a page boundary and
// whose source does not, through the entry points: the first part before
// the boundary and the second after it each on either side of the largest
// block copied inline, so that each part is copied inline, as a wide block
// reached by a jump, or as a wide block called first; with the source at
// the start of its page and at its end, so that the destination lies as
// many bytes above it as the second part holds (from its end down where
// that is 65 to 255).
TEST(MmxFaultOrder, CopiesUpToAPageAcrossTheDestinationsBoundaryFaultAsTheSequenceDoes) {
    const std::size_t page = platform::page_size();
    {
        // The first disjoint copy asks the processor, which the entry points'
        // own paths wait for.
        unsigned char from[8] = {1}, to[8] = {};
        ASSERT_EQ(mmx_CopyMemory(to, from, 8), 1);
    }
    const std::size_t parts[] = {1, 31, 64, 100, 255, 256, 257, 1000, page - 256, page - 1};
    for (const Contender& candidate : kEntryPoints) {
        for (std::size_t before : parts) {
            for (std::size_t after : parts) {
                const std::size_t n = before + after;
                if (n > page) continue;
                for (std::size_t src_offset : {std::size_t{0}, page - n}) {
                    ASSERT_TRUE(faults_as(candidate.copy, candidate.reference, page - before, src_offset,
                                          static_cast<int>(n), kPages))
                        << candidate.what;
                }
            }
        }
    }
}

// Copies large enough for the entry points to choose the string moves, or
// the AVX-512 runs next to them (each chosen by count and placement): over
// many pages, for the source's boundary on and around a main step's start
// and inside the first and last moves of a page.
TEST(MmxFaultOrder, LargeCopiesThroughTheEntryPointsFaultAsTheSequenceDoes) {
    const std::size_t page = platform::page_size();
    constexpr std::size_t kMany = 20;
    const std::size_t aheads[] = {0, 1, 13, 32, 63, 64, 100, 255, 256, 2048, 4032, page - 1};
    for (const Contender& candidate : kEntryPoints) {
        for (std::size_t ahead : aheads) {
            for (std::size_t dst_offset : {std::size_t{0}, std::size_t{44}}) {
                const std::size_t src_offset = (dst_offset + page - ahead) % page;
                const int n = static_cast<int>((kMany - 2) * page - dst_offset) + 24;
                ASSERT_TRUE(faults_as(candidate.copy, candidate.reference, dst_offset, src_offset, n, kMany))
                    << candidate.what;
            }
        }
    }
}

// The reference itself: a sequence that starts inside the last 20 bytes of
// a source page meets the source's next page inside its first main step,
// between that step's two halves, so after the first destination page.
TEST(MmxFaultOrder, MainStepAcrossASourcePageFaultsBetweenItsHalves) {
    const std::size_t page = platform::page_size();
    const Record record = run(&by_moves<mmx::Units::kBytes>, 0, page - 20, 64);
    EXPECT_EQ(spell(record.touches), " s0 d0 s1");
    ASSERT_EQ(record.snapshots.size(), 3u);
    // At the fault on s1 the first half of the step is stored, the second
    // half not yet.
    const std::vector<unsigned char>& at_s1 = record.snapshots[2];
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(at_s1[i], pattern(page - 20 + i)) << i;
    for (std::size_t i = 16; i < 32; ++i) EXPECT_EQ(at_s1[i], kCanary) << i;
}

}  // namespace
}  // namespace vmheap::test
