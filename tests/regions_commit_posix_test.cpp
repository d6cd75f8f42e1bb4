// The two POSIX commit methods: what the userfaultfd one exists for
// (scattered commits that leave the kernel's mappings alone), what both must
// keep (kernel writes that fail with EFAULT, commits that keep filled pages,
// forked children whose pages still fault, declined faults that go on as
// SIGSEGV), the same log from both, and the choice at load. The tests of one
// method skip under the other; ctest runs this program under each.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "heap_support.h"

namespace vmheap::test {
namespace {

using platform::CommitMethod;

bool uffd_in_use() { return platform::commit_method() == CommitMethod::Uffd; }

// The process's mappings, the log file's left out: its windows join into
// one mapping only where the room after the last one is free, which depends
// on where the kernel put the others (one run in about a hundred under
// address-space randomisation took three).
int mapping_count() {
    std::ifstream maps("/proc/self/maps");
    int lines = 0;
    for (std::string line; std::getline(maps, line);) lines += line.find("/mem.log") == std::string::npos;
    return lines;
}

// How a child process ended, and what it wrote to standard error.
struct ChildEnd {
    int status = 0;
    std::string err;
    bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

std::string describe(const ChildEnd& end) {
    return (WIFSIGNALED(end.status) ? "killed by signal " + std::to_string(WTERMSIG(end.status))
                                    : "exit " + std::to_string(WEXITSTATUS(end.status))) +
           ", stderr:\n" + end.err;
}

// Runs `body` in a forked child, which exits with what it answers. Standard
// error goes to the pipe already while fork runs, so that what the child
// says before fork returns in it is caught too.
ChildEnd run_in_child(const std::function<int()>& body) {
    int err[2];
    if (pipe(err) != 0) return {-1, "pipe failed"};
    std::fflush(nullptr);
    const int saved_stderr = dup(STDERR_FILENO);
    dup2(err[1], STDERR_FILENO);
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);  // a hang ends the child, not the test run
        close(saved_stderr);
        close(err[0]);
        _exit(body());
    }
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    close(err[1]);
    ChildEnd end;
    char buffer[512];
    ssize_t n;
    while ((n = read(err[0], buffer, sizeof buffer)) > 0) end.err.append(buffer, static_cast<std::size_t>(n));
    close(err[0]);
    waitpid(child, &end.status, 0);
    return end;
}

// A filter that records what it was given, then defers to ExpFilter.
struct Seen {
    unsigned long handle;
    int calls = 0;
    std::uint32_t code = 0;
    std::uintptr_t address = 0, kind = 9;
};
int recording_filter(void* context, _EXCEPTION_POINTERS* pointers) {
    auto* seen = static_cast<Seen*>(context);
    ++seen->calls;
    seen->code = pointers->ExceptionRecord->ExceptionCode;
    seen->kind = pointers->ExceptionRecord->ExceptionInformation[0];
    seen->address = pointers->ExceptionRecord->ExceptionInformation[1];
    return ExpFilter(seen->handle, pointers);
}

using CommitTest = LibraryTest;

// Every other page of 1 GiB: under mprotect each would be a mapping of its
// own, and the 32,768th would meet vm.max_map_count, after which the process
// could not even start a thread. Reads commit the shared zero page, so the
// test costs no memory; one page in 1,024 is written.
TEST_F(CommitTest, ScatteredCommitsLeaveTheMappingCountAlone) {
    if (!uffd_in_use()) GTEST_SKIP() << "pages are committed with mprotect";
    unsigned long h = 0;
    int size = 1 << 30;
    auto* base = static_cast<char*>(VirtualReserve(&h, size));
    if (base != nullptr && size != 1 << 30) VirtualRelease(&h);
    if (base == nullptr || size != 1 << 30) GTEST_SKIP() << "no GiB of address space in one piece";
    new_log();
    const std::size_t P = page(), pages = (std::size_t{1} << 30) / P;
    std::string expected;
    expected.reserve(pages / 2 * lines::committed(h, base).size());  // no allocation while counting
    const int mappings_before = mapping_count();
    int nonzero = 0;
    {
        GuardedSection guard(h);
        for (std::size_t p = 1; p < pages; p += 2) {
            if (p % 1024 == 1) {
                base[p * P + 1] = static_cast<char>(p >> 10);
            } else {
                nonzero += static_cast<volatile char*>(base)[p * P] != 0;
            }
            expected += lines::committed(h, base + p * P);
        }
    }
    EXPECT_EQ(nonzero, 0) << "a committed page reads as zero";
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow and allocator alone take over 100 mappings, and
    // its allocator maps more as the test's strings come and go.
    EXPECT_LE(mapping_count(), mappings_before + 16);
#else
    EXPECT_LE(mapping_count(), mappings_before + 1);
    EXPECT_LT(mapping_count(), 100);
#endif
    EXPECT_TRUE(new_log() == expected) << "one commit line for each of " << pages / 2 << " pages";
    for (std::size_t p = 1; p < pages; p += 1024) ASSERT_EQ(base[p * P + 1], static_cast<char>(p >> 10)) << p;
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr),
              0);
    pthread_join(thread, nullptr);
    VirtualRelease(&h);
}

