// Rows 6 to 8: the locks.
// - 6: what a lock costs a call that finds it free: the lock taken and
//   given back on its own, beside the cheapest whole call (GetZentError on
//   a live heap, nothing written to the log).
// - 7: the lock under contention, eight threads taking it around a short
//   stretch of work, beside the lock the library had before (one futex
//   word; every give-back that saw a sleeper woke one) and a plain
//   pthread_mutex.
// - 8: threads: a larson-like churn (each thread frees a random one of its
//   blocks and allocates another of random size) on 1, 2, 4 and 8 threads,
//   each on a heap of its own or all on one, with the log off and on,
//   beside glibc. The shared heap's 8 threads are also set against the same
//   work run one thread after another.
// Rows 7 and 8 are measured outside Google Benchmark, with whole threads
// started and joined, and printed in full by print_thread_rows.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "boundary/log.h"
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

// ---------------------------------------------------------------------------
// Row 7

// The library's lock before this one, for comparison: 0 free, 1 held, 2
// held with sleepers maybe. A thread that finds it held marks it and
// sleeps at once; every give-back of a marked word wakes one sleeper, which
// takes the lock marked again.
struct PreviousLock {
    std::atomic<int> word{0};
    void lock() {
        int seen = 0;
        if (word.compare_exchange_strong(seen, 1, std::memory_order_acquire)) return;
        for (;;) {
            seen = word.load(std::memory_order_relaxed);
            if (seen == 0) {
                if (word.compare_exchange_weak(seen, 2, std::memory_order_acquire)) return;
                continue;
            }
            if (seen == 1 && !word.compare_exchange_weak(seen, 2, std::memory_order_relaxed)) continue;
            syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
        }
    }
    void unlock() {
        if (word.exchange(0, std::memory_order_release) == 2)
            syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
};

struct NewLock {
    vmheap::platform::Lock l;
    void lock() { vmheap::platform::lock(l); }
    void unlock() { vmheap::platform::unlock(l); }
};

struct Mutex {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    void lock() { pthread_mutex_lock(&m); }
    void unlock() { pthread_mutex_unlock(&m); }
};

constexpr int kLockThreads = 8;
constexpr int kPairsPerThread = 200000;

// A stretch of work of some tens of ns, as a heap call's.
inline void some_work(volatile unsigned* cells) {
    for (int i = 0; i < 16; ++i) cells[i & 7] = cells[(i + 3) & 7] + 1;
}

// ns per pair over all threads' pairs: the wall time of the run ÷ pairs.
template <typename Lock>
double contended_pairs() {
    Lock lock;
    volatile unsigned shared[8] = {};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kLockThreads; ++t) {
        threads.emplace_back([&] {
            volatile unsigned mine[8] = {};
            while (!go.load()) {
            }
            for (int i = 0; i < kPairsPerThread; ++i) {
                lock.lock();
                some_work(shared);
                lock.unlock();
                some_work(mine);
                some_work(mine);
            }
        });
    }
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (std::thread& thread : threads) thread.join();
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / (double{kLockThreads} * kPairsPerThread);
}

// ---------------------------------------------------------------------------
// Row 8

constexpr int kSlots = 1000;         // blocks each thread keeps
constexpr int kOpsOff = 200000;      // churn steps per thread, log off
constexpr int kOpsOn = 25000;        // ... log on: a step writes about four lines
constexpr int kHeapBytes = 4 << 20;  // a thread's own heap; the shared one is 8 of them

struct Xorshift {
    std::uint32_t state;
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

enum class Allocator { OwnHeaps, SharedHeap, Glibc };

// One thread's churn: allocate its blocks, then `ops` steps of one free and
// one allocation of 16 to 512 bytes, then free everything.
void churn(Allocator how, unsigned long heap, int thread, int ops) {
    std::vector<void*> blocks(kSlots, nullptr);
    Xorshift random{0x9e3779b9u * static_cast<std::uint32_t>(thread + 1)};
    auto allocate = [&](std::size_t bytes) -> void* {
        if (how == Allocator::Glibc) return std::malloc(bytes);
        return HeapAlloc(heap, static_cast<unsigned long>(bytes));
    };
    auto release = [&](void*& block) {
        if (how == Allocator::Glibc) {
            std::free(block);
            block = nullptr;
        } else {
            HeapFree(heap, &block);
        }
    };
    for (void*& block : blocks) block = allocate(16 + random.next() % 497);
    for (int i = 0; i < ops; ++i) {
        void*& block = blocks[random.next() % kSlots];
        release(block);
        block = allocate(16 + random.next() % 497);
        if (block != nullptr) static_cast<char*>(block)[0] = 1;
    }
    for (void*& block : blocks) release(block);
}

// ns per step of the whole run (wall time ÷ all threads' steps); with
// `one_after_another` the threads' work runs in turn on one thread.
double churn_run(Allocator how, int threads, bool log_on, bool one_after_another = false) {
    const int ops = log_on ? kOpsOn : kOpsOff;
    vmheap::log::g_on = log_on;
    std::vector<unsigned long> heaps(how == Allocator::OwnHeaps ? threads : 1, INVALID_HANDLE);
    if (how != Allocator::Glibc) {
        for (unsigned long& heap : heaps) {
            int size = how == Allocator::OwnHeaps ? kHeapBytes : 8 * kHeapBytes;
            if (HeapCreate(&heap, size) != 1) std::fprintf(stderr, "vmheap_bench: HeapCreate refused\n");
        }
    }
    auto heap_of_thread = [&](int t) { return heaps[how == Allocator::OwnHeaps ? t : 0]; };
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    auto start = std::chrono::steady_clock::now();
    if (one_after_another) {
        for (int t = 0; t < threads; ++t) churn(how, heap_of_thread(t), t, ops);
    } else {
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                while (!go.load()) {
                }
                churn(how, heap_of_thread(t), t, ops);
            });
        }
        start = std::chrono::steady_clock::now();
        go = true;
        for (std::thread& worker : workers) worker.join();
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    if (how != Allocator::Glibc) {
        for (unsigned long& heap : heaps) HeapRelease(&heap);
    }
    vmheap::log::g_on = true;
    if (log_on) restart_log();
    return took.count() / (static_cast<double>(threads) * (ops + kSlots));
}

