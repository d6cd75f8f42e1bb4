// The locks on Windows: a slim reader/writer lock each, taken exclusively,
// which spins briefly before it waits, needs no set-up and nothing given
// back at unload. The thread's current call lives in a TlsAlloc slot, not
// in a thread_local: mingw's thread_local is emulated and allocates on a
// thread's first touch.
#include <windows.h>

#include "boundary/platform.h"

namespace vmheap::platform {

namespace {

static_assert(sizeof(SRWLOCK) == sizeof(void*), "a Lock's word is the SRWLOCK itself");

SRWLOCK* srw(Lock& l) { return reinterpret_cast<SRWLOCK*>(&l.word); }

// Taken when the DLL's globals are built, before DllMain runs, and given
// back when they are torn down at unload.
const DWORD g_call_slot = TlsAlloc();
struct CallSlotOwner {
    ~CallSlotOwner() { TlsFree(g_call_slot); }
} g_call_slot_owner;

}  // namespace

void lock(Lock& l) { AcquireSRWLockExclusive(srw(l)); }
void unlock(Lock& l) { ReleaseSRWLockExclusive(srw(l)); }
bool try_lock(Lock& l) { return TryAcquireSRWLockExclusive(srw(l)) != 0; }

void reset(Lock& l, bool held) {
    l.word = nullptr;
    if (held) AcquireSRWLockExclusive(srw(l));
}

void yield() { SwitchToThread(); }

// TlsGetValue clears the thread's last error: the caller's is kept.
CallFrame* current_call() {
    const DWORD saved = GetLastError();
    auto* frame = static_cast<CallFrame*>(TlsGetValue(g_call_slot));
    SetLastError(saved);
    return frame;
}
void set_current_call(CallFrame* frame) { TlsSetValue(g_call_slot, frame); }

}  // namespace vmheap::platform
