// Memory fenced by no-access pages, and a watch that reports a touch of a
// no-access page instead of dying of it. Built on the platform layer, so the
// same tests run on every platform the library does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "boundary/platform.h"
#include "vmheap.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vmheap::test {

// `pages` read-write pages [lo, hi) between two no-access guard pages. With
// 0 pages lo == hi and every byte of the fence is no-access.
struct Fence {
    explicit Fence(std::size_t pages)
        : bytes_((pages + 2) * platform::page_size()),
          base_(static_cast<unsigned char*>(platform::reserve(bytes_))) {
        if (base_ == nullptr ||
            (pages > 0 && !platform::commit(base_ + platform::page_size(), pages * platform::page_size()))) {
            std::fprintf(stderr, "fence: the platform refused %zu bytes\n", bytes_);
            std::abort();
        }
        lo = base_ + platform::page_size();
        hi = lo + pages * platform::page_size();
    }
    ~Fence() { platform::release(base_, bytes_); }
    Fence(const Fence&) = delete;
    Fence& operator=(const Fence&) = delete;

    bool contains(std::uintptr_t address) const {
        const auto base = reinterpret_cast<std::uintptr_t>(base_);
        return address >= base && address - base < bytes_;
    }
    // The page that holds `address`, which the fence contains.
    void* page_of(std::uintptr_t address) const {
        return reinterpret_cast<void*>(address & ~(static_cast<std::uintptr_t>(platform::page_size()) - 1));
    }

    unsigned char* lo = nullptr;  // first read-write byte
    unsigned char* hi = nullptr;  // first byte of the upper guard page

private:
    std::size_t bytes_;
    unsigned char* base_;
};

// While it lives, an access to a no-access page of the watched fences is
// counted, the page is made read-write and the access runs again, so the
// test goes on and can say where the stray access went. Any other fault is
// passed on.
struct FenceWatch {
    FenceWatch(const Fence& a, const Fence& b) : fences{&a, &b} {}

    const Fence* fences[2];
    int touches = 0;
    std::uintptr_t first_touch = 0;  // address of the first stray access

private:
    static int on_fault(void* context, _EXCEPTION_POINTERS* pointers) {
        auto* watch = static_cast<FenceWatch*>(context);
        const auto* record = pointers->ExceptionRecord;
        if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
        const auto address = static_cast<std::uintptr_t>(record->ExceptionInformation[1]);
        for (const Fence* fence : watch->fences) {
            if (!fence->contains(address)) continue;
            if (watch->touches++ == 0) watch->first_touch = address;
            platform::commit(fence->page_of(address), platform::page_size());
            return EXCEPTION_CONTINUE_EXECUTION;
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }

    GuardedSection section_{&on_fault, this};  // last member: entered after the rest is set
};

}  // namespace vmheap::test
