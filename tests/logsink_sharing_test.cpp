// Several processes on one log, and a log file that is not ours: programs
// that load the library (support/log_writer.cpp) write in one directory at
// once, one execs another, the file is cut or moved under a writer, the disk
// fills, a writer dies of SIGKILL; a FIFO, a hard link or another user's file
// in the log's place is never written. Each test runs in a directory of its
// own.
#if !defined(_WIN32)
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "logsink_support.h"
#include "support/library_fixture.h"

namespace logsink::test {
namespace {

const std::string& kReleased = vmheap::test::lines::kLibraryReleased;

class SharingTest : public SinkTest {
protected:
    void SetUp() override {
        SinkTest::SetUp();
        // Nothing of an earlier run stays: a stale FIFO or log would change
        // what the cases find.
        umount2("small", MNT_DETACH);
        for (const auto& entry : std::filesystem::directory_iterator("."))
            std::filesystem::remove_all(entry.path());
    }
};

// Starts log_writer with `args` in the current directory, its standard
// output and error going to the files `out` and `err`; `environment` entries
// ("NAME=value", or "NAME" to unset) change its environment; `file_limit`
// is its RLIMIT_FSIZE, with SIGXFSZ at its default action (death).
pid_t start_writer(const std::vector<std::string>& args, const std::string& out = "writer.out",
                   const std::string& err = "writer.err", const std::vector<std::string>& environment = {},
                   rlim_t file_limit = RLIM_INFINITY) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(126);
        signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{file_limit, file_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
        for (const std::string& e : environment) {
            const std::size_t equals = e.find('=');
            if (equals == std::string::npos) {
                unsetenv(e.c_str());
            } else {
                setenv(e.substr(0, equals).c_str(), e.substr(equals + 1).c_str(), 1);
            }
        }
        std::vector<char*> argv{const_cast<char*>(VMHEAP_LOG_WRITER)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VMHEAP_LOG_WRITER, argv.data());
        _exit(127);
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) ADD_FAILURE() << "no child";
    return status;
}

bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// Waits (at most 10 s) until `path` exists.
bool await(const std::string& path) {
    for (int i = 0; i < 10000 && !exists(path); ++i) usleep(1000);
    return exists(path);
}

// The library's own lines taken out of `text`: each must be a start-up or
// the shut-down line, whole. Answers what is left.
std::string without_library_lines(const std::string& text, int& startups, int& releases) {
    const std::string startup = vmheap::test::startup_line();
    std::string rest;
    startups = releases = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        if (line == startup) {
            ++startups;
        } else if (line == kReleased) {
            ++releases;
        } else if (line.compare(0, 8, "Library ") == 0 || line.compare(0, 1, "\t") == 0 ||
                   line.find("handle") != std::string::npos || line.find("emory") != std::string::npos) {
            // The region and heap lines of the writer's closing calls.
        } else {
            rest += line;
        }
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return rest;
}

// Two programs in one directory, the second started while the first is
// half-way, and a program whose forked child execs another: no one dies,
// the first's lines are not emptied, every line is whole and none is lost.
TEST_F(SharingTest, ProcessesOnOneLogKeepEveryLine) {
    constexpr int kLines = 60000;  // about 2.4 MiB each: more than one window
    struct Case {
        const char* name;
        bool exec_child;  // the second writer is the first's exec'd child
    };
    for (const Case& c : {Case{"two-programs", false}, Case{"exec-child", true}}) {
        SCOPED_TRACE(c.name);
        vmheap::test::enter_directory(c.name);
        std::vector<std::string> first{"0", std::to_string(kLines), "1", "ready", "resume"};
        if (c.exec_child) first.insert(first.end(), {"1", std::to_string(kLines)});
        const pid_t a = start_writer(first);
        ASSERT_TRUE(await("ready"));
        if (!c.exec_child) {
            const int b = wait_for(start_writer({"1", std::to_string(kLines)}));
            EXPECT_TRUE(exited_with(b, 0)) << "second writer: wait status " << b;
        }
        close(open("resume", O_WRONLY | O_CREAT, 0600));
        const int status = wait_for(a);
        EXPECT_TRUE(exited_with(status, 0)) << "first writer: wait status " << status;
        int startups = 0;
        int releases = 0;
        const std::string rest = without_library_lines(read_file("mem.log"), startups, releases);
        EXPECT_EQ(startups, 2);
        EXPECT_EQ(releases, 2);
        EXPECT_TRUE(holds_lines_of(rest, {kLines, kLines}));
        EXPECT_EQ(read_file("writer.err"), "");
        EXPECT_FALSE(counter_object_exists(stat_of("mem.log"))) << "every writer exited normally";
        ASSERT_EQ(chdir(".."), 0);
    }
}

// While set, in a forked child, the fork handlers registered after this
// one (the sink's among them) wait this many milliseconds: as on a loaded
// host, where the parent may go on and even exit before the child runs.
// Child handlers run in the order they were registered, and this one is
// registered before the program opens a log, which registers the sink's.
std::atomic<int> g_child_handlers_late_ms{0};
void hold_child_handlers_back() {
    const int ms = g_child_handlers_late_ms.exchange(0);
    if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
}
[[maybe_unused]] const int g_holding_registered = pthread_atfork(nullptr, nullptr, hold_child_handlers_back);

// A child forked without exec goes on writing after its parent exits, while
// two programs run one after the other: each joins the child, none is shut
// out, and once the child exits too no counter object is left. (The second
// program used to remove the object while the child still held the file,
// and the third said "held by another program". Then a child whose fork
// handlers ran after its parent had left did the same: the parent found
// the file free and removed the object, so the programs after it were shut
// out or emptied the log.)
TEST_F(SharingTest, ChildOutlivingItsParentShutsNoLaterProgramOut) {
    struct Case {
        const char* name;
        int child_late_ms;  // the child's fork handlers wait this long
    };
    for (const Case& c : {Case{"prompt-child", 0}, Case{"late-child", 300}}) {
        SCOPED_TRACE(c.name);
        vmheap::test::enter_directory(c.name);
        const std::string log = absolute("mem.log");
        const std::string resume = absolute("resume");
        int child_done[2];
        ASSERT_EQ(pipe(child_done), 0);
        const int status = run_child("parent", [&] {
            close(child_done[0]);
            _InitLogFile(log.c_str());
            log_lines(0, 0, 1000);
            std::fflush(nullptr);
            g_child_handlers_late_ms.store(c.child_late_ms);
            if (fork() == 0) {
                log_lines(1, 0, 1000);
                for (int i = 0; i < 10000 && !exists(resume); ++i) usleep(1000);
                log_lines(1, 1000, 1000);
                std::exit(0);  // closes child_done[1]
            }
            g_child_handlers_late_ms.store(0);
            close(child_done[1]);
            log_lines(0, 1000, 1000);
            std::exit(0);
        });
        close(child_done[1]);
        EXPECT_TRUE(exited_with(status, 0)) << "parent: wait status " << status;
        for (const int who : {2, 3}) {
            SCOPED_TRACE("writer " + std::to_string(who));
            const std::string err = "writer" + std::to_string(who) + ".err";
            const int writer = wait_for(start_writer({std::to_string(who), "1000"}, "writer.out", err));
            EXPECT_TRUE(exited_with(writer, 0)) << "wait status " << writer;
            EXPECT_EQ(read_file(err), "");
        }
        close(open(resume.c_str(), O_WRONLY | O_CREAT, 0600));
        char byte;
        while (read(child_done[0], &byte, 1) > 0) {
        }
        close(child_done[0]);
        int startups = 0;
        int releases = 0;
        const std::string rest = without_library_lines(read_file("mem.log"), startups, releases);
        EXPECT_EQ(startups, 2);
        EXPECT_EQ(releases, 2);
        EXPECT_TRUE(holds_lines_of(rest, {2000, 2000, 1000, 1000}));
        EXPECT_FALSE(counter_object_exists(stat_of("mem.log")));
        ASSERT_EQ(chdir(".."), 0);
    }
}

// Writers killed leave their counter object behind, but not for ever: a
// program that starts a fresh log, of any file, at least a few seconds after
// the last sweep (here the marker of the last is removed), removes every
// object that no live process holds, here one whose file is gone too. The
// object of a live writer stays, and a program started beside that writer
// still joins it. (Such objects used to pile up: 1,451 of them on one
// machine.)
TEST_F(SharingTest, ObjectsOfKilledWritersAreSweptAndThoseOfLiveOnesKept) {
    // A writer that waits to be killed, in directory `dir`, once its log
    // has begun; answers its pid and its log's identity.
    auto start_waiting_writer = [](const char* dir, struct stat& log) {
        vmheap::test::enter_directory(dir);
        const pid_t pid = start_writer({"0", "-1"});
        for (int i = 0; i < 10000 && read_file("mem.log").compare(0, 7, "Library") != 0; ++i) usleep(1000);
        log = stat_of("mem.log");
        return pid;
    };
    struct stat killed_log {};
    const pid_t killed = start_waiting_writer("killed", killed_log);
    ASSERT_GT(killed, 0);
    kill(killed, SIGKILL);
    EXPECT_TRUE(killed_by(wait_for(killed), SIGKILL));
    ASSERT_EQ(unlink("mem.log"), 0);
    ASSERT_EQ(chdir(".."), 0);

    struct stat live_log {};
    const pid_t live = start_waiting_writer("live", live_log);
    ASSERT_GT(live, 0);
    ASSERT_EQ(chdir(".."), 0);

    vmheap::test::enter_directory("fresh");
    forget_last_sweep();
    const int fresh = wait_for(start_writer({"0", "10"}));
    EXPECT_TRUE(exited_with(fresh, 0)) << "wait status " << fresh;
    ASSERT_EQ(chdir(".."), 0);
    // Another test's process may have begun the sweep instead, after the
    // marker went: it removes the object too, perhaps a moment later.
    for (int i = 0; i < 2000 && counter_object_exists(killed_log); ++i) usleep(1000);
    EXPECT_FALSE(counter_object_exists(killed_log));
    EXPECT_TRUE(counter_object_exists(live_log));

    vmheap::test::enter_directory("live");
    const int joining = wait_for(start_writer({"1", "10"}, "joining.out", "joining.err"));
    EXPECT_TRUE(exited_with(joining, 0)) << "wait status " << joining;
    EXPECT_EQ(read_file("joining.err"), "");
    kill(live, SIGKILL);
    EXPECT_TRUE(killed_by(wait_for(live), SIGKILL));
    int startups = 0;
    int releases = 0;
    const std::string rest = without_library_lines(strip_zero_tail(read_file("mem.log")), startups, releases);
    EXPECT_EQ(startups, 2);
    EXPECT_NE(rest.find(expected_lines(1, 0, 10)), std::string::npos) << "the joining program's lines";
    ASSERT_EQ(chdir(".."), 0);
}

// While a program writes, another cuts, rewrites, renames or deletes its
// file: the writer goes on and exits normally, and every line it writes
// afterwards reaches the file it has open.
TEST_F(SharingTest, WriterSurvivesWhatOthersDoToItsFile) {
    constexpr int kLines = 20000;
    struct Case {
        const char* name;
        void (*act)();
        const char* file_after;  // where the writer's file is afterwards; nullptr: gone
        bool keeps_first_half;
    };
    const Case cases[] = {
        {"truncate", [] { ASSERT_EQ(truncate("mem.log", 0), 0); }, "mem.log", false},
        {"truncate-middle", [] { ASSERT_EQ(truncate("mem.log", 1000), 0); }, "mem.log", false},
        {"rewrite",
         [] {
             const int fd = open("mem.log", O_WRONLY | O_TRUNC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(write(fd, "x\n", 2), 2);
             close(fd);
         },
         "mem.log", false},
        {"rename", [] { ASSERT_EQ(rename("mem.log", "moved.log"), 0); }, "moved.log", true},
        {"delete", [] { ASSERT_EQ(unlink("mem.log"), 0); }, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vmheap::test::enter_directory(c.name);
        const pid_t a = start_writer({"0", std::to_string(kLines), "1", "ready", "resume"});
        ASSERT_TRUE(await("ready"));
        c.act();
        close(open("resume", O_WRONLY | O_CREAT, 0600));
        const int status = wait_for(a);
        EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
        if (c.file_after != nullptr) {
            const std::string text = read_file(c.file_after);
            const std::string second_half = expected_lines(0, kLines / 2, kLines / 2);
            if (c.keeps_first_half) {
                int startups = 0;
                int releases = 0;
                EXPECT_TRUE(holds_lines_of(without_library_lines(text, startups, releases), {kLines}));
                EXPECT_EQ(releases, 1);
            } else {
                // What the other process left, then zero bytes up to where
                // the writer had come, then the writer's later lines whole.
                const std::size_t at = text.find(expected_line(0, kLines / 2));
                ASSERT_NE(at, std::string::npos) << "the later lines are not in the file";
                int startups = 0;
                int releases = 0;
                EXPECT_EQ(without_library_lines(text.substr(at), startups, releases), second_half);
                EXPECT_EQ(releases, 1);
                EXPECT_EQ(text.find_first_not_of('\0', text.find_last_not_of('\0', at - 1) + 1), at)
                    << "only zero bytes between what was left and the later lines";
            }
        }
        ASSERT_EQ(chdir(".."), 0);
    }
}

// Only a regular file of our own with one link is written. Anything else
// is neither emptied nor written, and one line on standard error says so.
TEST_F(SharingTest, OnlyAFileOfOurOwnIsWritten) {
    const std::string log = absolute("mem.log");
    struct Case {
        const char* name;
        bool (*make)();  // false: the case cannot be set up here
        const char* why;
    };
    const Case cases[] = {
        {"fifo", [] { return mkfifo("mem.log", 0600) == 0; }, "not a regular file"},
        {"directory", [] { return mkdir("mem.log", 0700) == 0; }, "cannot be opened (Is a directory)"},
        {"hard link",
         [] {
             std::ofstream("target") << "keep\n";
             return link("target", "mem.log") == 0;
         },
         "a file with more than one link"},
        {"another user's file",
         [] {
             const passwd* nobody = getpwnam("nobody");
             if (geteuid() != 0 || nobody == nullptr) return false;
             std::ofstream("mem.log") << "keep\n";
             return chown("mem.log", nobody->pw_uid, nobody->pw_gid) == 0;
         },
         "owned by another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vmheap::test::enter_directory(std::string(c.name) == "another user's file" ? "other-user" : c.name);
        const std::string path = absolute("mem.log");
        if (!c.make()) {
            std::printf("(%s: not set up here, skipped)\n", c.name);
            ASSERT_EQ(chdir(".."), 0);
            continue;
        }
        struct stat before {};
        ASSERT_EQ(lstat("mem.log", &before), 0);
        const std::string said = stderr_of([&] {
            _InitLogFile(path.c_str());
            _LogPrint(path.c_str(), "line %d\n", 1);
            _LogPrintOne(path.c_str(), "text\n", 5);
        });
        EXPECT_EQ(said, notice(path, c.why));
        struct stat after {};
        ASSERT_EQ(lstat("mem.log", &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(read_file("mem.log"), "keep\n");
        }
        if (S_ISFIFO(after.st_mode)) {
            const int reader = open("mem.log", O_RDONLY | O_NONBLOCK);
            char byte;
            EXPECT_LE(read(reader, &byte, 1), 0) << "a byte went into the FIFO";
            close(reader);
        }
        ASSERT_EQ(chdir(".."), 0);
    }
    // A file that cannot be opened says why in the system's words.
    EXPECT_EQ(stderr_of([] { _InitLogFile("/nonexistent-directory/mem.log"); }),
              notice("/nonexistent-directory/mem.log", "cannot be opened (No such file or directory)"));
}

// A file of the kernel's (proc, sysfs and the like) is a setting or a report,
// never a log: as root, the file checks passed, and the start-up line went
// into /proc/sys/kernel/domainname. It is refused before anything is written
// or emptied: this thread's name, which any write to its comm file changes,
// stays as it was. (/proc/self/status failed every write, without a word.)
TEST_F(SharingTest, KernelFilesAreRefusedBeforeAnyWrite) {
    for (const std::string path : {"/proc/thread-self/comm", "/proc/self/status"}) {
        SCOPED_TRACE(path);
        const std::string name = read_file("/proc/thread-self/comm");
        const std::string said = stderr_of([&] {
            _InitLogFile(path.c_str());
            _LogPrint(path.c_str(), "line %d\n", 1);
            _LogPrintOne(path.c_str(), "text\n", 5);
        });
        EXPECT_EQ(said, notice(path, "not a regular file"));
        EXPECT_EQ(read_file("/proc/thread-self/comm"), name);
    }
}

// A full disk (a 1 MiB tmpfs) drops whole lines from the first that does not
// fit, says so once, and a normal exit leaves exactly the lines written.
TEST_F(SharingTest, FullDiskDropsWholeLines) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    mkdir("small", 0700);
    if (mount("tmpfs", "small", "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "no tmpfs mount here";
    constexpr int kLines = 60000;  // about 2.4 MiB
    const std::string log = absolute("small/mem.log");
    const std::string said_file = absolute("said.txt");
    const int status = run_child("small", [&] {
        const int said_fd = open(said_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (said_fd < 0 || dup2(said_fd, 2) < 0) _exit(2);
        _InitLogFile(log.c_str());
        log_lines(0, 0, kLines);
        std::exit(0);
    });
    const std::string text = read_file("small/mem.log");
    umount("small");
    ASSERT_TRUE(exited_with(status, 0)) << "wait status " << status;
    const std::string all = expected_lines(0, 0, kLines);
    ASSERT_GT(text.size(), 0u);
    ASSERT_LT(text.size(), all.size());
    EXPECT_EQ(text, all.substr(0, text.size())) << "the lines up to the full disk, nothing else";
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(read_file("said.txt"), notice(log, "cannot be written"));
}

// A file size limit (ulimit -f) never ends a program, under either commit
// method: the log grows up to the limit, then drops whole lines from the
// first that does not fit, with one notice, as on a full disk; every call
// answers as without a limit. The first fallocate at load used to go past a
// limit under 2 MiB, and every later one past any limit, and SIGXFSZ killed
// the program.
TEST_F(SharingTest, FileSizeLimitStopsTheLogNotTheProgram) {
    struct Case {
        const char* name;
        rlim_t limit;
    };
    const Case cases[] = {{"8k", 8 << 10}, {"1m", 1 << 20}, {"64m", rlim_t{64} << 20}};
    std::string expected_results;
    for (const Case& c : cases) {
        // Enough lines (about 40 bytes each) to pass the limit.
        const int lines = static_cast<int>(c.limit / 32) + 1000;
        const std::string all = vmheap::test::startup_line() + expected_lines(0, 0, lines);
        const std::string kept = all.substr(0, all.rfind('\n', c.limit - 1) + 1);
        for (const char* method : {"mprotect", "uffd"}) {
            const std::string dir = std::string(c.name) + "." + method;
            SCOPED_TRACE(dir);
            vmheap::test::enter_directory(dir);
            const int status = wait_for(start_writer({"0", std::to_string(lines)}, "writer.out", "writer.err",
                                                     {std::string("VMHEAP_COMMIT=") + method}, c.limit));
            ASSERT_TRUE(exited_with(status, 0)) << "wait status " << status;
            EXPECT_TRUE(file_is("mem.log", kept));
            // Where userfaultfd cannot work, the uffd run says so too (at its
            // first reservation).
            std::string said = read_file("writer.err");
            const std::size_t method_line = said.find("vmheap: VMHEAP_COMMIT");
            if (method_line != std::string::npos)
                said.erase(method_line, said.find('\n', method_line) + 1 - method_line);
            EXPECT_EQ(said, notice(absolute("mem.log"), "cannot be written"));
            if (expected_results.empty()) expected_results = read_file("writer.out");
            EXPECT_EQ(read_file("writer.out"), expected_results);
            EXPECT_NE(expected_results.find("reserved 1 size 1048576"), std::string::npos)
                << expected_results;
            ASSERT_EQ(chdir(".."), 0);
            std::filesystem::remove_all(dir);
        }
    }
}

// SIGKILL of four threads at random moments: the file holds whole lines,
// each thread's in order and none missing but the one each thread was
// writing at the moment of death. Those leave zero bytes (or, when the copy
// was cut short, part of the line among zero bytes), and zero bytes may
// follow the last line.
TEST_F(SharingTest, SigkillLeavesOnlyTheLinesBeingWritten) {
#if defined(VMHEAP_VALGRIND)
    constexpr int kRuns = 3;  // the checks run under memcheck, the writers natively
#else
    constexpr int kRuns = 20;
#endif
    constexpr int kThreads = 4;
    std::mt19937 random(20261223);
    std::printf("(seed 20261223)\n");
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string dir = "run" + std::to_string(run);
        vmheap::test::enter_directory(dir);
        const pid_t pid = start_writer({"0", "-1", std::to_string(kThreads)});
        ASSERT_GT(pid, 0) << "no writer started";  // kill(-1) would reach every process
        for (int i = 0; i < 10000 && read_file("mem.log").compare(0, 7, "Library") != 0; ++i) usleep(200);
        usleep(random() % 2000);  // the writers' 160,000 lines take a few ms
        kill(pid, SIGKILL);
        const int status = wait_for(pid);
        EXPECT_TRUE(killed_by(status, SIGKILL)) << "wait status " << status;
        std::string text = strip_zero_tail(read_file("mem.log"));
        ASSERT_EQ(text.compare(0, vmheap::test::startup_line().size(), vmheap::test::startup_line()), 0);
        text.erase(0, vmheap::test::startup_line().size());
        std::vector<int> next(kThreads, 0);
        int damaged = 0;
        std::size_t longest = 0;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            if (end == std::string::npos) {
                // The head of the last line, cut short by the death.
                ++damaged;
                longest = std::max(longest, text.size() - at);
                break;
            }
            const std::string line = text.substr(at, end + 1 - at);
            int who = -1;
            int i = -1;
            if (line.find('\0') != std::string::npos) {
                // Zero bytes, with perhaps a piece of a line cut short among
                // them, then the next whole line or the rest of the cut one.
                const std::size_t last_zero = line.find_last_of('\0');
                const std::string whole = line.substr(last_zero + 1);
                ++damaged;
                longest = std::max(longest, line.size() - whole.size());
                at = end + 1;
                if (std::sscanf(whole.c_str(), "writer %d wrote line %d", &who, &i) != 2 || who < 0 ||
                    who >= kThreads || whole != expected_line(who, i) || i != next[who]) {
                    continue;  // the rest of a line cut short
                }
                ++next[who];
                continue;
            } else {
                ASSERT_EQ(std::sscanf(line.c_str(), "writer %d wrote line %d", &who, &i), 2)
                    << "at byte " << at;
                ASSERT_EQ(line, expected_line(who, i)) << "at byte " << at;
            }
            ASSERT_TRUE(who >= 0 && who < kThreads);
            // A line may be missing only where it was being written: its
            // thread wrote nothing after it.
            ASSERT_EQ(i, next[who]) << "writer " << who << " at byte " << at;
            ++next[who];
            at = end + 1;
        }
        EXPECT_LE(damaged, kThreads);
        // A damaged stretch holds at most the lines of the threads that
        // were writing at once, each well under 64 bytes.
        EXPECT_LE(longest, static_cast<std::size_t>(kThreads) * 64);
        ASSERT_EQ(chdir(".."), 0);
        std::filesystem::remove_all(dir);  // tens of MiB: not kept for the next runs
    }
}

#if defined(VMHEAP_LOG_TOOL)
// The library's own lines from four threads (faults committing pages of
// their regions beside a heap's churn), killed at random moments: vmheap-log
// reads every such log as a crash's (answer 2), whatever the death left
// where lines were being written.
TEST_F(SharingTest, SigkilledLibraryLogsReadBackAsACrash) {
#if defined(VMHEAP_VALGRIND)
    constexpr int kRuns = 2;
#else
    constexpr int kRuns = 8;
#endif
    std::mt19937 random(1224);
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string dir = "library" + std::to_string(run);
        vmheap::test::enter_directory(dir);
        const pid_t pid = start_writer({"library", "4"});
        ASSERT_GT(pid, 0) << "no writer started";
        for (int i = 0; i < 10000 && read_file("mem.log").compare(0, 7, "Library") != 0; ++i) usleep(200);
        usleep(random() % 20000);
        kill(pid, SIGKILL);
        const int status = wait_for(pid);
        EXPECT_TRUE(killed_by(status, SIGKILL)) << "wait status " << status;
        const std::string command = std::string(VMHEAP_LOG_TOOL) + " check mem.log > check.out 2>&1";
        const int answer = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(answer) && WEXITSTATUS(answer) == 2) << read_file("check.out");
        ASSERT_EQ(chdir(".."), 0);
    }
}
#endif

// VMHEAP_LOG: unset, mem.log in the current directory; a path, that file;
// "off", no file and nothing on standard error. The calls answer the same.
TEST_F(SharingTest, LogVariableMovesOrSilencesTheLog) {
    struct Case {
        const char* name;
        std::string value;     // "" unsets it
        std::string log_file;  // where the lines go; "" none
    };
    mkdir("elsewhere", 0700);
    const std::string elsewhere = absolute("elsewhere/app.log");
    const Case cases[] = {{"unset", "", "mem.log"}, {"path", elsewhere, elsewhere}, {"off", "off", ""}};
    std::string first_results;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink("mem.log");
        unlink(elsewhere.c_str());
        const std::string out = std::string(c.name) + ".out";
        const std::string err = std::string(c.name) + ".err";
        const std::string setting = c.value.empty() ? "VMHEAP_LOG" : "VMHEAP_LOG=" + c.value;
        const int status = wait_for(start_writer({"0", "10"}, out, err, {setting}));
        ASSERT_TRUE(exited_with(status, 0)) << "wait status " << status;
        EXPECT_EQ(read_file(err), "");
        const std::string results = read_file(out);
        EXPECT_NE(results, "");
        if (first_results.empty()) first_results = results;
        EXPECT_EQ(results, first_results);
        EXPECT_EQ(exists("mem.log"), c.log_file == "mem.log");
        EXPECT_EQ(exists(elsewhere), c.log_file == elsewhere);
        if (!c.log_file.empty()) {
            int startups = 0;
            int releases = 0;
            EXPECT_TRUE(
                holds_lines_of(without_library_lines(read_file(c.log_file), startups, releases), {10}));
            EXPECT_EQ(startups, 1);
            EXPECT_EQ(releases, 1);
        }
    }
}

}  // namespace
}  // namespace logsink::test
#endif
