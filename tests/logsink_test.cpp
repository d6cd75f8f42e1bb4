// The log sink inside one process: how it opens its file, cuts long lines,
// keeps errno, and takes lines from several threads at once.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <climits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logsink/format.h"
#include "logsink_support.h"
#include "support/library_fixture.h"

namespace logsink::test {
namespace {

// Old files of a page or less are emptied in place on POSIX, longer ones
// cut: either way no old byte is left once the open returns, which is what
// a process that dies before its first cut leaves behind.
TEST_F(SinkTest, InitEmptiesAnExistingFileAndTheNextInitCutsItToItsLines) {
    for (const std::size_t old_size :
         {std::size_t{1}, std::size_t{100}, std::size_t{4096}, std::size_t{5000}}) {
        SCOPED_TRACE(old_size);
        {
            std::ofstream old(log_);
            old << std::string(old_size, 'o');
        }
        _InitLogFile(log_.c_str());
        EXPECT_EQ(strip_zero_tail(read_file(log_)), "") << "the old text must be gone at once";
        _LogPrintOne(log_.c_str(), "one\n", 4);
        _LogPrint(log_.c_str(), "two %d\n", 2);
        switch_log_away();
        EXPECT_TRUE(file_is(log_, "one\ntwo 2\n"));
    }
}

#if defined(_WIN32)
// The log is shared: another handle can read and write it while it is open.
TEST_F(SinkTest, OpenLogCanBeReadAndWrittenThroughAnotherHandle) {
    _InitLogFile(log_.c_str());
    _LogPrintOne(log_.c_str(), "one\n", 4);
    const HANDLE other =
        CreateFileA(log_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    char text[8] = {};
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(other, text, sizeof text, &n, nullptr));
    EXPECT_EQ(std::string(text, n), "one\n");
    CloseHandle(other);
    _LogPrintOne(log_.c_str(), "two\n", 4);
    switch_log_away();
    EXPECT_TRUE(file_is(log_, "one\ntwo\n"));
}
#else
// File modes, close-on-exec and symbolic links are POSIX matters.
// The lines hold addresses: the file is the user's alone.
TEST_F(SinkTest, NewFileHasMode0600AndItsDescriptorClosesOnExec) {
    const mode_t old_mask = umask(022);
    _InitLogFile(log_.c_str());
    umask(old_mask);
    struct stat info {};
    ASSERT_EQ(stat(log_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Every descriptor the sink holds on the file carries FD_CLOEXEC.
    int found = 0;
    DIR* fds = opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (dirent* entry = readdir(fds)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != log_) continue;
        ++found;
        EXPECT_NE(fcntl(std::atoi(entry->d_name), F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << entry->d_name;
    }
    closedir(fds);
    EXPECT_GT(found, 0);
}

// A symbolic link in place of the log is not followed: the sink opens
// nothing, creates nothing, and every call still returns.
TEST_F(SinkTest, SymbolicLinkIsNotFollowed) {
    struct Case {
        const char* name;
        bool target_exists;
    };
    for (const Case& c : {Case{"existing target", true}, Case{"dangling link", false}}) {
        SCOPED_TRACE(c.name);
        unlink("target");
        unlink("mem.log");
        if (c.target_exists) std::ofstream("target") << "keep\n";
        ASSERT_EQ(symlink("target", "mem.log"), 0);
        _InitLogFile(log_.c_str());
        _LogPrint(log_.c_str(), "line %d\n", 1);
        _LogPrintOne(log_.c_str(), "text\n", 5);
        switch_log_away();
        struct stat info {};
        EXPECT_EQ(lstat("target", &info) == 0, c.target_exists);
        if (c.target_exists) {
            EXPECT_EQ(read_file("target"), "keep\n");
        }
        ASSERT_EQ(lstat("mem.log", &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
    }
}
#endif

// What a call must keep of its caller's error state: errno, and on Windows
// the thread's last error too.
void set_error_state() {
    errno = EDOM;
#if defined(_WIN32)
    SetLastError(ERROR_INVALID_DATA);
#endif
}
::testing::AssertionResult error_state_kept() {
    if (errno != EDOM) return ::testing::AssertionFailure() << "errno " << errno;
#if defined(_WIN32)
    if (GetLastError() != ERROR_INVALID_DATA)
        return ::testing::AssertionFailure() << "last error " << GetLastError();
#endif
    return ::testing::AssertionSuccess();
}

TEST_F(SinkTest, CallsKeepErrnoWhetherOrNotTheFileOpens) {
    for (const std::string& path : {log_, std::string("/nonexistent-directory/mem.log")}) {
        SCOPED_TRACE(path);
        set_error_state();
        _InitLogFile(path.c_str());
        EXPECT_TRUE(error_state_kept());
        _LogPrint(path.c_str(), "value %d at 0x%x\n", -5, std::uintptr_t{0x1234});
        EXPECT_TRUE(error_state_kept());
        _LogPrintOne(path.c_str(), "text\n", 5);
        EXPECT_TRUE(error_state_kept());
    }
    struct stat info {};
    EXPECT_NE(stat("/nonexistent-directory", &info), 0);
}

// _LogPrint cuts its line at kLineLimit bytes, a number included;
// _LogPrintOne writes its text as it stands. Nothing runs past either:
// the line after each is whole.
TEST_F(SinkTest, LongLinesAreCutNeverOverrun) {
    const std::string fill(kLineLimit - 3, 'a');
    const std::string long_literal(2 * kLineLimit, 'b');
    const std::string long_text(3 * kLineLimit, 'c');
    _InitLogFile(log_.c_str());
    _LogPrint(log_.c_str(), long_literal.c_str());
    _LogPrint(log_.c_str(), "after 1\n");
    _LogPrint(log_.c_str(), (fill + "%x\n").c_str(), std::uintptr_t{0xdeadbeef});
    _LogPrint(log_.c_str(), "after 2\n");
    _LogPrint(log_.c_str(), (fill + "%d\n").c_str(), INT_MIN);
    _LogPrint(log_.c_str(), "after 3\n");
    _LogPrintOne(log_.c_str(), long_text.c_str(), static_cast<int>(long_text.size()));
    _LogPrintOne(log_.c_str(), "after 4\n", 8);
    _LogPrintOne(log_.c_str(), "not this", 0);
    _LogPrintOne(log_.c_str(), "nor this", -1);
    switch_log_away();
    EXPECT_TRUE(file_is(log_, long_literal.substr(0, kLineLimit) + "after 1\n" + fill + "dea" + "after 2\n" +
                                  fill + "-21" + "after 3\n" + long_text + "after 4\n"));
}

// Threads write at once, with lines of different lengths that straddle the
// file's windows: every line arrives whole, in its thread's order, and the
// file holds nothing else.
TEST_F(SinkTest, ConcurrentWritersLoseNoLineAndShareNoByte) {
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 20000;  // about 6.5 MiB in all
    _InitLogFile(log_.c_str());
    std::vector<std::thread> threads;
    for (int who = 0; who < kThreads; ++who) threads.emplace_back([who] { log_lines(who, 0, kLinesEach); });
    for (std::thread& t : threads) t.join();
    switch_log_away();
    EXPECT_TRUE(holds_lines_of(read_file(log_), std::vector<int>(kThreads, kLinesEach)));
}

// _LogPrintOne writes a line that lies inside a mapped window in one pass
// of its own; any other line, and every line of _LogPrint, takes the
// general path. The same lines through each give the same file: lines of
// every length from 1 byte to the limit, one that ends exactly where the
// first 2 MiB window ends (the next opens the second window), and one that
// straddles the end of the second.
TEST_F(SinkTest, BothWritePathsGiveTheSameFile) {
    constexpr std::size_t kWindow = std::size_t{2} << 20;  // the POSIX sink's mapping unit
    std::mt19937 random(1405);
    std::vector<std::string> lines;
    std::string expected;
    auto add = [&](std::size_t length) {
        std::string line(length, ' ');
        for (char& c : line) c = static_cast<char>('!' + random() % 4 + (random() % 2) * 60);  // no '%'
        line.back() = '\n';
        expected += line;
        lines.push_back(line);
    };
    for (std::size_t length = 1; length <= kLineLimit; ++length) add(length);
    while (expected.size() < 3 * kWindow - 2000) {
        const std::size_t to_end = kWindow - expected.size() % kWindow;
        const bool first = expected.size() < kWindow;
        if (first && to_end <= kLineLimit) {
            add(to_end);
        } else if (!first && to_end < 100) {
            add(to_end + 100);
        } else {
            add(1 + random() % (random() % 8 == 0 ? kLineLimit : 120));
        }
    }
    const std::string one = absolute("one.log");
    _InitLogFile(one.c_str());
    for (const std::string& line : lines)
        _LogPrintOne(one.c_str(), line.data(), static_cast<int>(line.size()));
    const std::string general = absolute("general.log");
    _InitLogFile(general.c_str());
    for (const std::string& line : lines) _LogPrint(general.c_str(), line.c_str());
    switch_log_away();
    EXPECT_TRUE(file_is(one, expected));
    EXPECT_TRUE(file_is(general, expected));
}

#if !defined(_WIN32)
// A log that grows over many 2 MiB windows stays in a few mappings: a window
// that cannot follow the one before it is placed with room for the next
// ones after it. Without that room the kernel put each such window right
// under another mapping, and a 518 MB log took 125 mappings.
TEST_F(SinkTest, AGrowingLogKeepsToAFewMappings) {
    constexpr int kWindows = 24;
    const std::string line = std::string(127, 'x') + "\n";
    _InitLogFile(log_.c_str());
    const std::size_t lines = std::size_t{kWindows} * (2u << 20) / line.size();
    for (std::size_t i = 0; i < lines; ++i)
        _LogPrintOne(log_.c_str(), line.data(), static_cast<int>(line.size()));
    const int mappings = mappings_of(log_);
    EXPECT_GE(mappings, 1);
    EXPECT_LE(mappings, 3) << "mappings of the log's " << kWindows << " windows";
    switch_log_away();
    EXPECT_EQ(read_file(log_).size(), lines * line.size());
}
#endif

#if !defined(_WIN32)
// A short log books little ahead and maps nothing, so that a process that
// writes a few lines pays little to start and to cut its file at the end: a
// page at first, booked beyond the end of a file that holds exactly its
// lines, written by pwrite; then about as much again as its lines hold, not
// a 2 MiB window.
TEST_F(SinkTest, AShortLogBooksLittleAheadAndMapsNothing) {
    struct Case {
        int lines;  // about 40 bytes each
        bool mapped;
    };
    for (const Case c : {Case{2, false}, Case{1000, true}}) {
        SCOPED_TRACE(c.lines);
        _InitLogFile(log_.c_str());
        log_lines(0, 0, c.lines);
        const std::size_t end = expected_lines(0, 0, c.lines).size();
        const std::size_t size = static_cast<std::size_t>(stat_of(log_).st_size);
        if (c.mapped) {
            EXPECT_GE(size, end);
            EXPECT_LE(size, 4 * end) << "bytes booked for " << end << " bytes of lines";
        } else {
            EXPECT_EQ(size, end) << "a short log holds its lines and nothing else";
        }
        EXPECT_EQ(mappings_of(log_) > 0, c.mapped);
        switch_log_away();
        EXPECT_TRUE(file_is(log_, expected_lines(0, 0, c.lines)));
    }
}
#endif

// A file opened again from the start, after many windows: no stale bytes of
// the first file remain past the second one's lines.
TEST_F(SinkTest, ReopeningTheSamePathStartsAFreshFile) {
    _InitLogFile(log_.c_str());
    log_lines(0, 0, 60000);
    _InitLogFile(log_.c_str());
    log_lines(1, 0, 3);
    switch_log_away();
    EXPECT_TRUE(file_is(log_, expected_lines(1, 0, 3)));
}

}  // namespace
}  // namespace logsink::test
