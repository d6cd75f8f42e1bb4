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
#include "boundary/guard_chain.h"
#include "boundary/log.h"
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

// The system's record: an access violation's first parameter tells a read
// (0), a write (1) or an execute fault (8), the second the address.
bool access_violation_at(const _EXCEPTION_POINTERS* pointers, std::uintptr_t* address) {
    if (pointers == nullptr || pointers->ExceptionRecord == nullptr) return false;
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2) return false;
    if (record.ExceptionInformation[0] == EXCEPTION_EXECUTE_FAULT) return false;
    *address = record.ExceptionInformation[1];
    return true;
}

namespace {

#if defined(__i386__)
std::uintptr_t stack_pointer(const CONTEXT& context) { return context.Esp; }
#else
std::uintptr_t stack_pointer(const CONTEXT& context) { return context.Rsp; }
#endif

// Whether `protect` lets an access of `kind` (0 read, 1 write) through.
bool permits(DWORD protect, ULONG_PTR kind) {
    if ((protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
    constexpr DWORD kWritable =
        PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    constexpr DWORD kReadable = kWritable | PAGE_READONLY | PAGE_EXECUTE_READ;
    return (protect & (kind == 1 ? kWritable : kReadable)) != 0;
}

}  // namespace

// A fault the processor raised is dispatched from below the stack pointer it
// faulted at; the record of RaiseException lies in a frame of the raiser,
// above the stack pointer its context holds. Only the first kind can find
// its cause gone, because another thread committed the page meanwhile.
PageState fault_page_state(const _EXCEPTION_POINTERS* pointers, std::uintptr_t page) {
    const DWORD saved = GetLastError();
    MEMORY_BASIC_INFORMATION info{};
    const bool known = VirtualQuery(reinterpret_cast<void*>(page), &info, sizeof info) != 0;
    SetLastError(saved);
    if (!known || info.State != MEM_COMMIT) return PageState::Uncommitted;
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    const CONTEXT* context = pointers->ContextRecord;
    const bool by_processor =
        context != nullptr && reinterpret_cast<std::uintptr_t>(record) < stack_pointer(*context);
    return by_processor && permits(info.Protect, record->ExceptionInformation[0]) ? PageState::RunAgain
                                                                                  : PageState::Committed;
}

void abandon(const char* text) {
    tell(text);
    TerminateProcess(GetCurrentProcess(), 3);
    for (;;) {
    }
}

namespace {

// TLS slots: the thread's ChainHead (guard_chain.h), in two halves.
DWORD g_chain_slot = TLS_OUT_OF_INDEXES;
DWORD g_outer_slot = TLS_OUT_OF_INDEXES;
void* g_handler = nullptr;  // from AddVectoredExceptionHandler

ChainHead load_chain() {
    return ChainHead{static_cast<GuardFrame*>(TlsGetValue(g_chain_slot)),
                     static_cast<GuardFrame*>(TlsGetValue(g_outer_slot))};
}

void store_chain(const ChainHead& head) {
    TlsSetValue(g_chain_slot, head.innermost);
    TlsSetValue(g_outer_slot, head.outer_of_innermost);
}

// The thread's information block, which starts its TEB: NT_TIB.Self, at
// fs:[0x18] on 32-bit x86. (The header's NtCurrentTeb reads the same, but
// through an access GCC takes for one past an array.)
const NT_TIB* thread_information() {
    const NT_TIB* tib;
    __asm__("movl %%fs:0x18, %0" : "=r"(tib));
    return tib;
}

// A frame lies in the part of this thread's stack that the fault's stack
// pointer has left when it is below that pointer and above the stack's
// committed end (the TEB's StackLimit); a frame elsewhere (in memory the
// caller allocated) is never dead.
bool frame_is_dead(const GuardFrame* frame, const void* fault) {
    const auto* context = static_cast<const CONTEXT*>(fault);
    if (context == nullptr) return false;
    const NT_TIB* tib = thread_information();
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(frame);
    return at >= reinterpret_cast<std::uintptr_t>(tib->StackLimit) &&
           at + sizeof(GuardFrame) <= stack_pointer(*context);
}

LONG CALLBACK on_exception(EXCEPTION_POINTERS* pointers) {
    const DWORD saved = GetLastError();
    LONG verdict = EXCEPTION_CONTINUE_SEARCH;
    ChainHead head = load_chain();
    if (head.innermost != nullptr) {
        // The chain is hidden while its filters run, so an exception inside
        // a filter goes on to the frame handlers instead of re-entering the
        // same filter forever.
        store_chain(ChainHead{nullptr, nullptr});
        verdict = chain_offer(head, pointers, &frame_is_dead, pointers->ContextRecord);
        store_chain(head);
    }
    // Passed on, the exception may end the process: the lines of the call
    // it came in go out first.
    if (verdict == EXCEPTION_CONTINUE_SEARCH) log::flush_current_call();
    SetLastError(saved);
    return verdict;
}

}  // namespace

// The slots are taken before the handler goes in, and given back after it
// came out, so the handler never reads a slot that is not ours.
void install_fault_handler() {
    if (g_handler != nullptr) return;
    g_chain_slot = TlsAlloc();
    g_outer_slot = TlsAlloc();
    if (g_chain_slot == TLS_OUT_OF_INDEXES || g_outer_slot == TLS_OUT_OF_INDEXES) {
        if (g_chain_slot != TLS_OUT_OF_INDEXES) TlsFree(g_chain_slot);
        if (g_outer_slot != TLS_OUT_OF_INDEXES) TlsFree(g_outer_slot);
        g_chain_slot = g_outer_slot = TLS_OUT_OF_INDEXES;
        return;
    }
    g_handler = AddVectoredExceptionHandler(1, on_exception);  // 1: before other vectored handlers
}

void remove_fault_handler() {
    if (g_handler == nullptr) return;
    RemoveVectoredExceptionHandler(g_handler);
    g_handler = nullptr;
    TlsFree(g_chain_slot);
    TlsFree(g_outer_slot);
    g_chain_slot = g_outer_slot = TLS_OUT_OF_INDEXES;
}

}  // namespace vmheap::platform

// Without an installed handler there are no slots, and nothing would feed
// a section: entering and leaving then change nothing.
void EnterGuardedSection(GuardFrame* frame) {
    using namespace vmheap::platform;
    if (g_chain_slot == TLS_OUT_OF_INDEXES) return;
    const DWORD saved = GetLastError();
    ChainHead head = load_chain();
    if (chain_enter(head, frame)) store_chain(head);
    SetLastError(saved);
}

void LeaveGuardedSection(GuardFrame* frame) {
    using namespace vmheap::platform;
    if (g_chain_slot == TLS_OUT_OF_INDEXES) return;
    const DWORD saved = GetLastError();
    ChainHead head = load_chain();
    chain_leave(head, frame);
    store_chain(head);
    SetLastError(saved);
}
