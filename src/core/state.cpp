// Start-up and shut-down: building the log path, committing and laying out
// the control block, and the entry notification that drives both.
#include "core/state.h"

#include <atomic>
#include <cstring>

#include "boundary/log.h"
#include "boundary/platform.h"
#include "core/lock.h"

namespace vmheap {

LibraryState g_state;

namespace {

constexpr char kLogName[] = "mem.log";
constexpr char kInitFailed[] = "Sir, your initiation is fail, probably your hard disk is full!\n";
constexpr char kInitialized[] =
    "Library is Initialized,\t one page memory is %d bytes,\t total handle number:%d,\t virtual memory "
    "number:%d,\t heap memory number:%d!\n";
constexpr char kReleased[] = "Library is released!\n";

// VMHEAP_LOG, read once at load: unset (or empty) for mem.log in the current
// directory, "off" for no log at all, anything else the log's path.
constexpr char kLogVariable[] = "VMHEAP_LOG";
constexpr char kLogOff[] = "off";
constexpr char kLogVariableTooLong[] =
    "vmheap: no log: VMHEAP_LOG: longer than 255 characters; logging is off\n";

// The directory, one separator, "mem.log"; a root directory thus gives a
// doubled separator. A directory that cannot be read or leaves no room gives
// the relative "mem.log", which the sink opens once, in the same directory.
void build_default_log_path(char (&path)[kLogPathChars]) {
    char directory[kLogPathChars];
    std::size_t length = 0;
    if (platform::current_directory(directory, sizeof directory)) length = std::strlen(directory);
    if (length == 0 || length + 1 + sizeof kLogName > kLogPathChars) {
        std::memcpy(path, kLogName, sizeof kLogName);
        return;
    }
    std::memcpy(path, directory, length);
    path[length] = platform::kPathSeparator;
    std::memcpy(path + length + 1, kLogName, sizeof kLogName);
}

// Fills `path` and answers true, or answers false when there is to be no log.
bool build_log_path(char (&path)[kLogPathChars]) {
    const long length = platform::environment(kLogVariable, path, kLogPathChars);
    if (length <= 0) {
        build_default_log_path(path);
        return true;
    }
    if (static_cast<std::size_t>(length) >= kLogPathChars) {
        platform::tell(kLogVariableTooLong);
        path[0] = '\0';
        return false;
    }
    if (std::strcmp(path, kLogOff) == 0) {
        path[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace

int InitLibrary() {
    LibraryState& s = g_state;
    if (s.initialised) return 0;
    if (build_log_path(s.logPath)) {
        log::open(s.logPath);
    } else {
        log::off();
    }

    s.block = static_cast<ControlBlock*>(platform::allocate(sizeof(ControlBlock)));
    if (s.block == nullptr) {
        log::text(kInitFailed);
        return 1;
    }
    s.nextHandle = 0;
    s.closedAtExit = false;
    s.initialised = true;
    s.pageSize = static_cast<unsigned long>(platform::page_size());
    s.regionBase = s.nextRegion = s.block->regions;
    log::line<kInitialized>(log::dec(s.pageSize), kHandleSlots, kRegionRecords, kHeapRecords);
    s.regionEnd = s.block->regions + kRegionRecords;
    s.heapBase = s.nextHeap = s.block->heaps;
    s.heapEnd = s.block->heaps + kHeapRecords;
    return 0;
}

// Also gives back a control block that a shut-down at exit left mapped.
void ReleaseLibrary() {
    lock_everything();
    LibraryState& s = g_state;
    if (s.initialised) {
        log::text(kReleased);
        s.initialised = false;
    }
    s.closedAtExit = false;
    retire_every_heap();
    if (s.block != nullptr) {
        platform::deallocate(s.block, sizeof(ControlBlock));
        s.block = nullptr;
    }
    unlock_everything();
}

void ReleaseLibraryAtExit() {
    lock_everything();
    LibraryState& s = g_state;
    if (!s.initialised) {
        unlock_everything();
        return;
    }
    // Run inside a call (exit from a filter), the shut-down line follows
    // that call's lines so far, and all go out now: that call never returns.
    log::text(kReleased);
    log::flush_current_call();
    // ExpFilter, which takes no lock, must never see the flag clear before
    // it sees the library closed at exit.
    s.closedAtExit = true;
    std::atomic_thread_fence(std::memory_order_release);
    s.initialised = false;
    unlock_everything();
}

int DllMain(void* /*module*/, unsigned long reason, void* reserved) {
    if (reason == kProcessAttach) {
        if (InitLibrary() == 1) {
            platform::show_error(kInitFailed);
            return 0;
        }
    } else if (reason == kProcessDetach) {
        if (reserved != nullptr) {
            ReleaseLibraryAtExit();
        } else {
            ReleaseLibrary();
        }
    }
    return 1;
}

}  // namespace vmheap
