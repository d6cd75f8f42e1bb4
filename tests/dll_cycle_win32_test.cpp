// vmheap.dll loaded and freed again and again, as a plug-in host does: each
// LoadLibraryA/FreeLibrary cycle must give back everything the load took,
// and every region and heap the caller still held when it freed the DLL.
// The committed private memory of the process is summed with VirtualQuery
// (nothing here allocates between the two sums), after a few warm-up cycles
// that let the process's own heaps reach their working size.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "support/program_directory_win32.h"

namespace {

using vmheap::test::program_directory;

// Bytes of private memory committed in the whole address space.
std::size_t committed_private_bytes() {
    std::size_t total = 0;
    MEMORY_BASIC_INFORMATION info{};
    for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info;
         at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += info.RegionSize;
        if (static_cast<const char*>(info.BaseAddress) + info.RegionSize < at) break;  // wrapped
    }
    return total;
}

// Bytes of private address space reserved, committed pages included.
std::size_t reserved_private_bytes() {
    std::size_t total = 0;
    MEMORY_BASIC_INFORMATION info{};
    for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info;
         at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
        if (info.State != MEM_FREE && info.Type == MEM_PRIVATE) total += info.RegionSize;
        if (static_cast<const char*>(info.BaseAddress) + info.RegionSize < at) break;  // wrapped
    }
    return total;
}

template <typename Function>
Function find(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// A load and a free. Holding, the calls leave a region of 4 MiB and a heap
// of 1 MiB held, a page of each written, when the DLL is freed. False when
// a step failed.
bool cycle(const std::string& path, bool holding) {
    const HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) return false;
    if (!holding) return FreeLibrary(module) != 0;
    const auto reserve = find<void* (*)(unsigned long*, int&)>(module, "_Z14VirtualReservePmRi");
    const auto create = find<int (*)(unsigned long*, int&)>(module, "_Z10HeapCreatePmRi");
    const auto alloc = find<void* (*)(unsigned long, unsigned long)>(module, "_Z9HeapAllocmm");
    bool ok = reserve != nullptr && create != nullptr && alloc != nullptr;
    if (ok) {
        unsigned long region = 0;
        int size = 4 << 20;
        char* const base = static_cast<char*>(reserve(&region, size));
        unsigned long heap = 0;
        int heap_size = 1 << 20;
        ok = base != nullptr && create(&heap, heap_size) == 1;
        void* const block = ok ? alloc(heap, 3000) : nullptr;
        ok = ok && block != nullptr;
        if (ok) {
            base[0] = 1;  // the first page is committed when it is handed out
            std::memset(block, 2, 3000);
        }
    }
    return FreeLibrary(module) != 0 && ok;
}

// What kCycles cycles added to `bytes` and to the process's handles, after
// a few warm-up cycles that let the process's own heaps reach their
// working size, and how many cycles failed.
struct Growth {
    long long bytes = 0;
    long long handles = 0;
    int failed = 0;
};
constexpr int kCycles = 300;

Growth growth_over_cycles(bool holding, std::size_t (*bytes)()) {
    const std::string path = program_directory() + "\\vmheap.dll";
    Growth growth;
    for (int i = 0; i < 10; ++i) growth.failed += cycle(path, holding) ? 0 : 1;
    const std::size_t bytes_before = bytes();
    DWORD handles_before = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles_before);
    for (int i = 0; i < kCycles; ++i) growth.failed += cycle(path, holding) ? 0 : 1;
    DWORD handles_after = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handles_after);
    growth.bytes = static_cast<long long>(bytes()) - static_cast<long long>(bytes_before);
    growth.handles = static_cast<long long>(handles_after) - handles_before;
    return growth;
}

TEST(DllCycleTest, LoadAndFreeLeaveNoMemoryCommitted) {
    // A leak of even 1 KiB a cycle shows as 300 KiB; the system's own heaps
    // may still round a little up.
    const Growth growth = growth_over_cycles(false, committed_private_bytes);
    EXPECT_EQ(growth.failed, 0) << "error " << GetLastError();
    EXPECT_LE(growth.bytes, 64 * 1024) << "committed over " << kCycles << " cycles";
}

// The regions and heaps a caller still holds go with the DLL: FreeLibrary
// used to keep them reserved, 5 MiB a cycle here. The log's handles go
// too.
TEST(DllCycleTest, FreeLibraryGivesBackWhatTheCallerStillHeld) {
    const Growth growth = growth_over_cycles(true, reserved_private_bytes);
    EXPECT_EQ(growth.failed, 0) << "error " << GetLastError();
    EXPECT_LE(growth.bytes, 256 * 1024) << "reserved over " << kCycles << " cycles";
    EXPECT_LE(growth.handles, 2);
}

}  // namespace
