// Row 1: allocate/free pairs on one trace at 100, 1,000, 10,000 and 100,000
// live blocks, on vmheap (log as shipped; the sink's calls returning at
// once; VMHEAP_LOG=off in a child process), on glibc and on a mimalloc heap;
// freeing 80,000 blocks oldest first; the heap index's committed memory.
// Row 2: the cost of one HeapAlloc against the free list's length and of one
// HeapFree against the used list's.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "boundary/platform.h"
#include "core/handles.h"
#include "heap/index.h"
#include "log_switch.h"
#include "results.h"
#include "rows.h"
#include "vmheap.h"

namespace bench {
namespace {

// --- the trace ---------------------------------------------------------------
// `live` blocks of 1 to 512 bytes; each step frees a random live block and
// allocates one of a new random size in its place.
constexpr unsigned kTraceSeed = 20240501;
constexpr std::size_t kSteps = 1 << 15;
constexpr long kLiveCounts[] = {100, 1000, 10000, 100000};
// Large enough for 100,000 live blocks of up to 512 bytes.
constexpr int kHeapBytes = 64 << 20;

struct Trace {
    std::vector<unsigned> first_sizes;  // the live blocks allocated before the clock runs
    std::vector<unsigned> slot;         // step -> which live block is replaced
    std::vector<unsigned> size;         // step -> the new block's size
};

const Trace& trace(std::size_t live) {
    static std::map<std::size_t, Trace> traces;
    Trace& made = traces[live];
    if (made.first_sizes.empty()) {
        std::mt19937 random(kTraceSeed);
        std::uniform_int_distribution<unsigned> size(1, 512);
        std::uniform_int_distribution<unsigned> slot(0, static_cast<unsigned>(live - 1));
        for (std::size_t i = 0; i < live; ++i) made.first_sizes.push_back(size(random));
        for (std::size_t i = 0; i < kSteps; ++i) {
            made.slot.push_back(slot(random));
            made.size.push_back(size(random));
        }
    }
    return made;
}

std::string churn_key(const char* who, long live) {
    return std::string("churn/") + who + "/" + std::to_string(live);
}

// Runs the trace on one allocator: Alloc(size) -> void*, Free(void*);
// `between` runs untimed after each pass.
template <typename Alloc, typename Free, typename Between>
void run_trace(benchmark::State& state, long live_count, const std::string& key, Alloc alloc, Free free_block,
               Between between) {
    const Trace& t = trace(static_cast<std::size_t>(live_count));
    std::vector<void*> live(t.first_sizes.size());
    for (std::size_t i = 0; i < live.size(); ++i) live[i] = alloc(t.first_sizes[i]);
    for (auto _ : state) {
        for (std::size_t step = 0; step < kSteps; ++step) {
            void*& block = live[t.slot[step]];
            free_block(block);
            block = alloc(t.size[step]);
            benchmark::DoNotOptimize(block);
        }
        state.PauseTiming();
        between();
        state.ResumeTiming();
    }
    for (void* block : live) free_block(block);
    label_run(state, key, static_cast<double>(kSteps));
}

void glibc_churn(benchmark::State& state) {
    run_trace(
        state, state.range(0), churn_key("glibc", state.range(0)),
        [](unsigned size) { return std::malloc(size); }, [](void* p) { std::free(p); }, [] {});
}

// mimalloc, loaded on its own: linked, it would replace glibc's malloc in
// the whole process.
struct Mimalloc {
    void* (*heap_new)() = nullptr;
    void* (*heap_malloc)(void*, std::size_t) = nullptr;
    void (*free)(void*) = nullptr;
    void (*heap_delete)(void*) = nullptr;
};

const Mimalloc* mimalloc() {
    static const Mimalloc* loaded = []() -> const Mimalloc* {
        void* library = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
        if (library == nullptr) return nullptr;
        static Mimalloc m;
        m.heap_new = reinterpret_cast<void* (*)()>(dlsym(library, "mi_heap_new"));
        m.heap_malloc = reinterpret_cast<void* (*)(void*, std::size_t)>(dlsym(library, "mi_heap_malloc"));
        m.free = reinterpret_cast<void (*)(void*)>(dlsym(library, "mi_free"));
        m.heap_delete = reinterpret_cast<void (*)(void*)>(dlsym(library, "mi_heap_delete"));
        return m.heap_new && m.heap_malloc && m.free && m.heap_delete ? &m : nullptr;
    }();
    return loaded;
}

void mimalloc_churn(benchmark::State& state) {
    const Mimalloc* mi = mimalloc();
    if (mi == nullptr) {
        state.SkipWithError("libmimalloc.so.2 not found (Debian libmimalloc-dev)");
        for (auto _ : state) {
        }
        return;
    }
    void* heap = mi->heap_new();
    run_trace(
        state, state.range(0), churn_key("mimalloc", state.range(0)),
        [&](unsigned size) { return mi->heap_malloc(heap, size); }, [&](void* p) { mi->free(p); }, [] {});
    mi->heap_delete(heap);
}

// vmheap: one heap of 64 MiB. The log is emptied between passes.
void vmheap_churn(benchmark::State& state, LogMode mode, const char* who) {
    unsigned long heap = INVALID_HANDLE;
    int size = kHeapBytes;
    restart_log();
    if (HeapCreate(&heap, size) != 1) {
        state.SkipWithError("HeapCreate refused 64 MiB");
        for (auto _ : state) {
        }
        return;
    }
    set_log_mode(mode);
    run_trace(
        state, state.range(0), churn_key(who, state.range(0)),
        [&](unsigned bytes) { return HeapAlloc(heap, bytes); },
        [&](void* p) {
            if (p != nullptr) HeapFree(heap, &p);
        },
        [] { restart_log(); });
    set_log_mode(LogMode::kShipped);
    HeapRelease(&heap);
    restart_log();
}

void vmheap_churn_shipped(benchmark::State& state) { vmheap_churn(state, LogMode::kShipped, "vmheap"); }
void vmheap_churn_no_log(benchmark::State& state) { vmheap_churn(state, LogMode::kOff, "vmheap-sink-off"); }

// --- measured by hand ----------------------------------------------------------

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ns per pair of the churn at `live` blocks on a fresh heap, log as this
// process has it: the median of a few passes of the trace.
double vmheap_churn_by_hand(long live_count) {
    unsigned long heap = INVALID_HANDLE;
    int size = kHeapBytes;
    if (HeapCreate(&heap, size) != 1) return -1;
    const Trace& t = trace(static_cast<std::size_t>(live_count));
    std::vector<void*> live(t.first_sizes.size());
    for (std::size_t i = 0; i < live.size(); ++i) live[i] = HeapAlloc(heap, t.first_sizes[i]);
    std::vector<double> passes;
    for (int pass = 0; pass < 7; ++pass) {
        restart_log();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t step = 0; step < kSteps; ++step) {
            void*& block = live[t.slot[step]];
            if (block != nullptr) HeapFree(heap, &block);
            block = HeapAlloc(heap, t.size[step]);
        }
        passes.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
            kSteps);
    }
    HeapRelease(&heap);
    restart_log();
    return median_of(passes);
}