// The kernel does not fault on the library's behalf: a system call that
// writes into an uncommitted page fails and commits nothing.
TEST_F(CommitTest, KernelWriteIntoAnUncommittedPageFailsWithEFAULT) {
    unsigned long h = 0;
    int size = static_cast<int>(3 * page());
    auto* base = static_cast<char*>(VirtualReserve(&h, size));
    ASSERT_NE(base, nullptr);
    new_log();
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    ASSERT_EQ(write(pipe_ends[1], "abc", 3), 3);
    errno = 0;
    EXPECT_EQ(read(pipe_ends[0], base + page(), 3), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_FALSE(page_accessible(base + page()));
    EXPECT_EQ(new_log(), "");
    {
        GuardedSection guard(h);
        base[page()] = 1;
    }
    EXPECT_EQ(new_log(), lines::committed(h, base + page()));
    EXPECT_EQ(read(pipe_ends[0], base + page(), 3), 3);
    EXPECT_EQ(std::string(base + page(), 3), "abc");
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

// Committing again what is committed already (another thread may have
// filled the page first) succeeds and keeps what the pages hold.
TEST_F(CommitTest, CommittingFilledPagesAgainKeepsTheirContents) {
    const std::size_t P = page();
    auto* base = static_cast<char*>(platform::reserve(4 * P));
    ASSERT_NE(base, nullptr);
    ASSERT_TRUE(platform::commit(base + P, P));
    base[P + 5] = 42;
    ASSERT_TRUE(platform::commit(base + 2 * P, P));  // read-only zero page under uffd
    EXPECT_TRUE(platform::commit(base + P, P));
    EXPECT_TRUE(platform::commit(base, 4 * P)) << "a range with filled pages inside";
    EXPECT_EQ(base[P + 5], 42);
    for (std::size_t p = 0; p < 4; ++p) {
        EXPECT_TRUE(page_accessible(base + p * P)) << p;
        base[p * P] = 1;  // each writable
    }
    EXPECT_EQ(base[P + 5], 42);
    EXPECT_TRUE(platform::release(base, 4 * P));
}

// The permissions /proc/self/maps gives the mapping that holds `address`.
std::string permissions_of(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        unsigned long long from = 0, to = 0;
        char permissions[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, permissions) == 3 && at >= from && at < to)
            return permissions;
    }
    return "";
}

// The flags /proc/self/smaps gives the mapping that holds `address`.
std::string vm_flags_of(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long long from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2) inside = at >= from && at < to;
        if (inside && line.rfind("VmFlags:", 0) == 0) return line.substr(8) + " ";
    }
    return "";
}

