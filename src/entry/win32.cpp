// The DLL's entry point. The fault handler goes in first, whatever start-up
// answers, so that a fault can reach ExpFilter even in an uninitialised
// library; it comes out last. A refused attach refuses the load: the
// loader then unloads the DLL and LoadLibraryA fails.
//
// A detach with a non-NULL reserved pointer is the process ending. The
// system has then ended every other thread, perhaps one inside a call and
// holding a lock, and every lock is freed first; shut-down leaves the control
// block and the handler in place (ReleaseLibraryAtExit). A FreeLibrary
// detach gives everything back: regions, heaps, the control block and the
// log's handles (also when the sink DLL stays loaded).
//
// The entry point's own types are spelt out, so that <windows.h> stays in
// the platform layer: BOOL is int, the module handle and the reserved word
// are pointers, the reason a 32-bit unsigned, and the convention stdcall.
#include "boundary/log.h"
#include "boundary/platform.h"
#include "core/lock.h"
#include "core/state.h"
#include "heap/heap.h"

extern "C" int __stdcall DllMain(void* module, unsigned long reason, void* reserved) {
    const bool process_ends = reason == vmheap::kProcessDetach && reserved != nullptr;
    if (reason == vmheap::kProcessAttach) vmheap::platform::install_fault_handler();
    if (process_ends) vmheap::take_over_locks();
    const bool unloads = reason == vmheap::kProcessDetach && !process_ends;
    if (unloads) vmheap::ReleaseHeldAtUnload();
    const int answer = vmheap::DllMain(module, reason, reserved);
    if (unloads) vmheap::log::off();  // after the shut-down line
    // The runtime follows a refused attach with a detach; removing the
    // handler twice is harmless.
    if (unloads || (reason == vmheap::kProcessAttach && answer == 0))
        vmheap::platform::remove_fault_handler();
    return answer;
}