constexpr char kChildFlag[] = "--vmheap-churn-child=";
// For instruction counts (make bench-count): the trace at LIVE blocks run
// PASSES times, untimed, log as this process has it. Two runs that differ
// only in their passes differ by the pairs alone.
constexpr char kCountFlag[] = "--vmheap-churn-count=";

void vmheap_churn_passes(long live_count, int passes) {
    unsigned long heap = INVALID_HANDLE;
    int size = kHeapBytes;
    if (HeapCreate(&heap, size) != 1) return;
    const Trace& t = trace(static_cast<std::size_t>(live_count));
    std::vector<void*> live(t.first_sizes.size());
    for (std::size_t i = 0; i < live.size(); ++i) live[i] = HeapAlloc(heap, t.first_sizes[i]);
    for (int pass = 0; pass < passes; ++pass) {
        for (std::size_t step = 0; step < kSteps; ++step) {
            void*& block = live[t.slot[step]];
            if (block != nullptr) HeapFree(heap, &block);
            block = HeapAlloc(heap, t.size[step]);
        }
    }
    HeapRelease(&heap);
}

// The same churn in a child process started with VMHEAP_LOG=off, which the
// library reads when it loads. The child runs in a directory of its own:
// opening the same mem.log would cut the file under this process's mapping.
double log_off_in_child(const std::string& flag) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = '\0';
    const std::string command =
        "mkdir -p log-off-child && cd log-off-child && VMHEAP_LOG=off '" + std::string(self) + "' " + flag;
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) return -1;
    double ns = -1;
    if (std::fscanf(child, "%lf", &ns) != 1) ns = -1;
    return pclose(child) == 0 ? ns : -1;
}

// Allocates 80,000 blocks of the trace's sizes, then frees them oldest
// first; ns for the frees alone, median of a few runs.
constexpr std::size_t kDrainBlocks = 80000;

