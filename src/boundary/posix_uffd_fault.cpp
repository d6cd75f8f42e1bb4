// How the faults of the userfaultfd method's reservations reach the guarded
// sections (posix.cpp's handler): a missing page's SIGBUS is the access
// violation an uncommitted mprotect page raises, a write to it marks the
// page for a fill that will not fault again, and one that no section takes
// goes on as that SIGSEGV. Everything here runs in the fault handler: no
// allocation, no lock.
#include <pthread.h>
#include <signal.h>

#include <cstdint>

#include "boundary/backend.h"
#include "boundary/posix_commit.h"

namespace vmheap::platform::uffd_backend {

namespace {

// The page that a write on this thread waits on (Fault), or nullptr.
__attribute__((tls_model("initial-exec"))) thread_local const void* t_write_page = nullptr;

const void* page_of(const void* address) {
    return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page_size() - 1));
}

// holds() is asked at most once a fault: a SIGSEGV is never a missing page.
FaultKind kind_of(int signo, const siginfo_t* info) {
    if (!in_use()) return FaultKind::Plain;
    if (signo == SIGBUS) {
        return info->si_code == BUS_ADRERR && holds(info->si_addr) ? FaultKind::MissingPage
                                                                   : FaultKind::Plain;
    }
    return signo == SIGSEGV && holds(info->si_addr) ? FaultKind::Refused : FaultKind::Plain;
}

}  // namespace

Fault::Fault(int signo, const siginfo_t* info, bool write)
    : kind_(kind_of(signo, info)), outer_(t_write_page) {
    t_write_page = kind_ == FaultKind::MissingPage && write ? page_of(info->si_addr) : nullptr;
}

Fault::~Fault() { t_write_page = outer_; }

bool write_waits_on(const void* page) { return page == t_write_page; }

// Not inlined, as posix.cpp's pass_on: its frame stays off the stack of the
// faults the sections take.
__attribute__((noinline)) void pass_on_missing_page(siginfo_t* info, void* context,
                                                    void (*pass_on)(int, siginfo_t*, void*)) {
    siginfo_t as_segv = *info;
    as_segv.si_signo = SIGSEGV;
    as_segv.si_code = SEGV_ACCERR;
    pass_on(SIGSEGV, &as_segv, context);
    struct sigaction now {};
    if (sigaction(SIGSEGV, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return;
    sigset_t segv;
    sigemptyset(&segv);
    sigaddset(&segv, SIGSEGV);
    pthread_sigmask(SIG_UNBLOCK, &segv, nullptr);
    raise(SIGSEGV);
}

}  // namespace vmheap::platform::uffd_backend