// A write to a missing page of a range the kernel may back with a huge page
// has it clear 2 MiB before it raises the fault, and throw them away: a
// reservation of the userfaultfd method is never such a range, even where
// huge pages are on for every mapping. Under mprotect nothing is asked.
TEST_F(CommitTest, UffdReservationsAreNeverBackedByHugePages) {
    if (!uffd_in_use()) GTEST_SKIP() << "pages are committed with mprotect";
    unsigned long h = 0;
    int size = 8 << 20;
    auto* base = static_cast<char*>(VirtualReserve(&h, size));
    ASSERT_NE(base, nullptr);
    const std::string flags = vm_flags_of(base + size / 2);
    ASSERT_NE(flags, "") << "no mapping in /proc/self/smaps";
    EXPECT_NE(flags.find(" nh "), std::string::npos) << flags;
    EXPECT_EQ(flags.find(" hg "), std::string::npos) << flags;
    {
        GuardedSection guard(h);
        base[size / 2] = 1;
    }
    EXPECT_EQ(vm_flags_of(base + size / 2), flags) << "the commit changed the mapping";
    VirtualRelease(&h);
}

// The userfaultfd method keeps its reservations in a table of 1,024; those
// made past it are made with mprotect, and every one of them still starts
// uncommitted and commits.
TEST_F(CommitTest, ReservationsPastTheTableAreMadeWithMprotectAndStillCommit) {
    if (!uffd_in_use()) GTEST_SKIP() << "pages are committed with mprotect";
    const std::size_t P = page();
    std::vector<char*> all;
    for (int i = 0; i < 1100; ++i) {
        all.push_back(static_cast<char*>(platform::reserve(2 * P)));
        ASSERT_NE(all.back(), nullptr) << i;
    }
    EXPECT_EQ(permissions_of(all.front()), "rw-p");
    EXPECT_EQ(permissions_of(all.back()), "---p");
    for (char* base : all) {
        ASSERT_FALSE(page_accessible(base + P));
        ASSERT_TRUE(platform::commit(base + P, P));
        base[P] = 1;
        ASSERT_TRUE(page_accessible(base + P));
    }
    for (char* base : all) EXPECT_TRUE(platform::release(base, 2 * P));
    char* again = static_cast<char*>(platform::reserve(2 * P));
    EXPECT_EQ(permissions_of(again), "rw-p") << "a released slot is used again";
    platform::release(again, 2 * P);
}

// A reservation keeps the method it was made with when new ones are made
// with the other: whichever method is in use, a commit of a page of either
// kind of reservation commits it, and so does a first touch in a guarded
// section, through the filter.
TEST_F(CommitTest, ReservationsKeepTheirMethodWhenTheMethodChanges) {
    const CommitMethod loaded = platform::commit_method();
    if (!platform::use_commit_method(CommitMethod::Uffd)) GTEST_SKIP() << "userfaultfd cannot work here";
    const std::size_t P = page();
    for (CommitMethod now : {CommitMethod::Mprotect, CommitMethod::Uffd}) {
        SCOPED_TRACE(now == CommitMethod::Uffd ? "uffd in use" : "mprotect in use");
        unsigned long handles[2] = {};
        char* bases[2] = {};
        for (CommitMethod made : {CommitMethod::Mprotect, CommitMethod::Uffd}) {
            ASSERT_TRUE(platform::use_commit_method(made));
            const int i = static_cast<int>(made);
            int size = static_cast<int>(5 * P);
            bases[i] = static_cast<char*>(VirtualReserve(&handles[i], size));
            ASSERT_NE(bases[i], nullptr);
        }
        ASSERT_TRUE(platform::use_commit_method(now));
        // Page 0 is the region's, committed by VirtualReserve.
        EXPECT_EQ(permissions_of(bases[0] + 4 * P), "---p");
        EXPECT_EQ(permissions_of(bases[1] + 4 * P), "rw-p");
        for (int i : {0, 1}) {
            SCOPED_TRACE(i == 1 ? "made with uffd" : "made with mprotect");
            char* const base = bases[i];
            ASSERT_FALSE(page_accessible(base + P));
            ASSERT_TRUE(platform::commit(base + P, P));
            EXPECT_TRUE(page_accessible(base + P));
            ASSERT_TRUE(platform::commit_writable(base + 2 * P, P));
            base[2 * P] = 1;
            ASSERT_FALSE(page_accessible(base + 3 * P));
            {
                GuardedSection guard(handles[i]);
                base[3 * P] = 2;
            }
            EXPECT_TRUE(page_accessible(base + 3 * P));
            EXPECT_EQ(base[3 * P], 2);
            EXPECT_FALSE(page_accessible(base + 4 * P));
            VirtualRelease(&handles[i]);
        }
    }
    platform::use_commit_method(loaded);
}

