// The counter's shared-memory object: "/vmheap-log.<device>.<inode>.<layout>"
// for the file's counter, made by the newcomer that starts a fresh log and
// joined by the others. Every process that uses the object holds a shared
// lock on it, so one that no live process holds is known stale. Only
// _InitLogFile and the last writer's leaving call these, never beside a
// line's writing.
#pragma once

#include <sys/stat.h>

#include "logsink/posix_counter.h"

namespace logsink::posix {

// Names the object of the file that `info` describes.
void name_shared_object(const struct stat& info);

// A fresh counter, zero-filled with its layout set: the named object (an
// earlier one of that name is stale and replaced), or a private one that only
// forked children share when the object cannot be had; nullptr when neither
// can be mapped. Sweeps the stale objects of every file first, when this
// user's last sweep is more than a few seconds old.
Shared* create_shared();

// The marker of this user's last sweep of stale objects: its modification
// time is when that sweep began ("/dev/shm/vmheap-log-swept.<uid>.<layout>",
// not a counter's name). Removing it makes the next fresh log sweep.
void sweep_marker_path(char (&path)[64]);

// The named object of the live writers, locked; nullptr when it is not
// there, not ours or of another layout.
Shared* attach_shared();

// Removes the object's name, if it has one (the counter is not private).
void remove_object();

// Closes the object's descriptor, and so lets go of its lock.
void close_object();

}  // namespace logsink::posix
