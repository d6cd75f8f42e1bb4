// The log sink on POSIX: a memory-mapped log file that several processes
// may write at once.
//
// A line is copied into a shared mapping of the file, so it sits in the
// page cache when the call returns and outlives any death of the process,
// for the price of a memcpy instead of a system call.
//
// - Only a file of our own is written: a regular file, owned by the
//   effective user, with one link, on a file system that stores files (not
//   proc, sysfs and the like). Anything else, or a file that cannot be
//   opened, gives no log and one line on standard error (notice.h); so does
//   a write the file refuses later, which turns logging off.
// - Every process that writes the file holds a shared open-file-description
//   lock on it, through a description of its own: the parent of a fork
//   opens the file again just before it, and the child keeps that
//   description, so that its lock outlives its parent's. A newcomer that can take the lock exclusively knows
//   that no live process writes the file: it empties the file and starts a fresh counter. Otherwise it joins
//   the writers: it appends after their lines.
// - The counter (the end of the lines taken, and the bytes preallocated)
//   lives in a small shared memory object named after the file's device and
//   inode, so unrelated processes take disjoint ranges; forked children
//   share it through their inherited mapping. Each line takes its range with
//   one compare-and-swap. Every process that uses the object holds a shared
//   lock on it too, so one that no live process holds is known stale: the
//   object of a file whose writers were all killed is removed by a program
//   that starts a fresh log of any file, once ten seconds have passed since
//   the last such sweep.
// - No range passes the preallocated end: the writer that needs more calls
//   fallocate first, so a full disk drops whole lines and is never a SIGBUS.
//   Nothing grows the file past RLIMIT_FSIZE either, which would raise
//   SIGXFSZ: the limit is a full disk.
// - The file is mapped one 2 MiB window at a time, each on a 2 MiB boundary
//   of its own, when a line first falls in it; address space is used only
//   for windows in use and stays within a share of RLIMIT_AS. Ranges
//   outside a mapped window go by pwrite at their offset: the mapping and
//   pwrite share the page cache. The file is booked (preallocated) as its
//   lines grow, a page at first, and each process write-faults the pages
//   ahead of its lines in stretches that grow with what it has written, so
//   that a process that writes a few lines pays for a few pages only.
// - Another process may cut the file under a window: the store raises SIGBUS,
//   and the process's fault handler hands it to _LogSinkFault (fault.h):
//   the sink installs none of its own (logsink.h), vmheap's does. That puts
//   anonymous memory under every window and moves this process to pwrite
//   for the rest of its life. Each writer checks for that switch after
//   its copy and then writes its line again at the same offset.
// - The last counted writer to close (unload, exit, or the next
//   _InitLogFile) stops the counter, cuts the file to its lines and sends
//   later lines to pwrite at the end. A forked child writes with pwrite only
//   and is not counted. Whoever closes and then finds no other process
//   holding the file, child or not, removes the shared object.
//
// After SIGKILL the file may hold zero bytes where a line was being written
// (with the part of it already copied among them), and zero bytes after the
// last line up to the preallocated end. Windows are never unmapped while a
// writer may use them: _InitLogFile, which replaces them, must not run
// concurrently with other log calls. Writing a line allocates nothing and
// takes no lock; errno is kept. Every system call that can fail, but those
// of the fault path, goes through the seam of seam.h, where tests make it
// fail.
//
// This file joins and leaves the file: the open and its checks, the start
// or the joining of the counter, the close and cut, and a forked child's
// own hold on the file. The windows this process maps and fills are
// posix_mapping.cpp's, the writing of lines posix_write.cpp's; the state
// the three share is declared in posix_sink.h, each variable beside the
// file that writes it.
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "logsink.h"
#include "logsink/notice.h"
#include "logsink/posix_counter.h"
#include "logsink/posix_locks.h"
#include "logsink/posix_object.h"
#include "logsink/posix_sink.h"
#include "logsink/posix_windows.h"
#include "logsink/seam.h"

