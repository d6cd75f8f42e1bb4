// Load and unload of the shared library on POSIX: the fault handler goes in
// first, whatever start-up answers, so that a fault can reach ExpFilter even
// in an uninitialised library; it comes out last. A refused attach cannot
// refuse a load here: the library then stays uninitialised and every call
// answers its failure value.
#include "boundary/platform.h"
#include "core/state.h"

namespace {

__attribute__((constructor)) void on_load() {
    vmheap::platform::install_fault_handler();
    vmheap::DllMain(nullptr, vmheap::kProcessAttach, nullptr);
}

__attribute__((destructor)) void on_unload() {
    vmheap::DllMain(nullptr, vmheap::kProcessDetach, nullptr);
    vmheap::platform::remove_fault_handler();
}

}  // namespace
