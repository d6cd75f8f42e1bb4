// Helpers for the log sink's tests: numbered lines whose text is known
// without the sink's formatter, a checker for files that several writers
// filled, and (on POSIX) forked children in directories of their own.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logsink.h"
#if !defined(_WIN32)
#include "logsink/posix_counter.h"
#endif
#include "support/library_fixture.h"

namespace logsink::test {

// The file's bytes as they stand, zero bytes included.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// After an abnormal death, and only then, zero bytes may follow the last line.
inline std::string strip_zero_tail(std::string text) {
    text.erase(text.find_last_not_of('\0') + 1);
    return text;
}

// Compares a file with the text it must hold, briefly: files here run to
// megabytes, mostly of zero bytes when they are wrong.
inline ::testing::AssertionResult file_is(const std::string& path, const std::string& expected) {
    const std::string text = read_file(path);
    std::size_t same = 0;
    while (same < text.size() && same < expected.size() && text[same] == expected[same]) ++same;
    if (same == text.size() && same == expected.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " holds " << text.size() << " bytes where "
                                         << expected.size() << " are due; they part at byte " << same;
}

inline std::string absolute(const std::string& name) {
    char cwd[4096];
    return std::string(getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".") + "/" + name;
}

// Closes the current log, which cuts it to its lines, by opening another.
#if defined(_WIN32)
inline void switch_log_away() { _InitLogFile("NUL"); }
#else
inline void switch_log_away() { _InitLogFile(nullptr); }
#endif

// A test in a directory of its own, whose log is mem.log there: closed, and
// so cut to its lines, when the test ends.
class SinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        home_ = cwd;
        vmheap::test::enter_test_directory();
        log_ = absolute("mem.log");
    }
    void TearDown() override {
        switch_log_away();
        ASSERT_EQ(chdir(home_.c_str()), 0);
    }
    std::string home_;
    std::string log_;
};

// Line `i` of writer `who`: its length varies with the digits of both.
constexpr char kLineFormat[] = "writer %d wrote line %d at 0x%x\n";
inline std::uintptr_t address_of(int i) { return 0x10000u * static_cast<std::uintptr_t>(i) + 0xabcu; }

inline std::string expected_line(int who, int i) {
    char text[96];
    std::snprintf(text, sizeof text, "writer %d wrote line %d at 0x%llx\n", who, i,
                  static_cast<unsigned long long>(address_of(i)));
    return text;
}

// Even lines go as finished text, the library's way (_LogPrintOne), odd ones
// through the sink's formatter, so that every test of the sink drives both.
inline void log_line(int who, int i) {
    if (i % 2 == 0) {
        const std::string text = expected_line(who, i);
        _LogPrintOne("mem.log", text.data(), static_cast<int>(text.size()));
    } else {
        _LogPrint("mem.log", kLineFormat, who, i, address_of(i));
    }
}

inline void log_lines(int who, int first, int count) {
    for (int i = first; i < first + count; ++i) log_line(who, i);
}

inline std::string expected_lines(int who, int first, int count) {
    std::string text;
    for (int i = first; i < first + count; ++i) text += expected_line(who, i);
    return text;
}

// Checks that `text` is made of whole lines of writers 0 .. counts.size()-1,
// each writer's lines in order, none missing, none extra.
inline ::testing::AssertionResult holds_lines_of(const std::string& text, const std::vector<int>& counts) {
    std::vector<int> next(counts.size(), 0);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return ::testing::AssertionFailure() << "unterminated tail at byte " << at;
        const std::string line = text.substr(at, end + 1 - at);
        int who = -1;
        int i = -1;
        if (std::sscanf(line.c_str(), "writer %d wrote line %d", &who, &i) != 2 || who < 0 ||
            who >= static_cast<int>(counts.size()) || line != expected_line(who, i)) {
            return ::testing::AssertionFailure()
                   << "broken line at byte " << at << ": " << ::testing::PrintToString(line);
        }
        if (i != next[who]) {
            return ::testing::AssertionFailure() << "writer " << who << ": line " << i << " where "
                                                 << next[who] << " was due, at byte " << at;
        }
        ++next[who];
        at = end + 1;
    }
    for (std::size_t who = 0; who < counts.size(); ++who) {
        if (next[who] != counts[who]) {
            return ::testing::AssertionFailure()
                   << "writer " << who << ": " << next[who] << " of " << counts[who] << " lines";
        }
    }
    return ::testing::AssertionSuccess();
}

#if !defined(_WIN32)
// The mappings of `path` in /proc/self/maps.
inline int mappings_of(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    int mappings = 0;
    for (std::string entry; std::getline(maps, entry);) mappings += entry.find(path) != std::string::npos;
    return mappings;
}

// Runs `body` in a forked child inside directory `dir` (made here) and
// answers its wait status. A body that returns leaves by _exit(0), which
// runs no destructor: the sink is not unloaded.
template <typename Body>
int run_child(const std::string& dir, Body body) {
    mkdir(dir.c_str(), 0755);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(100);
        body();
        _exit(0);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) ADD_FAILURE() << "no child";
    return status;
}

// Standard error of `body`, as it stands.
template <typename Body>
inline std::string stderr_of(Body body) {
    std::fflush(stderr);
    const int saved = dup(2);
    const int capture = open("stderr.txt", O_RDWR | O_CREAT | O_TRUNC, 0600);
    dup2(capture, 2);
    body();
    dup2(saved, 2);
    close(saved);
    close(capture);
    const std::string text = read_file("stderr.txt");
    unlink("stderr.txt");
    return text;
}

// Whether /dev/shm holds a counter object of the log file `info` describes
// ("vmheap-log.<device>.<inode>", perhaps followed by ".<more>"), made since
// this process started. Other runs on this machine leave objects behind
// whose files were deleted long ago, and whose inode numbers the test's own
// files may have taken since: only objects newer than that are the test's.
inline const std::time_t g_started = std::time(nullptr) - 1;  // a second early: file times are coarse

inline bool counter_object_exists(const struct stat& info) {
    char name[64];
    std::snprintf(name, sizeof name, "vmheap-log.%llx.%llx", static_cast<unsigned long long>(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    const std::string prefix = name;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string found = entry.path().filename().string();
        struct stat object {};
        if ((found == prefix || found.compare(0, prefix.size() + 1, prefix + ".") == 0) &&
            stat(entry.path().c_str(), &object) == 0 && object.st_ctime >= g_started) {
            return true;
        }
    }
    return false;
}

// Removes the marker of this user's last sweep of stale counter objects
// ("vmheap-log-swept.<uid>.<layout>" in /dev/shm, whose time is when that
// sweep began), so that the next program to start a fresh log sweeps.
inline void forget_last_sweep() {
    char name[64];
    std::snprintf(name, sizeof name, "/dev/shm/vmheap-log-swept.%x.%x", static_cast<unsigned>(geteuid()),
                  static_cast<unsigned>(logsink::posix::kLayout));
    unlink(name);
}

inline struct stat stat_of(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) ADD_FAILURE() << "no " << path;
    return info;
}

inline std::string notice(const std::string& path, const std::string& why) {
    return "vmheap: no log: " + path + ": " + why + "; logging is off\n";
}

inline bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
inline bool killed_by(int status, int signo) { return WIFSIGNALED(status) && WTERMSIG(status) == signo; }
#endif

}  // namespace logsink::test
