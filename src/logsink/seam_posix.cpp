// The sink's system calls through its test hook (seam.h).
#include "logsink/seam.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace logsink::seam {

namespace {
// Each wrapper asks refused first and reaches the kernel only if no errno was injected; otherwise
// it returns the call's own failure value, so callers handle injected and real failures alike.
std::atomic<FailHook> g_fail_hook{nullptr};
void* g_fail_context = nullptr;

// True (errno set) when the hook fails this call.
bool refused(Call call, std::size_t bytes) {
    // Loaded once, so the null test and the call use the same hook.
    const FailHook hook = g_fail_hook.load(std::memory_order_acquire);
    if (hook == nullptr) return false;
    const int error = hook(call, bytes, g_fail_context);
    if (error == 0) return false;
    // Set after the hook returns, overriding whatever its own calls left in errno.
    errno = error;
    return true;
}
}  // namespace

void set_fail_hook(FailHook hook, void* context) {
    // Stored before the hook's release store, so a thread that acquires the new hook also sees its
    // context.
    g_fail_context = context;
    g_fail_hook.store(hook, std::memory_order_release);
}

int fallocate(int fd, off_t offset, off_t length, bool keep_size) {
    // The hook gets the end, not the length: offset 4096 with length 8192 reports 12288.
    if (refused(Call::Fallocate, static_cast<std::size_t>(offset + length))) return -1;
    return ::fallocate(fd, keep_size ? FALLOC_FL_KEEP_SIZE : 0, offset, length);
}

int zero_range(int fd, off_t length) {
    if (refused(Call::Fallocate, static_cast<std::size_t>(length))) return -1;
    return ::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 0, length);
}

int ftruncate(int fd, off_t length) {
    if (refused(Call::Ftruncate, static_cast<std::size_t>(length))) return -1;
    return ::ftruncate(fd, length);
}

void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    if (refused(Call::Mmap, length)) return MAP_FAILED;
    return ::mmap(address, length, protection, flags, fd, offset);
}

int shm_open(const char* name, int flags, mode_t mode) {
    if (refused(Call::ShmOpen, 0)) return -1;
    return ::shm_open(name, flags, mode);
}

int fcntl_lock(int fd, int command, struct flock* lock) {
    if (refused(Call::Fcntl, 0)) return -1;
    return ::fcntl(fd, command, lock);
}

ssize_t pwrite(int fd, const void* bytes, std::size_t length, off_t offset) {
    // An injected EINTR makes pwrite_all retry, asking the hook again.
    if (refused(Call::Pwrite, length)) return -1;
    return ::pwrite(fd, bytes, length, offset);
}

}  // namespace logsink::seam
