// The shared library opened and closed again and again, as a plug-in host
// does, each time left holding a region and a heap: a dlclose that unloads
// the library gives back everything its load and its calls took, under
// either commit method. Each load used to keep the log's descriptor, its
// two windows (4 MiB) and its counter's mapping, and every region and heap
// the caller still held.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/log_texts.h"

namespace {

// What the process holds, from /proc/self.
struct Holdings {
    int descriptors = 0;
    int mappings = 0;
    long address_space_kib = 0;  // VmSize
    long resident_kib = 0;       // RssAnon + RssShmem: memory written, the log's counter included
};

long status_field(const std::string& status, const char* name) {
    const std::size_t at = status.find(name);
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(name));
}

// Lines of /proc/self/maps that hold `text`; all of them for "".
int mappings_of(const std::string& text) {
    std::ifstream maps("/proc/self/maps");
    int mappings = 0;
    for (std::string line; std::getline(maps, line);) mappings += line.find(text) != std::string::npos;
    return mappings;
}

// Whether the page of `address` is mapped at all (msync answers ENOMEM for
// an address no mapping holds).
bool mapped(const void* address) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    void* const start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
    return msync(start, page, MS_ASYNC) == 0;
}

Holdings holdings() {
    Holdings h;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (readdir(fds) != nullptr) ++h.descriptors;
        closedir(fds);
    }
    h.mappings = mappings_of("");
    std::ifstream status_file("/proc/self/status");
    std::ostringstream status;
    status << status_file.rdbuf();
    h.address_space_kib = status_field(status.str(), "VmSize:");
    h.resident_kib = status_field(status.str(), "RssAnon:") + status_field(status.str(), "RssShmem:");
    return h;
}

std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// One load, a region of 4 MiB and a heap of 1 MiB taken and kept, a page of
// each touched, and the unload, after which neither page, nor the log's
// file or counter, is mapped any more. False when the library did not load,
// a call failed or something stayed mapped.
bool cycle() {
    void* library = dlopen(VMHEAP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    auto reserve =
        reinterpret_cast<void* (*)(unsigned long*, int&)>(dlsym(library, "_Z14VirtualReservePmRi"));
    auto create = reinterpret_cast<int (*)(unsigned long*, int&)>(dlsym(library, "_Z10HeapCreatePmRi"));
    auto alloc = reinterpret_cast<void* (*)(unsigned long, unsigned long)>(dlsym(library, "_Z9HeapAllocmm"));
    bool ok = reserve != nullptr && create != nullptr && alloc != nullptr;
    char* base = nullptr;
    void* block = nullptr;
    if (ok) {
        unsigned long region = 0;
        int size = 4 << 20;
        base = static_cast<char*>(reserve(&region, size));
        unsigned long heap = 0;
        int heap_size = 1 << 20;
        ok = base != nullptr && create(&heap, heap_size) == 1;
        if (ok) {
            base[0] = 1;  // the first page is committed when it is handed out
            block = alloc(heap, 3000);
            ok = block != nullptr;
            if (ok) std::memset(block, 2, 3000);
        }
    }
    ok = dlclose(library) == 0 && ok;
    return ok && !mapped(base) && !mapped(block) && mappings_of("mem.log") == 0 &&
           mappings_of("/dev/shm/vmheap-log") == 0;
}

TEST(UnloadTest, EveryUnloadGivesBackTheLogAndEverythingStillHeld) {
#if defined(VMHEAP_VALGRIND)
    // Memcheck's own mappings and descriptors are the process's too.
    GTEST_SKIP() << "the holdings of the process under memcheck are memcheck's";
#endif
    constexpr int kWarmUp = 10;
    constexpr int kCycles = 500;
    for (const char* method : {"mprotect", "uffd"}) {
        SCOPED_TRACE(method);
        setenv("VMHEAP_COMMIT", method, 1);
        for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(cycle()) << dlerror();
        const Holdings before = holdings();
        int failed = 0;
        for (int i = 0; i < kCycles; ++i) failed += cycle() ? 0 : 1;
        const Holdings after = holdings();
        EXPECT_EQ(failed, 0);
        // A leak of a descriptor, a mapping or a page a cycle shows 500 times
        // over; the C library's own heap may still round a little up.
        EXPECT_EQ(after.descriptors, before.descriptors);
#if !defined(__SANITIZE_ADDRESS__)
        // The sanitizer keeps memory of its own for every load (its records
        // of the library's globals, freed blocks held back): there the pages
        // the library held are checked one by one in cycle() alone.
        EXPECT_LE(after.mappings, before.mappings + 2);
        EXPECT_LE(after.address_space_kib, before.address_space_kib + 1024)
            << "before: " << before.address_space_kib << " KiB";
        EXPECT_LE(after.resident_kib, before.resident_kib + 1024)
            << "before: " << before.resident_kib << " KiB";
#endif
        // The release is silent: the shut-down line is still the log's last,
        // and the file is cut to its lines.
        const std::string log = read_all("mem.log");
        const std::string& released = vmheap::test::lines::kLibraryReleased;
        ASSERT_GE(log.size(), released.size());
        EXPECT_EQ(log.substr(log.size() - released.size()), released);
        EXPECT_EQ(log.find(released), log.size() - released.size());
        EXPECT_EQ(log.find("freed"), std::string::npos) << log;
    }
    unsetenv("VMHEAP_COMMIT");
}

}  // namespace
