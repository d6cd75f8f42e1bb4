// Handing on a fault that no guarded section took (posix_chain.cpp). Only
// the POSIX backend includes this.
#pragma once

#include <signal.h>

namespace vmheap::platform {

// Delivers signal `signo`, which our handler caught, to `previous`, the
// action installed before ours, the way the kernel would have delivered it
// had ours never been installed. A one-shot action (SA_RESETHAND) is reset
// in `previous` itself, so the next fault finds the default action there.
// Called from the fault handler, with the handler's own arguments.
void chain_fault(struct sigaction& previous, int signo, siginfo_t* info, void* context);

}  // namespace vmheap::platform
