// The exit race, shared by the program that links the library and the one
// that opens it with dlopen: workers that churn a heap and touch fresh pages
// of a region in a guarded section, while the main thread calls exit() once
// every worker is under way. The library's functions come through a table,
// so that both programs run the same workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "vmheap.h"

namespace exit_race {

struct Api {
    void* (*reserve)(unsigned long*, int&);
    void (*release)(unsigned long*);
    int (*create)(unsigned long*, int&);
    void* (*alloc)(unsigned long, unsigned long);
    void (*free)(unsigned long, void**);
    void (*enter)(GuardFrame*);
    void (*leave)(GuardFrame*);
    int (*filter)(unsigned long, _EXCEPTION_POINTERS*);
};

constexpr int kHeapWorkers = 2;
constexpr int kTouchWorkers = 2;
constexpr int kPages = 64;

inline const Api* g_api = nullptr;
inline std::atomic<int> g_started{0};  // workers that have done one round

inline void churn_a_heap() {
    unsigned long heap = INVALID_HANDLE;
    int size = 64 * 4096;
    g_api->create(&heap, size);
    for (bool counted = false;; counted = true) {
        void* blocks[8] = {};
        for (int b = 0; b < 8; ++b) {
            const unsigned long bytes = 32 + 1000 * static_cast<unsigned long>(b);
            blocks[b] = g_api->alloc(heap, bytes);
            if (blocks[b] != nullptr) std::memset(blocks[b], b, bytes);  // NULL once the library is shut
        }
        for (void*& block : blocks) g_api->free(heap, &block);
        if (!counted) g_started.fetch_add(1);
    }
}

inline int region_filter(void* context, _EXCEPTION_POINTERS* pointers) {
    return g_api->filter(static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(context)), pointers);
}

// A fresh page at every step, so that most touches fault; the region is
// given back and taken again once all its pages are in. Once the library is
// shut the release does nothing, and the same pages are touched on.
inline void touch_a_region() {
    for (bool counted = false;; counted = true) {
        unsigned long region = INVALID_HANDLE;
        int size = kPages * 4096;
        auto* base = static_cast<volatile char*>(g_api->reserve(&region, size));
        if (base == nullptr) continue;
        GuardFrame frame{nullptr, &region_filter,
                         reinterpret_cast<void*>(static_cast<std::uintptr_t>(region))};
        g_api->enter(&frame);
        for (int p = 0; p < kPages; ++p) base[p * 4096] = 1;
        g_api->leave(&frame);
        g_api->release(&region);
        if (!counted) g_started.fetch_add(1);
    }
}

// Starts the workers and calls exit(0) once each has done one round.
[[noreturn]] inline void exit_while_workers_run(const Api& api) {
    g_api = &api;
    for (int w = 0; w < kHeapWorkers + kTouchWorkers; ++w) {
        std::thread(w < kHeapWorkers ? churn_a_heap : touch_a_region).detach();
    }
    while (g_started.load() < kHeapWorkers + kTouchWorkers) std::this_thread::yield();
    std::exit(0);
}

}  // namespace exit_race
