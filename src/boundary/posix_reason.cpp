// The thread's failure reason on POSIX: an initial-exec TLS word, which the
// loader places with the thread, so that no first touch allocates.
#include "boundary/platform.h"

namespace {
__attribute__((tls_model("initial-exec"))) __thread int t_reason = 0;
}  // namespace

namespace vmheap::platform {

void set_thread_reason(int code) { t_reason = code; }
int thread_reason() { return t_reason; }

}  // namespace vmheap::platform
