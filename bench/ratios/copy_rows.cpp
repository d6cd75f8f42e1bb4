// Row 4: the two MMX copies beside memcpy and beside a bare 32-byte MMX
// loop (called as a function, with its EMMS), 64 B to 64 MiB. The source
// lies on a 64-byte boundary; the destination lies on one too, or 1 or 13
// bytes past one, since glibc's memcpy changes strategy with the ranges'
// relative alignment. Disjoint copies go between two buffers; overlapping
// ones within one, the source half the count above the destination's
// 64-byte boundary, where the copies make their move sequence and the bare
// loop is the floor. Figures are ns per KiB copied: the median of the
// samples the cell's rounds give each routine (copy_cell).
//
// From 1 MiB on, where the ranges come from the outer caches, two more
// routines show what the page order costs: glibc's memcpy copies such
// ranges in one pass from their end down, which a copy that faults in the
// move sequence's order may not do, since it would meet the last page
// first. "one-pass-down" is that pass with the library's own block moves;
// "pages-down" is the least a copy in page order can do (each page of the
// destination as one block from its end down, nothing else; it meets the
// pages as the sequence does at these three offsets, where a source page
// boundary lies in the first 16 bytes of a destination page or on it).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "mmx/blocks.h"
#include "results.h"
#include "rows.h"
#include "vmheap.h"