template <typename Alloc, typename Free>
double drain_oldest_first(Alloc alloc, Free free_block) {
    const Trace& t = trace(100000);
    std::vector<double> runs;
    for (int run = 0; run < 5; ++run) {
        std::vector<void*> blocks(kDrainBlocks);
        for (std::size_t i = 0; i < kDrainBlocks; ++i) blocks[i] = alloc(t.first_sizes[i]);
        const auto start = std::chrono::steady_clock::now();
        for (void*& block : blocks) free_block(block);
        runs.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
    return median_of(runs);
}

// The drain on a fresh heap of vmheap's, log as this process has it.
constexpr char kDrainFlag[] = "--vmheap-drain-child";
double vmheap_drain() {
    unsigned long heap = INVALID_HANDLE;
    int bytes = kHeapBytes;
    if (HeapCreate(&heap, bytes) != 1) return -1;
    const double ns = drain_oldest_first([&](unsigned size) { return HeapAlloc(heap, size); },
                                         [&](void*& block) { HeapFree(heap, &block); });
    HeapRelease(&heap);
    return ns;
}

// Committed bytes of a region, page by page.
double committed_bytes(unsigned long region_handle) {
    const vmheap::VIRTUALMEMORY& region = *vmheap::region_of(region_handle);
    const std::size_t page = vmheap::platform::page_size();
    std::size_t committed = 0;
    for (std::size_t offset = 0; offset < static_cast<std::size_t>(region.size); offset += page) {
        committed += vmheap::platform::is_committed(static_cast<char*>(region.base) + offset) ? page : 0;
    }
    return static_cast<double>(committed);
}

// Committed bytes of the index, and its bound (the list region's committed
// bytes plus an eighth of the data region's), of a heap holding `live`
// blocks of the trace after the trace's steps.
void index_memory(long live_count, double& index_bytes, double& bound_bytes) {
    unsigned long heap = INVALID_HANDLE;
    int size = kHeapBytes;
    index_bytes = bound_bytes = -1;
    restart_log();
    if (HeapCreate(&heap, size) != 1) return;
    const Trace& t = trace(static_cast<std::size_t>(live_count));
    std::vector<void*> live(t.first_sizes.size());
    for (std::size_t i = 0; i < live.size(); ++i) live[i] = HeapAlloc(heap, t.first_sizes[i]);
    for (std::size_t step = 0; step < kSteps; ++step) {
        void*& block = live[t.slot[step]];
        if (block != nullptr) HeapFree(heap, &block);
        block = HeapAlloc(heap, t.size[step]);
    }
    const vmheap::HEAPMEMORY& record = *vmheap::heap_of(heap);
    index_bytes = static_cast<double>(vmheap::heap_index::committed_bytes(record));
    bound_bytes = committed_bytes(record.listHandle) + committed_bytes(record.dataHandle) / 8;
    HeapRelease(&heap);
    restart_log();
}

// --- scaling -----------------------------------------------------------------
// A heap whose lists have a given length. Blocks are one granule (32 bytes)
// each, and every other one is freed, so that no two free stretches touch.

double seconds_of(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Empties the log now and then, untimed: a long run writes millions of lines.
void restart_log_every(benchmark::IterationCount& count) {
    if (++count % (1 << 16) == 0) restart_log();
}

std::string key_for(const char* what, long length) {
    return std::string(what) + "/" + std::to_string(length);
}

// HeapAlloc of two granules past `n` one-granule holes: the walk would pass
// every hole and the big stretch at the end (n + 1 stretches), and takes the
// last. The block goes back untimed.
void alloc_walk(benchmark::State& state) {
    const long n = state.range(0);
    unsigned long heap = INVALID_HANDLE;
    int size = 16 << 20;
    restart_log();
    if (HeapCreate(&heap, size) != 1) {
        state.SkipWithError("HeapCreate refused 16 MiB");
        return;
    }
    std::vector<void*> blocks(static_cast<std::size_t>(2 * n));
    for (void*& block : blocks) block = HeapAlloc(heap, 32);
    for (long i = 2 * n - 2; i >= 0; i -= 2) HeapFree(heap, &blocks[static_cast<std::size_t>(i)]);
    benchmark::IterationCount count = 0;
    for (auto _ : state) {
        restart_log_every(count);
        const auto start = std::chrono::steady_clock::now();
        void* block = HeapAlloc(heap, 64);
        state.SetIterationTime(seconds_of(start));
        benchmark::DoNotOptimize(block);
        HeapFree(heap, &block);
    }
    HeapRelease(&heap);
    restart_log();
    label_run(state, key_for("scaling/HeapAlloc", n), 1);
}

// HeapFree of the oldest of `n` blocks: the used list runs newest first, so
// the walk would pass all n records. The hole is then taken again untimed (an exact
// fit at the lowest address), and becomes the newest block.
void free_walk(benchmark::State& state) {
    const long n = state.range(0);
    unsigned long heap = INVALID_HANDLE;
    int size = 16 << 20;
    restart_log();
    if (HeapCreate(&heap, size) != 1) {
        state.SkipWithError("HeapCreate refused 16 MiB");
        return;
    }
    std::deque<void*> oldest_first;
    for (long i = 0; i < n; ++i) oldest_first.push_back(HeapAlloc(heap, 32));
    benchmark::IterationCount count = 0;
    for (auto _ : state) {
        restart_log_every(count);
        void* block = oldest_first.front();
        oldest_first.pop_front();
        const auto start = std::chrono::steady_clock::now();
        HeapFree(heap, &block);
        state.SetIterationTime(seconds_of(start));
        oldest_first.push_back(HeapAlloc(heap, 32));
    }
    HeapRelease(&heap);
    restart_log();
    label_run(state, key_for("scaling/HeapFree", n), 1);
}

}  // namespace

bool run_heap_child(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kChildFlag, sizeof kChildFlag - 1) == 0) {
            std::printf("%f\n", vmheap_churn_by_hand(std::atol(argv[i] + sizeof kChildFlag - 1)));
            return true;
        }
        if (std::strcmp(argv[i], kDrainFlag) == 0) {
            std::printf("%f\n", vmheap_drain());
            return true;
        }
        if (std::strncmp(argv[i], kCountFlag, sizeof kCountFlag - 1) == 0) {
            char* rest = nullptr;
            const long live = std::strtol(argv[i] + sizeof kCountFlag - 1, &rest, 10);
            const int passes = *rest == ':' ? std::atoi(rest + 1) : 1;
            vmheap_churn_passes(live, passes);
            std::printf("%zu pairs a pass\n", kSteps);
            return true;
        }
    }
    return false;
}

