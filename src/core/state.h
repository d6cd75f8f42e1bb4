// Library state: a few globals and the control block, built at process
// attach and torn down at detach, with every lock held (core/lock.h). In
// between, the handle table, the pools and their cursors change only under
// the handle table's lock; the calls on heaps and ExpFilter read the slots
// they need without it.
#pragma once

#include "core/records.h"

namespace vmheap {

constexpr std::size_t kLogPathChars = 256;

struct LibraryState {
    bool initialised;             // control block exists; the library may be used
    bool closedAtExit;            // shut down at process exit: block kept, faults still served
    char logPath[kLogPathChars];  // first argument of every log call
    unsigned long pageSize;       // unit of every commit and reservation retry
    ControlBlock* block;          // NULL while none is committed
    int nextHandle;               // slot the next acquisition takes; -1 when none known
    VIRTUALMEMORY* regionBase;
    VIRTUALMEMORY* nextRegion;  // lowest free region record; NULL when none
    VIRTUALMEMORY* regionEnd;
    HEAPMEMORY* heapBase;
    HEAPMEMORY* nextHeap;  // lowest free heap record; NULL when none
    HEAPMEMORY* heapEnd;
};

// Zero at load, before start-up runs.
extern LibraryState g_state;

// 0 when the library is ready (also when it already was), 1 when the control
// block could not be committed.
int InitLibrary();
void ReleaseLibrary();

// Shut-down at process exit, while other threads may still run, inside a
// call or about to make one: writes the shut-down line and clears the flag
// under the lock, so that a call under way ends first and every later call
// answers its failure value. The control block stays mapped and the fault
// handler installed, so that a guarded touch of a region still reserved is
// still committed (silently: the log ended with the shut-down line).
void ReleaseLibraryAtExit();

// The entry notification: reason 1 process attach, 0 detach, anything else
// is answered 1 and ignored. Answers 0 to refuse an attach. A detach with a
// non-NULL `reserved` is the process ending (ReleaseLibraryAtExit), one with
// NULL an unload (ReleaseLibrary).
int DllMain(void* module, unsigned long reason, void* reserved);

constexpr unsigned long kProcessDetach = 0;
constexpr unsigned long kProcessAttach = 1;

}  // namespace vmheap
