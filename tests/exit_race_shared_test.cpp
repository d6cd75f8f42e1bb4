// Process exit while other threads are inside calls or about to make one,
// with the library loaded as a program links it (exit_race.h). Every run
// must end with status 0: the calls under way finish, later calls answer
// their failure values, and guarded touches are still committed until the
// process is gone. On Windows the system ends the other threads before the
// library hears of the exit, perhaps one inside a call.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "exit_race.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

namespace {

const exit_race::Api kLinked = {VirtualReserve, VirtualRelease,      HeapCreate,          HeapAlloc,
                                HeapFree,       EnterGuardedSection, LeaveGuardedSection, ExpFilter};

#if !defined(_WIN32)
#if defined(VMHEAP_VALGRIND)
constexpr int kRuns = 10;  // each run a memcheck of its own
#else
constexpr int kRuns = 100;
#endif

std::string describe(int status) {
    if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

TEST(ExitRaceTest, ExitWhileOtherThreadsUseTheLibraryEndsWithStatusZero) {
    int failed = 0;
    for (int run = 0; run < kRuns; ++run) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(20);  // a run that hangs ends, and counts as a failure
            exit_race::exit_while_workers_run(kLinked);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ADD_FAILURE() << "run " << run << ": " << describe(status);
            if (++failed == 5) break;
        }
    }
    // The children wrote into this one log at once, which vmheap-log does
    // not read back: it is kept out of the suite's check of every mem.log.
    EXPECT_EQ(std::rename("mem.log", "children.log"), 0);
}
#else
// Each run is a process of its own, which Wine takes a while to start.
constexpr int kRuns = 5;

TEST(ExitRaceDeathTest, ExitWhileOtherThreadsUseTheLibraryEndsWithStatusZero) {
    for (int run = 0; run < kRuns; ++run) {
        EXPECT_EXIT(exit_race::exit_while_workers_run(kLinked), ::testing::ExitedWithCode(0), "")
            << "run " << run;
    }
}
#endif

}  // namespace
