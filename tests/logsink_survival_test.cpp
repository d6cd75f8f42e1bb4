// The sink's guarantee: no line a call has written is lost, however the
// process then ends, and lines of a forked parent and child never overwrite
// each other. After a normal exit the file holds exactly its lines; after
// an abnormal end zero bytes may follow them. Each case runs in forked
// children, each in a directory of its own. (Windows has no fork: there the
// ends are death-test children, and the cases of two writer processes and
// of a file size limit are POSIX's alone.)
#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "logsink_support.h"
#include "support/library_fixture.h"

namespace logsink::test {
namespace {

// Enough lines to fill several of the sink's windows (about 6 MiB).
constexpr int kManyLines = 150000;

using SurvivalTest = SinkTest;

void open_log() { _InitLogFile(absolute("mem.log").c_str()); }

#if defined(_WIN32)
void die_by_termination() { TerminateProcess(GetCurrentProcess(), 9); }
void die_by_abort() { std::abort(); }
void die_by_declined_fault() {
    void* page = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    *static_cast<volatile char*>(page) = 1;  // no guarded section takes it
}
void die_without_unloading() { _exit(7); }

bool termination_status(int status) { return status == 9; }
bool abort_status(int status) { return status == 3; }  // the C runtime's abort
bool fault_status(int status) { return static_cast<DWORD>(status) == EXCEPTION_ACCESS_VIOLATION; }
bool no_unload_status(int status) { return status == 7; }

// The death-test child writes in child/ below the test's directory.
TEST_F(SurvivalTest, EveryLineOutlivesAnAbnormalEnd) {
    struct Death {
        const char* name;
        void (*die)();
        bool (*as_expected)(int status);
    };
    for (const Death& d : {Death{"termination", die_by_termination, termination_status},
                           Death{"abort", die_by_abort, abort_status},
                           Death{"declined-fault", die_by_declined_fault, fault_status},
                           Death{"exit-without-unloading", die_without_unloading, no_unload_status}}) {
        SCOPED_TRACE(d.name);
        EXPECT_EXIT(
            {
                open_log();
                log_lines(0, 0, kManyLines);
                d.die();  // right after the last line
            },
            d.as_expected, "");
        EXPECT_TRUE(holds_lines_of(strip_zero_tail(read_file("child/mem.log")), {kManyLines}));
    }
}

TEST_F(SurvivalTest, NormalExitLeavesExactlyTheLines) {
    EXPECT_EXIT(
        {
            open_log();
            log_lines(0, 0, kManyLines);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(file_is("child/mem.log", expected_lines(0, 0, kManyLines)));
}
#else
void die_by_sigkill() { kill(getpid(), SIGKILL); }
void die_by_abort() { std::abort(); }
void die_by_declined_fault() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile char*>(page) = 1;  // no guarded section takes it
}
void die_without_unloading() { _exit(7); }

bool sigkill_status(int status) { return killed_by(status, SIGKILL); }
bool abort_status(int status) { return killed_by(status, SIGABRT); }
bool fault_status(int status) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's handler, next in the chain, reports and exits.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return true;
#endif
    return killed_by(status, SIGSEGV);
}
bool no_unload_status(int status) { return exited_with(status, 7); }

TEST_F(SurvivalTest, EveryLineOutlivesAnAbnormalEnd) {
    struct Death {
        const char* name;
        void (*die)();
        bool (*as_expected)(int status);
    };
    for (const Death& d :
         {Death{"sigkill", die_by_sigkill, sigkill_status}, Death{"abort", die_by_abort, abort_status},
          Death{"declined-fault", die_by_declined_fault, fault_status},
          Death{"exit-without-unloading", die_without_unloading, no_unload_status}}) {
        SCOPED_TRACE(d.name);
        const int status = run_child(d.name, [&] {
            open_log();
            log_lines(0, 0, kManyLines);
            d.die();  // right after the last line
        });
        EXPECT_TRUE(d.as_expected(status)) << "wait status " << status;
        EXPECT_TRUE(
            holds_lines_of(strip_zero_tail(read_file(std::string(d.name) + "/mem.log")), {kManyLines}));
    }
}

TEST_F(SurvivalTest, NormalExitLeavesExactlyTheLines) {
    const int status = run_child("exit", [] {
        open_log();
        log_lines(0, 0, kManyLines);
        std::exit(0);
    });
    ASSERT_TRUE(exited_with(status, 0)) << "wait status " << status;
    EXPECT_TRUE(file_is("exit/mem.log", expected_lines(0, 0, kManyLines)));
}

// Parent (writer 0) and child (writer 1) write at the same time, through
// several windows; the child ends first, by a normal exit.
TEST_F(SurvivalTest, ForkedParentAndChildBothKeepTheirLines) {
    const int status = run_child("fork", [] {
        open_log();
        log_lines(0, 0, 1000);
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            log_lines(1, 0, 20000);
            std::exit(0);
        }
        log_lines(0, 1000, kManyLines);
        int child_status = -1;
        if (waitpid(child, &child_status, 0) != child || !exited_with(child_status, 0)) _exit(3);
        log_lines(0, 1000 + kManyLines, 1000);
        std::exit(0);
    });
    ASSERT_TRUE(exited_with(status, 0)) << "wait status " << status;
    EXPECT_TRUE(holds_lines_of(read_file("fork/mem.log"), {2000 + kManyLines, 20000}));
}

// The parent exits while its child still writes: the child's lines before
// and after the parent's end all arrive, and the file stays exact.
TEST_F(SurvivalTest, ChildOutlivingItsParentKeepsWriting) {
    int child_done[2];
    ASSERT_EQ(pipe(child_done), 0);
    const int status = run_child("orphan", [&] {
        close(child_done[0]);
        open_log();
        log_lines(0, 0, 1000);
        int parent_alive[2];
        if (pipe(parent_alive) != 0) _exit(2);
        std::fflush(nullptr);
        if (fork() == 0) {
            close(parent_alive[1]);
            log_lines(1, 0, 5000);
            char byte;
            while (read(parent_alive[0], &byte, 1) != 0) {
            }  // end of file: the parent has gone, its unload done
            log_lines(1, 5000, 5000);
            std::exit(0);  // closes child_done[1]
        }
        close(parent_alive[0]);
        close(child_done[1]);
        log_lines(0, 1000, 5000);
        std::exit(0);
    });
    close(child_done[1]);
    char byte;
    while (read(child_done[0], &byte, 1) > 0) {
    }
    close(child_done[0]);
    ASSERT_TRUE(exited_with(status, 0)) << "wait status " << status;
    EXPECT_TRUE(holds_lines_of(read_file("orphan/mem.log"), {6000, 10000}));
}

// A forked child that opens a log of its own: naming the parent's file keeps
// writing that file (emptying it would cut it under the parent); naming
// another file gives the child a file of its own.
TEST_F(SurvivalTest, ForkedChildOpeningALogOfItsOwn) {
    struct Case {
        const char* name;
        const char* child_log;
        std::vector<int> parent_file;  // lines of writers 0 and 1 in mem.log
        std::vector<int> child_file;   // ... and in child.log
    };
    for (const Case& c : {Case{"same-path", "mem.log", {5000, 3000}, {}},
                          Case{"own-path", "child.log", {5000, 0}, {0, 3000}}}) {
        SCOPED_TRACE(c.name);
        const int status = run_child(c.name, [&] {
            open_log();
            log_lines(0, 0, 1000);
            std::fflush(nullptr);
            const pid_t child = fork();
            if (child == 0) {
                _InitLogFile(absolute(c.child_log).c_str());
                log_lines(1, 0, 3000);
                std::exit(0);
            }
            log_lines(0, 1000, 3000);
            int child_status = -1;
            if (waitpid(child, &child_status, 0) != child || !exited_with(child_status, 0)) _exit(3);
            log_lines(0, 4000, 1000);
            std::exit(0);
        });
        ASSERT_TRUE(exited_with(status, 0)) << "wait status " << status;
        const std::string dir = std::string(c.name) + "/";
        EXPECT_TRUE(holds_lines_of(read_file(dir + "mem.log"), c.parent_file));
        if (!c.child_file.empty()) {
            EXPECT_TRUE(holds_lines_of(read_file(dir + "child.log"), c.child_file));
        }
    }
}

// A file size limit stands in for a full disk: the sink cannot extend its
// file, drops whole lines from the first that does not fit, and every call
// returns.
TEST_F(SurvivalTest, AFileThatCannotGrowTakesWhatFitsAndEveryCallReturns) {
    constexpr rlim_t kLimit = 3584 * 1024;
    constexpr int kLines = 120000;  // about 4.8 MiB
    const int status = run_child("limit", [] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kLimit, kLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
        open_log();
        log_lines(0, 0, kLines);
        std::exit(0);
    });
    ASSERT_TRUE(exited_with(status, 0)) << "wait status " << status;
    const std::string all = expected_lines(0, 0, kLines);
    EXPECT_TRUE(file_is("limit/mem.log", all.substr(0, all.rfind('\n', kLimit - 1) + 1)));
}