namespace bench {
namespace {

using Copy = int (*)(void*, void*, int);

int libc_memcpy(void* destination, void* source, int count) {
    std::memcpy(destination, source, static_cast<std::size_t>(count));
    return 1;
}

// The floor: 32 bytes a step through four MMX registers, no lead-in, no
// tail (every size here is a multiple of 32).
[[gnu::noinline, gnu::target("mmx")]] int bare_mmx_loop(void* destination, void* source, int count) {
    auto* to = static_cast<unsigned char*>(destination);
    const auto* from = static_cast<const unsigned char*>(source);
    long steps = count / 32;
    if (steps > 0) {
        asm volatile(
            "1:\n\t"
            "movq (%0), %%mm0\n\t"
            "movq 8(%0), %%mm1\n\t"
            "movq 16(%0), %%mm2\n\t"
            "movq 24(%0), %%mm3\n\t"
            "movq %%mm0, (%1)\n\t"
            "movq %%mm1, 8(%1)\n\t"
            "movq %%mm2, 16(%1)\n\t"
            "movq %%mm3, 24(%1)\n\t"
            "add $32, %0\n\t"
            "add $32, %1\n\t"
            "dec %2\n\t"
            "jnz 1b"
            : "+r"(from), "+r"(to), "+r"(steps)
            :
            : "mm0", "mm1", "mm2", "mm3", "memory", "cc");
    }
    asm volatile("emms");
    return 1;
}

int one_pass_down(void* destination, void* source, int count) {
    vmheap::mmx::copy_block_avx_down(static_cast<unsigned char*>(destination),
                                     static_cast<const unsigned char*>(source),
                                     static_cast<std::size_t>(count));
    return 1;
}

int pages_down(void* destination, void* source, int count) {
    auto* to = static_cast<unsigned char*>(destination);
    const auto* from = static_cast<const unsigned char*>(source);
    const auto n = static_cast<std::size_t>(count);
    for (std::size_t at = 0; at < n;) {
        std::size_t piece =
            vmheap::mmx::kPage - (reinterpret_cast<std::uintptr_t>(to + at) & (vmheap::mmx::kPage - 1));
        if (piece > n - at) piece = n - at;
        if (piece > 64) {
            vmheap::mmx::copy_block_avx_down(to + at, from + at, piece);
        } else {
            std::memcpy(to + at, from + at, piece);
        }
        at += piece;
    }
    return 1;
}

struct Routine {
    const char* name;
    Copy copy;
    long from_size = 0;  // timed only from this size on
};
constexpr long kOrderFrom = 1L << 20;
const Routine kRoutines[] = {{"mmx_CopyMemory", &mmx_CopyMemory},
                             {"mmx_CopyMemory_test", &mmx_CopyMemory_test},
                             {"memcpy", &libc_memcpy},
                             {"bare-mmx", &bare_mmx_loop},
                             {"pages-down", &pages_down, kOrderFrom},
                             {"one-pass-down", &one_pass_down, kOrderFrom}};
const Routine kOverlapping[] = {{"mmx_CopyMemory", &mmx_CopyMemory},
                                {"mmx_CopyMemory_test", &mmx_CopyMemory_test},
                                {"bare-mmx", &bare_mmx_loop}};
constexpr long kLargest = 64L << 20;
const long kOffsets[] = {0, 1, 13};
// Where glibc's memcpy drops to a few GB/s: its rep movsb range, with the
// destination 1 to 16 bytes past the source's alignment.
constexpr long kCollapseFrom = 4L << 10, kCollapseTo = 256L << 10;

std::vector<long> sizes() {
    std::vector<long> all;
    for (long size = 64; size <= kLargest; size *= 4) all.push_back(size);
    return all;
}

std::string size_name(long size) {
    if (size >= (1L << 20)) return std::to_string(size >> 20) + " MiB";
    if (size >= (1L << 10)) return std::to_string(size >> 10) + " KiB";
    return std::to_string(size) + " B";
}

std::string key_for(const char* routine, long size, long offset) {
    return std::string("copy/") + routine + "/" + std::to_string(size) + "/+" + std::to_string(offset);
}
std::string overlap_key_for(const char* routine, long size, long offset) {
    return std::string("overlap/") + routine + "/" + std::to_string(size) + "/+" + std::to_string(offset);
}

// Two buffers for the disjoint copies and one for the overlapping ones,
// each touched before any copy is timed.
unsigned char* buffer(int which) {
    static unsigned char* buffers[3] = {nullptr, nullptr, nullptr};
    const long bytes = which == 2 ? kLargest + kLargest / 2 + 128 : kLargest + 128;
    if (buffers[which] == nullptr) {
        buffers[which] = static_cast<unsigned char*>(std::aligned_alloc(64, static_cast<std::size_t>(bytes)));
        std::memset(buffers[which], 0x5A + which, static_cast<std::size_t>(bytes));
    }
    return buffers[which];
}

// A cell's routines take turns on the same buffers: each round times a
// burst of every routine, the order turned by one from round to round, and
// gives each routine one sample. So every routine of a cell meets the same
// state of the caches (the ranges the one before it copied) and the same
// spell of the machine, and the cell's ratios compare figures measured
// within milliseconds of each other instead of seconds apart. The cell's
// repetitions interleave with the other benchmarks', as elsewhere.
constexpr int kRoundsPerRepetition = 9;
constexpr double kBurstNs = 2e6;

double now_ns() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// ns for `times` calls of `copy`.
double time_burst(const Routine& routine, unsigned char* destination, unsigned char* source, long size,
                  long times) {
    const double start = now_ns();
    for (long i = 0; i < times; ++i) {
        benchmark::DoNotOptimize(routine.copy(destination, source, static_cast<int>(size)));
        benchmark::ClobberMemory();
    }
    return now_ns() - start;
}

// The routines of page order use AVX moves, which AVX-512 processors have too.
bool order_rows_timed() { return vmheap::mmx::fastest_blocks() >= vmheap::mmx::Blocks::kAvx; }

bool timed_at(const Routine& routine, long size) {
    return routine.from_size == 0 || (size >= routine.from_size && order_rows_timed());
}

void copy_cell(benchmark::State& state, bool overlapping) {
    const long size = state.range(0);
    const long offset = state.range(1);
    unsigned char* destination = (overlapping ? buffer(2) : buffer(0)) + offset;
    unsigned char* source = overlapping ? buffer(2) + size / 2 : buffer(1);
    const Routine* routines = overlapping ? kOverlapping : kRoutines;
    const std::size_t count = overlapping ? std::size(kOverlapping) : std::size(kRoutines);
    for (auto _ : state) {
        // A few calls of each bring the ranges back into the caches after
        // the benchmark before; the slowest sets the burst's length (timed
        // over enough calls that the clock's own cost does not count).
        const long probe = size < (64L << 10) ? 64 : 1;
        double slowest = 1;
        for (std::size_t r = 0; r < count; ++r) {
            if (!timed_at(routines[r], size)) continue;
            time_burst(routines[r], destination, source, size, probe);
            const double once =
                time_burst(routines[r], destination, source, size, probe) / static_cast<double>(probe);
            if (once > slowest) slowest = once;
        }
        const long times = slowest >= kBurstNs ? 1 : static_cast<long>(kBurstNs / slowest);
        for (int round = 0; round < kRoundsPerRepetition; ++round) {
            for (std::size_t turn = 0; turn < count; ++turn) {
                const Routine& routine = routines[(turn + static_cast<std::size_t>(round)) % count];
                if (!timed_at(routine, size)) continue;
                const double ns = time_burst(routine, destination, source, size, times);
                add_sample((overlapping ? overlap_key_for : key_for)(routine.name, size, offset),
                           ns / static_cast<double>(times) / (static_cast<double>(size) / 1024));
            }
        }
    }
}

}  // namespace

namespace {

double gb_per_s(const std::string& key) {
    const double ns_per_kib = ns_per_item(key);
    return ns_per_kib > 0 ? 1024 / ns_per_kib : -1;
}

void print_figure(double value, const char* format) {
    if (value > 0) {
        std::printf(format, value);
    } else {
        std::printf(" %8s", "-");
    }
}

void print_header(const char* title) {
    std::printf("\n%s\n%-22s %6s", title, "routine", "offset");
    for (long size : sizes()) std::printf(" %8s", size_name(size).c_str());
    std::printf("\n");
}

}  // namespace

void print_copy_matrix() {
    std::printf(
        "\nCopy figures: each the median of %d samples, taken in turn with the other routines of its cell.\n",
        kRepetitions * kRoundsPerRepetition);
    print_header("Disjoint copies, GB/s (destination offset from a 64-byte boundary; source aligned):");
    for (long offset : kOffsets) {
        for (const Routine& routine : kRoutines) {
            std::printf("%-22s %6ld", routine.name, offset);
            for (long size : sizes()) print_figure(gb_per_s(key_for(routine.name, size, offset)), " %8.2f");
            std::printf("\n");
        }
    }
    print_header(
        "Overlapping copies, GB/s (source half the count above the destination's 64-byte boundary):");
    for (long offset : kOffsets) {
        for (const Routine& routine : kOverlapping) {
            std::printf("%-22s %6ld", routine.name, offset);
            for (long size : sizes())
                print_figure(gb_per_s(overlap_key_for(routine.name, size, offset)), " %8.2f");
            std::printf("\n");
        }
    }
    // Throughput ratios at every size and offset, the goals' cells in one
    // place: disjoint ÷ memcpy, ÷ the better of memcpy and the bare loop,
    // and overlapping ÷ the bare loop on the same ranges.
    const struct {
        const char* title;
        bool overlapping;
        bool better_of_both;
    } tables[] = {{"Disjoint copies ÷ memcpy:", false, false},
                  {"Disjoint copies ÷ the better of memcpy and the bare MMX loop:", false, true},
                  {"Overlapping copies ÷ the bare MMX loop on the same ranges:", true, false}};
    for (const auto& table : tables) {
        print_header(table.title);
        for (long offset : kOffsets) {
            for (const char* copy : {"mmx_CopyMemory", "mmx_CopyMemory_test"}) {
                std::printf("%-22s %6ld", copy, offset);
                for (long size : sizes()) {
                    double ratio = -1;
                    if (table.overlapping) {
                        const double mine = gb_per_s(overlap_key_for(copy, size, offset));
                        const double floor = gb_per_s(overlap_key_for("bare-mmx", size, offset));
                        if (mine > 0 && floor > 0) ratio = mine / floor;
                    } else {
                        const double mine = gb_per_s(key_for(copy, size, offset));
                        double reference = gb_per_s(key_for("memcpy", size, offset));
                        if (table.better_of_both) {
                            const double floor = gb_per_s(key_for("bare-mmx", size, offset));
                            if (floor > reference) reference = floor;
                        }
                        if (mine > 0 && reference > 0) ratio = mine / reference;
                    }
                    print_figure(ratio, " %8.2f");
                }
                std::printf("\n");
            }
        }
    }
}

void register_copy_rows() {
    for (long size : sizes()) {
        for (long offset : kOffsets) {
            for (bool overlapping : {false, true}) {
                benchmark::RegisterBenchmark(overlapping ? "overlap/cell" : "copy/cell", copy_cell,
                                             overlapping)
                    ->Args({size, offset})
                    ->Iterations(1)
                    ->Repetitions(kRepetitions)
                    ->UseRealTime();
            }
        }
    }
    // Throughput ratios: the time of the reference over the time of the copy.
    for (const char* copy : {"mmx_CopyMemory", "mmx_CopyMemory_test"}) {
        for (long offset : kOffsets) {
            Ratio by_size{"4 copy",
                          std::string("throughput of ") + copy + " ÷ memcpy, disjoint, destination +" +
                              std::to_string(offset) + ", worst size",
                          {},
                          Ratio::kAtLeast,
                          1.0};
            for (long size : sizes()) {
                by_size.cases.push_back(
                    {size_name(size), key_for("memcpy", size, offset), key_for(copy, size, offset)});
            }
            add_ratio(by_size);
        }
        for (long offset : kOffsets) {
            Ratio by_size{"4 copy",
                          std::string("throughput of ") + copy + " ÷ bare MMX loop, disjoint, destination +" +
                              std::to_string(offset) + ", worst size",
                          {},
                          Ratio::kAtLeast,
                          1.0};
            for (long size : sizes()) {
                by_size.cases.push_back(
                    {size_name(size), key_for("bare-mmx", size, offset), key_for(copy, size, offset)});
            }
            add_ratio(by_size);
        }
        for (long offset : {1L, 13L}) {
            Ratio collapse{"4 copy",
                           std::string("throughput of ") + copy + " ÷ memcpy where memcpy collapses (" +
                               size_name(kCollapseFrom) + " to " + size_name(kCollapseTo) +
                               "), destination +" + std::to_string(offset) + ", worst size",
                           {},
                           Ratio::kAtLeast,
                           5.0};
            for (long size = kCollapseFrom; size <= kCollapseTo; size *= 4) {
                collapse.cases.push_back(
                    {size_name(size), key_for("memcpy", size, offset), key_for(copy, size, offset)});
            }
            add_ratio(collapse);
        }
        for (long offset : kOffsets) {
            Ratio overlapping{"4 copy",
                              std::string("throughput of ") + copy +
                                  " ÷ bare MMX loop, overlapping, 256 B and up, destination +" +
                                  std::to_string(offset) + ", worst size",
                              {},
                              Ratio::kAtLeast,
                              0.9};
            for (long size : sizes()) {
                if (size < 256) continue;
                overlapping.cases.push_back({size_name(size), overlap_key_for("bare-mmx", size, offset),
                                             overlap_key_for(copy, size, offset)});
            }
            add_ratio(overlapping);
        }
    }
    // glibc's memcpy against itself: misaligned ranges, at the size where
    // they cost it most.
    for (long offset : {1L, 13L}) {
        Ratio memcpy_alignment{"4 copy",
                               "throughput of memcpy, destination +" + std::to_string(offset) +
                                   " ÷ destination aligned, worst size",
                               {},
                               Ratio::kNone,
                               0,
                               true};
        for (long size : sizes()) {
            memcpy_alignment.cases.push_back(
                {size_name(size), key_for("memcpy", size, 0), key_for("memcpy", size, offset)});
        }
        add_ratio(memcpy_alignment);
    }
    // What the page order costs where memcpy makes one pass from the end
    // down: the least a copy in page order does, and that pass itself.
    if (!order_rows_timed()) return;
    for (const char* floor : {"pages-down", "one-pass-down"}) {
        for (long offset : kOffsets) {
            Ratio order{
                "4 copy",
                std::string("throughput of ") +
                    (floor[0] == 'p' ? "each destination page from its end down, nothing else (page order)"
                                     : "one pass from the end down (last page first)") +
                    " ÷ memcpy, disjoint, destination +" + std::to_string(offset) + ", worst of " +
                    size_name(kOrderFrom) + " and 4 MiB",
                {},
                Ratio::kNone,
                0,
                true};
            for (long size = kOrderFrom; size <= (4L << 20); size *= 4) {
                order.cases.push_back(
                    {size_name(size), key_for("memcpy", size, offset), key_for(floor, size, offset)});
            }
            add_ratio(order);
        }
    }
}

}  // namespace bench
