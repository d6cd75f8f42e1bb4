// Helpers for tests of faults in guarded sections: a filter that counts the
// faults it is offered, and a time limit for a death test's child, so that a
// case that would spin for ever fails instead of hanging.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "vmheap.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace vmheap::test {

// The context of counting_filter: the region it defers to, and the calls
// it had (written in fault context).
struct Counted {
    unsigned long handle;
    volatile int calls;
};

// Counts the fault, then answers what ExpFilter answers for the region.
inline int counting_filter(void* context, _EXCEPTION_POINTERS* pointers) {
    auto* counted = static_cast<Counted*>(context);
    counted->calls = counted->calls + 1;
    return ExpFilter(counted->handle, pointers);
}

#if defined(_WIN32)
inline DWORD WINAPI end_after_wait(void* wait) {
    Sleep(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(wait)) * 1000);
    TerminateProcess(GetCurrentProcess(), 99);
    return 0;
}
#endif

// The process, still running after `seconds`, ends with status 99.
inline void end_after(unsigned seconds) {
#if defined(_WIN32)
    CreateThread(nullptr, 0, &end_after_wait, reinterpret_cast<void*>(static_cast<std::uintptr_t>(seconds)),
                 0, nullptr);
#else
    signal(SIGALRM, [](int) { std::_Exit(99); });
    alarm(seconds);
#endif
}

}  // namespace vmheap::test
