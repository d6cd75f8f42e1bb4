// Forked children and their commits, under either commit method: a child
// forked from a signal handler while another thread is inside a call, and
// children of forks that run no pthread_atfork handler (_Fork, the bare
// system call), whose reservations under uffd must be registered again at
// their first call.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_helpers.h"
#include "support/library_fixture.h"

namespace vmheap::test {
namespace {

// What a child does with the library, each step checked: a region whose
// pages commit through the filter, a heap, and `inherited`, a region the
// parent reserved whose page `fresh` the parent never touched. Answers 0,
// or the number of the step that went wrong.
int use_the_library(unsigned long inherited, volatile char* fresh) {
    unsigned long h = INVALID_HANDLE;
    int size = static_cast<int>(8 * page());
    auto* base = static_cast<volatile char*>(VirtualReserve(&h, size));
    if (base == nullptr) return 2;
    Counted own{h, 0};
    {
        GuardedSection guard(&counting_filter, &own);
        for (int p = 1; p < 8; ++p) base[static_cast<std::size_t>(p) * page()] = static_cast<char>(p);
    }
    if (own.calls != 7) return 3;
    for (int p = 1; p < 8; ++p) {
        if (base[static_cast<std::size_t>(p) * page()] != p) return 4;
    }
    VirtualRelease(&h);
    unsigned long heap = INVALID_HANDLE;
    int heap_size = static_cast<int>(16 * page());
    if (HeapCreate(&heap, heap_size) != 1) return 5;
    auto* block = static_cast<volatile char*>(HeapAlloc(heap, 3 * page()));
    if (block == nullptr) return 6;
    block[2 * page()] = 1;
    HeapRelease(&heap);
    if (fresh == nullptr) return 0;
    Counted old{inherited, 0};
    {
        GuardedSection guard(&counting_filter, &old);
        fresh[1] = 5;
    }
    return old.calls == 1 && fresh[1] == 5 ? 0 : 7;
}

std::string describe(int status) {
    return WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                               : "exit " + std::to_string(WEXITSTATUS(status));
}

// Standard error, sent to a file while it lives: what forked children write
// there before fork returns in them is caught too.
class CapturedStandardError {
public:
    CapturedStandardError() {
        std::fflush(nullptr);
        saved_ = dup(STDERR_FILENO);
        const int file = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        dup2(file, STDERR_FILENO);
        close(file);
    }
    ~CapturedStandardError() { restore(); }
    std::string text() {
        restore();
        std::ifstream in("stderr.txt");
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
};

// The suite reads every mem.log back with vmheap-log, which reads the log
// of one process: forked children write into their parent's log, which is
// kept under another name, out of that check.
void set_log_aside() { ASSERT_EQ(std::rename("mem.log", "parent-and-children.log"), 0); }

using ForkTest = LibraryTest;

// Forks that run no pthread_atfork handler. Under uffd the child's first
// call finds that the descriptor is its parent's and registers its
// reservations again: its heaps work, and a page its parent never touched
// still faults and commits through the filter, in the child alone.
pid_t fork_without_handlers() { return _Fork(); }
pid_t fork_by_system_call() { return static_cast<pid_t>(syscall(SYS_fork)); }

TEST_F(ForkTest, ChildrenOfForksWithoutHandlersRegisterAgainAtTheirFirstCall) {
    struct Case {
        const char* what;
        pid_t (*fork)();
    } cases[] = {{"_Fork", &fork_without_handlers}, {"the fork system call", &fork_by_system_call}};
    unsigned long h = INVALID_HANDLE;
    int size = static_cast<int>(4 * page());
    auto* base = static_cast<volatile char*>(VirtualReserve(&h, size));
    ASSERT_NE(base, nullptr);
    volatile char* const fresh = base + 2 * page();
    for (const Case& c : cases) {
        std::fflush(nullptr);
        const pid_t pid = c.fork();
        if (pid == 0) {
            alarm(20);
            _exit(use_the_library(h, fresh));
        }
        ASSERT_GT(pid, 0) << c.what;
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << describe(status);
        EXPECT_FALSE(page_accessible(const_cast<char*>(fresh)))
            << c.what << ": the child's commit reached the parent";
    }
    set_log_aside();
}

// A fork from a signal handler on a thread that is inside a call (the fork
// handlers wait for the lock, which that thread holds) gives a child whose
// state is the call's, halfway. Halfway through a release, the pages are
// unmapped but the record of the reservation is still in the table. No
// child may take it for a reservation it cannot register again, nor die
// because the stale record hides a reservation of its own at the same
// address. Each child goes on with its thread's loop a few times, then
// exits. Under uffd the release finds its record by a walk of the table of
// live reservations: reservations made through the platform layer first
// put the thread's record far into it, so that the walk, and the window,
// are long enough to be met.
constexpr int kMaxChildren = 800;
std::atomic<int> g_children{0};
pid_t g_pids[kMaxChildren];
volatile sig_atomic_t g_in_child = 0;
void fork_in_the_call(int) {
    const int saved = errno;
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        g_in_child = 1;
    } else if (pid > 0) {
        const int n = g_children.load();
        if (n < kMaxChildren) g_pids[n] = pid;
        g_children.store(n + 1);
    }
    errno = saved;
}

TEST_F(ForkTest, ChildrenForkedFromASignalHandlerInsideACallAllWork) {
#if defined(VMHEAP_VALGRIND)
    // The case is uffd's alone, which valgrind builds never use, and
    // memcheck would run each of the hundreds of children.
    GTEST_SKIP() << "valgrind builds commit with mprotect";
#endif
    struct sigaction action {};
    action.sa_handler = &fork_in_the_call;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    std::vector<void*> ahead;
    for (int i = 0; i < 960; ++i) ahead.push_back(platform::reserve(page()));
    CapturedStandardError err;
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        int rounds_in_child = 0;
        while (!stop.load()) {
            unsigned long h = INVALID_HANDLE;
            int size = static_cast<int>(4 * page());
            auto* base = static_cast<volatile char*>(VirtualReserve(&h, size));
            if (base == nullptr) _exit(g_in_child ? 2 : 3);
            {
                GuardedSection guard(h);
                base[page()] = 1;
                base[2 * page()] = 2;
            }
            if (base[page()] != 1 || base[2 * page()] != 2) _exit(4);
            VirtualRelease(&h);
            if (g_in_child && ++rounds_in_child == 8) _exit(0);
        }
    });
    int failed = 0, reaped = 0;
    std::string first_failure;
    const auto reap_one = [&] {
        int status = 0;
        waitpid(g_pids[reaped++], &status, 0);
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && failed++ == 0)
            first_failure = describe(status);
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_children.load() < kMaxChildren && std::chrono::steady_clock::now() < until) {
        const int before = g_children.load();
        pthread_kill(busy.native_handle(), SIGUSR1);
        while (g_children.load() == before && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        if (g_children.load() - reaped >= 8) reap_one();  // a few children at a time
    }
    stop = true;
    busy.join();
    sigaction(SIGUSR1, &previous, nullptr);
    while (reaped < std::min(g_children.load(), kMaxChildren)) reap_one();
    for (void* p : ahead) {
        if (p != nullptr) platform::release(p, page());
    }
    const std::string said = err.text();
    EXPECT_GT(g_children.load(), 100);
    EXPECT_EQ(failed, 0) << "of " << g_children.load() << " children; the first: " << first_failure;
    EXPECT_EQ(said.find("could not register"), std::string::npos) << said.substr(0, 400);
    set_log_aside();
}

}  // namespace
}  // namespace vmheap::test
