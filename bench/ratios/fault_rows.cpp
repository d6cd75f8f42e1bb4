// Row 3: ns per page for committing a 64 MiB region page by page on first
// touch, with each POSIX commit method (mprotect, userfaultfd), beside the
// floors: the kernel's demand paging of an ordinary read-write mapping, for
// each method a bare signal handler that only commits the page (mprotect, or
// UFFDIO_COPY of a zero page into a region registered for missing pages),
// and the pieces of a commit on their own (a fault whose handler fills
// nothing and steps over the store; UFFDIO_COPY without a fault). Each way
// has a region of its own, and a round touches them all in turn, 1 MiB of
// each at a time, so that every figure covers the same stretch of time: on
// a VM a fresh page costs more while the host is taking back pages the guest
// freed, for every way alike, and figures taken seconds apart would carry
// that swing into their ratios.
//
// And the faults per page that HeapAlloc commits, beside the fault path's
// (below).
#include <fcntl.h>
#include <linux/perf_event.h>
#include <linux/userfaultfd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "boundary/platform.h"
#include "log_switch.h"
#include "results.h"
#include "rows.h"
#include "vmheap.h"

// One byte stored at the address in the first argument register, with a
// label just past the store, where the step-over handler resumes.
extern "C" void bench_fault_store(volatile char* p);
extern "C" const char bench_fault_store_end[];
asm(R"(
    .text
    .globl bench_fault_store
    .hidden bench_fault_store
    .type bench_fault_store, @function
bench_fault_store:
    movb $1, (%rdi)
    .globl bench_fault_store_end
    .hidden bench_fault_store_end
bench_fault_store_end:
    ret
    .size bench_fault_store, . - bench_fault_store
)");