double median_of_three(double a, double b, double c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

template <typename Measure>
double median(Measure measure) {
    const double a = measure();
    const double b = measure();
    return median_of_three(a, b, measure());
}

const int kThreadCounts[] = {1, 2, 4, 8};

std::string key(const char* how, int threads, bool log_on) {
    return std::string("threads/") + how + "/" + std::to_string(threads) + (log_on ? "/on" : "/off");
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
    add_ratio({"7 lock, 8 threads",
               "the lock ÷ the lock before it, and ÷ pthread_mutex (ns per pair, 8 threads)",
               {{"before", "lock/contended/new", "lock/contended/previous"},
                {"pthread_mutex", "lock/contended/new", "lock/contended/mutex"}}});
    Ratio scaling{"8 threads, own heaps",
                  "throughput of 8 threads on 8 heaps ÷ of 1 thread, log off",
                  {{"", key("own", 1, false), key("own", 8, false)}}};
    scaling.goal = Ratio::kAtLeast;
    scaling.goal_value = 5;
    add_ratio(scaling);
    Ratio shared{"8 threads, one heap",
                 "time of 8 threads on one heap ÷ the same work one thread after another, log off",
                 {{"", key("shared", 8, false), "threads/shared/8/off/one-after-another"}}};
    shared.goal = Ratio::kAtMost;
    shared.goal_value = 1.5;
    add_ratio(shared);
    add_ratio({"8 threads, beside glibc",
               "vmheap ÷ glibc, ns per step of 8 threads, log off",
               {{"own heaps", key("own", 8, false), key("glibc", 8, false)},
                {"one heap", key("shared", 8, false), key("glibc", 8, false)}}});
}

void print_thread_rows() {
    std::printf(
        "\nLocks and threads (this host has %ld cores and is shared with other developers'\n"
        "builds and tests: the figures move with their load)\n",
        sysconf(_SC_NPROCESSORS_ONLN));
    print_processor();

    const double fresh = median(contended_pairs<NewLock>);
    const double before = median(contended_pairs<PreviousLock>);
    const double mutex = median(contended_pairs<Mutex>);
    add_sample("lock/contended/new", fresh);
    add_sample("lock/contended/previous", before);
    add_sample("lock/contended/mutex", mutex);
    std::printf(
        "\n%d threads taking one lock around a short stretch of work, ns per pair (median of 3):\n"
        "| lock | ns per pair |\n|---|---|\n| this one | %.1f |\n| the one before | %.1f |\n"
        "| pthread_mutex | %.1f |\n",
        kLockThreads, fresh, before, mutex);

    std::printf(
        "\nLarson-like churn (%d blocks a thread, 16-512 bytes; %d steps a thread with the log off,\n"
        "%d with it on), ns per step of all threads together (median of 3; lower is better):\n"
        "| threads | own heaps, off | own heaps, on | one heap, off | one heap, on | glibc |\n"
        "|---|---|---|---|---|---|\n",
        kSlots, kOpsOff, kOpsOn);
    for (const int threads : kThreadCounts) {
        const double own_off = median([&] { return churn_run(Allocator::OwnHeaps, threads, false); });
        const double own_on = median([&] { return churn_run(Allocator::OwnHeaps, threads, true); });
        const double shared_off = median([&] { return churn_run(Allocator::SharedHeap, threads, false); });
        const double shared_on = median([&] { return churn_run(Allocator::SharedHeap, threads, true); });
        const double glibc = median([&] { return churn_run(Allocator::Glibc, threads, false); });
        add_sample(key("own", threads, false), own_off);
        add_sample(key("own", threads, true), own_on);
        add_sample(key("shared", threads, false), shared_off);
        add_sample(key("shared", threads, true), shared_on);
        add_sample(key("glibc", threads, false), glibc);
        std::printf("| %d | %.1f | %.1f | %.1f | %.1f | %.1f |\n", threads, own_off, own_on, shared_off,
                    shared_on, glibc);
    }
    const double serial = median([] { return churn_run(Allocator::SharedHeap, 8, false, true); });
    add_sample("threads/shared/8/off/one-after-another", serial);
    std::printf("| 8, one heap, one thread after another | | | %.1f | | |\n", serial);
}

}  // namespace bench
