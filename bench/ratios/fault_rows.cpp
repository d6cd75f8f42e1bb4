// Row 3: ns per page for committing a 64 MiB region page by page on first
// touch, beside its two floors measured in the same process: the kernel's
// demand paging of an ordinary read-write mapping, and a bare signal
// handler that only calls mprotect (the mechanism's own cost).
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "log_switch.h"
#include "results.h"
#include "rows.h"
#include "vmheap.h"

namespace bench {
namespace {

constexpr std::size_t kRegionBytes = 64u << 20;

std::size_t page_bytes() {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// Writes one byte to each page from `first` on; answers the seconds taken.
double touch_pages(char* base, std::size_t first, std::size_t pages) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = first; i < pages; ++i) static_cast<volatile char*>(base)[i * page_bytes()] = 1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The library's way: a reserved region, each page committed by ExpFilter
// from inside a guarded section, one log line per page. The first page is
// committed at reservation, so it is not counted.
void library_commit(benchmark::State& state, LogMode mode, const char* key) {
    const std::size_t pages = kRegionBytes / page_bytes();
    for (auto _ : state) {
        unsigned long handle = INVALID_HANDLE;
        int size = static_cast<int>(kRegionBytes);
        restart_log();
        auto* base = static_cast<char*>(VirtualReserve(&handle, size));
        if (base == nullptr) {
            state.SkipWithError("VirtualReserve refused 64 MiB");
            break;
        }
        set_log_mode(mode);
        double seconds;
        {
            GuardedSection guard(handle);
            seconds = touch_pages(base, 1, pages);
        }
        set_log_mode(LogMode::kShipped);
        state.SetIterationTime(seconds);
        VirtualRelease(&handle);
    }
    label_run(state, key, static_cast<double>(pages - 1));
}

void vmheap_commit(benchmark::State& state) { library_commit(state, LogMode::kShipped, "fault/vmheap"); }
void vmheap_commit_no_log(benchmark::State& state) { library_commit(state, LogMode::kOff, "fault/vmheap-no-log"); }

void demand_paging(benchmark::State& state) {
    const std::size_t pages = kRegionBytes / page_bytes();
    for (auto _ : state) {
        void* p = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            state.SkipWithError("mmap failed");
            break;
        }
        state.SetIterationTime(touch_pages(static_cast<char*>(p), 0, pages));
        munmap(p, kRegionBytes);
    }
    label_run(state, "fault/demand-paging", static_cast<double>(pages));
}

void bare_handler(int, siginfo_t* info, void*) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    mprotect(reinterpret_cast<void*>(address & ~(page_bytes() - 1)), page_bytes(), PROT_READ | PROT_WRITE);
}

// The same mapping flags and handler flags as the library's, and nothing else.
void bare_mprotect_handler(benchmark::State& state) {
    const std::size_t pages = kRegionBytes / page_bytes();
    page_bytes();  // read before the handler needs it
    struct sigaction action {}, previous {};
    action.sa_sigaction = bare_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (auto _ : state) {
        void* p = mmap(nullptr, kRegionBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            state.SkipWithError("mmap failed");
            break;
        }
        sigaction(SIGSEGV, &action, &previous);
        state.SetIterationTime(touch_pages(static_cast<char*>(p), 0, pages));
        sigaction(SIGSEGV, &previous, nullptr);
        munmap(p, kRegionBytes);
    }
    label_run(state, "fault/bare-handler", static_cast<double>(pages));
}

}  // namespace

void register_fault_rows() {
    for (auto [name, fn] : {std::pair{"fault/vmheap", vmheap_commit}, std::pair{"fault/vmheap-no-log", vmheap_commit_no_log},
                            std::pair{"fault/demand-paging", demand_paging},
                            std::pair{"fault/bare-handler", bare_mprotect_handler}}) {
        benchmark::RegisterBenchmark(name, fn)->Iterations(2)->Repetitions(kRepetitions)->UseManualTime();
    }
    add_ratio({"3 commit on fault", "vmheap page (log line included) ÷ bare mprotect handler page",
               {{"", "fault/vmheap", "fault/bare-handler"}}, Ratio::kAtMost, 1.25});
    add_ratio({"3 commit on fault", "vmheap page with the log off ÷ bare mprotect handler page",
               {{"", "fault/vmheap-no-log", "fault/bare-handler"}}});
    add_ratio({"3 commit on fault", "bare mprotect handler page ÷ kernel demand-paging page",
               {{"", "fault/bare-handler", "fault/demand-paging"}}});
}

}  // namespace bench
