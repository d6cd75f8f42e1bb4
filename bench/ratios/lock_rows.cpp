// Row 6: what the library lock costs a call that finds it free: the lock
// taken and given back on its own, beside the cheapest whole call that
// holds it (GetZentError on a live heap, nothing written to the log).
#include "boundary/platform.h"
#include "results.h"
#include "rows.h"
#include "vmheap.h"

namespace bench {
namespace {

constexpr int kCalls = 1 << 16;

void lock_pair(benchmark::State& state) {
    static vmheap::platform::Lock lock;
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i) {
            vmheap::platform::lock(lock);
            vmheap::platform::unlock(lock);
        }
    }
    label_run(state, "lock/pair", kCalls);
}

void cheapest_call(benchmark::State& state) {
    unsigned long heap = INVALID_HANDLE;
    int size = 1 << 16;
    restart_log();
    if (HeapCreate(&heap, size) != 1) {
        state.SkipWithError("HeapCreate refused 64 KiB");
        for (auto _ : state) {
        }
        return;
    }
    for (auto _ : state) {
        unsigned long errors = 0;
        for (int i = 0; i < kCalls; ++i) errors += GetZentError(heap);
        benchmark::DoNotOptimize(errors);
    }
    HeapRelease(&heap);
    label_run(state, "lock/GetZentError", kCalls);
}

}  // namespace

void register_lock_rows() {
    benchmark::RegisterBenchmark("lock/pair", lock_pair)
        ->MinTime(0.2)
        ->Repetitions(kRepetitions)
        ->UseRealTime();
    benchmark::RegisterBenchmark("lock/GetZentError", cheapest_call)
        ->MinTime(0.2)
        ->Repetitions(kRepetitions)
        ->UseRealTime();
    add_ratio({"6 library lock",
               "lock taken and given back, free (goal: top ≤ 20 ns) ÷ GetZentError, lock included",
               {{"", "lock/pair", "lock/GetZentError"}}});
}

}  // namespace bench
