// POSIX backend of the platform layer, the part both commit methods share:
// page size, plain allocations, the committed-page probe, the error box, the
// SIGSEGV/SIGBUS handler that feeds the guarded sections, and the choice,
// once, of how reservations are committed. The methods themselves are
// posix_mprotect.cpp and posix_uffd*.cpp, behind posix_commit.h; each call
// goes to the method its reservation was made with.
//
// Fault path rules: nothing here allocates or locks, errno is saved and
// restored, and a fault that no section takes goes on exactly as it would
// without the library (the previous handler, or the default action).
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "boundary/backend.h"
#include "boundary/guard_chain.h"
#include "boundary/log.h"
#include "boundary/posix_chain.h"
#include "boundary/posix_commit.h"
#include "boundary/posix_maps.h"
#include "logsink/fault.h"
#include "vmheap.h"

namespace vmheap::platform {

// Asked once. Threads that race to ask store the same value; no guard
// variable, which would need the C++ runtime.
std::size_t page_size() {
    static std::atomic<std::size_t> size{0};
    std::size_t known = size.load(std::memory_order_relaxed);
    if (known == 0) {
        known = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        size.store(known, std::memory_order_relaxed);
    }
    return known;
}

void* allocate(std::size_t bytes) {
    if (seam_fails(Op::Allocate, bytes)) return nullptr;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void* reserve(std::size_t bytes) {
    if (seam_fails(Op::Reserve, bytes)) return nullptr;
    return commit_method() == CommitMethod::Uffd ? uffd_backend::reserve(bytes)
                                                 : mprotect_backend::reserve(bytes);
}

namespace {

// Each reservation keeps the method it was made with (use_commit_method
// may switch between two), so the userfaultfd table is asked only once it
// can hold one, and a reservation it does not hold is an mprotect one. Under
// mprotect a page made read-write is writable in one step: its first write
// maps a page of its own, as an ordinary anonymous page's does.
bool commit_pages(void* page, std::size_t bytes, bool writable) {
    if (seam_fails(Op::Commit, bytes)) return false;
    if (!uffd_backend::in_use()) return mprotect_backend::commit(page, bytes);
    switch (writable ? uffd_backend::commit_writable(page, bytes) : uffd_backend::commit(page, bytes)) {
        case uffd_backend::Filled::Yes: return true;
        case uffd_backend::Filled::No: return false;
        case uffd_backend::Filled::NotOurs: break;
    }
    return mprotect_backend::commit(page, bytes);
}

}  // namespace

bool commit(void* page, std::size_t bytes) { return commit_pages(page, bytes, false); }

bool commit_writable(void* page, std::size_t bytes) { return commit_pages(page, bytes, true); }

namespace {

// The descriptor is_committed writes to: opened at load by
// install_fault_handler (so that the fault path never opens it), or by the
// first probe before that, and closed at unload.
std::atomic<int> g_probe{-1};

int probe_descriptor() {
    int probe = g_probe.load(std::memory_order_acquire);
    if (probe >= 0) return probe;
    const int opened = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (opened < 0 || g_probe.compare_exchange_strong(probe, opened, std::memory_order_acq_rel))
        return opened;
    close(opened);  // another thread's is in place
    return probe;
}

void close_probe() {
    const int probe = g_probe.exchange(-1, std::memory_order_acq_rel);
    if (probe >= 0) close(probe);
}

}  // namespace

// A write to an eventfd copies its 8 bytes in before anything else: from a
// page that cannot be read (an inaccessible page, or a missing page of a
// userfaultfd reservation) it fails with EFAULT instead of faulting, and
// whatever else it answers (the counter full, say) means the bytes were
// read. One system call, and nothing to drain.
bool is_committed(const void* address) {
    const int saved = errno;
    const int probe = probe_descriptor();
    const auto* word =
        reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(address) & ~std::uintptr_t{7});
    const bool readable = probe >= 0 && (write(probe, word, 8) == 8 || errno != EFAULT);
    errno = saved;
    return readable;
}

namespace {

// MADV_POPULATE_READ (Linux 5.14) maps every page of a range for reading,
// or fails at the first that cannot be read: one without access (EINVAL, as
// for advice the kernel does not know) or a missing page of a userfaultfd
// reservation (EFAULT). Whether the kernel knows it is asked once, of a
// page that can always be read: the one holding this flag.
constexpr int kPopulateRead = 22;       // <sys/mman.h> of older C libraries lacks the name
std::atomic<int> g_populate_known{-1};  // -1 not asked yet, else 0 or 1

bool populate_read_known() {
    int known = g_populate_known.load(std::memory_order_relaxed);
    if (known < 0) {
        const int saved = errno;
        const auto flag = reinterpret_cast<std::uintptr_t>(&g_populate_known);
        known = madvise(reinterpret_cast<void*>(flag & ~(page_size() - 1)), page_size(), kPopulateRead) == 0;
        errno = saved;
        g_populate_known.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

}  // namespace

bool pages_committed(const void* page, std::size_t bytes) {
    if (populate_read_known()) {
        const int saved = errno;
        const bool readable = madvise(const_cast<void*>(page), bytes, kPopulateRead) == 0;
        errno = saved;
        return readable;
    }
    return each_page_committed(page, bytes);
}

bool release(void* base, std::size_t bytes) {
    if (seam_fails(Op::Release, bytes)) return false;
    if (munmap(base, reservation_span(bytes)) != 0) return false;
    if (uffd_backend::in_use()) uffd_backend::forget(base);
    return true;
}

bool deallocate(void* block, std::size_t bytes) {
    if (seam_fails(Op::Release, bytes)) return false;
    return munmap(block, bytes) == 0;
}

bool current_directory(char* buffer, std::size_t capacity) { return getcwd(buffer, capacity) != nullptr; }

long environment(const char* name, char* buffer, std::size_t capacity) {
    const char* const value = getenv(name);
    if (value == nullptr) return -1;
    const std::size_t length = strlen(value);
    if (length < capacity) memcpy(buffer, value, length + 1);
    return static_cast<long>(length);
}

void tell(const char* text) {
    const int saved = errno;
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text, strlen(text));
    errno = saved;
}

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
// The commit method, chosen once: at the first reservation, or the first
// question about it, not at load. Starting userfaultfd costs tens of
// microseconds (a descriptor and a probe page through the whole cycle), which
// a process that never reserves would pay at every start. The settings are
// read at load all the same, so the environment at load decides.

namespace {

bool g_installed = false;  // the fault handler is in

// kUnchosen, kChosen, or while a thread chooses the id of its process: a
// child forked meanwhile finds its parent's id there, and no thread of its
// own that will ever finish, so it chooses itself.
constexpr pid_t kUnchosen = 0;
constexpr pid_t kChosen = -1;
std::atomic<pid_t> g_choice{kUnchosen};
CommitMethod g_method = CommitMethod::Mprotect;  // written before g_choice turns kChosen
// Set on the thread that chooses, while it does: a handler that interrupts
// it and reserves cannot wait for it.
__attribute__((tls_model("initial-exec"))) thread_local bool t_choosing = false;

// VMHEAP_COMMIT and VMHEAP_COMMIT_SHOW as load found them; unset: empty. A
// longer setting is cut, which only its notice would show.
char g_commit_setting[64];
bool g_commit_setting_set = false;
bool g_show_choice = false;

constexpr char kCommitSetting[] = "VMHEAP_COMMIT";
constexpr char kShowSetting[] = "VMHEAP_COMMIT_SHOW";
constexpr char kShowText[] = "vmheap: pages are committed with %s\n";
constexpr char kCannotForce[] =
    "vmheap: VMHEAP_COMMIT=uffd cannot work here (%s); pages are committed with %s\n";
constexpr char kUnknownSetting[] =
    "vmheap: VMHEAP_COMMIT=%s is neither mprotect nor uffd; pages are committed with %s\n";

const char* method_name(CommitMethod method) { return method == CommitMethod::Uffd ? "uffd" : "mprotect"; }

// One line on standard error; never on the fault path.
template <typename... Args>
void notice(const char* format, Args... args) {
    char line[512];
    const int length = snprintf(line, sizeof line, format, args...);
    if (length <= 0) return;
    const std::size_t bytes =
        static_cast<std::size_t>(length) < sizeof line ? static_cast<std::size_t>(length) : sizeof line - 1;
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, bytes);
}

// Why userfaultfd cannot commit here, or nullptr when it can (then it is
// started).
const char* uffd_refusal() {
#if defined(VMHEAP_VALGRIND)
    // Memcheck knows nothing of the userfaultfd ioctls.
    return "valgrind builds commit with mprotect";
#else
    const int refused = uffd_backend::start();
    return refused == 0 ? nullptr : strerror(refused);
#endif
}

}  // namespace

namespace {

__attribute__((noinline)) CommitMethod choose_once() {
    const pid_t self = getpid();
    for (;;) {
        pid_t seen = kUnchosen;
        if (g_choice.compare_exchange_strong(seen, self, std::memory_order_acq_rel)) {
            t_choosing = true;
            g_method = choose_commit_method(g_commit_setting_set ? g_commit_setting : nullptr);
            if (g_show_choice) notice(kShowText, method_name(g_method));
            t_choosing = false;
            g_choice.store(kChosen, std::memory_order_release);
            return g_method;
        }
        if (seen == kChosen) return g_method;
        if (t_choosing) return CommitMethod::Mprotect;
        if (seen != self) {
            g_choice.compare_exchange_strong(seen, kUnchosen, std::memory_order_acq_rel);  // the parent's
        } else {
            sched_yield();
        }
    }
}

void read_commit_settings() {
    const char* setting = getenv(kCommitSetting);
    g_commit_setting_set = setting != nullptr;
    if (setting != nullptr) {
        strncpy(g_commit_setting, setting, sizeof g_commit_setting - 1);
        g_commit_setting[sizeof g_commit_setting - 1] = '\0';
    }
    const char* show = getenv(kShowSetting);
    g_show_choice = show != nullptr && *show != '\0' && strcmp(show, "0") != 0;
}

}  // namespace

// Without the fault handler nothing is chosen: reservations are made with
// mprotect, or with what use_commit_method asked for.
CommitMethod commit_method() {
    if (g_choice.load(std::memory_order_acquire) == kChosen || !g_installed) return g_method;
    return choose_once();
}

CommitMethod choose_commit_method(const char* setting) {
    const bool unset = setting == nullptr || *setting == '\0';
    if (!unset && strcmp(setting, "mprotect") == 0) return CommitMethod::Mprotect;
    // The choice runs inside the first call that reserves, which succeeds
    // either way: a refused probe must not leave its errno to the caller.
    const int saved = errno;
    const char* refusal = uffd_refusal();
    errno = saved;
    const CommitMethod chosen = refusal == nullptr ? CommitMethod::Uffd : CommitMethod::Mprotect;
    if (unset) return chosen;
    if (strcmp(setting, "uffd") != 0) {
        notice(kUnknownSetting, setting, method_name(chosen));
    } else if (refusal != nullptr) {
        notice(kCannotForce, refusal, method_name(chosen));
    }
    return chosen;
}

bool use_commit_method(CommitMethod method) {
    commit_method();  // a choice still to come would undo this one
    if (method == CommitMethod::Uffd && uffd_refusal() != nullptr) return false;
    g_method = method;
    g_choice.store(kChosen, std::memory_order_release);
    return true;
}

// ---------------------------------------------------------------------------
// Guarded sections

namespace {

// The thread's chain (guard_chain.h), and the mapping that last held its
// stack pointer at a fault. Initial-exec TLS: touching them never
// allocates, which matters because the fault handler is their first reader
// on some threads.
__attribute__((tls_model("initial-exec"))) thread_local ChainHead t_chain = {nullptr, nullptr};
__attribute__((tls_model("initial-exec"))) thread_local Mapping t_stack = {0, 0, 0, false};

// What the handler knows of the fault it is dispatching, for
// fault_page_state: the record it made and how the page refused the access.
enum class Refusal { MissingPage, Denied, Read, Write };
struct Dispatch {
    const EXCEPTION_RECORD* record;
    Refusal refusal;
};
__attribute__((tls_model("initial-exec"))) thread_local Dispatch t_dispatch = {nullptr, Refusal::Read};

struct sigaction g_previous[2];  // SIGSEGV, SIGBUS

#if defined(__x86_64__)
constexpr int kInstruction = REG_RIP;
constexpr int kStackPointer = REG_RSP;
#else
constexpr int kInstruction = REG_EIP;
constexpr int kStackPointer = REG_ESP;
#endif
// The page-fault error code's bits: a write, an instruction fetch.
constexpr long kWriteFault = 2, kFetchFault = 16;

int slot_of(int signo) { return signo == SIGSEGV ? 0 : 1; }

const greg_t* registers_of(const void* context) {
    return static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
}

// The access that faulted, as Windows gives it in ExceptionInformation[0]:
// 0 read, 1 write, 8 execute.
constexpr std::uintptr_t kReadAccess = 0, kWriteAccess = 1, kExecuteAccess = 8;

std::uintptr_t access_of(const void* context) {
    const long error = static_cast<long>(registers_of(context)[REG_ERR]);
    return (error & kFetchFault) ? kExecuteAccess : (error & kWriteFault) ? kWriteAccess : kReadAccess;
}

void fill_record(int signo, uffd_backend::FaultKind kind, std::uintptr_t access, const siginfo_t* info,
                 void* context, EXCEPTION_RECORD& record) {
    record = EXCEPTION_RECORD{};
    record.ExceptionCode = signo == SIGSEGV || kind == uffd_backend::FaultKind::MissingPage
                               ? EXCEPTION_ACCESS_VIOLATION
                               : EXCEPTION_IN_PAGE_ERROR;
    record.NumberParameters = 2;
    record.ExceptionInformation[1] = reinterpret_cast<std::uintptr_t>(info->si_addr);
    record.ExceptionAddress = reinterpret_cast<void*>(registers_of(context)[kInstruction]);
    record.ExceptionInformation[0] = access;
}

Refusal refusal_of(uffd_backend::FaultKind kind, std::uintptr_t access) {
    switch (kind) {
        case uffd_backend::FaultKind::MissingPage: return Refusal::MissingPage;
        case uffd_backend::FaultKind::Refused: return Refusal::Denied;
        case uffd_backend::FaultKind::Plain: break;
    }
    return access == kWriteAccess ? Refusal::Write : Refusal::Read;
}

// A frame lies in the part of this thread's stack that the fault's stack
// pointer has left when it is below that pointer and in the mapping that
// holds it. (No live frame lies in the red zone below the pointer: only a
// function that calls nothing keeps locals there, and a function that holds
// a section calls EnterGuardedSection, which is never inlined.) The mapping is read again only when the
// stack pointer has left the one last read, or the frame lies in the
// unmapped stretch below it, into which a stack grows; a frame elsewhere
// (in memory the caller allocated) is never dead.
bool frame_is_dead(const GuardFrame* frame, const void* context) {
    const std::uintptr_t sp = static_cast<std::uintptr_t>(registers_of(context)[kStackPointer]);
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(frame);
    if (at >= sp || sp - at < sizeof(GuardFrame)) return false;
    Mapping& stack = t_stack;
    const bool stale = sp < stack.low || sp >= stack.high || (at >= stack.floor && at < stack.low);
    if (stale && !find_mapping(sp, &stack)) {
        stack = Mapping{0, 0, 0, false};
        return false;
    }
    return at >= stack.low;
}

// A fault no section took goes to whoever handled it before us, as the
// kernel would have delivered it there (posix_chain.cpp). Not inlined: its
// frame stays off the stack of the faults the sections take.
__attribute__((noinline)) void pass_on(int signo, siginfo_t* info, void* context) {
    chain_fault(g_previous[slot_of(signo)], signo, info, context);
}

// A fault of a userfaultfd reservation (posix_commit.h) is what that method
// makes of it: its missing pages raise SIGBUS, which the sections and
// whoever the fault is passed on to see as an access violation.
void on_fault(int signo, siginfo_t* info, void* context) {
    // A store into the log's mapping after another process cut the file.
    if (_LogSinkFault(info->si_addr) != 0) return;
    const int saved_errno = errno;
    const std::uintptr_t access = access_of(context);
    const uffd_backend::Fault fault(signo, info, access == kWriteAccess);
    EXCEPTION_RECORD record;
    fill_record(signo, fault.kind(), access, info, context, record);
    _EXCEPTION_POINTERS pointers{&record, context};
    const Dispatch outer_dispatch = t_dispatch;
    t_dispatch = Dispatch{&record, refusal_of(fault.kind(), access)};
    const int verdict = chain_offer(t_chain, &pointers, &frame_is_dead, context);
    t_dispatch = outer_dispatch;
    if (verdict == EXCEPTION_CONTINUE_EXECUTION) {
        errno = saved_errno;
        return;
    }
    // The process may end of it: the lines of the call it came in, the
    // filter's decline among them, go out first.
    log::flush_current_call();
    if (fault.kind() == uffd_backend::FaultKind::MissingPage) {
        uffd_backend::pass_on_missing_page(info, context, &pass_on);
    } else {
        pass_on(signo, info, context);
    }
    errno = saved_errno;
}

}  // namespace

// The records are the ones fill_record made, in the shapes vmheap.h gives.
bool access_violation_at(const _EXCEPTION_POINTERS* pointers, std::uintptr_t* address) {
    if (pointers == nullptr || pointers->ExceptionRecord == nullptr) return false;
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2) return false;
    if (record.ExceptionInformation[0] == kExecuteAccess) return false;
    *address = record.ExceptionInformation[1];
    return true;
}

