// Copy throughput of the two MMX copies beside memcpy, for 64 B to 64 MiB.
// The destination lies on a 64-byte boundary, so the copies make no lead-in;
// the source lies `offset` bytes past one (0 and 13), since glibc's memcpy
// changes strategy with the ranges' relative alignment. The GB/s column is
// 10^9 bytes copied per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "vmheap.h"

namespace {

using Copy = int (*)(void*, void*, int);

int libc_memcpy(void* destination, void* source, int count) {
    std::memcpy(destination, source, static_cast<std::size_t>(count));
    return 1;
}

void copy_throughput(benchmark::State& state, Copy copy) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto offset = static_cast<std::size_t>(state.range(1));
    auto* source = static_cast<unsigned char*>(std::aligned_alloc(64, size + 64));
    auto* destination = static_cast<unsigned char*>(std::aligned_alloc(64, size + 64));
    std::memset(source, 0x5A, size + 64);
    std::memset(destination, 0, size + 64);
    for (auto _ : state) {
        benchmark::DoNotOptimize(copy(destination, source + offset, static_cast<int>(size)));
        benchmark::ClobberMemory();
    }
    state.counters["GB/s"] = benchmark::Counter(static_cast<double>(size) * static_cast<double>(state.iterations()) / 1e9,
                                                benchmark::Counter::kIsRate);
    std::free(source);
    std::free(destination);
}

}  // namespace

int main(int argc, char** argv) {
    const struct {
        const char* name;
        Copy copy;
    } routines[] = {{"mmx_CopyMemory", &mmx_CopyMemory},
                    {"mmx_CopyMemory_test", &mmx_CopyMemory_test},
                    {"memcpy", &libc_memcpy}};
    for (long offset : {0L, 13L}) {
        for (long size = 64; size <= 64L << 20; size *= 4) {
            for (const auto& routine : routines) {
                benchmark::RegisterBenchmark(routine.name, copy_throughput, routine.copy)->Args({size, offset});
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
