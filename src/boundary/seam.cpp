// The test seam of the platform layer, the same for every backend.
#include "boundary/backend.h"

namespace vmheap::platform {

namespace {
FailHook g_fail_hook = nullptr;
void* g_fail_context = nullptr;
}  // namespace

bool seam_fails(Op op, std::size_t bytes) {
    return g_fail_hook != nullptr && g_fail_hook(op, bytes, g_fail_context);
}

void set_fail_hook(FailHook hook, void* context) {
    g_fail_hook = hook;
    g_fail_context = context;
}

}  // namespace vmheap::platform
