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

namespace {

std::string program_directory() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string directory(path, length);
    return directory.substr(0, directory.rfind('\\'));
}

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

bool cycle(const std::string& path) {
    const HMODULE module = LoadLibraryA(path.c_str());
    return module != nullptr && FreeLibrary(module) != 0;
}

template <typename Function>
Function find(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// A load that leaves a region of 4 MiB and a heap of 1 MiB held, a page of
// each written, when the DLL is freed. False when a step failed.
bool cycle_holding(const std::string& path) {
    const HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) return false;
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

TEST(DllCycleTest, LoadAndFreeLeaveNoMemoryCommitted) {
    constexpr int kWarmUp = 10;
    constexpr int kCycles = 300;
    // A leak of even 1 KiB a cycle shows as 300 KiB; the system's own heaps
    // may still round a little up.
    constexpr std::size_t kSlack = 64 * 1024;
    const std::string path = program_directory() + "\\vmheap.dll";

    for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(cycle(path)) << "error " << GetLastError();
    const std::size_t before = committed_private_bytes();
    int failed = 0;
    for (int i = 0; i < kCycles; ++i) failed += cycle(path) ? 0 : 1;
    const std::size_t after = committed_private_bytes();

    EXPECT_EQ(failed, 0);
    EXPECT_LE(after, before + kSlack) << "committed before: " << before / 1024 << " KiB, after " << kCycles
                                      << " cycles: " << after / 1024 << " KiB";
}

// The regions and heaps a caller still holds go with the DLL: FreeLibrary
// used to keep them reserved, 5 MiB a cycle here. The log's handles go
// too.
TEST(DllCycleTest, FreeLibraryGivesBackWhatTheCallerStillHeld) {
    constexpr int kWarmUp = 10;
    constexpr int kCycles = 300;
    constexpr std::size_t kSlack = 256 * 1024;
    const std::string path = program_directory() + "\\vmheap.dll";

    for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(cycle_holding(path)) << "error " << GetLastError();
    const std::size_t before = reserved_private_bytes();
    DWORD handles_before = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles_before));
    int failed = 0;
    for (int i = 0; i < kCycles; ++i) failed += cycle_holding(path) ? 0 : 1;
    const std::size_t after = reserved_private_bytes();
    DWORD handles_after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles_after));

    EXPECT_EQ(failed, 0);
    EXPECT_LE(after, before + kSlack) << "reserved before: " << before / 1024 << " KiB, after " << kCycles
                                      << " cycles: " << after / 1024 << " KiB";
    EXPECT_LE(handles_after, handles_before + 2);
}

}  // namespace
