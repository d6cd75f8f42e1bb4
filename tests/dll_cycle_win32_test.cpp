// vmheap.dll loaded and freed again and again, as a plug-in host does: each
// LoadLibraryA/FreeLibrary cycle must give back everything the load took.
// The committed private memory of the process is summed with VirtualQuery
// (nothing here allocates between the two sums), after a few warm-up cycles
// that let the process's own heaps reach their working size.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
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

bool cycle(const std::string& path) {
    const HMODULE module = LoadLibraryA(path.c_str());
    return module != nullptr && FreeLibrary(module) != 0;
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

}  // namespace
