// The log's file locks (posix_locks.h), through the sink's seam.
#include "logsink/posix_locks.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "logsink/seam.h"

namespace logsink::posix {

bool set_lock(int fd, short type) {
    // Zeroed l_start and l_len cover the file to its end, however far it grows; F_OFD_SETLK also
    // requires l_pid to be zero.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return seam::fcntl_lock(fd, F_OFD_SETLK, &lock) == 0;
}

// Only EAGAIN and EACCES report a conflicting lock; failing with EINVAL, say, still yields true.
bool lock_exclusively(int fd) { return set_lock(fd, F_WRLCK) || (errno != EAGAIN && errno != EACCES); }

bool lock_shared(int fd) { return set_lock(fd, F_RDLCK) || (errno != EAGAIN && errno != EACCES); }

void unlock(int fd) { set_lock(fd, F_UNLCK); }

}  // namespace logsink::posix