// Threads that touch the same uncommitted pages at once: whichever commit
// comes second finds the page filled, and that is a success too. Every
// line is a commit line of the region, and each page has at least one.
TEST_F(CommitTest, ThreadsFaultingOnTheSamePagesAllGoOn) {
    constexpr int kThreads = 4, kPages = 256;
    unsigned long h = 0;
    int size = static_cast<int>(kPages * page());
    auto* base = static_cast<char*>(VirtualReserve(&h, size));
    ASSERT_NE(base, nullptr);
    new_log();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            GuardedSection guard(h);
            ++ready;
            while (ready < kThreads) {
            }
            for (int p = 1; p < kPages; ++p)
                base[p * page() + static_cast<std::size_t>(t)] = static_cast<char>(t + 1);
        });
    }
    for (auto& thread : threads) thread.join();
    for (int p = 1; p < kPages; ++p) {
        for (int t = 0; t < kThreads; ++t)
            ASSERT_EQ(base[p * page() + static_cast<std::size_t>(t)], t + 1) << p;
    }
    const std::string log = new_log();
    std::vector<int> lines_of(kPages, 0);
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t end = log.find('\n', at) + 1;
        const std::string line = log.substr(at, end - at);
        at = end;
        bool known = false;
        for (int p = 1; p < kPages && !known; ++p) {
            if (line == lines::committed(h, base + p * page()))
                known = ++lines_of[static_cast<std::size_t>(p)] > 0;
        }
        ASSERT_TRUE(known) << line;
    }
    for (int p = 1; p < kPages; ++p) EXPECT_GE(lines_of[static_cast<std::size_t>(p)], 1) << p;
}

// A forked child's uncommitted page faults, reaches the filter and is
// committed in the child alone; under uffd that takes the registration the
// child makes again, with a descriptor of its own.
TEST_F(CommitTest, ForkedChildsUncommittedPageFaultsAndCommitsThroughTheFilter) {
    unsigned long h = 0;
    int size = static_cast<int>(4 * page());
    auto* base = static_cast<char*>(VirtualReserve(&h, size));
    ASSERT_NE(base, nullptr);
    {
        GuardedSection guard(h);
        base[page()] = 7;
    }
    new_log();
    char* const target = base + 2 * page();
    const ChildEnd end = run_in_child([&] {
        if (page_accessible(target)) return 10;
        Seen seen{h};
        {
            GuardedSection guard(&recording_filter, &seen);
            target[3] = 5;
            base[page()] = 9;  // committed before the fork: no fault
        }
        if (seen.calls != 1) return 11;
        if (seen.code != EXCEPTION_ACCESS_VIOLATION ||
            seen.address != reinterpret_cast<std::uintptr_t>(target + 3) || seen.kind != 1)
            return 12;
        return page_accessible(target) && target[3] == 5 ? 0 : 13;
    });
    EXPECT_TRUE(end.exited(0)) << describe(end);
    EXPECT_FALSE(page_accessible(target)) << "the child's commit reached the parent";
    EXPECT_EQ(base[page()], 7);
}

