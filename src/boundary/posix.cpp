// POSIX backend of the platform layer: mmap/mprotect for virtual memory,
// a SIGSEGV/SIGBUS handler that feeds the guarded sections, write(2) for
// the error box.
//
// Fault path rules: nothing here allocates or locks, errno is saved and
// restored, and a fault that no section takes goes on exactly as it would
// without the library (the previous handler, or the default action).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>

#include "boundary/backend.h"
#include "vmheap.h"

#if defined(VMHEAP_VALGRIND)
// Builds whose tests run under memcheck (cmake/linux-valgrind.cmake).
#include <valgrind/memcheck.h>
#endif

namespace vmheap::platform {

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

void* allocate(std::size_t bytes) {
    if (seam_fails(Op::Allocate, bytes)) return nullptr;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void* reserve(std::size_t bytes) {
    if (seam_fails(Op::Reserve, bytes)) return nullptr;
    void* p = mmap(nullptr, reservation_span(bytes), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
#if defined(VMHEAP_VALGRIND)
    // Memcheck would report every first touch of a page as an invalid access,
    // although the fault it raises is how the page gets committed. The
    // reservation is the program's own memory, reading as zero; the guard
    // page after it stays inaccessible.
    if (p != MAP_FAILED) VALGRIND_MAKE_MEM_DEFINED(p, round_to_pages(bytes));
#endif
    return p == MAP_FAILED ? nullptr : p;
}

bool commit(void* page, std::size_t bytes) {
    if (seam_fails(Op::Commit, bytes)) return false;
    return mprotect(page, bytes, PROT_READ | PROT_WRITE) == 0;
}

bool is_committed(const void* address) {
    // A kernel copy from an inaccessible page fails with EFAULT instead of
    // faulting. The pipe is drained after each probe, so it never fills.
    static int probe[2] = {-1, -1};
    const int saved = errno;
    if (probe[0] < 0 && pipe2(probe, O_CLOEXEC | O_NONBLOCK) != 0) probe[0] = probe[1] = -1;
    const bool readable = probe[0] >= 0 && write(probe[1], address, 1) == 1;
    if (readable) {
        char drained;
        [[maybe_unused]] const ssize_t n = read(probe[0], &drained, 1);
    }
    errno = saved;
    return readable;
}

bool release(void* base, std::size_t bytes) {
    if (seam_fails(Op::Release, bytes)) return false;
    return munmap(base, reservation_span(bytes)) == 0;
}

bool deallocate(void* block, std::size_t bytes) {
    if (seam_fails(Op::Release, bytes)) return false;
    return munmap(block, bytes) == 0;
}

bool current_directory(char* buffer, std::size_t capacity) { return getcwd(buffer, capacity) != nullptr; }

void show_error(const char* text) {
    constexpr char kCaption[] = "Error: ";
    char line[1024];
    std::size_t length = sizeof kCaption - 1;
    memcpy(line, kCaption, length);
    for (const char* c = text; *c != '\0' && length < sizeof line; ++c) line[length++] = *c;
    const int saved = errno;
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, line, length);
    errno = saved;
}

// ---------------------------------------------------------------------------
// Guarded sections

namespace {

// The thread's innermost section. Initial-exec TLS: touching it never
// allocates, which matters because the fault handler is its first reader on
// some threads.
__attribute__((tls_model("initial-exec"))) thread_local GuardFrame* t_innermost = nullptr;

struct sigaction g_previous[2];  // SIGSEGV, SIGBUS
bool g_installed = false;

int slot_of(int signo) { return signo == SIGSEGV ? 0 : 1; }

void fill_record(int signo, const siginfo_t* info, void* context, EXCEPTION_RECORD& record) {
    record = EXCEPTION_RECORD{};
    record.ExceptionCode = signo == SIGSEGV ? EXCEPTION_ACCESS_VIOLATION : EXCEPTION_IN_PAGE_ERROR;
    record.NumberParameters = 2;
    record.ExceptionInformation[1] = reinterpret_cast<std::uintptr_t>(info->si_addr);
#if defined(__x86_64__)
    constexpr int kInstruction = REG_RIP;
#else
    constexpr int kInstruction = REG_EIP;
#endif
    const auto& registers = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
    record.ExceptionAddress = reinterpret_cast<void*>(registers[kInstruction]);
    record.ExceptionInformation[0] = (registers[REG_ERR] & 2) ? 1 : 0;  // page-fault error code: W bit
}

// A fault no section took: hand it to whoever handled it before us, or let
// the default action kill the process with the same signal once the access
// runs again.
void pass_on(int signo, siginfo_t* info, void* context) {
    const struct sigaction& previous = g_previous[slot_of(signo)];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr &&
        reinterpret_cast<void*>(previous.sa_sigaction) != reinterpret_cast<void*>(SIG_DFL) &&
        reinterpret_cast<void*>(previous.sa_sigaction) != reinterpret_cast<void*>(SIG_IGN)) {
        previous.sa_sigaction(signo, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(signo);
        return;
    }
    // SIG_IGN cannot be honoured for a synchronous fault.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signo, &fallback, nullptr);
}

void on_fault(int signo, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    EXCEPTION_RECORD record;
    fill_record(signo, info, context, record);
    _EXCEPTION_POINTERS pointers{&record, context};
    for (GuardFrame* frame = t_innermost; frame != nullptr; frame = frame->outer) {
        if (frame->filter(frame->context, &pointers) == EXCEPTION_CONTINUE_EXECUTION) {
            errno = saved_errno;
            return;
        }
    }
    pass_on(signo, info, context);
    errno = saved_errno;
}

}  // namespace

// The records are the ones fill_record made, in the shapes vmheap.h gives.
bool access_violation_at(const _EXCEPTION_POINTERS* pointers, std::uintptr_t* address) {
    if (pointers == nullptr || pointers->ExceptionRecord == nullptr) return false;
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return false;
    *address = record.ExceptionInformation[1];
    return true;
}

void install_fault_handler() {
    if (g_installed) return;
    struct sigaction action {};
    action.sa_sigaction = on_fault;
#if defined(VMHEAP_VALGRIND)
    // Valgrind (3.19) never grows the main stack for the frame of an
    // SA_ONSTACK handler, even with no alternate stack set, and kills the
    // process instead.
    action.sa_flags = SA_SIGINFO;
#else
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
#endif
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &g_previous[0]);
    sigaction(SIGBUS, &action, &g_previous[1]);
    g_installed = true;
}

void remove_fault_handler() {
    if (!g_installed) return;
    sigaction(SIGSEGV, &g_previous[0], nullptr);
    sigaction(SIGBUS, &g_previous[1], nullptr);
    g_installed = false;
}

}  // namespace vmheap::platform

void EnterGuardedSection(GuardFrame* frame) {
    frame->outer = vmheap::platform::t_innermost;
    vmheap::platform::t_innermost = frame;
}

void LeaveGuardedSection(GuardFrame* frame) { vmheap::platform::t_innermost = frame->outer; }
