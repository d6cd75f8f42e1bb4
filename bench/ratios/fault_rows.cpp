// Row 3: ns per page for committing a 64 MiB region page by page on first
// touch, with each POSIX commit method (mprotect, userfaultfd), beside the
// floors measured in the same process: the kernel's demand paging of an
// ordinary read-write mapping, and for each method a bare signal handler
// that only commits the page (the mechanism's own cost): mprotect, or
// UFFDIO_COPY of a zero page into a region registered for missing pages.
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "boundary/platform.h"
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
// committed at reservation, so it is not counted. The region is reserved
// with `method`; the method chosen at load comes back afterwards.
void library_commit(benchmark::State& state, vmheap::platform::CommitMethod method, LogMode mode,
                    const char* key) {
    const std::size_t pages = kRegionBytes / page_bytes();
    const vmheap::platform::CommitMethod loaded = vmheap::platform::commit_method();
    if (!vmheap::platform::use_commit_method(method)) {
        state.SkipWithError("this commit method cannot work here");
        return;
    }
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
    vmheap::platform::use_commit_method(loaded);
    label_run(state, key, static_cast<double>(pages - 1));
}

using vmheap::platform::CommitMethod;
void mprotect_commit(benchmark::State& state) {
    library_commit(state, CommitMethod::Mprotect, LogMode::kShipped, "fault/vmheap-mprotect");
}
void mprotect_commit_no_log(benchmark::State& state) {
    library_commit(state, CommitMethod::Mprotect, LogMode::kOff, "fault/vmheap-mprotect-no-log");
}
void uffd_commit(benchmark::State& state) {
    library_commit(state, CommitMethod::Uffd, LogMode::kShipped, "fault/vmheap-uffd");
}
void uffd_commit_no_log(benchmark::State& state) {
    library_commit(state, CommitMethod::Uffd, LogMode::kOff, "fault/vmheap-uffd-no-log");
}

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
    struct sigaction action {
    }, previous{};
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

int g_uffd = -1;
void* g_zero_page = nullptr;

void bare_uffd_handler(int, siginfo_t* info, void*) {
    uffdio_copy copy{};
    copy.dst = reinterpret_cast<std::uintptr_t>(info->si_addr) & ~(page_bytes() - 1);
    copy.src = reinterpret_cast<std::uintptr_t>(g_zero_page);
    copy.len = page_bytes();
    copy.mode = UFFDIO_COPY_MODE_DONTWAKE;
    ioctl(g_uffd, UFFDIO_COPY, &copy);
}

bool open_bare_uffd() {
    if (g_uffd >= 0) return true;
    int fd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
    if (fd < 0) fd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
    if (fd < 0) return false;
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = UFFD_FEATURE_SIGBUS;
    void* zeros = mmap(nullptr, page_bytes(), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ioctl(fd, UFFDIO_API, &api) != 0 || zeros == MAP_FAILED) {
        close(fd);
        return false;
    }
    g_uffd = fd;
    g_zero_page = zeros;
    return true;
}

// The userfaultfd mechanism alone: a read-write region registered for
// missing pages, and a SIGBUS handler that fills the page and returns.
void bare_uffd(benchmark::State& state) {
    const std::size_t pages = kRegionBytes / page_bytes();
    if (!open_bare_uffd()) {
        state.SkipWithError("userfaultfd cannot work here");
        return;
    }
    struct sigaction action {
    }, previous{};
    action.sa_sigaction = bare_uffd_handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (auto _ : state) {
        void* p = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        uffdio_register range{};
        range.range.start = reinterpret_cast<std::uintptr_t>(p);
        range.range.len = kRegionBytes;
        range.mode = UFFDIO_REGISTER_MODE_MISSING;
        if (p == MAP_FAILED || ioctl(g_uffd, UFFDIO_REGISTER, &range) != 0) {
            state.SkipWithError("userfaultfd refused the region");
            break;
        }
        sigaction(SIGBUS, &action, &previous);
        state.SetIterationTime(touch_pages(static_cast<char*>(p), 0, pages));
        sigaction(SIGBUS, &previous, nullptr);
        munmap(p, kRegionBytes);
    }
    label_run(state, "fault/bare-uffd-handler", static_cast<double>(pages));
}

}  // namespace

void register_fault_rows() {
    for (auto [name, fn] : {std::pair{"fault/vmheap-mprotect", mprotect_commit},
                            std::pair{"fault/vmheap-mprotect-no-log", mprotect_commit_no_log},
                            std::pair{"fault/vmheap-uffd", uffd_commit},
                            std::pair{"fault/vmheap-uffd-no-log", uffd_commit_no_log},
                            std::pair{"fault/demand-paging", demand_paging},
                            std::pair{"fault/bare-handler", bare_mprotect_handler},
                            std::pair{"fault/bare-uffd-handler", bare_uffd}}) {
        benchmark::RegisterBenchmark(name, fn)->Iterations(2)->Repetitions(kRepetitions)->UseManualTime();
    }
    add_ratio({"3 commit on fault",
               "vmheap mprotect page (log line included) ÷ bare mprotect handler page",
               {{"", "fault/vmheap-mprotect", "fault/bare-handler"}},
               Ratio::kAtMost,
               1.25});
    add_ratio({"3 commit on fault",
               "vmheap mprotect page with the log off ÷ bare mprotect handler page",
               {{"", "fault/vmheap-mprotect-no-log", "fault/bare-handler"}}});
    add_ratio({"3 commit on fault",
               "vmheap uffd page (log line included) ÷ bare mprotect handler page",
               {{"", "fault/vmheap-uffd", "fault/bare-handler"}},
               Ratio::kAtMost,
               1.0});
    add_ratio({"3 commit on fault",
               "vmheap uffd page (log line included) ÷ kernel demand-paging page",
               {{"", "fault/vmheap-uffd", "fault/demand-paging"}},
               Ratio::kAtMost,
               2.5});
    add_ratio({"3 commit on fault",
               "vmheap uffd page with the log off ÷ kernel demand-paging page",
               {{"", "fault/vmheap-uffd-no-log", "fault/demand-paging"}}});
    add_ratio({"3 commit on fault",
               "vmheap uffd page (log line included) ÷ bare uffd handler page",
               {{"", "fault/vmheap-uffd", "fault/bare-uffd-handler"}}});
    add_ratio({"3 commit on fault",
               "bare mprotect handler page ÷ kernel demand-paging page",
               {{"", "fault/bare-handler", "fault/demand-paging"}}});
    add_ratio({"3 commit on fault",
               "bare uffd handler page ÷ kernel demand-paging page",
               {{"", "fault/bare-uffd-handler", "fault/demand-paging"}}});
}

}  // namespace bench
