// The open-file-description locks that tell a log's writers from one
// another: every process that writes a file, or uses its counter's object,
// holds a shared lock on it through a description of its own, so one that
// can take the lock exclusively knows that no live process does.
#pragma once

namespace logsink::posix {

// Sets the open file description's lock on the whole of `fd`'s file
// (F_RDLCK shared, F_WRLCK exclusive, F_UNLCK none); false when another
// description's lock stands in the way, or the file system has no locks.
bool set_lock(int fd, short type);

// True when no other live process holds the file: this one then takes the
// lock exclusively (and keeps it until it downgrades or closes). A file
// system without such locks counts as held by no one.
bool lock_exclusively(int fd);

// True when the shared lock is taken, or the file system has no locks.
bool lock_shared(int fd);

void unlock(int fd);

}  // namespace logsink::posix