// A forked child that cannot register its reservations again says so; their
// pages then read as zero without faulting, and commits of them succeed.
TEST_F(CommitTest, ChildThatCannotRegisterAgainSaysSoAndKeepsWorking) {
    if (!uffd_in_use()) GTEST_SKIP() << "pages are committed with mprotect";
    unsigned long h = 0;
    int size = static_cast<int>(4 * page());
    auto* base = static_cast<char*>(VirtualReserve(&h, size));
    ASSERT_NE(base, nullptr);
    new_log();
    FailPlan plan;
    plan.op = platform::Op::Register;
    plan.fail_from = 0;
    platform::set_fail_hook(&FailPlan::hook, &plan);
    const ChildEnd end = run_in_child([&] {
        platform::set_fail_hook(nullptr, nullptr);
        Seen seen{h};
        int value;
        {
            GuardedSection guard(&recording_filter, &seen);
            value = static_cast<volatile char*>(base)[2 * page()];
        }
        if (seen.calls != 0 || value != 0) return 10;
        return platform::commit(base + 3 * page(), page()) ? 0 : 11;
    });
    platform::set_fail_hook(nullptr, nullptr);
    EXPECT_TRUE(end.exited(0)) << describe(end);
    EXPECT_EQ(end.err,
              "vmheap: a forked child could not register its reservations with userfaultfd again; their "
              "uncommitted "
              "pages read as zero without faulting\n");
    EXPECT_EQ(plan.calls[static_cast<int>(platform::Op::Register)], 0) << "the parent registered nothing";
    EXPECT_FALSE(page_accessible(base + 2 * page()));
}

// A fault no section takes reaches the handler installed before the library
// as SIGSEGV at the faulting address, under either method.
std::uintptr_t g_expected_address = 0;
void prior_handler(int signo, siginfo_t* info, void*) {
    const bool right = signo == SIGSEGV && info->si_signo == SIGSEGV &&
                       reinterpret_cast<std::uintptr_t>(info->si_addr) == g_expected_address;
    _exit(right ? 42 : 43);
}

TEST_F(CommitTest, DeclinedFaultReachesThePriorHandlerAsSIGSEGV) {
    const ChildEnd end = run_in_child([&] {
        platform::remove_fault_handler();
        struct sigaction prior {};
        prior.sa_sigaction = prior_handler;
        prior.sa_flags = SA_SIGINFO;
        sigemptyset(&prior.sa_mask);
        sigaction(SIGSEGV, &prior, nullptr);
        platform::install_fault_handler();
        unsigned long h = 0;
        int size = static_cast<int>(2 * page());
        auto* base = static_cast<volatile char*>(VirtualReserve(&h, size));
        if (base == nullptr) return 10;
        g_expected_address = reinterpret_cast<std::uintptr_t>(base + page() + 8);
        base[page() + 8] = 1;  // in no section
        return 11;
    });
    EXPECT_TRUE(end.exited(42)) << describe(end);
}

// ---------------------------------------------------------------------------
// The same script under both methods in one process: the same log, line for
// line, with each address written as its offset into the reservation that
// holds it, and the same committed pages.

struct Reservation {
    std::uintptr_t from, to;
};

// Each "0x..." of the log as R<i>+<offset>, with reservations numbered in
// the order their reserved lines come.
std::string relative_to_reservations(const std::string& log) {
    std::vector<Reservation> seen;
    std::string out;
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t end = log.find('\n', at) + 1;
        std::string line = log.substr(at, end - at);
        at = end;
        unsigned long long from = 0, to = 0;
        int bytes = 0;
        if (std::sscanf(line.c_str(), "Virtual memory is reserved %d bytes from 0x%llx to 0x%llx!", &bytes,
                        &from, &to) == 3) {
            seen.push_back({static_cast<std::uintptr_t>(from), static_cast<std::uintptr_t>(to)});
        }
        for (std::size_t hex_at = line.find("0x"); hex_at != std::string::npos;
             hex_at = line.find("0x", hex_at + 1)) {
            std::size_t digits = 0;
            const std::uintptr_t address = std::stoull(line.substr(hex_at + 2), &digits, 16);
            std::string name = "?";
            for (std::size_t i = 0; i < seen.size(); ++i) {
                if (address >= seen[i].from && address <= seen[i].to)
                    name = "R" + std::to_string(i) + "+" + std::to_string(address - seen[i].from);
            }
            line.replace(hex_at, 2 + digits, name);
        }
        out += line;
    }
    return out;
}