void print_scaling() {
    std::printf("\nOne call, ns, against the length the walk would pass:\n");
    for (const char* what : {"scaling/HeapAlloc", "scaling/HeapFree"}) {
        std::printf("%-18s", what + 8);
        for (long n : {10L, 100L, 1000L, 10000L})
            std::printf("  %5ld: %8.1f", n, ns_per_item(key_for(what, n)));
        std::printf("\n");
    }

    for (long live : kLiveCounts) {
        for (int run = 0; run < 3; ++run)
            add_sample(churn_key("vmheap-VMHEAP_LOG=off", live),
                       log_off_in_child(kChildFlag + std::to_string(live)));
    }
    const double drain_vmheap = vmheap_drain();
    restart_log();
    add_sample("drain/vmheap-VMHEAP_LOG=off", log_off_in_child(kDrainFlag));
    const double drain_glibc = drain_oldest_first([](unsigned size) { return std::malloc(size); },
                                                  [](void*& block) { std::free(block); });
    add_sample("drain/vmheap", drain_vmheap);
    add_sample("drain/glibc", drain_glibc);
    std::printf(
        "\nFreeing %zu blocks oldest first: vmheap %.2f ms (VMHEAP_LOG=off: %.2f ms), glibc %.2f ms\n",
        kDrainBlocks, drain_vmheap / 1e6, ns_per_item("drain/vmheap-VMHEAP_LOG=off") / 1e6,
        drain_glibc / 1e6);

    for (long live : {1000L, 100000L}) {
        double index_bytes, bound_bytes;
        index_memory(live, index_bytes, bound_bytes);
        add_sample(key_for("memory/index", live), index_bytes);
        add_sample(key_for("memory/bound", live), bound_bytes);
        std::printf(
            "%ld live blocks: the index holds %.0f committed bytes; the list region's committed bytes and an "
            "eighth of the data region's, %.0f\n",
            live, index_bytes, bound_bytes);
    }
}

