// A Microsoft-ABI caller built without C++ exceptions (-fno-exceptions) that
// leaves functions holding a GuardedSection through __try/__except: the
// unwind runs no destructor, so each section stays in the thread's chain,
// and the next one at the same stack depth is entered at the same address.
// Built and run by check_caller.cmake, with msvcrt's __except_handler3 for
// the compiler's handler. Answers 0 when every check held, else the number
// of the first that failed; a chain that loops would hang it instead, which
// the script's time limit turns into a failure.
#include "vmheap.h"

extern "C" {
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) void* __stdcall VirtualAlloc(void* address, unsigned long size, unsigned long type,
                                                   unsigned long protect);
}

namespace {

constexpr unsigned long kPage = 4096;
constexpr unsigned long kMemReserve = 0x2000, kPageNoAccess = 0x01;

// A store inside a section on `region` to `where`, which lies outside it:
// the filter declines, and the fault goes on to the caller's __except.
__declspec(noinline) void store_in_a_section(unsigned long region, volatile char* where) {
    GuardedSection guard(region);
    *where = 1;
}

// A store outside any section. (A fault is caught by clang's __try only in
// a call made inside it.)
__declspec(noinline) void store(volatile char* where) { *where = 1; }

// A section on `region` that commits one of its pages, left as it should be.
__declspec(noinline) void commit_in_a_section(unsigned long region, volatile char* where) {
    GuardedSection guard(region);
    *where = 2;
}

int run() {
    unsigned long region = INVALID_HANDLE;
    int size = static_cast<int>(16 * kPage);
    auto* base = static_cast<volatile char*>(VirtualReserve(&region, size));
    if (base == nullptr) return 1;
    auto* stray = static_cast<volatile char*>(VirtualAlloc(nullptr, kPage, kMemReserve, kPageNoAccess));
    if (stray == nullptr) return 2;
    int handled = 0;
    for (int i = 0; i < 3; ++i) {
        __try {
            store_in_a_section(region, stray);
        } __except (1) {
            ++handled;
        }
    }
    if (handled != 3) return 3;
    // The sections left behind are dead now: a fault no filter takes goes
    // on to the handler.
    __try {
        store(stray);
    } __except (1) {
        ++handled;
    }
    if (handled != 4) return 4;
    commit_in_a_section(region, base + 5 * kPage);
    if (base[5 * kPage] != 2) return 5;
    VirtualRelease(&region);
    return 0;
}

}  // namespace

extern "C" int mainCRTStartup() {
    ExitProcess(static_cast<unsigned>(run()));
    return 0;
}