struct ScriptResult {
    std::string log;
    std::string committed;  // one character per page of each region: '1' committed
};

ScriptResult run_script() {
    const std::size_t P = page();
    ScriptResult result;
    unsigned long region = 0, heap = 0;
    int size = static_cast<int>(16 * P + 100);
    auto* base = static_cast<char*>(VirtualReserve(&region, size));
    int heap_size = static_cast<int>(32 * P);
    if (base == nullptr || HeapCreate(&heap, heap_size) != 1) return {"set-up failed", ""};
    {
        GuardedSection guard(region);
        for (int p : {9, 3, 15, 4, 16}) base[p * P + 1] = static_cast<char>(p);
        for (int p : {11, 2})
            result.committed += static_cast<char>('0' + static_cast<volatile char*>(base)[p * P]);
    }
    std::vector<void*> blocks;
    const unsigned long page_bytes = static_cast<unsigned long>(P);
    for (unsigned long bytes : {100ul, 5 * page_bytes, 32ul, 3 * page_bytes + 1, 64ul})
        blocks.push_back(HeapAlloc(heap, bytes));
    for (std::size_t i : {1, 3}) HeapFree(heap, &blocks[i]);
    blocks.push_back(HeapAlloc(heap, 7 * page_bytes));
    for (std::size_t p = 0; p <= 16; ++p) result.committed += page_accessible(base + p * P) ? '1' : '0';
    result.committed += '|';
    char* data = data_base(heap);
    for (std::size_t p = 0; p < 32; ++p) result.committed += page_accessible(data + p * P) ? '1' : '0';
    HeapRelease(&heap);
    VirtualRelease(&region);
    result.log = relative_to_reservations(read_log());
    return result;
}

TEST_F(CommitTest, BothMethodsWriteTheSameLogAndCommitTheSamePages) {
    const CommitMethod loaded = platform::commit_method();
    if (!platform::use_commit_method(CommitMethod::Uffd)) GTEST_SKIP() << "userfaultfd cannot work here";
    ScriptResult results[2];
    for (CommitMethod method : {CommitMethod::Mprotect, CommitMethod::Uffd}) {
        ASSERT_TRUE(platform::use_commit_method(method));
        DllMain(nullptr, kProcessDetach, nullptr);
        enter_directory(method == CommitMethod::Uffd ? "uffd" : "mprotect");
        ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
        results[static_cast<int>(method)] = run_script();
        ASSERT_EQ(chdir(".."), 0);
    }
    platform::use_commit_method(loaded);
    EXPECT_EQ(results[0].committed, results[1].committed);
    EXPECT_EQ(results[0].log, results[1].log);
    const std::string ninth =
        "Virtual memory occur a exception,\t handle = 0, address = R0+" + std::to_string(9 * page());
    EXPECT_NE(results[0].log.find(ninth + "!\n"), std::string::npos) << results[0].log;
}

// ---------------------------------------------------------------------------
// The choice at load, made in a child each (where userfaultfd starts anew):
// the method chosen, and what is said on standard error, byte for byte.

#if defined(VMHEAP_VALGRIND)
constexpr char kRefusal[] = "valgrind builds commit with mprotect";
#else
constexpr char kRefusal[] = "Operation not permitted";  // the seam refuses as the kernel would
#endif

