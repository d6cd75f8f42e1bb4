// Load and unload of the shared library on POSIX: the fault handler goes in
// first, whatever start-up answers, so that a fault can reach ExpFilter even
// in an uninitialised library; it comes out last. A refused attach cannot
// refuse a load here: the library then stays uninitialised and every call
// answers its failure value.
//
// At process exit other threads still run, perhaps inside a call: shut-down
// then leaves the control block and the handler in place for them
// (ReleaseLibraryAtExit). At an unload (dlclose) everything is given back:
// regions, heaps, the control block, and the log's descriptor, mappings and
// shared counter.
// The two are told apart by an atexit handler, which exit() runs before
// any library's destructor when it was registered after the program
// started: exit() runs its handlers last registered first, and the C
// runtime registers the teardown that runs the destructors when the program
// starts, after the libraries it was linked with were loaded. So the
// handler is registered at load, which is late enough for a library opened
// with dlopen, and again at the first call, for a library loaded with the
// program. At dlclose the runtime runs the destructor first and the
// library's atexit handlers after it.
#include <stdlib.h>

#include "boundary/log.h"
#include "boundary/platform.h"
#include "core/state.h"
#include "heap/heap.h"

namespace {

bool g_exiting = false;   // the atexit handler ran before the destructor: the process ends
bool g_unloaded = false;  // the destructor ran first: an unload

void on_process_exit() {
    if (g_unloaded || g_exiting) return;
    g_exiting = true;
    // A non-NULL reserved pointer tells the entry notification the process ends.
    vmheap::DllMain(nullptr, vmheap::kProcessDetach, &g_exiting);
}

void register_exit_handler() { atexit(on_process_exit); }

__attribute__((constructor)) void on_load() {
    vmheap::platform::install_fault_handler();
    vmheap::DllMain(nullptr, vmheap::kProcessAttach, nullptr);
    register_exit_handler();
    vmheap::platform::call_at_first_lock(register_exit_handler);
}

__attribute__((destructor)) void on_unload() {
    if (g_exiting) return;
    g_unloaded = true;
    vmheap::ReleaseHeldAtUnload();
    vmheap::DllMain(nullptr, vmheap::kProcessDetach, nullptr);
    vmheap::log::off();  // after the shut-down line: the sink gives its file back
    vmheap::platform::remove_fault_handler();
}

}  // namespace
