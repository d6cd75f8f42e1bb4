// The sink's part of the process's SIGSEGV/SIGBUS handler (POSIX only).
//
// A line is stored into a shared mapping of the log file. When another
// process cuts the file under that mapping, the store raises SIGBUS. The
// sink installs no handler of its own: the process's fault handler (vmheap's,
// or a host's that uses the sink alone) asks the sink first: an address inside one of the
// sink's windows is the sink's own fault. The sink then moves this process to
// positional writes for the rest of its life and puts anonymous memory under
// every window, so the interrupted store completes harmlessly; the writer
// sees the switch once its copy is done and writes its line again with
// pwrite. Async-signal-safe; errno is kept.
#pragma once

#include "logsink.h"

extern "C" {

// 1 when `address` lies in one of the sink's windows (the fault is then
// dealt with and the access may run again), 0 for any other address.
LOGSINK_API int _LogSinkFault(const void* address);
}