// For a fault this thread's handler is dispatching, the signal says most:
// a missing page, or a read of a page that cannot be read, is a first
// touch; a write is one only when the page cannot be read either, and
// otherwise the page's mapping tells a page committed since (writable now)
// from one that refuses writes. Under mprotect a page its owner made
// inaccessible cannot be told from an uncommitted one. A record made
// elsewhere is judged by the page alone.
PageState fault_page_state(const _EXCEPTION_POINTERS* pointers, std::uintptr_t page) {
    const void* const at = reinterpret_cast<const void*>(page);
    if (pointers->ExceptionRecord != t_dispatch.record) {
        return is_committed(at) ? PageState::Committed : PageState::Uncommitted;
    }
    switch (t_dispatch.refusal) {
        case Refusal::MissingPage:
        case Refusal::Read: return PageState::Uncommitted;
        case Refusal::Denied: return PageState::Committed;
        case Refusal::Write: break;
    }
    if (!is_committed(at)) return PageState::Uncommitted;
    Mapping mapping;
    return find_mapping(page, &mapping) && mapping.writable ? PageState::RunAgain : PageState::Committed;
}

void abandon(const char* text) {
    tell(text);
    abort();
}

void install_fault_handler() {
    if (g_installed) return;
    read_commit_settings();
    g_choice.store(kUnchosen, std::memory_order_release);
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
    // Bound now: a lazy binding on the first fault would take kilobytes of
    // the signal stack. The probe's descriptor is opened now too, once.
    _LogSinkFault(nullptr);
    probe_descriptor();
    sigaction(SIGSEGV, &action, &g_previous[0]);
    sigaction(SIGBUS, &action, &g_previous[1]);
    g_installed = true;
}

void remove_fault_handler() {
    if (!g_installed) return;
    sigaction(SIGSEGV, &g_previous[0], nullptr);
    sigaction(SIGBUS, &g_previous[1], nullptr);
    g_installed = false;
    close_probe();
    uffd_backend::stop();
    g_method = CommitMethod::Mprotect;
    g_choice.store(kUnchosen, std::memory_order_release);
}

}  // namespace vmheap::platform

// The fault handler reads and mends the chain on this thread, between any
// two instructions: a frame is whole before it joins the chain, and the
// chain changes exactly where a section begins and ends. The signal fences
// keep the compiler (which may inline these at link time) from moving the
// accesses of the section across either change, or dropping a pair of them
// as stores that seem to undo each other. Never inlined: see frame_is_dead.
__attribute__((noinline)) void EnterGuardedSection(GuardFrame* frame) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    vmheap::platform::chain_enter(vmheap::platform::t_chain, frame);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

__attribute__((noinline)) void LeaveGuardedSection(GuardFrame* frame) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    vmheap::platform::chain_leave(vmheap::platform::t_chain, frame);
    std::atomic_signal_fence(std::memory_order_seq_cst);
}