void register_heap_rows() {
    print_processor();
    std::printf(
        "heap churn trace: seed %u, 100 to 100,000 live blocks of 1 to 512 bytes, %zu replacements a pass\n",
        kTraceSeed, kSteps);
    for (auto [name, fn] :
         {std::pair{"churn/vmheap", vmheap_churn_shipped},
          std::pair{"churn/vmheap-sink-off", vmheap_churn_no_log}, std::pair{"churn/glibc", glibc_churn},
          std::pair{"churn/mimalloc", mimalloc_churn}}) {
        for (long live : kLiveCounts) {
            benchmark::RegisterBenchmark(name, fn)
                ->Arg(live)
                ->MinTime(0.2)
                ->Repetitions(kRepetitions)
                ->UseRealTime();
        }
    }
    for (long n : {10L, 100L, 1000L, 10000L}) {
        benchmark::RegisterBenchmark("scaling/HeapAlloc", alloc_walk)
            ->Arg(n)
            ->MinTime(0.1)
            ->Repetitions(kRepetitions)
            ->UseManualTime();
        benchmark::RegisterBenchmark("scaling/HeapFree", free_walk)
            ->Arg(n)
            ->MinTime(0.1)
            ->Repetitions(kRepetitions)
            ->UseManualTime();
    }
    auto at = [](const char* top, const char* bottom) {
        std::vector<Ratio::Case> cases;
        for (long live : kLiveCounts) {
            cases.push_back({std::to_string(live) + " live", churn_key(top, live), churn_key(bottom, live)});
        }
        return cases;
    };
    auto one = [](const char* top, const char* bottom, long live) {
        return std::vector<Ratio::Case>{
            {std::to_string(live) + " live", churn_key(top, live), churn_key(bottom, live)}};
    };
    for (long live : {100L, 10000L, 100000L}) {
        add_ratio({"1 heap churn", "vmheap pair, log as shipped ÷ glibc pair", one("vmheap", "glibc", live)});
    }
    add_ratio({"1 heap churn", "vmheap pair, log as shipped ÷ mimalloc heap pair", at("vmheap", "mimalloc")});
    for (const char* who : {"vmheap", "vmheap-VMHEAP_LOG=off"}) {
        add_ratio({"1 heap churn",
                   std::string(who) + " pair at 100,000 live ÷ at 1,000",
                   {{"", churn_key(who, 100000), churn_key(who, 1000)}},
                   Ratio::kAtMost,
                   2});
    }
    add_ratio({"1 heap churn", "vmheap pair, log as shipped ÷ glibc pair", one("vmheap", "glibc", 1000),
               Ratio::kAtMost, 10});
    for (long live : {1000L, 100000L}) {
        add_ratio({"1 heap churn", "vmheap pair, VMHEAP_LOG=off (child process) ÷ glibc pair",
                   one("vmheap-VMHEAP_LOG=off", "glibc", live), Ratio::kAtMost, 4});
    }
    for (long live : {100L, 10000L}) {
        add_ratio({"1 heap churn", "vmheap pair, VMHEAP_LOG=off (child process) ÷ glibc pair",
                   one("vmheap-VMHEAP_LOG=off", "glibc", live)});
    }
    add_ratio({"1 heap churn", "vmheap pair, VMHEAP_LOG=off (child process) ÷ mimalloc heap pair",
               at("vmheap-VMHEAP_LOG=off", "mimalloc")});
    add_ratio({"1 heap churn", "vmheap pair, sink calls returning at once ÷ glibc pair",
               at("vmheap-sink-off", "glibc")});
    add_ratio({"1 heap churn", "mimalloc heap pair ÷ glibc pair", at("mimalloc", "glibc")});
    add_ratio({"1 heap churn",
               "freeing 80,000 blocks oldest first, vmheap ÷ glibc",
               {{"log as shipped", "drain/vmheap", "drain/glibc"},
                {"VMHEAP_LOG=off", "drain/vmheap-VMHEAP_LOG=off", "drain/glibc"}},
               Ratio::kAtMost,
               5});
    add_ratio({"1 heap churn",
               "index committed bytes ÷ (list region's + an eighth of data region's) (bytes, not ns)",
               {{"1,000 live", key_for("memory/index", 1000), key_for("memory/bound", 1000)},
                {"100,000 live", key_for("memory/index", 100000), key_for("memory/bound", 100000)}},
               Ratio::kAtMost,
               1});
    add_ratio({"2 scaling",
               "one HeapAlloc past 10,000 free stretches ÷ past 1,000",
               {{"", key_for("scaling/HeapAlloc", 10000), key_for("scaling/HeapAlloc", 1000)}}});
    add_ratio({"2 scaling",
               "one HeapFree of the oldest of 10,000 blocks ÷ of 1,000",
               {{"", key_for("scaling/HeapFree", 10000), key_for("scaling/HeapFree", 1000)}}});
}

}  // namespace bench