namespace logsink::posix {

int g_fd = -1;
bool g_mappable = false;
std::size_t g_window_limit = kWindows;
std::size_t g_page = 4096;
std::size_t g_opened_at = 0;
char g_path[PATH_MAX];
std::atomic<Shared*> g_shared{nullptr};
std::atomic<bool> g_child{false};

// The notice of notice.h, in one writev so that it stays one line.
void tell(const char* path, const char* why, const char* detail) {
    using namespace logsink::notice;
    auto piece = [](const char* text) { return iovec{const_cast<char*>(text), std::strlen(text)}; };
    const bool detailed = detail != nullptr;
    iovec pieces[] = {piece(kPrefix),
                      piece(path),
                      piece(kMiddle),
                      piece(why),
                      piece(detailed ? kDetailOpen : ""),
                      piece(detailed ? detail : ""),
                      piece(detailed ? kDetailClose : ""),
                      piece(kSuffix)};
    [[maybe_unused]] const ssize_t n = writev(STDERR_FILENO, pieces, 8);
}

namespace {

namespace seam = logsink::seam;

// The share of RLIMIT_AS that the windows may take, when a limit is set.
constexpr unsigned kAddressSpaceShare = 16;

// Tries to start or join the log before giving up on it. A newcomer fails a
// try while another holds the file's lock exclusively (a writer setting up,
// a few system calls) or while the counter it found is not yet sized or was
// just removed as stale; a try then sleeps 1 to 4 ms (sleep_briefly), so
// the tries outlast any set-up by far, about 1.25 s in all.
constexpr int kOpenAttempts = 500;

// Set once at open, as the variables of posix_sink.h.
// A forked child that could not open the file again holds its lock through
// its parent's description: it never lets go of it, and leaves the file as
// it finds it.
bool g_parents_lock = false;
// A window map outlived a close: it may still store into g_window, so no
// later file of this process is mapped. Set by a close, read at open.
bool g_mapping_abandoned = false;

// Stops the mapped writers, cuts the file to its lines and lets later lines
// go to pwrite at the end. False when a window map was still under way at
// the deadline: the file then keeps its zero tail and its windows.
bool close_file(Shared& shared) {
    std::size_t state = shared.state.load(std::memory_order_seq_cst);
    do {
        if (phase_of(state) != kOpen) return true;  // never mapped: pwrite kept it exact
    } while (
        !shared.state.compare_exchange_weak(state, with_phase(state, kClosing), std::memory_order_seq_cst));
    bool drained = false;
    for (int waits = 0; waits < kMaxWaits && !drained; ++waits) {
        drained = shared.mappers.load(std::memory_order_seq_cst) == 0;
        if (!drained) sched_yield();
    }
    // Every range taken so far lies below the cut; no one stores past it. A
    // file that already ends there (a short log) is not cut: on ext4 a cut
    // costs tens of microseconds even when it frees nothing but a page
    // booked beyond the end, and can wait on the journal for milliseconds.
    if (drained) {
        const std::size_t end = state & kOffsetMask;
        struct stat info {};
        if (fstat(g_fd, &info) != 0 || static_cast<std::size_t>(info.st_size) != end) {
            [[maybe_unused]] const int cut = seam::ftruncate(g_fd, static_cast<off_t>(end));
        }
        shared.allocated.store(end, std::memory_order_release);
    }
    state = shared.state.load(std::memory_order_seq_cst);
    while (
        !shared.state.compare_exchange_weak(state, with_phase(state, kClosed), std::memory_order_seq_cst)) {
    }
    return drained;
}

// Leaving the file. The last counted writer cuts it to its lines, under its
// shared lock, so that no newcomer starts afresh meanwhile. Then each lets go
// of its lock and tries once to take it exclusively: one that can is alone
// (its peers left, or were killed without cutting the file, which it then
// cuts) and removes the shared object. Of writers that leave at once, the
// last to try always can: all let go before they try.
void leave(Shared& shared) {
    if (g_parents_lock) return;
    const bool last = !g_child.load(std::memory_order_relaxed) &&
                      shared.writers.fetch_sub(1, std::memory_order_acq_rel) == 1;
    bool drained = !last || close_file(shared);
    unlock(g_fd);
    if (lock_exclusively(g_fd)) {
        if (!last) drained = close_file(shared);
        remove_object();
        unlock(g_fd);
    }
    if (!drained) g_mapping_abandoned = true;  // the late map keeps its windows and descriptor
}

// True when `path` names the file already open (a forked child asking for
// its parent's log).
bool names_open_file(const char* path) {
    struct stat named {
    }, open_file{};
    return lstat(path, &named) == 0 && fstat(g_fd, &open_file) == 0 && named.st_dev == open_file.st_dev &&
           named.st_ino == open_file.st_ino;
}

// A pause of 1 to 4 ms between tries, which differs from process to process
// so that newcomers that started together do not keep meeting.
void sleep_briefly(int attempt) {
    const timespec pause{0, (1 + (getpid() + attempt) % 4) * 1000000L};
    nanosleep(&pause, nullptr);
}

// True when the file lies on a file system of the kernel's own making,
// whose files are settings and reports rather than storage: writing one
// could change the system (as root), and none keeps a log. Devtmpfs reports
// itself as tmpfs: its devices are refused as not regular, and a regular
// file there is memory like any tmpfs file.
bool on_pseudo_file_system(int fd) {
    struct statfs info {};
    if (fstatfs(fd, &info) != 0) return true;
    // The kernel's numbers; configfs, fusectl and mqueue have no name in
    // <linux/magic.h>.
    constexpr unsigned long kPseudo[] = {
        PROC_SUPER_MAGIC, SYSFS_MAGIC,      CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, DEBUGFS_MAGIC,
        TRACEFS_MAGIC,    SECURITYFS_MAGIC, SELINUX_MAGIC,      SMACK_MAGIC,         BPF_FS_MAGIC,
        PSTOREFS_MAGIC,   EFIVARFS_MAGIC,   BINFMTFS_MAGIC,     NSFS_MAGIC,          DEVPTS_SUPER_MAGIC,
        0x62656570,       0x65735543,       0x19800202};
    const unsigned long type = static_cast<unsigned long>(info.f_type) & 0xffffffffu;
    for (const unsigned long pseudo : kPseudo) {
        if (type == pseudo) return true;
    }
    return false;
}

// Empties the file for a fresh log. One no longer than a page is zeroed in
// place instead, and keeps its size until the preallocation of its first
// page: the file is the same then, zero bytes to the preallocated end. On
// ext4 a cut to zero of a file that holds data costs some 70 us and starts
// its writeback; zeroing its page in place costs some 6 us. File systems
// that cannot zero a range (tmpfs) cut it.
void empty_file(int fd) {
    struct stat info {};
    if (fstat(fd, &info) == 0 && info.st_size == 0) return;
    const bool small = info.st_size > 0 && static_cast<std::size_t>(info.st_size) <= g_page;
    if (small && seam::zero_range(fd, info.st_size) == 0) return;
    [[maybe_unused]] const int emptied = seam::ftruncate(fd, 0);
}

// Opens the file, checks that it is ours and joins or starts its log.
void open_file(const char* path) {
    using namespace logsink::notice;
    std::strncpy(g_path, path, sizeof g_path - 1);
    g_disk_full_told.store(false, std::memory_order_relaxed);
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        tell(path, kCannotOpen, strerror(errno));
        return;
    }
    struct stat info {};
    const char* refusal = nullptr;
    if (fstat(fd, &info) != 0) {
        refusal = kNotRegular;
    } else if (!S_ISREG(info.st_mode) || on_pseudo_file_system(fd)) {
        refusal = kNotRegular;  // checked before anything is written, or emptied
    } else if (info.st_uid != geteuid()) {
        refusal = kOtherOwner;
    } else if (info.st_nlink != 1) {
        refusal = kOtherLinks;
    }
    if (refusal != nullptr) {
        close(fd);
        tell(path, refusal);
        return;
    }
    g_page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    name_shared_object(info);
    rlimit limit{};
    g_window_limit = kWindows;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const std::size_t share =
            static_cast<std::size_t>(limit.rlim_cur / kAddressSpaceShare / kWindowBytes);
        if (share < g_window_limit) g_window_limit = share;
    }

