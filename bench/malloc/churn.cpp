// A larson-like churn for the malloc bench: each of N threads keeps 1,000
// blocks of 16 to 512 bytes and replaces a random one, again and again:
// a free and a malloc per step, each block written. Every 1,000 steps a
// thread hands one block to the next thread, which frees it, so that frees
// from other threads are part of the mix. Prints nothing but a checksum;
// the bench times the whole run.
//   malloc_churn THREADS STEPS_PER_THREAD
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr int kLive = 1000;
constexpr int kMostThreads = 64;
std::atomic<void*> g_handed[kMostThreads];

uint64_t churn(int index, int threads, long steps) {
    uint32_t state = 0x9E3779B9u * static_cast<uint32_t>(index + 1);
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    void* live[kLive] = {};
    uint64_t sum = 0;
    for (long step = 0; step < steps; ++step) {
        void*& slot = live[next() % kLive];
        free(slot);
        const size_t size = 16 + next() % 497;
        slot = malloc(size);
        static_cast<unsigned char*>(slot)[0] = static_cast<unsigned char>(size);
        static_cast<unsigned char*>(slot)[size - 1] = 1;
        sum += size;
        if (step % 1000 == 999) {
            free(g_handed[index].exchange(nullptr));
            free(g_handed[(index + 1) % threads].exchange(slot));
            slot = nullptr;
        }
    }
    for (void* p : live) free(p);
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? atoi(argv[1]) : 8;
    const long steps = argc > 2 ? atol(argv[2]) : 1000000;
    if (threads < 1 || threads > kMostThreads || steps < 1) return 2;
    std::vector<uint64_t> sums(static_cast<size_t>(threads));
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i)
        running.emplace_back(
            [i, threads, steps, &sums] { sums[static_cast<size_t>(i)] = churn(i, threads, steps); });
    for (std::thread& t : running) t.join();
    uint64_t total = 0;
    for (uint64_t s : sums) total += s;
    for (auto& handed : g_handed) free(handed.exchange(nullptr));
    printf("%llu\n", static_cast<unsigned long long>(total));
    return 0;
}
