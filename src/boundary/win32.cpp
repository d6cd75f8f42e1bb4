// Win32 backend of the platform layer: VirtualAlloc/VirtualFree for virtual
// memory, a vectored exception handler that feeds the guarded sections,
// MessageBoxA for the error box.
//
// GCC has no __try/__except, so a guarded section is a frame on a per-thread
// chain, and one vectored handler, added at load, offers each exception
// raised on a thread to that thread's sections, innermost first. Vectored
// handlers run before any frame-based handler, so a section also sees
// exceptions that code it calls would have handled itself; ExpFilter takes
// only access violations inside its own region, where committing the page
// is what that code needed anyway. An exception that no section takes goes
// on to the frame handlers and, unhandled, ends the process as it would
// without the library.
//
// The chain pointer lives in a TlsAlloc slot, not in a thread_local: mingw's
// thread_local is emulated and allocates on a thread's first touch, which
// may be inside the handler. The thread's last error is saved and restored
// around everything that could change it, as errno is on POSIX.
#include <windows.h>

#include <cstdint>

#include "boundary/backend.h"
#include "vmheap.h"

namespace vmheap::platform {

std::size_t page_size() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

void* allocate(std::size_t bytes) {
    if (seam_fails(Op::Allocate, bytes)) return nullptr;
    return VirtualAlloc(nullptr, bytes, MEM_COMMIT, PAGE_READWRITE);
}

void* reserve(std::size_t bytes) {
    if (seam_fails(Op::Reserve, bytes)) return nullptr;
    return VirtualAlloc(nullptr, reservation_span(bytes), MEM_RESERVE, PAGE_NOACCESS);
}

bool commit(void* page, std::size_t bytes) {
    if (seam_fails(Op::Commit, bytes)) return false;
    return VirtualAlloc(page, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

// A committed page is writable in one step here: its first write maps a
// zeroed page without an exception.
bool commit_writable(void* page, std::size_t bytes) { return commit(page, bytes); }

bool is_committed(const void* address) {
    constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                                PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    const DWORD saved = GetLastError();
    MEMORY_BASIC_INFORMATION info{};
    const bool known = VirtualQuery(address, &info, sizeof info) != 0;
    SetLastError(saved);
    return known && info.State == MEM_COMMIT && (info.Protect & kReadable) != 0 &&
           (info.Protect & PAGE_GUARD) == 0;
}

bool pages_committed(const void* page, std::size_t bytes) { return each_page_committed(page, bytes); }

// MEM_RELEASE gives back the whole allocation made at `base`; its size is
// the system's to know, and must be passed as 0.
bool release(void* base, std::size_t bytes) {
    if (seam_fails(Op::Release, bytes)) return false;
    return VirtualFree(base, 0, MEM_RELEASE) != 0;
}

bool deallocate(void* block, std::size_t bytes) {
    if (seam_fails(Op::Release, bytes)) return false;
    return VirtualFree(block, 0, MEM_RELEASE) != 0;
}

// GetCurrentDirectoryA answers the length without the terminator when the
// directory fits, the size it needs when it does not, and 0 on failure.
bool current_directory(char* buffer, std::size_t capacity) {
    const DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(capacity), buffer);
    return length != 0 && length < capacity;
}

// GetEnvironmentVariableA answers the length without the terminator when the
// value fits, the size it needs when it does not, and 0 with
// ERROR_ENVVAR_NOT_FOUND when the variable is not set.
long environment(const char* name, char* buffer, std::size_t capacity) {
    const DWORD saved = GetLastError();
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableA(name, buffer, static_cast<DWORD>(capacity));
    const bool unset = length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND;
    SetLastError(saved);
    if (unset) return -1;
    return static_cast<long>(length < capacity ? length : length - 1);
}

void tell(const char* text) {
    const DWORD saved = GetLastError();
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(lstrlenA(text)), &written, nullptr);
    SetLastError(saved);
}

void show_error(const char* text) {
    const DWORD saved = GetLastError();
    MessageBoxA(nullptr, text, "Error", MB_ICONERROR);
    SetLastError(saved);
}

// ---------------------------------------------------------------------------
// Guarded sections

// The system's record: an access violation's second parameter is the
// address it faulted at (the first tells a read, write or execute).
bool access_violation_at(const _EXCEPTION_POINTERS* pointers, std::uintptr_t* address) {
    if (pointers == nullptr || pointers->ExceptionRecord == nullptr) return false;
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return false;
    *address = record.ExceptionInformation[1];
    return true;
}

namespace {

DWORD g_chain_slot = TLS_OUT_OF_INDEXES;  // TLS slot: the thread's innermost GuardFrame
void* g_handler = nullptr;                // from AddVectoredExceptionHandler

LONG CALLBACK on_exception(EXCEPTION_POINTERS* pointers) {
    const DWORD saved = GetLastError();
    LONG verdict = EXCEPTION_CONTINUE_SEARCH;
    auto* innermost = static_cast<GuardFrame*>(TlsGetValue(g_chain_slot));
    if (innermost != nullptr) {
        // The chain is hidden while its filters run, so an exception inside
        // a filter goes on to the frame handlers instead of re-entering the
        // same filter forever.
        TlsSetValue(g_chain_slot, nullptr);
        for (GuardFrame* frame = innermost; frame != nullptr; frame = frame->outer) {
            if (frame->filter(frame->context, pointers) == EXCEPTION_CONTINUE_EXECUTION) {
                verdict = EXCEPTION_CONTINUE_EXECUTION;
                break;
            }
        }
        TlsSetValue(g_chain_slot, innermost);
    }
    SetLastError(saved);
    return verdict;
}

}  // namespace

// The slot is taken before the handler goes in, and given back after it
// came out, so the handler never reads a slot that is not ours.
void install_fault_handler() {
    if (g_handler != nullptr) return;
    g_chain_slot = TlsAlloc();
    if (g_chain_slot == TLS_OUT_OF_INDEXES) return;
    g_handler = AddVectoredExceptionHandler(1, on_exception);  // 1: before other vectored handlers
}

void remove_fault_handler() {
    if (g_handler == nullptr) return;
    RemoveVectoredExceptionHandler(g_handler);
    g_handler = nullptr;
    TlsFree(g_chain_slot);
    g_chain_slot = TLS_OUT_OF_INDEXES;
}

}  // namespace vmheap::platform

// Without an installed handler there is no slot, and nothing would feed a
// section: entering and leaving then change nothing.
void EnterGuardedSection(GuardFrame* frame) {
    using vmheap::platform::g_chain_slot;
    const DWORD saved = GetLastError();
    frame->outer = static_cast<GuardFrame*>(TlsGetValue(g_chain_slot));
    TlsSetValue(g_chain_slot, frame);
    SetLastError(saved);
}

void LeaveGuardedSection(GuardFrame* frame) {
    using vmheap::platform::g_chain_slot;
    const DWORD saved = GetLastError();
    TlsSetValue(g_chain_slot, frame->outer);
    SetLastError(saved);
}
