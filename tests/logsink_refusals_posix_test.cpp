// What the sink does when its file's system calls answer as no file system
// on this machine would: a file of a pseudo file system that is not mounted
// here (sysfs files that are safe to write, debugfs, tracefs, cgroup2), and
// writes refused after the open. This program defines fstatfs, fallocate and
// pwrite itself; the dynamic linker binds the sink's calls to them, and each
// passes on to the C library's own unless a test has set it to answer
// otherwise.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "logsink_support.h"
#include "support/library_fixture.h"

namespace {

// The f_type fstatfs answers for every file; 0 passes the real one on.
std::atomic<unsigned long> g_file_system{0};
// fallocate fails with EOPNOTSUPP, as on a file system without it.
std::atomic<bool> g_no_fallocate{false};
// Calls of pwrite so far, and the first that fails with EIO (-1: none).
std::atomic<int> g_pwrites{0};
std::atomic<int> g_failing_pwrite{-1};

template <typename F>
F next_definition(F, const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

template <typename Statfs, typename Real>
int answer_fstatfs(Real real, int fd, Statfs* info) {
    const int answer = real(fd, info);
    if (answer == 0 && g_file_system.load() != 0)
        info->f_type = static_cast<decltype(info->f_type)>(g_file_system.load());
    return answer;
}

template <typename Off, typename Real>
ssize_t answer_pwrite(Real real, int fd, const void* bytes, size_t length, Off offset) {
    const int call = g_pwrites.fetch_add(1);
    const int failing = g_failing_pwrite.load();
    if (failing >= 0 && call >= failing) {
        errno = EIO;
        return -1;
    }
    return real(fd, bytes, length, offset);
}

template <typename Off, typename Real>
int answer_fallocate(Real real, int fd, int mode, Off offset, Off length) {
    if (g_no_fallocate.load()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real(fd, mode, offset, length);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) int fstatfs(int fd, struct statfs* info) {
    static const auto real = next_definition(&fstatfs, "fstatfs");
    return answer_fstatfs(real, fd, info);
}
__attribute__((visibility("default"))) int fstatfs64(int fd, struct statfs64* info) {
    static const auto real = next_definition(&fstatfs64, "fstatfs64");
    return answer_fstatfs(real, fd, info);
}
__attribute__((visibility("default"))) ssize_t pwrite(int fd, const void* bytes, size_t length,
                                                      off_t offset) {
    static const auto real = next_definition(&pwrite, "pwrite");
    return answer_pwrite(real, fd, bytes, length, offset);
}
__attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* bytes, size_t length,
                                                        off64_t offset) {
    static const auto real = next_definition(&pwrite64, "pwrite64");
    return answer_pwrite(real, fd, bytes, length, offset);
}
__attribute__((visibility("default"))) int fallocate(int fd, int mode, off_t offset, off_t length) {
    static const auto real = next_definition(&fallocate, "fallocate");
    return answer_fallocate(real, fd, mode, offset, length);
}
__attribute__((visibility("default"))) int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
    static const auto real = next_definition(&fallocate64, "fallocate64");
    return answer_fallocate(real, fd, mode, offset, length);
}
}

namespace logsink::test {
namespace {

// Every call answers truly again at the end.
class RefusalTest : public SinkTest {
protected:
    void TearDown() override {
        g_file_system = 0;
        g_no_fallocate = false;
        g_failing_pwrite = -1;
        SinkTest::TearDown();
    }
};

// A file on any of the kernel's pseudo file systems is neither emptied nor
// written; files on file systems that store them are logs.
TEST_F(RefusalTest, OnlyFileSystemsThatStoreFilesHoldALog) {
    struct Case {
        const char* name;
        unsigned long type;
        bool log;
    };
    const Case cases[] = {
        {"proc", PROC_SUPER_MAGIC, false},
        {"sysfs", SYSFS_MAGIC, false},
        {"cgroup", CGROUP_SUPER_MAGIC, false},
        {"cgroup2", CGROUP2_SUPER_MAGIC, false},
        {"debugfs", DEBUGFS_MAGIC, false},
        {"tracefs", TRACEFS_MAGIC, false},
        {"securityfs", SECURITYFS_MAGIC, false},
        {"bpf", BPF_FS_MAGIC, false},
        {"ext4", EXT4_SUPER_MAGIC, true},
        {"tmpfs", TMPFS_MAGIC, true},
        {"xfs", 0x58465342, true},
        {"btrfs", BTRFS_SUPER_MAGIC, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream("mem.log") << "keep\n";
        g_file_system = c.type;
        const std::string said = stderr_of([&] {
            _InitLogFile(log_.c_str());
            _LogPrint(log_.c_str(), "line %d\n", 1);
        });
        g_file_system = 0;
        switch_log_away();
        EXPECT_EQ(said, c.log ? "" : notice(log_, "not a regular file"));
        EXPECT_EQ(read_file("mem.log"), c.log ? "line 1\n" : "keep\n");
    }
}

// A write refused after the open (here an I/O error on a file system
// without preallocation, which the sink writes by pwrite alone) says so once
// and turns logging off, as a full disk does: no later line is tried, and
// the file keeps the lines written before. (They used to fail one by one,
// without a word.)
TEST_F(RefusalTest, AWriteRefusedAfterTheOpenEndsTheLogWithOneNotice) {
    g_no_fallocate = true;
    const std::string said = stderr_of([&] {
        _InitLogFile(log_.c_str());
        log_lines(0, 0, 10);
        g_failing_pwrite = g_pwrites.load();
        log_lines(0, 10, 10);
    });
    EXPECT_EQ(said, notice(log_, "cannot be written"));
    EXPECT_EQ(g_pwrites.load(), g_failing_pwrite.load() + 1) << "lines were still tried after the failure";
    g_failing_pwrite = -1;
    log_lines(0, 20, 10);
    switch_log_away();
    // The failed line's place stays zero bytes at the end.
    EXPECT_EQ(strip_zero_tail(read_file(log_)), expected_lines(0, 0, 10));
}

}  // namespace
}  // namespace logsink::test