    // Start a fresh log when nobody else holds the file, else join; a writer
    // that is setting up holds the lock exclusively for a moment.
    Shared* shared = nullptr;
    bool fresh = false;
    for (int attempt = 0; attempt < kOpenAttempts && shared == nullptr; ++attempt) {
        if (lock_exclusively(fd)) {
            fresh = true;
            empty_file(fd);
            shared = create_shared();
            if (shared == nullptr) break;
        } else if (lock_shared(fd)) {
            if (lock_exclusively(fd)) {
                unlock(fd);  // the others left meanwhile: start afresh
                continue;
            }
            shared = attach_shared();
            if (shared == nullptr) unlock(fd);
        }
        if (shared == nullptr) sleep_briefly(attempt);
    }
    if (shared == nullptr) {
        close(fd);
        tell(path, fresh ? kCannotShare : kHeldElsewhere);
        return;
    }
    g_fd = fd;
    if (fresh) {
        // Preallocation is what keeps a full disk from raising SIGBUS; a file
        // system without it is written by pwrite alone. A page to begin
        // with, booked beyond the file's end: its lines go by pwrite
        // (take_line), which grows the file as they come, so that a short
        // log holds exactly its lines at every moment and needs no cut at
        // its close. Any later booking grows the file to its end
        // (preallocate), before a window is mapped.
        const std::size_t first = std::min(g_page, size_limit());
        const bool allocated = first > 0 && seam::fallocate(fd, 0, static_cast<off_t>(first), true) == 0;
        const bool no_room =
            !allocated && (first == 0 || errno == ENOSPC || errno == EDQUOT || errno == EFBIG);
        // A file zeroed in place and not preallocated is cut after all.
        if (!allocated) {
            [[maybe_unused]] const int emptied = seam::ftruncate(fd, 0);
        }
        g_mappable = !g_mapping_abandoned && (allocated || no_room);
        shared->allocated.store(allocated ? first : no_room ? 0 : kOffsetMask, std::memory_order_relaxed);
        shared->mappers.store(0, std::memory_order_relaxed);
        shared->writers.store(1, std::memory_order_relaxed);
        shared->state.store(with_phase(0, kOpen), std::memory_order_relaxed);
        lock_shared(fd);  // downgrade: others may join now
    } else {
        shared->writers.fetch_add(1, std::memory_order_acq_rel);
        g_mappable = !g_mapping_abandoned && shared->allocated.load(std::memory_order_relaxed) != kOffsetMask;
    }
    // No window is mapped yet: the first line past the file's first page
    // maps its own, and fills a few pages ahead of it. A process that
    // writes a few lines thus never maps a window, nor fills 2 MiB of it.
    g_opened_at = shared->state.load(std::memory_order_relaxed) & kOffsetMask;
    start_fills(g_opened_at);
    g_shared.store(shared, std::memory_order_release);
}

