// The fault handler as a program meets it: installed when the shared
// library is loaded, beside a handler the program had before, and gone
// again at unload. Each case runs in a child process of its own, since each
// ends it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/log_texts.h"
#include "vmheap.h"

namespace {

constexpr int kPriorHandlerExit = 42;

void prior_handler(int, siginfo_t*, void*) {
    constexpr char kText[] = "prior handler\n";
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, kText, sizeof kText - 1);
    _exit(kPriorHandlerExit);
}

void install_prior_handler() {
    struct sigaction action {};
    action.sa_sigaction = prior_handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}

// The library's functions, found by their C++ symbols.
struct Library {
    void* handle = nullptr;
    void* (*reserve)(unsigned long*, int&) = nullptr;
    void (*enter)(GuardFrame*) = nullptr;
    void (*leave)(GuardFrame*) = nullptr;
    int (*filter)(unsigned long, _EXCEPTION_POINTERS*) = nullptr;
};

Library load() {
    Library lib;
    lib.handle = dlopen(VMHEAP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) {
        ADD_FAILURE() << dlerror();
        return lib;
    }
    lib.reserve =
        reinterpret_cast<void* (*)(unsigned long*, int&)>(dlsym(lib.handle, "_Z14VirtualReservePmRi"));
    lib.enter =
        reinterpret_cast<void (*)(GuardFrame*)>(dlsym(lib.handle, "_Z19EnterGuardedSectionP10GuardFrame"));
    lib.leave =
        reinterpret_cast<void (*)(GuardFrame*)>(dlsym(lib.handle, "_Z19LeaveGuardedSectionP10GuardFrame"));
    lib.filter = reinterpret_cast<int (*)(unsigned long, _EXCEPTION_POINTERS*)>(
        dlsym(lib.handle, "_Z9ExpFiltermP19_EXCEPTION_POINTERS"));
    if (!lib.reserve || !lib.enter || !lib.leave || !lib.filter) ADD_FAILURE() << "missing symbol";
    return lib;
}

Library* g_lib = nullptr;
int region_filter(void* context, _EXCEPTION_POINTERS* pointers) {
    return g_lib->filter(static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(context)), pointers);
}

char* inaccessible_page() {
    void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return static_cast<char*>(p);
}

void touch(volatile char* p) { *p = 1; }

