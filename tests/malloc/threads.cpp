// Eight threads churn blocks of random sizes through malloc, calloc,
// realloc, aligned allocations and free, and hand every fourth block to the
// next thread, which frees it: a free from another thread goes to the
// block's own heap. Every block carries a pattern of its owner's, checked
// before it is resized or freed. The output (a checksum per thread) is the
// same whatever allocator serves the calls.
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr int kSteps = 60000;
constexpr int kLive = 600;

struct Block {
    unsigned char* bytes = nullptr;
    size_t size = 0;
    unsigned char mark = 0;
};

// The blocks handed to each thread, freed by it.
std::mutex g_lock;
std::vector<Block> g_handed[kThreads];
std::atomic<int> g_bad{0};

uint32_t next_random(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

void fill(const Block& b) { memset(b.bytes, b.mark, b.size); }

bool intact(const Block& b) {
    for (size_t i = 0; i < b.size; ++i)
        if (b.bytes[i] != b.mark) return false;
    return true;
}

void check_and_free(const Block& b) {
    if (!intact(b)) g_bad.fetch_add(1);
    free(b.bytes);
}

size_t random_size(uint32_t& state) {
    const uint32_t r = next_random(state);
    if (r % 100 == 0) return 8192 + r % 300000;  // now and then a large one
    return 1 + r % 600;
}

uint64_t churn(int index) {
    uint32_t state = 2463534242u + static_cast<uint32_t>(index) * 7919u;
    std::vector<Block> live(kLive);
    uint64_t sum = 0;
    for (int step = 0; step < kSteps; ++step) {
        Block& b = live[next_random(state) % kLive];
        const uint32_t what = next_random(state) % 8;
        if (b.bytes != nullptr && what == 0) {
            // Resized: the pattern survives up to the smaller size.
            const size_t size = random_size(state);
            const size_t kept = size < b.size ? size : b.size;
            if (!intact(b)) g_bad.fetch_add(1);
            b.bytes = static_cast<unsigned char*>(realloc(b.bytes, size));
            b.size = kept;
            if (!intact(b)) g_bad.fetch_add(1);
            b.size = size;
            fill(b);
        } else if (b.bytes != nullptr && what == 1) {
            std::lock_guard<std::mutex> hold(g_lock);
            g_handed[(index + 1) % kThreads].push_back(b);
            b.bytes = nullptr;
        } else {
            if (b.bytes != nullptr) check_and_free(b);
            b.size = random_size(state);
            b.mark = static_cast<unsigned char>(next_random(state));
            if (what == 2) {
                b.bytes = static_cast<unsigned char*>(calloc(1, b.size));
                for (size_t i = 0; i < b.size; ++i)
                    if (b.bytes[i] != 0) g_bad.fetch_add(1);
            } else if (what == 3) {
                const size_t alignment = size_t{64} << (next_random(state) % 6);
                b.bytes = static_cast<unsigned char*>(memalign(alignment, b.size));
                if (reinterpret_cast<uintptr_t>(b.bytes) % alignment != 0) g_bad.fetch_add(1);
            } else {
                b.bytes = static_cast<unsigned char*>(malloc(b.size));
            }
            if (malloc_usable_size(b.bytes) < b.size) g_bad.fetch_add(1);
            fill(b);
        }
        sum += b.size;
        if (step % 64 == 0) {
            std::vector<Block> mine;
            {
                std::lock_guard<std::mutex> hold(g_lock);
                mine.swap(g_handed[index]);
            }
            for (const Block& handed : mine) check_and_free(handed);
        }
    }
    for (const Block& b : live)
        if (b.bytes != nullptr) check_and_free(b);
    return sum;
}

}  // namespace

int main() {
    uint64_t sums[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([i, &sums] { sums[i] = churn(i); });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        for (const Block& b : g_handed[i]) check_and_free(b);
        printf("thread %d: %llu bytes asked\n", i, static_cast<unsigned long long>(sums[i]));
    }
    printf("damaged blocks: %d\n", g_bad.load());
    return g_bad.load() == 0 ? 0 : 1;
}
