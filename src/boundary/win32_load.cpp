// The DLL's entry point. The fault handler goes in first, whatever start-up
// answers, so that a fault can reach ExpFilter even in an uninitialised
// library; it comes out last. A refused attach refuses the load: the
// loader then unloads the DLL and LoadLibraryA fails.
//
// A detach with a non-NULL reserved pointer is the process ending. The
// system has then ended every other thread, perhaps one inside a call and
// holding the lock, which is freed first; shut-down leaves the control
// block and the handler in place (ReleaseLibraryAtExit). A FreeLibrary
// detach gives everything back: regions, heaps, the control block and the
// log's handles (also when the sink DLL stays loaded).
#include <windows.h>

#include "boundary/log.h"
#include "boundary/platform.h"
#include "core/state.h"
#include "heap/heap.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    const bool process_ends = reason == DLL_PROCESS_DETACH && reserved != nullptr;
    if (reason == DLL_PROCESS_ATTACH) vmheap::platform::install_fault_handler();
    if (process_ends) vmheap::platform::free_library_lock_of_ended_threads();
    if (reason == DLL_PROCESS_DETACH && !process_ends) vmheap::ReleaseHeldAtUnload();
    const int answer = vmheap::DllMain(module, reason, reserved);
    // The runtime follows a refused attach with a detach; removing the
    // handler twice is harmless.
    if ((reason == DLL_PROCESS_DETACH && !process_ends) || (reason == DLL_PROCESS_ATTACH && answer == 0)) {
        if (reason == DLL_PROCESS_DETACH) vmheap::log::off();  // after the shut-down line
        vmheap::platform::remove_fault_handler();
    }
    return answer;
}
