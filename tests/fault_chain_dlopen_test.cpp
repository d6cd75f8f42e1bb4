// The fault handler as a program meets it: installed when the shared
// library is loaded, beside a handler the program had before, and gone
// again at unload. Each case runs in a child process of its own, since each
// ends it.
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
    lib.reserve = reinterpret_cast<void* (*)(unsigned long*, int&)>(dlsym(lib.handle, "_Z14VirtualReservePmRi"));
    lib.enter = reinterpret_cast<void (*)(GuardFrame*)>(dlsym(lib.handle, "_Z19EnterGuardedSectionP10GuardFrame"));
    lib.leave = reinterpret_cast<void (*)(GuardFrame*)>(dlsym(lib.handle, "_Z19LeaveGuardedSectionP10GuardFrame"));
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
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) || (WIFEXITED(status) && WEXITSTATUS(status) == 1);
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

}  // namespace