bool died_of_segv(int status) {
    // Under AddressSanitizer the default action is the sanitizer's report.
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
           (WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

TEST(FaultChainTest, FaultOutsideAnySectionReachesTheHandlerInstalledBeforeLoading) {
    EXPECT_EXIT(
        {
            install_prior_handler();
            load();
            touch(inaccessible_page());
        },
        ::testing::ExitedWithCode(kPriorHandlerExit), "prior handler");
}

// Reserves `pages` pages and enters a guarded section on them.
char* reserve_and_guard(Library& lib, int pages, GuardFrame& frame, int& size) {
    g_lib = &lib;
    unsigned long h = 0;
    size = pages * 4096;
    auto* base = static_cast<char*>(lib.reserve(&h, size));
    frame = GuardFrame{nullptr, &region_filter, reinterpret_cast<void*>(static_cast<std::uintptr_t>(h))};
    lib.enter(&frame);
    return base;
}

void declined_fault_in_a_section() {
    install_prior_handler();
    Library lib = load();
    GuardFrame frame;
    int size = 0;
    char* base = reserve_and_guard(lib, 2, frame, size);
    touch(base + 4096);  // accepted: committed and resumed
    touch(base + size);  // one past a whole-page region: declined
}

void accepted_faults_in_a_section() {
    install_prior_handler();
    Library lib = load();
    GuardFrame frame;
    int size = 0;
    char* base = reserve_and_guard(lib, 64, frame, size);
    for (int p = 1; p < 64; ++p) touch(base + p * 4096);
    lib.leave(&frame);
    _exit(base[63 * 4096] == 1 ? 0 : 3);
}

TEST(FaultChainTest, DeclinedFaultInASectionReachesThePriorHandler) {
    EXPECT_EXIT(declined_fault_in_a_section(), ::testing::ExitedWithCode(kPriorHandlerExit), "prior handler");
}

TEST(FaultChainTest, AcceptedFaultsNeverReachThePriorHandler) {
    EXPECT_EXIT(accepted_faults_in_a_section(), ::testing::ExitedWithCode(0), "");
}

TEST(FaultChainTest, WithoutAPriorHandlerTheProcessDiesOfTheSignal) {
    EXPECT_EXIT(
        {
            load();
            touch(inaccessible_page());
        },
        died_of_segv, "");
}

TEST(FaultChainTest, UnloadPutsThePriorHandlerBack) {
    EXPECT_EXIT(
        {
            install_prior_handler();
            Library lib = load();
            dlclose(lib.handle);
            struct sigaction now {};
            sigaction(SIGSEGV, nullptr, &now);
            if (now.sa_sigaction != prior_handler) _exit(3);
            touch(inaccessible_page());
        },
        ::testing::ExitedWithCode(kPriorHandlerExit), "prior handler");
}

// dlclose gives everything back at once and leaves nothing of the library
// behind: neither its exit handlers nor its fork handlers run later, and
// the log ends with one shut-down line.
void unload_then_fork_and_exit() {
    Library lib = load();
    unsigned long region = INVALID_HANDLE;
    int size = 4 * 4096;
    if (lib.reserve(&region, size) == nullptr) _exit(3);
    if (dlclose(lib.handle) != 0) _exit(4);
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(5);
    FILE* log = std::fopen("mem.log", "rb");
    if (log == nullptr) _exit(6);
    char text[4096];
    const std::size_t length = std::fread(text, 1, sizeof text - 1, log);
    std::fclose(log);
    text[length] = '\0';
    const char* released = vmheap::test::lines::kLibraryReleased.c_str();
    const char* shut = std::strstr(text, released);
    if (shut == nullptr || std::strcmp(shut, released) != 0) _exit(7);
    std::exit(0);
}

TEST(FaultChainTest, UnloadLeavesNoHandlerBehindForForkOrExit) {
    EXPECT_EXIT(unload_then_fork_and_exit(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// A fault no section takes reaches the action installed before the library
// as the kernel would have delivered it there. Each case runs twice, each
// time in a child of its own: once with the library loaded after the action
// was installed, once without it. Both runs must end the same way (the same
// signal, or the same exit status) and see the same: handler calls, what
// was blocked during the first call, the siginfo, the mask afterwards.

enum class Prior { kDefault, kIgnore, kPlain, kInfo };

struct ChainCase {
    const char* name;
    int signo;  // SIGSEGV: an inaccessible page; SIGBUS: a page past a file's end
    Prior prior;
    unsigned flags;  // SA_RESETHAND, SA_NODEFER
    bool mask_usr1;  // the action's sa_mask holds SIGUSR1
    bool sent;       // raised by raise() instead of by an access
};

// What the child saw; in a shared page, so it outlives the child.
struct Seen {
    int calls;
    int self_blocked;     // in the first call: the signal itself blocked
    int usr1_blocked;     // in the first call: SIGUSR1 blocked
    int info_right;       // in the first call (SA_SIGINFO): the signal, and the address or the sender
    int blocked_after;    // after the access: SIGUSR1 or the signal still blocked
    int reached_the_end;  // the child got past the access
};

// A handler repairs the access on its third call, so that a handler that
// does not reset ends too, after as many calls with the library as without.
constexpr int kRepairOnCall = 3;

Seen* g_seen = nullptr;
char* g_target = nullptr;  // the page the access goes to
int g_target_fd = -1;      // its file, for SIGBUS
int g_signo = 0;
bool g_sent = false;

void repair_target() {
    if (g_signo == SIGBUS) {
        [[maybe_unused]] int r = ftruncate(g_target_fd, 4096);
    } else {
        mprotect(g_target, 4096, PROT_READ | PROT_WRITE);
    }
}

void observe(int signo) {
    if (g_seen->calls++ == 0) {
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        g_seen->self_blocked = sigismember(&now, signo);
        g_seen->usr1_blocked = sigismember(&now, SIGUSR1);
    }
    if (g_seen->calls == kRepairOnCall) repair_target();
}

void plain_handler(int signo) { observe(signo); }

void info_handler(int signo, siginfo_t* info, void* context) {
    if (g_seen->calls == 0) {
        const bool from_access = info->si_code > 0 && info->si_addr == g_target;
        const bool from_raise = info->si_code <= 0 && info->si_pid == getpid();
        g_seen->info_right =
            info->si_signo == signo && context != nullptr && (g_sent ? from_raise : from_access);
    }
    observe(signo);
}

void install_prior(const ChainCase& c) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    if (c.mask_usr1) sigaddset(&action.sa_mask, SIGUSR1);
    action.sa_flags = static_cast<int>(c.flags);
    switch (c.prior) {
        case Prior::kDefault: action.sa_handler = SIG_DFL; break;
        case Prior::kIgnore: action.sa_handler = SIG_IGN; break;
        case Prior::kPlain: action.sa_handler = plain_handler; break;
        case Prior::kInfo:
            action.sa_sigaction = info_handler;
            action.sa_flags |= SA_SIGINFO;
            break;
    }
    sigaction(c.signo, &action, nullptr);
}

[[noreturn]] void run_case(const ChainCase& c, bool with_library) {
    alarm(20);  // a child that loops or hangs ends, and differs from its twin
    g_signo = c.signo;
    g_sent = c.sent;
    if (c.signo == SIGBUS) {
        g_target_fd = memfd_create("past-the-end", 0);  // empty: every page lies past its end
        g_target =
            static_cast<char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, g_target_fd, 0));
    } else {
        g_target = inaccessible_page();
    }
    if (g_target == MAP_FAILED) _exit(97);
    install_prior(c);
    if (with_library && load().handle == nullptr) _exit(98);
    if (c.sent) {
        raise(c.signo);
    } else {
        touch(g_target);
    }
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    g_seen->blocked_after = sigismember(&now, SIGUSR1) || sigismember(&now, c.signo);
    g_seen->reached_the_end = 1;
    _exit(0);
}

struct Outcome {
    int status;
    Seen seen;
};

Outcome run_in_child(const ChainCase& c, bool with_library) {
    void* page = mmap(nullptr, sizeof(Seen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    g_seen = static_cast<Seen*>(page);
    *g_seen = Seen{};
    const pid_t child = fork();
    if (child == 0) run_case(c, with_library);
    Outcome outcome{};
    waitpid(child, &outcome.status, 0);
    outcome.seen = *g_seen;
    munmap(page, sizeof(Seen));
    return outcome;
}

std::string describe(const Outcome& o) {
    std::string text = WIFSIGNALED(o.status) ? "killed by " + std::string(strsignal(WTERMSIG(o.status)))
                                             : "exit " + std::to_string(WEXITSTATUS(o.status));
    const Seen& s = o.seen;
    return text + ", calls " + std::to_string(s.calls) + ", self blocked " + std::to_string(s.self_blocked) +
           ", SIGUSR1 blocked " + std::to_string(s.usr1_blocked) + ", siginfo right " +
           std::to_string(s.info_right) + ", blocked after " + std::to_string(s.blocked_after) +
           ", reached the end " + std::to_string(s.reached_the_end);
}

const ChainCase kChainCases[] = {
    {"default action", SIGSEGV, Prior::kDefault, 0, false, false},
    {"ignored fault", SIGSEGV, Prior::kIgnore, 0, false, false},
    {"plain handler", SIGSEGV, Prior::kPlain, 0, false, false},
    {"plain handler, one-shot", SIGSEGV, Prior::kPlain, SA_RESETHAND, false, false},
    {"siginfo handler with a mask", SIGSEGV, Prior::kInfo, 0, true, false},
    {"siginfo handler, one-shot, with a mask", SIGSEGV, Prior::kInfo, SA_RESETHAND, true, false},
    {"siginfo handler, not deferred", SIGSEGV, Prior::kInfo, SA_NODEFER, false, false},
    {"plain handler, one-shot, not deferred", SIGSEGV, Prior::kPlain, SA_RESETHAND | SA_NODEFER, false,
     false},
    {"sent, siginfo handler", SIGSEGV, Prior::kInfo, 0, true, true},
    {"sent, default action", SIGSEGV, Prior::kDefault, 0, false, true},
    {"sent, ignored", SIGSEGV, Prior::kIgnore, 0, false, true},
    {"sent, plain handler, one-shot", SIGSEGV, Prior::kPlain, SA_RESETHAND, false, true},
    {"bus error, default action", SIGBUS, Prior::kDefault, 0, false, false},
    {"bus error, ignored", SIGBUS, Prior::kIgnore, 0, false, false},
    {"bus error, siginfo handler, one-shot", SIGBUS, Prior::kInfo, SA_RESETHAND, false, false},
    {"bus error, plain handler, not deferred, with a mask", SIGBUS, Prior::kPlain, SA_NODEFER, true, false},
};

TEST(FaultChainTest, PriorActionSeesWhatTheKernelWouldHaveDelivered) {
    for (const ChainCase& c : kChainCases) {
#if defined(VMHEAP_VALGRIND)
        // Memcheck's own delivery blocks nothing of sa_mask for an SA_NODEFER
        // handler, so the run without the library is no measure there.
        if ((c.flags & SA_NODEFER) != 0 && c.mask_usr1) continue;
#endif
        const Outcome without = run_in_child(c, false);
        const Outcome with = run_in_child(c, true);
        // A case whose child never got to its access proves nothing.
        ASSERT_TRUE(WIFSIGNALED(without.status) || without.seen.reached_the_end)
            << c.name << ": " << describe(without);
        EXPECT_EQ(describe(with), describe(without)) << c.name;
    }
}

}  // namespace
