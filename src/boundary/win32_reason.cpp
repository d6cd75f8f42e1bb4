// The thread's failure reason on Windows: a TlsAlloc slot holding the code
// itself, not a thread_local, which mingw emulates with an allocation at a
// thread's first touch. The slot is taken when the DLL's objects are
// constructed at attach and given back at detach, so that load cycles do not
// use the process's slots up; without a slot no reason is kept and every
// thread reads 0. Reading or writing it leaves the thread's last error as
// it was.
#include <windows.h>

#include "boundary/platform.h"

namespace {

DWORD g_reason_slot = TLS_OUT_OF_INDEXES;

struct ReasonSlot {
    ReasonSlot() { g_reason_slot = TlsAlloc(); }
    ~ReasonSlot() {
        if (g_reason_slot != TLS_OUT_OF_INDEXES) TlsFree(g_reason_slot);
        g_reason_slot = TLS_OUT_OF_INDEXES;
    }
} g_slot_owner;

}  // namespace

namespace vmheap::platform {

void set_thread_reason(int code) {
    if (g_reason_slot == TLS_OUT_OF_INDEXES) return;
    const DWORD saved = GetLastError();
    TlsSetValue(g_reason_slot, reinterpret_cast<void*>(static_cast<INT_PTR>(code)));
    SetLastError(saved);
}

int thread_reason() {
    if (g_reason_slot == TLS_OUT_OF_INDEXES) return 0;
    const DWORD saved = GetLastError();
    const auto code = static_cast<int>(reinterpret_cast<INT_PTR>(TlsGetValue(g_reason_slot)));
    SetLastError(saved);
    return code;
}

}  // namespace vmheap::platform