namespace bench {
namespace {

constexpr std::size_t kRegionBytes = 64u << 20;
constexpr std::size_t kChunkBytes = 1u << 20;  // touched at a time before the next way's turn

std::size_t page_bytes() {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

using Clock = std::chrono::steady_clock;

// Writes one byte to each page in [first, last); answers the seconds taken.
double touch_pages(char* base, std::size_t first, std::size_t last) {
    const auto start = Clock::now();
    for (std::size_t i = first; i < last; ++i) static_cast<volatile char*>(base)[i * page_bytes()] = 1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same through bench_fault_store, for the handlers that step over it.
double store_pages(char* base, std::size_t first, std::size_t last) {
    const auto start = Clock::now();
    for (std::size_t i = first; i < last; ++i) bench_fault_store(base + i * page_bytes());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// The bare handlers, installed over the library's for their own turns only

int g_uffd = -1;
void* g_zero_page = nullptr;  // read-only and never written: UFFDIO_COPY's source

void mprotect_page(int, siginfo_t* info, void*) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    mprotect(reinterpret_cast<void*>(address & ~(page_bytes() - 1)), page_bytes(), PROT_READ | PROT_WRITE);
}

void copy_zero_page(int, siginfo_t* info, void*) {
    uffdio_copy copy{};
    copy.dst = reinterpret_cast<std::uintptr_t>(info->si_addr) & ~(page_bytes() - 1);
    copy.src = reinterpret_cast<std::uintptr_t>(g_zero_page);
    copy.len = page_bytes();
    copy.mode = UFFDIO_COPY_MODE_DONTWAKE;
    ioctl(g_uffd, UFFDIO_COPY, &copy);
}

// Fills nothing: the store is skipped. Any other fault gets the default
// action back and kills the process when it runs again.
void step_over_store(int signo, siginfo_t*, void* context) {
    auto& ip = static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP];
    if (ip == reinterpret_cast<greg_t>(&bench_fault_store)) {
        ip = reinterpret_cast<greg_t>(bench_fault_store_end);
    } else {
        signal(signo, SIG_DFL);
    }
}

// The same mapping flags and handler flags as the library's, and nothing else.
struct BareHandler {
    explicit BareHandler(int signo, void (*handler)(int, siginfo_t*, void*)) : signo_(signo) {
        struct sigaction action {};
        action.sa_sigaction = handler;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(signo_, &action, &previous_);
    }
    ~BareHandler() { sigaction(signo_, &previous_, nullptr); }
    BareHandler(const BareHandler&) = delete;
    BareHandler& operator=(const BareHandler&) = delete;

private:
    int signo_;
    struct sigaction previous_ {};
};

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

// ---------------------------------------------------------------------------
// The ways of committing a page, each with its region

enum class Backing {
    Plain,       // read-write: the kernel's demand paging
    Protected,   // without access, for a bare SIGSEGV handler
    Registered,  // read-write and registered for missing pages, for a bare SIGBUS handler
    Library,     // VirtualReserve with the way's commit method
};

struct Way {
    const char* key;
    Backing backing;
    vmheap::platform::CommitMethod method;  // Library only
    LogMode log;                            // Library only
    int signo;                              // a bare handler's signal, or 0
    void (*handler)(int, siginfo_t*, void*);
    double (*touch)(char* base, std::size_t first, std::size_t last);
};

double copy_pages(char* base, std::size_t first, std::size_t last) {
    const auto start = Clock::now();
    for (std::size_t i = first; i < last; ++i) {
        uffdio_copy copy{};
        copy.dst = reinterpret_cast<std::uintptr_t>(base + i * page_bytes());
        copy.src = reinterpret_cast<std::uintptr_t>(g_zero_page);
        copy.len = page_bytes();
        copy.mode = UFFDIO_COPY_MODE_DONTWAKE;
        ioctl(g_uffd, UFFDIO_COPY, &copy);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using vmheap::platform::CommitMethod;
constexpr Way kWays[] = {
    {"fault/vmheap-mprotect", Backing::Library, CommitMethod::Mprotect, LogMode::kShipped, 0, nullptr,
     touch_pages},
    {"fault/vmheap-mprotect-no-log", Backing::Library, CommitMethod::Mprotect, LogMode::kOff, 0, nullptr,
     touch_pages},
    {"fault/vmheap-uffd", Backing::Library, CommitMethod::Uffd, LogMode::kShipped, 0, nullptr, touch_pages},
    {"fault/vmheap-uffd-no-log", Backing::Library, CommitMethod::Uffd, LogMode::kOff, 0, nullptr,
     touch_pages},
    {"fault/demand-paging", Backing::Plain, {}, {}, 0, nullptr, touch_pages},
    {"fault/bare-handler", Backing::Protected, {}, {}, SIGSEGV, mprotect_page, touch_pages},
    {"fault/bare-uffd-handler", Backing::Registered, {}, {}, SIGBUS, copy_zero_page, touch_pages},
    // The pieces: the signal round trip of each method with nothing filled,
    // and the fill without the signal.
    {"fault/bare-signal", Backing::Protected, {}, {}, SIGSEGV, step_over_store, store_pages},
    {"fault/bare-uffd-signal", Backing::Registered, {}, {}, SIGBUS, step_over_store, store_pages},
    {"fault/uffd-copy", Backing::Registered, {}, {}, 0, nullptr, copy_pages},
};
constexpr int kWayCount = sizeof kWays / sizeof kWays[0];

// One way's region for one round.
struct Region {
    char* base = nullptr;
    unsigned long handle = INVALID_HANDLE;  // Library only
    std::size_t first = 0;                  // pages before it were committed when it was made
    double seconds = 0;
};

// nullptr in `region.base` when it cannot be had.
void make_region(const Way& way, Region& region) {
    region = Region{};
    void* p = MAP_FAILED;
    switch (way.backing) {
        case Backing::Plain:
            p = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            break;
        case Backing::Protected:
            p = mmap(nullptr, kRegionBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            break;
        case Backing::Registered: {
            p = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            uffdio_register range{};
            range.range.start = reinterpret_cast<std::uintptr_t>(p);
            range.range.len = kRegionBytes;
            range.mode = UFFDIO_REGISTER_MODE_MISSING;
            if (p != MAP_FAILED && ioctl(g_uffd, UFFDIO_REGISTER, &range) != 0) {
                munmap(p, kRegionBytes);
                p = MAP_FAILED;
            }
            break;
        }
        case Backing::Library: {
            // The region keeps the method it was reserved with.
            const CommitMethod loaded = vmheap::platform::commit_method();
            if (!vmheap::platform::use_commit_method(way.method)) return;
            int size = static_cast<int>(kRegionBytes);
            region.base = static_cast<char*>(VirtualReserve(&region.handle, size));
            region.first = 1;  // committed at reservation, so not counted
            vmheap::platform::use_commit_method(loaded);
            return;
        }
    }
    if (p != MAP_FAILED) region.base = static_cast<char*>(p);
}

void drop_region(const Way& way, Region& region) {
    if (region.base == nullptr) return;
    if (way.backing == Backing::Library) {
        VirtualRelease(&region.handle);
    } else {
        munmap(region.base, kRegionBytes);
    }
    region.base = nullptr;
}

// Touches pages [first, last) of `region` the way `way` commits them;
// answers the seconds taken.
double take_turn(const Way& way, const Region& region, std::size_t first, std::size_t last) {
    if (way.backing == Backing::Library) {
        set_log_mode(way.log);
        double seconds;
        {
            GuardedSection guard(region.handle);
            seconds = way.touch(region.base, first, last);
        }
        set_log_mode(LogMode::kShipped);
        return seconds;
    }
    if (way.signo == 0) return way.touch(region.base, first, last);
    const BareHandler bare(way.signo, way.handler);
    return way.touch(region.base, first, last);
}

void all_ways(benchmark::State& state) {
    const std::size_t pages = kRegionBytes / page_bytes();
    const std::size_t chunk = kChunkBytes / page_bytes();
    if (!open_bare_uffd()) {
        state.SkipWithError("userfaultfd cannot work here");
        return;
    }
    double per_page[kWayCount] = {};
    for (auto _ : state) {
        restart_log();
        Region regions[kWayCount];
        bool made = true;
        for (int w = 0; w < kWayCount; ++w) {
            make_region(kWays[w], regions[w]);
            made = made && regions[w].base != nullptr;
        }
        double total = 0;
        for (std::size_t c = 0; made && c * chunk < pages; ++c) {
            // Each way in turn, starting one further on each time, so that
            // none always follows the same other.
            for (int k = 0; k < kWayCount; ++k) {
                const int w = static_cast<int>((c + static_cast<std::size_t>(k)) % kWayCount);
                Region& region = regions[w];
                const std::size_t first = c == 0 ? region.first : c * chunk;
                const double seconds = take_turn(kWays[w], region, first, (c + 1) * chunk);
                region.seconds += seconds;
                total += seconds;
            }
        }
        for (int w = 0; w < kWayCount; ++w) drop_region(kWays[w], regions[w]);
        if (!made) {
            state.SkipWithError("a region could not be reserved");
            break;
        }
        state.SetIterationTime(total);
        for (int w = 0; w < kWayCount; ++w) {
            const double ns = regions[w].seconds * 1e9 / static_cast<double>(pages - regions[w].first);
            add_sample(kWays[w].key, ns);
            per_page[w] += ns;
        }
    }
    // ns per page of each way, averaged over this repetition's rounds.
    for (int w = 0; w < kWayCount; ++w) {
        state.counters[std::string(kWays[w].key).substr(6)] =
            per_page[w] / static_cast<double>(state.iterations());
    }
}

// ---------------------------------------------------------------------------
// Faults per page: the page faults a thread takes for each page that
// HeapAlloc commits, the block then written once a page as its caller would
// write it. Counted by the kernel's software event "page-faults", which
// counts every fault the thread takes, those that raise a signal included
// (getrusage's minor faults leave those out, and count the kernel's own
// population of pages instead). Beside it, the same pages committed by the
// fault path, in a guarded section of the caller's: a read (what HeapAlloc's
// touch walk did) and then the write. The log is off: the log file's own
// pages are not counted.

constexpr std::size_t kBlockBytes = 4u << 20;

// The thread's fault counter, or -1 where the kernel refuses it.
int open_fault_counter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_SOFTWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_SW_PAGE_FAULTS;
    attr.exclude_kernel = 1;  // faults are counted at the user access that takes them
    attr.exclude_hv = 1;
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}

long long faults_so_far(int counter) {
    long long count = 0;
    if (read(counter, &count, sizeof count) != sizeof count) return -1;
    return count;
}

// ns per page of the last count, for the time figures beside the faults.
double g_ns_per_page = -1;

// Faults per page of the block past its first (committed when the data
// region was reserved) for a HeapAlloc of kBlockBytes from a fresh heap of
// `method`, the block then written; negative when it cannot be measured.
double heap_alloc_faults(CommitMethod method, int counter) {
    if (!vmheap::platform::use_commit_method(method)) return -1;
    unsigned long heap = INVALID_HANDLE;
    int size = static_cast<int>(2 * kBlockBytes);
    if (HeapCreate(&heap, size) != 1) return -1;
    const auto start = Clock::now();
    const long long before = faults_so_far(counter);
    auto* block = static_cast<volatile char*>(HeapAlloc(heap, kBlockBytes));
    for (std::size_t at = page_bytes(); block != nullptr && at < kBlockBytes; at += page_bytes())
        block[at] = 1;
    const long long after = faults_so_far(counter);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    HeapRelease(&heap);
    if (block == nullptr) return -1;
    const double pages = static_cast<double>(kBlockBytes / page_bytes() - 1);
    g_ns_per_page = seconds * 1e9 / pages;
    return static_cast<double>(after - before) / pages;
}

// The kernel's demand paging of the same pages of an ordinary mapping,
// written once a page.
double demand_paging_faults(CommitMethod, int counter) {
    void* p = mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return -1;
    auto* block = static_cast<volatile char*>(p);
    const auto start = Clock::now();
    const long long before = faults_so_far(counter);
    for (std::size_t at = page_bytes(); at < kBlockBytes; at += page_bytes()) block[at] = 1;
    const long long after = faults_so_far(counter);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    munmap(p, kBlockBytes);
    const double pages = static_cast<double>(kBlockBytes / page_bytes() - 1);
    g_ns_per_page = seconds * 1e9 / pages;
    return static_cast<double>(after - before) / pages;
}

// The same pages committed by faults in a guarded section: read, then written.
double section_faults(CommitMethod method, int counter) {
    if (!vmheap::platform::use_commit_method(method)) return -1;
    unsigned long region = INVALID_HANDLE;
    int size = static_cast<int>(kBlockBytes);
    auto* base = static_cast<volatile char*>(VirtualReserve(&region, size));
    if (base == nullptr) return -1;
    long long before, after;
    {
        GuardedSection guard(region);
        before = faults_so_far(counter);
        for (std::size_t at = page_bytes(); at < kBlockBytes; at += page_bytes()) {
            static_cast<void>(base[at]);
            base[at] = 1;
        }
        after = faults_so_far(counter);
    }
    g_ns_per_page = -1;
    VirtualRelease(&region);
    return static_cast<double>(after - before) / static_cast<double>(kBlockBytes / page_bytes() - 1);
}

struct FaultWay {
    const char* key;
    CommitMethod method;
    double (*count)(CommitMethod, int);
};
constexpr FaultWay kFaultWays[] = {
    {"faults/HeapAlloc-mprotect", CommitMethod::Mprotect, heap_alloc_faults},
    {"faults/HeapAlloc-uffd", CommitMethod::Uffd, heap_alloc_faults},
    {"faults/section-read-write-mprotect", CommitMethod::Mprotect, section_faults},
    {"faults/section-read-write-uffd", CommitMethod::Uffd, section_faults},
    {"faults/demand-paging", CommitMethod::Mprotect, demand_paging_faults},
};

void faults_per_page(benchmark::State& state) {
    const int counter = open_fault_counter();
    if (counter < 0) {
        state.SkipWithError("the kernel does not count this thread's page faults");
        for (auto _ : state) {
        }
        return;
    }
    const CommitMethod loaded = vmheap::platform::commit_method();
    for (auto _ : state) {
        set_log_mode(LogMode::kOff);
        const auto start = Clock::now();
        for (const FaultWay& way : kFaultWays) {
            g_ns_per_page = -1;
            const double faults = way.count(way.method, counter);
            if (faults < 0) continue;
            add_sample(way.key, faults);
            state.counters[std::string(way.key).substr(7)] = faults;
            if (g_ns_per_page > 0) add_sample(std::string(way.key) + "-ns", g_ns_per_page);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        set_log_mode(LogMode::kShipped);
    }
    vmheap::platform::use_commit_method(loaded);
    close(counter);
    for (int i = 0; i < kRepetitions; ++i) add_sample("faults/one", 1.0);
}

}  // namespace

void register_fault_rows() {
    benchmark::RegisterBenchmark("faults/per-committed-page", faults_per_page)
        ->Iterations(1)
        ->Repetitions(kRepetitions)
        ->UseManualTime();
    add_ratio({"faults per page",
               "page faults per page HeapAlloc commits, block then written, mprotect ÷ one",
               {{"", "faults/HeapAlloc-mprotect", "faults/one"}},
               Ratio::kAtMost,
               1.0});
    add_ratio({"faults per page",
               "page faults per page HeapAlloc commits, block then written, uffd ÷ one",
               {{"", "faults/HeapAlloc-uffd", "faults/one"}},
               Ratio::kAtMost,
               1.0});
    add_ratio({"faults per page",
               "page faults per page a caller's section commits, read then written, mprotect ÷ one",
               {{"", "faults/section-read-write-mprotect", "faults/one"}}});
    add_ratio({"faults per page",
               "page faults per page a caller's section commits, read then written, uffd ÷ one",
               {{"", "faults/section-read-write-uffd", "faults/one"}}});
    add_ratio(
        {"faults per page",
         "page faults per page of an ordinary mapping, written once a page (kernel demand paging) ÷ one",
         {{"", "faults/demand-paging", "faults/one"}}});
    for (const char* method : {"mprotect", "uffd"}) {
        add_ratio({"faults per page",
                   std::string("ns per page: HeapAlloc (") + method +
                       ", log off), block then written ÷ demand paging of an ordinary mapping",
                   {{"", std::string("faults/HeapAlloc-") + method + "-ns", "faults/demand-paging-ns"}}});
    }
    benchmark::RegisterBenchmark("fault/all-ways", all_ways)
        ->Iterations(2)
        ->Repetitions(kRepetitions)
        ->UseManualTime();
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
    add_ratio({"3 commit on fault",
               "SIGSEGV and sigreturn alone, nothing filled ÷ kernel demand-paging page",
               {{"", "fault/bare-signal", "fault/demand-paging"}}});
    add_ratio({"3 commit on fault",
               "missing-page SIGBUS and sigreturn alone, nothing filled ÷ kernel demand-paging page",
               {{"", "fault/bare-uffd-signal", "fault/demand-paging"}}});
    add_ratio({"3 commit on fault",
               "UFFDIO_COPY of a page without a fault ÷ kernel demand-paging page",
               {{"", "fault/uffd-copy", "fault/demand-paging"}}});
}

}  // namespace bench