// Whether userfaultfd works for a process of this program, asked in a child.
bool uffd_can_work() {
    return run_in_child([] {
               platform::remove_fault_handler();  // closes the userfaultfd of the test program
               return static_cast<int>(platform::choose_commit_method("uffd"));
           })
        .exited(static_cast<int>(CommitMethod::Uffd));
}

TEST(CommitChoiceTest, SettingsAndRefusals) {
    struct Case {
        const char* setting;  // VMHEAP_COMMIT; nullptr: unset
        bool refused;         // the test seam refuses userfaultfd's probe registration
        CommitMethod method;
        std::string said;
    } cases[] = {
        {"mprotect", false, CommitMethod::Mprotect, ""},
        {"mprotect", true, CommitMethod::Mprotect, ""},
        {nullptr, true, CommitMethod::Mprotect, ""},
        {"", true, CommitMethod::Mprotect, ""},
        {"uffd", true, CommitMethod::Mprotect,
         std::string("vmheap: VMHEAP_COMMIT=uffd cannot work here (") + kRefusal +
             "); pages are committed with mprotect\n"},
        {"mmap", true, CommitMethod::Mprotect,
         "vmheap: VMHEAP_COMMIT=mmap is neither mprotect nor uffd; pages are committed with mprotect\n"},
        {nullptr, false, CommitMethod::Uffd, ""},
        {"uffd", false, CommitMethod::Uffd, ""},
    };
    constexpr int kUntouched = 12345, kErrnoChanged = 99;
    auto choose = [](const char* setting, bool refused) {
        return run_in_child([=] {
            platform::remove_fault_handler();  // closes the userfaultfd of the test program
            FailPlan plan;
            plan.op = platform::Op::Register;
            plan.fail_from = refused ? 0 : -1;
            platform::set_fail_hook(&FailPlan::hook, &plan);
            errno = kUntouched;
            const int method = static_cast<int>(platform::choose_commit_method(setting));
            return errno == kUntouched ? method : kErrnoChanged;  // a refused probe keeps its errno to itself
        });
    };
    const bool available = uffd_can_work();
    for (const Case& c : cases) {
        const std::string what =
            std::string(c.setting == nullptr ? "unset" : c.setting) + (c.refused ? ", refused" : ", allowed");
        const ChildEnd end = choose(c.setting, c.refused);
        if (!available && c.setting != nullptr && std::string(c.setting) == "uffd") {
            // Refused by the kernel before the seam is asked: said with the kernel's reason.
            EXPECT_TRUE(end.exited(static_cast<int>(CommitMethod::Mprotect)))
                << what << ": " << describe(end);
            EXPECT_EQ(end.err.rfind("vmheap: VMHEAP_COMMIT=uffd cannot work here (", 0), 0u)
                << what << end.err;
            continue;
        }
        if (c.method == CommitMethod::Uffd && !available) continue;
        EXPECT_TRUE(end.exited(static_cast<int>(c.method))) << what << ": " << describe(end);
        EXPECT_EQ(end.err, c.said) << what;
    }
}

// VMHEAP_COMMIT_SHOW: the load says which method it chose.
TEST(CommitChoiceTest, ShowSaysWhichMethodTheLoadChose) {
    struct Case {
        const char* commit;  // VMHEAP_COMMIT
        const char* show;    // VMHEAP_COMMIT_SHOW; nullptr: unset
        std::string said;
    } cases[] = {
        {"mprotect", "1", "vmheap: pages are committed with mprotect\n"},
        {"mprotect", "0", ""},
        {"mprotect", "", ""},
        {"mprotect", nullptr, ""},
        {"uffd", "1", "vmheap: pages are committed with uffd\n"},
    };
    const bool available = uffd_can_work();
    for (const Case& c : cases) {
        if (std::string(c.commit) == "uffd" && !available) continue;
        const ChildEnd end = run_in_child([&] {
            platform::remove_fault_handler();
            setenv("VMHEAP_COMMIT", c.commit, 1);
            if (c.show == nullptr) {
                unsetenv("VMHEAP_COMMIT_SHOW");
            } else {
                setenv("VMHEAP_COMMIT_SHOW", c.show, 1);
            }
            platform::install_fault_handler();
            return static_cast<int>(platform::commit_method());
        });
        const std::string what = std::string(c.commit) + ", show " + (c.show == nullptr ? "unset" : c.show);
        EXPECT_TRUE(end.exited(std::string(c.commit) == "uffd" ? 1 : 0)) << what << ": " << describe(end);
        EXPECT_EQ(end.err, c.said) << what;
    }
}

