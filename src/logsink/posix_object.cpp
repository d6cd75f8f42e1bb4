// The counter's shared-memory object (posix_object.h): its name, its
// making and joining, and the sweep of objects that no live process holds.
// This file owns the object's name and descriptor; the windows and the
// writes never see either.
#include "logsink/posix_object.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "logsink/posix_locks.h"
#include "logsink/seam.h"

namespace logsink::posix {

namespace {

// Both set once at open, by _InitLogFile, which never runs beside a writer.
char g_shm_name[64];  // the shared object's name, "" when the counter is private
int g_object = -1;    // the shared object, held open for its lock; -1 when the counter is private

// Maps the shared object whose descriptor is `object`, and keeps the
// descriptor in g_object for the object's lock; nullptr (the descriptor
// closed) when it cannot be mapped.
Shared* map_shared(int object) {
    void* const p = seam::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, object, 0);
    if (p == MAP_FAILED) {
        close(object);
        return nullptr;
    }
    g_object = object;
    return static_cast<Shared*>(p);
}

// Where shm_open keeps its objects, and the start of the counters' names.
constexpr char kObjectDirectory[] = "/dev/shm";
constexpr char kObjectPrefix[] = "vmheap-log.";
// Stale objects are left only by writers that were killed; a sweep every
// few seconds keeps them from piling up as well as one at every start.
constexpr long kSweepSeconds = 10;

// Removes the object `name` of directory `dir` when it is a counter of this
// layout that no live process holds: one of writers that were all killed,
// whose file may be long gone. Its maker locks an object before it sizes it,
// so one of its full size whose lock is free has been let go of by all. An
// object of another layout or owner is left alone.
void remove_if_stale(int dir, const char* name) {
    struct stat named {};
    if (fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        named.st_uid != geteuid() || static_cast<std::size_t>(named.st_size) != sizeof(Shared)) {
        return;
    }
    const int object = openat(dir, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (object < 0) return;
    std::uint32_t layout = 0;
    struct stat opened {};
    // Still the object under that name, once its lock is taken.
    const bool stale = pread(object, &layout, sizeof layout, offsetof(Shared, layout)) == sizeof layout &&
                       layout == kLayout && set_lock(object, F_WRLCK) && fstat(object, &opened) == 0 &&
                       fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == opened.st_ino;
    if (stale) unlinkat(dir, name, 0);
    close(object);
}

// True when `name` is a counter's of this layout (name_shared_object).
bool names_a_counter(const char* name, const char* suffix, std::size_t suffix_length) {
    const std::size_t length = std::strlen(name);
    return std::strncmp(name, kObjectPrefix, sizeof kObjectPrefix - 1) == 0 && length > suffix_length &&
           std::strcmp(name + length - suffix_length, suffix) == 0;
}

// True when this user's last sweep began kSweepSeconds ago or more (or its
// time is not to be trusted), and then marks this one as begun: the marker
// is a file of the user's own in the objects' directory whose modification
// time is the last sweep's start. A stat when no sweep is due.
bool sweep_is_due() {
    char marker[64];
    sweep_marker_path(marker);
    struct stat info {};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (lstat(marker, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
        info.st_mtime <= now.tv_sec && now.tv_sec - info.st_mtime < kSweepSeconds) {
        return false;
    }
    const int fd = open(marker, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd >= 0) {
        futimens(fd, nullptr);
        close(fd);
    }
    return true;
}

// Sweeps the stale counters of every file, when a sweep is due. Only names
// of this layout are looked at: objects that older builds left cannot be
// judged. Reading the directory is most of the cost: measured here, 0.6 ms
// for 7,300 names with this buffer (1.1 ms with 4 KiB), a few microseconds
// for a few names; so at most one sweep in kSweepSeconds, not one in every
// fresh log's start. The buffer is static, not on the stack of whatever
// thread opens the log; opening is never concurrent.
void remove_stale_objects() {
    if (!sweep_is_due()) return;
    char suffix[16];
    const int suffix_length = snprintf(suffix, sizeof suffix, ".%x", static_cast<unsigned>(kLayout));
    const int dir = open(kObjectDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(dirent64) static char entries[32768];
    for (ssize_t n; (n = getdents64(dir, entries, sizeof entries)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            if (names_a_counter(entry->d_name, suffix, static_cast<std::size_t>(suffix_length)))
                remove_if_stale(dir, entry->d_name);
            at += entry->d_reclen;
        }
    }
    close(dir);
}

}  // namespace

void sweep_marker_path(char (&path)[64]) {
    snprintf(path, sizeof path, "%s/vmheap-log-swept.%x.%x", kObjectDirectory,
             static_cast<unsigned>(geteuid()), static_cast<unsigned>(kLayout));
}

// The shared object of the file's counter:
// "/vmheap-log.<device>.<inode>.<layout>", all in hex. Builds of another
// layout (another word size) never share an object.
void name_shared_object(const struct stat& info) {
    snprintf(g_shm_name, sizeof g_shm_name, "/vmheap-log.%llx.%llx.%x",
             static_cast<unsigned long long>(info.st_dev), static_cast<unsigned long long>(info.st_ino),
             static_cast<unsigned>(kLayout));
}

// A fresh counter for a file nobody else writes: a shared object of our own
// (an earlier one of the same name is stale), or a private one that only
// forked children see. Starting one is when the stale objects of other
// files are swept, when a sweep is due.
Shared* create_shared() {
    remove_stale_objects();
    // Sizing the object is growing a file too: under a limit too small for
    // it, the counter stays private. An unlink takes the directory's lock,
    // which every program that makes or removes an object waits for: the
    // stale name is removed only when it is there.
    constexpr int kCreate = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    const bool room = size_limit() >= sizeof(Shared);
    int object = room ? seam::shm_open(g_shm_name, kCreate, 0600) : -1;
    if (room && object < 0 && errno == EEXIST) {
        shm_unlink(g_shm_name);
        object = seam::shm_open(g_shm_name, kCreate, 0600);
    }
    Shared* shared = nullptr;
    if (object >= 0 && lock_shared(object) && seam::ftruncate(object, sizeof(Shared)) == 0) {
        shared = map_shared(object);
    } else if (object >= 0) {
        close(object);
    }
    if (shared == nullptr) {
        if (object >= 0) shm_unlink(g_shm_name);
        g_shm_name[0] = '\0';
        void* const p =
            seam::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        shared = p == MAP_FAILED ? nullptr : static_cast<Shared*>(p);
    }
    if (shared != nullptr) shared->layout = kLayout;
    return shared;  // zero-filled: a valid set of atomics
}

// The counter of the live writers, when it is ours to trust: of this
// layout, and not removed as stale between its open and its lock.
Shared* attach_shared() {
    const int object = seam::shm_open(g_shm_name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (object < 0) return nullptr;
    struct stat info {};
    if (!lock_shared(object) || fstat(object, &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != geteuid() || info.st_nlink == 0 ||
        static_cast<std::size_t>(info.st_size) != sizeof(Shared)) {
        close(object);
        return nullptr;
    }
    Shared* const shared = map_shared(object);
    if (shared != nullptr && shared->layout != kLayout) {
        munmap(shared, sizeof(Shared));
        close_object();
        return nullptr;
    }
    return shared;
}

void remove_object() {
    if (g_shm_name[0] != '\0') shm_unlink(g_shm_name);
}

// Never unlocked before it is closed: a forked child may share the lock.
void close_object() {
    if (g_object >= 0) close(g_object);
    g_object = -1;
}

}  // namespace logsink::posix
