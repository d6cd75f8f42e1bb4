// The two copies beside memcpy at the placements users meet: disjoint
// copies from a page-aligned source to a destination d = (dst - src) mod
// 4096 bytes away, d in {0, 1, 13, 64, 255, 256, 2048, 4032, 4095}, with the
// destination above the source and below it, from 64 B to 64 MiB. Each cell
// is a ratio of throughputs, copy ÷ memcpy, each routine's best burst over
// rounds in which the routines take turns (the order turned by one each
// round), so that every routine meets the same spells of a shared machine,
// in several passes over the whole table.
// The output opens with the processor and glibc's memcpy, and closes with
// the worst and the median cell, and with how noisy the run was.
//
// `copy_bench --one ROUTINE SIZE D above|below CALLS` makes only CALLS
// calls of one routine (mmx_CopyMemory, mmx_CopyMemory_test or memcpy) on
// one cell, for counting instructions under callgrind or cachegrind.
#include <gnu/libc-version.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "mmx/choice.h"
#include "vmheap.h"

namespace {

using Copy = int (*)(void*, void*, int);

int libc_memcpy(void* destination, void* source, int count) {
    std::memcpy(destination, source, static_cast<std::size_t>(count));
    return 1;
}

struct Routine {
    const char* name;
    Copy copy;
};
const Routine kRoutines[] = {{"mmx_CopyMemory", &mmx_CopyMemory},
                             {"mmx_CopyMemory_test", &mmx_CopyMemory_test},
                             {"memcpy", &libc_memcpy}};
constexpr int kCopies = 2;  // the first two are the library's
constexpr int kMemcpy = 2;

const long kDistances[] = {0, 1, 13, 64, 255, 256, 2048, 4032, 4095};
const long kSizes[] = {64,        256,        1L << 10, 4L << 10, 16L << 10,
                       64L << 10, 256L << 10, 1L << 20, 4L << 20, 64L << 20};
constexpr long kLargest = 64L << 20;
constexpr std::size_t kPage = 4096;
constexpr int kRounds = 7;
// The whole table is measured this many times over, seconds apart, so that
// a slow spell of the machine meets a cell in one pass only.
constexpr int kPasses = 3;
constexpr double kBurstNs = 500e3;  // long enough that the clock's own cost does not count

std::string size_name(long size) {
    if (size >= (1L << 20)) return std::to_string(size >> 20) + " MiB";
    if (size >= (1L << 10)) return std::to_string(size >> 10) + " KiB";
    return std::to_string(size) + " B";
}

double now_ns() {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One region for every cell: the source page-aligned, the destination d
// bytes past a page boundary above it or below it, the two a few pages
// apart, all of it touched before any copy is timed.
struct Placement {
    unsigned char* source;
    unsigned char* destination;
};
unsigned char* region() {
    static unsigned char* base = nullptr;
    if (base == nullptr) {
        const std::size_t bytes = 2 * static_cast<std::size_t>(kLargest) + 16 * kPage;
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            std::perror("mmap");
            std::exit(1);
        }
        base = static_cast<unsigned char*>(p);
        std::memset(base, 0x5A, bytes);
    }
    return base;
}
Placement place(long size, long d, bool above) {
    unsigned char* base = region();
    const std::size_t span = (static_cast<std::size_t>(size) + kPage - 1) / kPage * kPage + 4 * kPage;
    const auto offset = static_cast<std::size_t>(d);
    if (above) return {base, base + span + offset};
    return {base + span, base + offset};
}

// ns per call over `times` calls. The loop keeps the ranges in registers:
// a load from the stack just after a copy's stores waits on any of them at
// its page offset, which would make a cell's figures depend on where the
// stack lies (256 bytes at d = 4032 ran at 0.88× memcpy with the
// destination above the source and 1.17× below it; 1.15× and 1.18× with
// the ranges in registers).
double time_burst(Copy copy, const Placement& at, long size, long times) {
    unsigned char* const destination = at.destination;
    unsigned char* const source = at.source;
    const int count = static_cast<int>(size);
    const double start = now_ns();
    for (long i = 0; i < times; ++i) {
        copy(destination, source, count);
        asm volatile("" ::: "memory");
    }
    return (now_ns() - start) / static_cast<double>(times);
}

struct Cell {
    double best[3];    // ns per call, each routine's best burst
    double median[3];  // and its median burst
};

// Each routine's bursts on one cell, over every pass.
struct Samples {
    std::vector<double> ns[3];
};

// One pass over a cell: kRounds bursts of each routine, in turn.
void measure(Samples& samples, long size, long d, bool above) {
    const Placement at = place(size, d, above);
    // A few calls of each bring the ranges into the caches; the slowest
    // sets the burst's length.
    double slowest = 1;
    for (const Routine& routine : kRoutines) {
        time_burst(routine.copy, at, size, 2);
        slowest = std::max(slowest, time_burst(routine.copy, at, size, 2));
    }
    const long times = std::max(1L, static_cast<long>(kBurstNs / slowest));
    for (int round = 0; round < kRounds; ++round) {
        for (int turn = 0; turn < 3; ++turn) {
            const int r = (turn + round) % 3;
            samples.ns[r].push_back(time_burst(kRoutines[r].copy, at, size, times));
        }
    }
}

Cell summarize(Samples samples) {
    Cell cell{};
    for (int r = 0; r < 3; ++r) {
        std::sort(samples.ns[r].begin(), samples.ns[r].end());
        cell.best[r] = samples.ns[r].front();
        cell.median[r] = samples.ns[r][samples.ns[r].size() / 2];
    }
    return cell;
}

// The processor as /proc/cpuinfo names it, and what the library chose.
void print_processor() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model, flags, family, number;
    while (std::getline(cpuinfo, line) && (model.empty() || flags.empty())) {
        auto value = [&line] { return line.substr(line.find(':') + 2); };
        if (line.rfind("model name", 0) == 0) model = value();
        if (line.rfind("flags", 0) == 0) flags = value();
        if (line.rfind("cpu family", 0) == 0) family = value();
        if (line.rfind("model\t", 0) == 0) number = value();
    }
    std::printf("processor: %s (family %s, model %s), %ld cores online\n", model.c_str(), family.c_str(),
                number.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("flags: %s\n", flags.c_str());
    const char* names[] = {"MMX", "SSE2", "AVX", "AVX-512", "rep movsb"};
    const auto blocks = vmheap::mmx::fastest_blocks();
    std::printf("the copies' moves: %s blocks", names[static_cast<int>(blocks)]);
    if (vmheap::mmx::g_strings_to > vmheap::mmx::g_strings_from) {
        std::printf(
            ", rep movsb runs from %s to below %s (below %s with dst 1 to 63 bytes above src mod 4096)",
            size_name(vmheap::mmx::g_strings_from).c_str(), size_name(vmheap::mmx::g_strings_to).c_str(),
            size_name(vmheap::mmx::g_near_strings_to).c_str());
    }
    if (vmheap::mmx::g_down_to > vmheap::mmx::g_down_from) {
        std::printf(", %s pieces from their end down from %s to below %s with dst 65 to 255 bytes above src",
                    blocks == vmheap::mmx::Blocks::kAvx512 ? "AVX-512" : "AVX",
                    size_name(vmheap::mmx::g_down_from).c_str(), size_name(vmheap::mmx::g_down_to).c_str());
    }
    std::printf("\n");
}

// glibc's memcpy variant cannot be read back from the process (its
// variants are local symbols of a stripped libc), but the dynamic loader
// prints the facts its choice rests on: the active CPUID bits of leaf 7
// (features[1]: EBX bit 9 ERMS, 16 AVX512F, 31 AVX512VL; EDX bit 4 FSRM),
// the preferences, and the thresholds. Shown with the name that glibc 2.33
// to 2.36 give the variant those facts select.
void print_memcpy() {
    std::printf("glibc %s", gnu_get_libc_version());
    FILE* diagnostics = popen("/lib64/ld-linux-x86-64.so.2 --list-diagnostics 2>/dev/null", "r");
    if (diagnostics == nullptr) {
        std::printf("\n");
        return;
    }
    char buffer[512];
    std::string thresholds;
    unsigned long leaf7_ebx = 0, leaf7_edx = 0;
    bool no_avx512 = false, fast_avx = false, seen = false;
    auto value_of = [](const std::string& text) {
        return std::strtoul(text.c_str() + text.find('=') + 1, nullptr, 16);
    };
    while (std::fgets(buffer, sizeof buffer, diagnostics) != nullptr) {
        std::string text(buffer);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (text.find("features[0x1].active[0x1]=") != std::string::npos)
            leaf7_ebx = value_of(text), seen = true;
        if (text.find("features[0x1].active[0x3]=") != std::string::npos) leaf7_edx = value_of(text);
        if (text.find("preferred.Prefer_No_AVX512=") != std::string::npos) no_avx512 = value_of(text) != 0;
        if (text.find("preferred.AVX_Fast_Unaligned_Load=") != std::string::npos)
            fast_avx = value_of(text) != 0;
        if (text.find("threshold=") != std::string::npos && text.find("rep_stosb") == std::string::npos)
            thresholds += " " + text.substr(text.find("cpu_features.") + 13);
    }
    pclose(diagnostics);
    if (!seen) {
        std::printf(" (its memcpy variant cannot be told here)\n");
        return;
    }
    const bool erms = (leaf7_ebx >> 9) & 1, avx512 = ((leaf7_ebx >> 16) & 1) && ((leaf7_ebx >> 31) & 1);
    const bool fsrm = (leaf7_edx >> 4) & 1;
    const char* variant = avx512 && !no_avx512 ? (erms ? "avx512_unaligned_erms" : "avx512_unaligned")
                          : fast_avx           ? (erms ? "avx_unaligned_erms" : "avx_unaligned")
                                               : (erms ? "sse2_unaligned_erms" : "sse2_unaligned");
    std::printf(
        ", memcpy: __memmove_%s, as glibc 2.36 picks it from the loader's facts (erms %d, fsrm %d;%s)\n",
        variant, erms, fsrm, thresholds.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::strcmp(argv[1], "--one") == 0) {
        const Routine* routine = nullptr;
        for (const Routine& r : kRoutines)
            if (std::strcmp(r.name, argv[2]) == 0) routine = &r;
        if (routine == nullptr) return 2;
        const long size = std::atol(argv[3]), d = std::atol(argv[4]);
        time_burst(routine->copy, place(size, d, std::strcmp(argv[5], "above") == 0), size,
                   std::atol(argv[6]));
        return 0;
    }
    print_processor();
    print_memcpy();
    std::printf(
        "\nDisjoint copies ÷ memcpy (throughput), source page-aligned, destination d = (dst - src) mod "
        "4096.\n"
        "Each figure: the routine's best of %d bursts of about %.1f ms, the three routines in turn, in %d "
        "passes\n"
        "over the table.\n",
        kRounds * kPasses, kBurstNs / 1e6, kPasses);
    const bool placements[] = {true, false};
    std::vector<Samples> table(std::size(placements) * std::size(kSizes) * std::size(kDistances));
    for (int pass = 0; pass < kPasses; ++pass) {
        std::size_t i = 0;
        for (bool above : placements) {
            for (long size : kSizes) {
                for (long d : kDistances) measure(table[i++], size, d, above);
            }
        }
    }
    std::vector<double> ratios[kCopies];
    std::vector<std::string> where[kCopies];
    std::vector<double> noise;  // memcpy's median burst over its best, per cell
    struct Collapse {
        std::string cell;
        double ratio[kCopies];
    };
    std::vector<Collapse> collapses;
    std::size_t next = 0;
    for (bool above : placements) {
        std::printf(
            "\nDestination %s the source: mmx_CopyMemory_test ÷ memcpy (mmx_CopyMemory ÷ memcpy below it), "
            "memcpy GB/s on the right\n%8s",
            above ? "above" : "below", "size");
        for (long d : kDistances) std::printf(" %6s%-4ld", "d=", d);
        std::printf(" %s\n", "  memcpy GB/s at d=0 .. 4095");
        for (long size : kSizes) {
            double row[2][9], gbps[9];
            for (std::size_t k = 0; k < std::size(kDistances); ++k) {
                const Cell cell = summarize(table[next++]);
                gbps[k] = static_cast<double>(size) / cell.best[kMemcpy];
                noise.push_back(cell.median[kMemcpy] / cell.best[kMemcpy]);
                const std::string name =
                    size_name(size) + " d=" + std::to_string(kDistances[k]) + (above ? " above" : " below");
                for (int c = 0; c < kCopies; ++c) {
                    row[c][k] = cell.best[kMemcpy] / cell.best[c];
                    ratios[c].push_back(row[c][k]);
                    where[c].push_back(name);
                }
            }
            // A cell where memcpy collapses: below a quarter of its own
            // figure at d = 0 for the same size and placement.
            for (std::size_t k = 1; k < std::size(kDistances); ++k) {
                if (gbps[k] * 4 < gbps[0]) {
                    collapses.push_back({size_name(size) + " d=" + std::to_string(kDistances[k]) +
                                             (above ? " above" : " below"),
                                         {row[0][k], row[1][k]}});
                }
            }
            for (int c : {1, 0}) {
                std::printf("%8s", c == 1 ? size_name(size).c_str() : "");
                for (double ratio : row[c]) std::printf(" %10.2f", ratio);
                if (c == 1) {
                    std::printf("  ");
                    for (double g : gbps) std::printf(" %.0f", g);
                }
                std::printf("\n");
            }
            std::fflush(stdout);
        }
    }
    std::printf("\nSummary over the %zu cells of each copy:\n", ratios[0].size());
    for (int c : {1, 0}) {
        std::vector<double> sorted = ratios[c];
        std::sort(sorted.begin(), sorted.end());
        const auto worst = static_cast<std::size_t>(std::min_element(ratios[c].begin(), ratios[c].end()) -
                                                    ratios[c].begin());
        const long below = std::count_if(sorted.begin(), sorted.end(), [](double r) { return r < 0.95; });
        std::printf("%-20s worst %.2f (%s), median %.2f, %ld cells below 0.95\n", kRoutines[c].name,
                    sorted.front(), where[c][worst].c_str(), sorted[sorted.size() / 2], below);
    }
    if (collapses.empty()) {
        std::printf("memcpy collapses (below a quarter of its d = 0 figure) in no cell\n");
    } else {
        for (const Collapse& collapse : collapses) {
            std::printf("memcpy collapses at %s: mmx_CopyMemory_test %.2f, mmx_CopyMemory %.2f\n",
                        collapse.cell.c_str(), collapse.ratio[1], collapse.ratio[0]);
        }
    }
    std::sort(noise.begin(), noise.end());
    std::printf("noise: memcpy's median burst over its best, median cell %.3f, worst cell %.3f\n",
                noise[noise.size() / 2], noise.back());
    return 0;
}
