// Log lines as a user meets them: a fresh process writes 2M heap lines to
// a log on the disk's own file system, through the library as shipped,
// against the same lines made with snprintf into a 64 KiB buffer written
// with write(2) whenever it fills, in the same run (the ways take turns).
// Each way runs in a child process of its own, in a directory of its own
// below the current one, whose file system is named beside the figures
// (tmpfs would leave the disk's page cache out).
//
// How much of the gap is the host's fresh pages: the library's way again,
// right after its first run in the same directory, when the guest reuses
// the page-cache pages the first run's file gave back as the second one
// emptied it (row 5 has the lines into pages already in place). The two
// files must hold the same lines, byte for byte.
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boundary/log.h"
#include "results.h"
#include "rows.h"
#include "support/log_formats.h"

namespace bench {
namespace {

namespace log = vmheap::log;
using namespace vmheap::test::formats;
using Clock = std::chrono::steady_clock;

constexpr long kLines = 2'000'000;
constexpr std::size_t kBuffer = 64 << 10;
constexpr char kChildFlag[] = "--vmheap-lines-child=";

enum class LineWay { Library, Snprintf };

// A churn's lines: the four a small allocation and its free write, with
// addresses and sizes that move as a churn's do. Answers ns per line.
double library_lines() {
    const auto start = Clock::now();
    std::uintptr_t address = 0x7f3a12340000;
    for (long i = 0; i < kLines; i += 4) {
        const int size = 32 + static_cast<int>((i * 7) % 480);
        log::line<kSplit>(size, 1 << 20);
        log::line<kAllocated>(size, 3);
        log::line<kFreed>(address);
        log::line<kInserted>(address, address + static_cast<std::uintptr_t>(size), size);
        address += 4096 + 32;
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kLines;
}

// The same lines with snprintf (addresses in full, as the library prints
// them), a 64 KiB buffer written with write(2) each time it fills.
double snprintf_lines(const char* path) {
    std::FILE* file = std::fopen(path, "w");
    if (file == nullptr) return -1;
    const int fd = fileno(file);
    static char buffer[kBuffer];
    std::size_t used = 0;
    auto put = [&](const char* format, auto... args) {
        if (kBuffer - used < 512) {
            if (write(fd, buffer, used) != static_cast<ssize_t>(used)) return;
            used = 0;
        }
        used += static_cast<std::size_t>(std::snprintf(buffer + used, kBuffer - used, format, args...));
    };
    const auto start = Clock::now();
    unsigned long address = 0x7f3a12340000;
    for (long i = 0; i < kLines; i += 4) {
        const int size = 32 + static_cast<int>((i * 7) % 480);
        put("\t Heap free list split %d bytes from %d bytes!\n", size, 1 << 20);
        put("\t Heap memory is allocated %d bytes, handle = %d!\n", size, 3);
        put("\t Heap is freed 0x%lx from heap, handle!\n", address);
        put("\t Heap add a freed memory to free list,\t address from 0x%lx to 0x%lx, is %d!\n", address,
            address + static_cast<unsigned long>(size), size);
        address += 4096 + 32;
    }
    const bool written = used == 0 || write(fd, buffer, used) == static_cast<ssize_t>(used);
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kLines;
    std::fclose(file);
    return written ? ns : -1;
}

// Runs one way in a child process in `directory`; ns per line, or -1.
double lines_in_child(LineWay way, const std::string& directory) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = '\0';
    const std::string command = "mkdir -p '" + directory + "' && cd '" + directory + "' && '" +
                                std::string(self) + "' " + kChildFlag + std::to_string(static_cast<int>(way));
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) return -1;
    double ns = -1;
    if (std::fscanf(child, "%lf", &ns) != 1) ns = -1;
    return pclose(child) == 0 ? ns : -1;
}

// True when the library's log, past its start-up line, holds the bytes of
// the snprintf way's file.
bool same_lines(const char* library_log, const char* plain_log) {
    std::FILE* a = std::fopen(library_log, "rb");
    std::FILE* b = std::fopen(plain_log, "rb");
    bool same = a != nullptr && b != nullptr;
    for (int c = same ? std::fgetc(a) : EOF; c != EOF && c != '\n';) c = std::fgetc(a);
    static char x[1 << 16], y[1 << 16];
    while (same) {
        const std::size_t n = std::fread(x, 1, sizeof x, a), m = std::fread(y, 1, sizeof y, b);
        same = n == m && std::memcmp(x, y, n) == 0;
        if (n == 0) break;
    }
    if (a != nullptr) std::fclose(a);
    if (b != nullptr) std::fclose(b);
    return same;
}

const char* file_system_here() {
    struct statfs info {};
    if (statfs(".", &info) != 0) return "unknown";
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0x01021994ul: return "tmpfs";
        case 0xEF53ul: return "ext4";
        case 0x58465342ul: return "xfs";
        case 0x9123683Eul: return "btrfs";
        default: return "other";
    }
}

void all_lines(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = Clock::now();
        const double library = lines_in_child(LineWay::Library, "lines-library");
        const double plain = lines_in_child(LineWay::Snprintf, "lines-snprintf");
        const bool same = same_lines("lines-library/mem.log", "lines-snprintf/lines.log");
        const double again = lines_in_child(LineWay::Library, "lines-library");  // the pages just given back
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (library < 0 || plain < 0 || again < 0 || !same) {
            state.SkipWithError(same ? "a child failed" : "the library's lines differ from snprintf's");
            break;
        }
        add_sample("lines/library-fresh-process", library);
        add_sample("lines/snprintf-64KiB-write", plain);
        add_sample("lines/library-reused-pages", again);
        state.counters["1-library"] = library;
        state.counters["2-snprintf"] = plain;
        state.counters["3-reused"] = again;
    }
    state.SetLabel(std::string("log on ") + file_system_here());
}

}  // namespace

bool run_lines_child(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kChildFlag, sizeof kChildFlag - 1) != 0) continue;
        const auto way = static_cast<LineWay>(std::atoi(argv[i] + sizeof kChildFlag - 1));
        const double ns = way == LineWay::Library ? library_lines() : snprintf_lines("lines.log");
        std::printf("%f\n", ns);
        return true;
    }
    return false;
}

void register_logline_rows() {
    benchmark::RegisterBenchmark("lines/fresh-process", all_lines)
        ->Iterations(1)
        ->Repetitions(kRepetitions)
        ->UseManualTime();
    add_ratio({"log lines",
               "2M heap lines from a fresh process, library as shipped ÷ snprintf into 64 KiB, write(2)",
               {{"", "lines/library-fresh-process", "lines/snprintf-64KiB-write"}},
               Ratio::kAtMost,
               1.0});
    add_ratio({"log lines",
               "the same right after, over the page cache the last run gave back ÷ snprintf, write(2)",
               {{"", "lines/library-reused-pages", "lines/snprintf-64KiB-write"}}});
}

}  // namespace bench