// A description of the open file of this process's own, read-locked: the
// file opened again (through /proc, or by its name where there is no
// /proc) and found to be the same file; -1 when it cannot be had. Only
// system calls, as fork may have been called from a signal handler.
int open_own_description() {
    char path[32] = "/proc/self/fd/";
    std::size_t length = std::strlen(path);
    char digits[12];
    std::size_t count = 0;
    for (unsigned value = static_cast<unsigned>(g_fd); count == 0 || value != 0; value /= 10)
        digits[count++] = static_cast<char>('0' + value % 10);
    while (count > 0) path[length++] = digits[--count];
    path[length] = '\0';
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) fd = open(g_path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);  // no /proc
    struct stat inherited {
    }, reopened{};
    const bool same = fd >= 0 && fstat(g_fd, &inherited) == 0 && fstat(fd, &reopened) == 0 &&
                      inherited.st_dev == reopened.st_dev && inherited.st_ino == reopened.st_ino;
    if (same && set_lock(fd, F_RDLCK)) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// The child's own hold on the file, made by its parent just before fork:
// the child inherits the description and keeps it, so that it holds the
// file from the moment it exists. Were it made in the child, a parent that
// left before the child ran would find the file held by no one, and remove
// the counter's object under the child. Set and cleared around each fork.
int g_handoff = -1;

void before_fork() {
    g_handoff =
        g_fd >= 0 && g_shared.load(std::memory_order_acquire) != nullptr ? open_own_description() : -1;
}

// The child holds the description now (or was not made): the parent's copy
// goes, without letting go of the lock, which is the description's.
void after_fork_in_parent() {
    if (g_handoff >= 0) close(g_handoff);
    g_handoff = -1;
}

// Runs in a forked child before fork returns there: the child writes its
// file through a description of its own, so that its lock lasts as long as
// it does (a parent that leaves lets go of its own lock): the one its parent
// made for it, or one it opens itself when the parent could not.
void on_fork_child() {
    g_child.store(true, std::memory_order_relaxed);
    int fd = g_handoff;
    g_handoff = -1;
    if (g_fd < 0 || g_shared.load(std::memory_order_acquire) == nullptr) {
        if (fd >= 0) close(fd);
        return;
    }
    if (fd < 0) fd = open_own_description();
    g_parents_lock = !(fd >= 0 && dup3(fd, g_fd, O_CLOEXEC) == g_fd);
    if (fd >= 0) close(fd);
}

__attribute__((destructor)) void on_unload() {
    const int saved = errno;
    Shared* const shared = g_shared.load(std::memory_order_acquire);
    if (shared != nullptr) leave(*shared);
    errno = saved;
}

}  // namespace
}  // namespace logsink::posix

using namespace logsink::posix;

extern "C" {

void _InitLogFile(const char* path) {
    Shared* const old = g_shared.load(std::memory_order_acquire);
    const bool opens = path != nullptr && path[0] != '\0';  // an empty path names no file
    // Nothing open and nothing to open (a library loaded with its log off):
    // nothing to do, not even the fork handler's registration.
    if (old == nullptr && !opens && !g_child.load(std::memory_order_relaxed) && !g_parents_lock) return;
    const int saved = errno;
    static bool fork_handlers = false;
    if (!fork_handlers && opens)
        fork_handlers = pthread_atfork(before_fork, after_fork_in_parent, on_fork_child) == 0;

    const bool child = g_child.load(std::memory_order_relaxed);
    // A child that names its parent's log keeps writing it as a child:
    // emptying it would cut the file under the parent's mapping.
    if (old != nullptr && child && path != nullptr && names_open_file(path)) {
        errno = saved;
        return;
    }
    if (old != nullptr) {
        g_shared.store(nullptr, std::memory_order_release);
        leave(*old);
        close_object();
        if (!g_mapping_abandoned) {
            drop_windows();
            close(g_fd);
            munmap(old, sizeof(Shared));
        }
        g_fd = -1;
    }
    g_child.store(false, std::memory_order_relaxed);
    g_parents_lock = false;
    if (opens) open_file(path);
    errno = saved;
}
}
