// When heap calls may be made. The library starts when it is loaded and,
// at exit, shuts down in an exit handler that it registers at its first
// call. A first call before the C runtime has registered its own teardown
// (the loader's destructors) would put that handler after the teardown:
// the library would then take the exit for an unload and give its heaps
// back, while the C runtime still flushes stdio buffers that live in them.
// So the heaps serve from the program's main on (the start of main is seen
// through __libc_start_main, which the program calls first), and the arena
// and mapped blocks serve before.
//
// At the first heap an exit handler of this layer is registered, right
// after the library's own, so that it runs just before the library shuts
// down: from then on every call first asks the library whether it is still
// up (a query that writes no line), and once it is down no heap call is
// made again. Its blocks stay where they are.
#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>

#include "malloc/layer.h"
#include "vmheap_c.h"

namespace vmheap_malloc {

namespace {

enum Phase : int {
    kBeforeMain,  // arena and mapped blocks only
    kServing,     // heaps
    kClosing,     // heaps, each call asking first whether the library is up
    kDown,        // the library shut down or never started: no heap call
};
std::atomic<int> g_phase{kBeforeMain};

__attribute__((tls_model("initial-exec"))) __thread int t_inside = 0;

// No handle is this large: the query fails, and its reason tells whether
// the library is up (a bad handle) or down (not initialised).
constexpr unsigned long kNoSuchHandle = 127;

bool library_is_up() {
    const InsideLibrary inside;
    vmheap_get_zent_error(kNoSuchHandle);
    return vmheap_last_reason() != VMHEAP_REASON_NOT_INITIALISED;
}

void start_closing() {
    int serving = kServing;
    g_phase.compare_exchange_strong(serving, kClosing);
}

using MainFunction = int (*)(int, char**, char**);
MainFunction g_main = nullptr;

int serving_main(int argc, char** argv, char** envp) {
    int before = kBeforeMain;
    g_phase.compare_exchange_strong(before, kServing);
    return g_main(argc, argv, envp);
}

// Destructors run after the exit handlers: by then the library may be down.
__attribute__((destructor)) void on_unload() { start_closing(); }

}  // namespace

InsideLibrary::InsideLibrary() { ++t_inside; }
InsideLibrary::~InsideLibrary() { --t_inside; }
bool inside_library() { return t_inside != 0; }

bool heaps_serve() {
    const int phase = g_phase.load(std::memory_order_relaxed);
    if (phase == kServing) return true;
    if (phase != kClosing) return false;
    if (library_is_up()) return true;
    library_is_down();
    return false;
}

void library_is_down() { g_phase.store(kDown, std::memory_order_relaxed); }

void watch_for_shut_down() { atexit(start_closing); }

}  // namespace vmheap_malloc

using StartMain = int (*)(vmheap_malloc::MainFunction, int, char**, void (*)(), void (*)(), void (*)(),
                          void*);

// The program's start: main is run through serving_main. The C library's
// own function does the work.
extern "C" __attribute__((visibility("default"))) int __libc_start_main(vmheap_malloc::MainFunction main,
                                                                        int argc, char** argv, void (*init)(),
                                                                        void (*fini)(), void (*rtld_fini)(),
                                                                        void* stack_end) {
    const auto next = reinterpret_cast<StartMain>(dlsym(RTLD_NEXT, "__libc_start_main"));
    vmheap_malloc::g_main = main;
    return next(vmheap_malloc::serving_main, argc, argv, init, fini, rtld_fini, stack_end);
}