// The process's address space in use (VmSize), in KiB; 0 if unknown.
std::size_t address_space_in_use_kib() {
    std::ifstream status_file("/proc/self/status");
    std::string key;
    std::size_t in_use = 0;
    while (status_file >> key) {
        if (key == "VmSize:") {
            status_file >> in_use;
            break;
        }
    }
    return in_use;
}

// Under an address-space limit the log takes address space only for the
// windows it uses, a small share of the limit: a 1 GiB reservation and a new
// thread still fit beside a log of several windows.
TEST_F(SurvivalTest, LogLeavesRoomUnderAnAddressSpaceLimit) {
    if (sizeof(void*) < 8) GTEST_SKIP() << "a 64-bit address space";
    const int status = run_child("limit-as", [] {
        const std::size_t in_use = address_space_in_use_kib();
        if (in_use == 0) _exit(2);
        const rlim_t limit = static_cast<rlim_t>(in_use) * 1024 + (rlim_t{17} << 30);
        const rlimit as{limit, limit};
        if (setrlimit(RLIMIT_AS, &as) != 0) _exit(3);
        open_log();
        log_lines(0, 0, kManyLines);
        void* const region = mmap(nullptr, std::size_t{1} << 30, PROT_NONE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (region == MAP_FAILED) _exit(4);
        bool ran = false;
        std::thread([&] { ran = true; }).join();
        if (!ran) _exit(5);
        std::exit(0);
    });
    ASSERT_TRUE(exited_with(status, 0)) << "wait status " << status;
    EXPECT_TRUE(file_is("limit-as/mem.log", expected_lines(0, 0, kManyLines)));
}

// With room for a few windows but not for the stretch that would leave
// space after a window (128 MiB on 64-bit builds, 32 MiB on 32-bit ones),
// each window is still mapped, aligned within a stretch of twice its size:
// the log keeps its mapped path.
TEST_F(SurvivalTest, ATightAddressSpaceLimitStillMapsTheLogsWindows) {
    constexpr int kLines = 100000;  // about 4 MiB: three windows
    const int status = run_child("tight-as", [] {
        const std::size_t in_use = address_space_in_use_kib();
        if (in_use == 0) _exit(2);
        // Less room than the stretch with room after it takes, and a limit
        // whose sixteenth still holds a window (34 MiB at least).
        const rlim_t room = sizeof(void*) == 8 ? rlim_t{96} << 20 : rlim_t{24} << 20;
        const rlim_t limit = std::max(static_cast<rlim_t>(in_use) * 1024 + room, rlim_t{34} << 20);
        const rlimit as{limit, limit};
        if (setrlimit(RLIMIT_AS, &as) != 0) _exit(3);
        open_log();
        log_lines(0, 0, kLines);
        if (mappings_of(absolute("mem.log")) == 0) _exit(4);
        std::exit(0);
    });
    ASSERT_TRUE(exited_with(status, 0)) << "wait status " << status << " (4: no window mapped)";
    EXPECT_TRUE(file_is("tight-as/mem.log", expected_lines(0, 0, kLines)));
}
#endif

}  // namespace
}  // namespace logsink::test
