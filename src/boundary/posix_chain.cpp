// Chaining a fault that is not ours to the action installed before our
// handler, as the kernel would have delivered it to that action:
//
// - a handler runs with what the kernel would block for it: the mask the
//   signal interrupted, plus the action's sa_mask, plus the signal itself
//   unless SA_NODEFER; our own mask comes back when it returns. It gets
//   the siginfo and context when it asked for them (SA_SIGINFO), else the
//   signal number alone. SA_RESETHAND resets the action to the default
//   before the call.
// - the default action, and an ignored synchronous fault (which the kernel
//   does not ignore either), put the default disposition back and return:
//   the faulting access runs again and the process dies of the right
//   signal, with a core. A signal that was sent rather than raised by a
//   fault does not run again: the default action is then raised anew, and
//   an ignored one is dropped.
//
// Handlers are told apart by their pointers, never by the flags. Everything
// here is async-signal-safe.
#include "boundary/posix_chain.h"

#include <errno.h>
#include <pthread.h>
#include <ucontext.h>

namespace vmheap::platform {

namespace {

bool is_default(const struct sigaction& action) { return action.sa_handler == SIG_DFL; }
bool is_ignored(const struct sigaction& action) { return action.sa_handler == SIG_IGN; }

// si_code above 0 comes from the kernel (a fault, or SI_KERNEL); kill,
// tgkill and sigqueue give 0 or below.
bool raised_by_fault(const siginfo_t* info) { return info != nullptr && info->si_code > 0; }

void set_default_disposition(int signo) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signo, &fallback, nullptr);
}

void reset_to_default(struct sigaction& action) {
    action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
}

// What the kernel would block while `action` handles `signo`, delivered
// over the mask in `context`.
sigset_t mask_during(const struct sigaction& action, int signo, const void* context) {
    sigset_t mask = static_cast<const ucontext_t*>(context)->uc_sigmask;
    sigset_t added = action.sa_mask;
    sigorset(&mask, &mask, &added);
    if ((action.sa_flags & SA_NODEFER) == 0) sigaddset(&mask, signo);
    return mask;
}

}  // namespace

void chain_fault(struct sigaction& previous, int signo, siginfo_t* info, void* context) {
    if (is_default(previous) || is_ignored(previous)) {
        if (!raised_by_fault(info)) {
            if (is_ignored(previous)) return;
            set_default_disposition(signo);
            // Blocked until our handler returns, then the default action.
            const int saved = errno;
            raise(signo);
            errno = saved;
            return;
        }
        set_default_disposition(signo);
        return;
    }
    const struct sigaction handler = previous;
    if ((handler.sa_flags & SA_RESETHAND) != 0) reset_to_default(previous);
    const sigset_t during = mask_during(handler, signo, context);
    sigset_t ours;
    pthread_sigmask(SIG_SETMASK, &during, &ours);
    if ((handler.sa_flags & SA_SIGINFO) != 0) {
        handler.sa_sigaction(signo, info, context);
    } else {
        handler.sa_handler(signo);
    }
    pthread_sigmask(SIG_SETMASK, &ours, nullptr);
}

}  // namespace vmheap::platform
