// Row 1: allocate/free pairs on one trace, on vmheap (log as shipped, and
// log off), on glibc and on a mimalloc heap. Row 2: the cost of HeapAlloc
// against the free list's length and of HeapFree against the used list's.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "log_switch.h"
#include "results.h"
#include "rows.h"
#include "vmheap.h"

namespace bench {
namespace {

// --- the trace ---------------------------------------------------------------
// About 1,000 live blocks of 1 to 512 bytes; each step frees a random live
// block and allocates one of a new random size in its place.
constexpr unsigned kTraceSeed = 20240501;
constexpr std::size_t kLive = 1000;
constexpr std::size_t kSteps = 1 << 15;

struct Trace {
    std::vector<unsigned> first_sizes;  // the kLive blocks allocated before the clock runs
    std::vector<unsigned> slot;         // step -> which live block is replaced
    std::vector<unsigned> size;         // step -> the new block's size
};

const Trace& trace() {
    static const Trace t = [] {
        Trace made;
        std::mt19937 random(kTraceSeed);
        std::uniform_int_distribution<unsigned> size(1, 512);
        std::uniform_int_distribution<unsigned> slot(0, kLive - 1);
        for (std::size_t i = 0; i < kLive; ++i) made.first_sizes.push_back(size(random));
        for (std::size_t i = 0; i < kSteps; ++i) {
            made.slot.push_back(slot(random));
            made.size.push_back(size(random));
        }
        return made;
    }();
    return t;
}

// Runs the trace on one allocator: Alloc(size) -> void*, Free(void*).
template <typename Alloc, typename Free>
void run_trace(benchmark::State& state, const char* key, Alloc alloc, Free free_block) {
    const Trace& t = trace();
    std::vector<void*> live(kLive);
    for (std::size_t i = 0; i < kLive; ++i) live[i] = alloc(t.first_sizes[i]);
    for (auto _ : state) {
        for (std::size_t step = 0; step < kSteps; ++step) {
            void*& block = live[t.slot[step]];
            free_block(block);
            block = alloc(t.size[step]);
            benchmark::DoNotOptimize(block);
        }
    }
    for (void* block : live) free_block(block);
    label_run(state, key, static_cast<double>(kSteps));
}

void glibc_churn(benchmark::State& state) {
    run_trace(state, "churn/glibc", [](unsigned size) { return std::malloc(size); }, [](void* p) { std::free(p); });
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
    static const Mimalloc* loaded = [] () -> const Mimalloc* {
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
    run_trace(state, "churn/mimalloc", [&](unsigned size) { return mi->heap_malloc(heap, size); },
              [&](void* p) { mi->free(p); });
    mi->heap_delete(heap);
}

// vmheap: one heap of 16 MiB; its live blocks take about 300 KiB.
void vmheap_churn(benchmark::State& state, LogMode mode, const char* key) {
    unsigned long heap = INVALID_HANDLE;
    int size = 16 << 20;
    restart_log();
    if (HeapCreate(&heap, size) != 1) {
        state.SkipWithError("HeapCreate refused 16 MiB");
        for (auto _ : state) {
        }
        return;
    }
    set_log_mode(mode);
    run_trace(state, key, [&](unsigned bytes) { return HeapAlloc(heap, bytes); },
              [&](void* p) {
                  if (p != nullptr) HeapFree(heap, &p);
              });
    set_log_mode(LogMode::kShipped);
    HeapRelease(&heap);
    restart_log();
}

void vmheap_churn_shipped(benchmark::State& state) { vmheap_churn(state, LogMode::kShipped, "churn/vmheap"); }
void vmheap_churn_no_log(benchmark::State& state) { vmheap_churn(state, LogMode::kOff, "churn/vmheap-no-log"); }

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

std::string key_for(const char* what, long length) { return std::string(what) + "/" + std::to_string(length); }

// HeapAlloc of two granules past `n` one-granule holes: it walks every hole
// and the big stretch at the end (n + 1 stretches), and takes the last. The
// block goes back untimed.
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
    label_run(state, key_for("scaling/HeapAlloc", n), static_cast<double>(n + 1));
}

// HeapFree of the oldest of `n` blocks: the used list runs newest first, so
// it walks all n records. The hole is then taken again untimed (an exact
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
    label_run(state, key_for("scaling/HeapFree", n), static_cast<double>(n));
}

}  // namespace

