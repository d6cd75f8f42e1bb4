// The exit race of exit_race.h with the library opened by dlopen, after the
// program started: every run must end with status 0.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "exit_race.h"

namespace {

constexpr int kRuns = 100;

template <typename F>
void bind(void* library, F& function, const char* symbol) {
    function = reinterpret_cast<F>(dlsym(library, symbol));
    if (function == nullptr) _exit(4);
}

[[noreturn]] void open_and_race() {
    alarm(20);  // a run that hangs ends, and counts as a failure
    void* library = dlopen(VMHEAP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) _exit(4);
    static exit_race::Api api;
    bind(library, api.reserve, "_Z14VirtualReservePmRi");
    bind(library, api.release, "_Z14VirtualReleasePm");
    bind(library, api.create, "_Z10HeapCreatePmRi");
    bind(library, api.alloc, "_Z9HeapAllocmm");
    bind(library, api.free, "_Z8HeapFreemPPv");
    bind(library, api.enter, "_Z19EnterGuardedSectionP10GuardFrame");
    bind(library, api.leave, "_Z19LeaveGuardedSectionP10GuardFrame");
    bind(library, api.filter, "_Z9ExpFiltermP19_EXCEPTION_POINTERS");
    exit_race::exit_while_workers_run(api);
}

TEST(ExitRaceTest, ExitWhileOtherThreadsUseTheOpenedLibraryEndsWithStatusZero) {
#if defined(VMHEAP_VALGRIND)
    // Under memcheck every run loads the library and maps its log afresh,
    // which takes it tens of seconds on a busy machine; the program that
    // links the library runs the same workers there.
    GTEST_SKIP() << "the same race runs under memcheck in exit_race_shared_test";
#endif
    int failed = 0;
    for (int run = 0; run < kRuns; ++run) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) open_and_race();
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ADD_FAILURE() << "run " << run << ": "
                          << (WIFSIGNALED(status) ? std::string("killed by ") + strsignal(WTERMSIG(status))
                                                  : "exit " + std::to_string(WEXITSTATUS(status)));
            if (++failed == 5) break;
        }
    }
    // The last run's log, with its workers' lines and the failure lines after
    // the shut-down, is kept out of the suite's check of every mem.log.
    EXPECT_EQ(std::rename("mem.log", "last-child.log"), 0);
}

}  // namespace
