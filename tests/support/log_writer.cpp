// A program that loads the library as any program would and writes numbered
// lines into its log, for the tests of several processes on one log
// (logsink_sharing_test.cpp).
//
//   log_writer WHO LINES [THREADS [READY RESUME [SPAWN...]]]
//   log_writer library THREADS
//
// - WHO is the writer number of the first thread; thread t writes as WHO + t.
// - LINES per thread; -1 writes 40,000 lines per thread and then waits to
//   be killed.
// - READY and RESUME ("-" for none): after half its lines the program
//   creates the file READY and waits (at most 10 s) until the file RESUME
//   exists, then writes the rest.
// - SPAWN: after half its lines (and before READY), the program forks and
//   execs itself with SPAWN as arguments, and waits for that child.
//
// "library" writes only the library's own lines, from THREADS threads at once,
// and then waits to be killed: each thread but the first touches the pages of
// a region of its own in a guarded section (a commit line each), while the
// first churns a heap.
//
// It then reserves and releases a region and creates and releases a heap,
// prints each result on standard output (no addresses: those differ from
// run to run), and exits normally, which unloads the library.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "logsink.h"
#include "vmheap.h"

namespace {

constexpr char kLineFormat[] = "writer %d wrote line %d at 0x%x\n";

constexpr int kLinesBeforeKill = 40000;

// Even lines go as finished text, the library's way (_LogPrintOne), odd ones
// through the sink's formatter: both reach the file the same.
void write_lines(int who, int first, int count) {
    if (count < 0) count = kLinesBeforeKill;
    for (int i = first; i < first + count; ++i) {
        const std::uintptr_t address = 0x10000u * static_cast<std::uintptr_t>(i) + 0xabcu;
        if (i % 2 == 0) {
            char text[96];
            const int n = std::snprintf(text, sizeof text, "writer %d wrote line %d at 0x%llx\n", who, i,
                                        static_cast<unsigned long long>(address));
            _LogPrintOne("mem.log", text, n);
        } else {
            _LogPrint("mem.log", kLineFormat, who, i, address);
        }
    }
}

bool exists(const char* path) {
    struct stat info {};
    return stat(path, &info) == 0;
}

void pause_briefly() {
    const timespec pause{0, 1000000L};
    nanosleep(&pause, nullptr);
}

}  // namespace

// The library's lines from several threads, until the process is killed.
[[noreturn]] void write_library_lines(int threads) {
    constexpr int kRegionPages = 8192;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned long> regions(static_cast<std::size_t>(threads), INVALID_HANDLE);
    std::vector<char*> bases(regions.size(), nullptr);
    for (std::size_t t = 1; t < regions.size(); ++t) {
        int size = static_cast<int>(kRegionPages * page);
        bases[t] = static_cast<char*>(VirtualReserve(&regions[t], size));
    }
    unsigned long heap = INVALID_HANDLE;
    int heap_size = 1 << 20;
    HeapCreate(&heap, heap_size);
    std::vector<std::thread> workers;
    for (std::size_t t = 1; t < regions.size(); ++t) {
        workers.emplace_back([&, t] {
            if (bases[t] == nullptr) return;
            GuardedSection section(regions[t]);
            for (int p = 1; p < kRegionPages; ++p) static_cast<volatile char*>(bases[t])[p * page] = 1;
        });
    }
    std::vector<void*> live(64, nullptr);
    unsigned random = 1;
    for (int step = 0; step < 20000; ++step) {
        random = random * 1103515245u + 12345u;
        void*& block = live[(random >> 16) % live.size()];
        if (block != nullptr) HeapFree(heap, &block);
        block = HeapAlloc(heap, 1 + (random >> 8) % 512);
    }
    for (std::thread& w : workers) w.join();
    for (;;) pause_briefly();
}

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    if (std::string(argv[1]) == "library") write_library_lines(std::atoi(argv[2]));
    const int who = std::atoi(argv[1]);
    const int lines = std::atoi(argv[2]);
    const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
    const std::string ready = argc > 4 ? argv[4] : "-";
    const std::string resume = argc > 5 ? argv[5] : "-";
    const int half = lines < 0 ? -1 : lines / 2;

    auto run = [&](int first, int count) {
        std::vector<std::thread> workers;
        for (int t = 1; t < threads; ++t) workers.emplace_back([=] { write_lines(who + t, first, count); });
        write_lines(who, first, count);
        for (std::thread& w : workers) w.join();
    };
    run(0, half);
    if (lines < 0) {
        for (;;) pause_briefly();
    }
    if (argc > 6) {
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            std::vector<char*> args{argv[0]};
            for (int i = 6; i < argc; ++i) args.push_back(argv[i]);
            args.push_back(nullptr);
            execv("/proc/self/exe", args.data());
            _exit(127);
        }
        int status = -1;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            return 3;
        }
    }
    if (ready != "-") close(open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    for (int waited = 0; resume != "-" && !exists(resume.c_str()) && waited < 10000; ++waited)
        pause_briefly();
    run(half, lines - half);

    unsigned long region = INVALID_HANDLE;
    int size = 1 << 20;
    const bool reserved = VirtualReserve(&region, size) != nullptr;
    VirtualRelease(&region);
    unsigned long heap = INVALID_HANDLE;
    int heap_size = 1 << 16;
    const int created = HeapCreate(&heap, heap_size);
    void* block = created == 1 ? HeapAlloc(heap, 100) : nullptr;
    const bool allocated = block != nullptr;
    if (allocated) HeapFree(heap, &block);
    HeapRelease(&heap);
    std::printf("reserved %d size %d released %lu created %d allocated %d freed %d released %lu\n",
                reserved ? 1 : 0, size, region, created, allocated ? 1 : 0, block == nullptr ? 1 : 0, heap);
    return 0;
}