void print_scaling() {
    std::printf("\nList walks, ns per stretch or record walked (per call in brackets):\n");
    for (const char* what : {"scaling/HeapAlloc", "scaling/HeapFree"}) {
        std::printf("%-18s", what + 8);
        for (long n : {10L, 100L, 1000L, 10000L}) {
            const double ns = ns_per_item(key_for(what, n));
            const double walked = std::string(what) == "scaling/HeapAlloc" ? static_cast<double>(n + 1) : static_cast<double>(n);
            std::printf("  %5ld: %6.2f (%8.0f)", n, ns, ns * walked);
        }
        std::printf("\n");
    }
}

void register_heap_rows() {
    std::printf("heap churn trace: seed %u, %zu live blocks of 1 to 512 bytes, %zu replacements\n", kTraceSeed, kLive,
                kSteps);
    for (auto [name, fn] : {std::pair{"churn/vmheap", vmheap_churn_shipped},
                            std::pair{"churn/vmheap-no-log", vmheap_churn_no_log}, std::pair{"churn/glibc", glibc_churn},
                            std::pair{"churn/mimalloc", mimalloc_churn}}) {
        benchmark::RegisterBenchmark(name, fn)->MinTime(0.3)->Repetitions(kRepetitions)->UseRealTime();
    }
    for (long n : {10L, 100L, 1000L, 10000L}) {
        benchmark::RegisterBenchmark("scaling/HeapAlloc", alloc_walk)
            ->Arg(n)
            ->MinTime(0.2)
            ->Repetitions(kRepetitions)
            ->UseManualTime();
        benchmark::RegisterBenchmark("scaling/HeapFree", free_walk)
            ->Arg(n)
            ->MinTime(0.2)
            ->Repetitions(kRepetitions)
            ->UseManualTime();
    }
    add_ratio({"1 heap churn", "vmheap pair, log as shipped ÷ glibc malloc + free pair",
               {{"", "churn/vmheap", "churn/glibc"}}});
    add_ratio({"1 heap churn", "vmheap pair, log as shipped ÷ mimalloc heap pair", {{"", "churn/vmheap", "churn/mimalloc"}}});
    add_ratio({"1 heap churn", "vmheap pair, log off ÷ glibc malloc + free pair",
               {{"", "churn/vmheap-no-log", "churn/glibc"}}});
    add_ratio({"1 heap churn", "vmheap pair, log off ÷ vmheap pair, log as shipped",
               {{"", "churn/vmheap-no-log", "churn/vmheap"}}});
    add_ratio({"1 heap churn", "mimalloc heap pair ÷ glibc pair", {{"", "churn/mimalloc", "churn/glibc"}}});
    add_ratio({"2 scaling", "HeapAlloc ns per free stretch walked, 10,000 stretches ÷ 1,000",
               {{"", key_for("scaling/HeapAlloc", 10000), key_for("scaling/HeapAlloc", 1000)}}});
    add_ratio({"2 scaling", "HeapAlloc ns per free stretch walked, 1,000 stretches ÷ 100",
               {{"", key_for("scaling/HeapAlloc", 1000), key_for("scaling/HeapAlloc", 100)}}});
    add_ratio({"2 scaling", "HeapFree ns per used record walked, 10,000 records ÷ 1,000",
               {{"", key_for("scaling/HeapFree", 10000), key_for("scaling/HeapFree", 1000)}}});
    add_ratio({"2 scaling", "HeapFree ns per used record walked, 1,000 records ÷ 100",
               {{"", key_for("scaling/HeapFree", 1000), key_for("scaling/HeapFree", 100)}}});
}

}  // namespace bench