// Whether this process holds a userfaultfd descriptor.
bool holds_userfaultfd() {
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64], target[128];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == "anon_inode:[userfaultfd]")
            return true;
    }
    return false;
}

// The load reads the settings but chooses nothing: the first reservation
// chooses, after the settings as the load found them, and says so then. A
// process that reserves nothing never starts userfaultfd.
TEST(CommitChoiceTest, TheFirstReservationChoosesWithTheSettingsOfTheLoad) {
    if (!uffd_can_work()) GTEST_SKIP() << "userfaultfd cannot work here";
    const ChildEnd end = run_in_child([] {
        platform::remove_fault_handler();  // closes the userfaultfd of the test program
        setenv("VMHEAP_COMMIT", "uffd", 1);
        setenv("VMHEAP_COMMIT_SHOW", "1", 1);
        platform::install_fault_handler();
        if (holds_userfaultfd()) return 3;
        setenv("VMHEAP_COMMIT", "mprotect", 1);  // after the load: not looked at
        std::fputs("reserving\n", stderr);
        std::fflush(stderr);
        void* page = platform::reserve(platform::page_size());
        if (page == nullptr) return 4;
        if (!holds_userfaultfd()) return 5;
        return static_cast<int>(platform::commit_method());
    });
    EXPECT_TRUE(end.exited(static_cast<int>(CommitMethod::Uffd))) << describe(end);
    EXPECT_EQ(end.err, "reserving\nvmheap: pages are committed with uffd\n");
}

// A child forked while another thread of its parent is choosing finds the
// choice under way in a thread it does not have: its first reservation
// makes the choice itself instead of waiting for ever. The parent's thread
// is held inside the choice, at the probe's registration, until the child
// has reserved.
struct HeldChoice {
    pid_t parent = 0;
    std::atomic<bool> inside{false}, release{false};
    static bool hook(platform::Op op, std::size_t, void* context) {
        auto* self = static_cast<HeldChoice*>(context);
        if (op != platform::Op::Register || getpid() != self->parent || self->inside.exchange(true))
            return false;
        while (!self->release.load()) sched_yield();
        return false;
    }
};

TEST(CommitChoiceTest, ChildForkedDuringAnotherThreadsChoiceChoosesItself) {
    if (!uffd_can_work()) GTEST_SKIP() << "userfaultfd cannot work here";
    const ChildEnd end = run_in_child([] {
        platform::remove_fault_handler();  // closes the userfaultfd of the test program
        unsetenv("VMHEAP_COMMIT");
        platform::install_fault_handler();
        static HeldChoice held;
        held.parent = getpid();
        platform::set_fail_hook(&HeldChoice::hook, &held);
        std::thread chooser([] { platform::reserve(platform::page_size()); });
        while (!held.inside.load()) sched_yield();
        const pid_t child = fork();
        if (child == 0) {
            alarm(5);
            _exit(platform::reserve(platform::page_size()) != nullptr ? 0 : 1);
        }
        int status = -1;
        waitpid(child, &status, 0);
        held.release.store(true);
        chooser.join();
        platform::set_fail_hook(nullptr, nullptr);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    });
    EXPECT_TRUE(end.exited(0)) << describe(end);
}

}  // namespace
}  // namespace vmheap::test
