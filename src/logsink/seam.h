// The sink's system calls that can fail, and the hook that tests use to make
// them fail: a full disk, a refused shared-memory object, a refused mapping,
// without root and without a file system that does it.
//
// Each wrapper makes its call as the C library would, unless the hook answers
// an error number for it: then the call fails with that errno and makes no
// system call. The hook is read with each call, so it costs a load when it is
// unset; the copy into a mapped window, the common path, makes no call at
// all. The fault path (_LogSinkFault) calls mmap directly: a failure there
// has no one to report to.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>

namespace logsink::seam {

enum class Call { Fallocate, Ftruncate, Mmap, ShmOpen, Fcntl, Pwrite };

// Answers the errno that `call` fails with, or 0 to let it through. `bytes`
// is the file's end asked for (fallocate, ftruncate), the length (mmap,
// pwrite), or 0 (shm_open, fcntl).
using FailHook = int (*)(Call call, std::size_t bytes, void* context);

// Sets the hook (nullptr: none). Not while other sink calls run.
void set_fail_hook(FailHook hook, void* context);

// `keep_size`: the file's size stays as it is (FALLOC_FL_KEEP_SIZE).
int fallocate(int fd, off_t offset, off_t length, bool keep_size = false);
// Zeroes the file's first `length` bytes in place, its size kept (a
// fallocate too, for the hook).
int zero_range(int fd, off_t length);
int ftruncate(int fd, off_t length);
void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset);
int shm_open(const char* name, int flags, mode_t mode);
int fcntl_lock(int fd, int command, struct flock* lock);
ssize_t pwrite(int fd, const void* bytes, std::size_t length, off_t offset);

}  // namespace logsink::seam
