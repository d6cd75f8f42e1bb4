// The DLL's entry point. The fault handler goes in first, whatever start-up
// answers, so that a fault can reach ExpFilter even in an uninitialised
// library; it comes out last. A refused attach refuses the load: the
// loader then unloads the DLL and LoadLibraryA fails.
#include <windows.h>

#include "boundary/platform.h"
#include "core/state.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) vmheap::platform::install_fault_handler();
    const int answer = vmheap::DllMain(module, reason, reserved);
    // The runtime follows a refused attach with a detach; removing the
    // handler twice is harmless.
    if (reason == DLL_PROCESS_DETACH || (reason == DLL_PROCESS_ATTACH && answer == 0)) {
        vmheap::platform::remove_fault_handler();
    }
    return answer;
}
