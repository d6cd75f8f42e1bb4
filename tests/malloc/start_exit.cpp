// Allocations before main and after the allocator's library has shut down:
// a constructor of the program allocates before main runs (more than a
// small arena holds, too), main resizes and frees those blocks; an exit
// handler registered before main's first allocation, and a static object's
// destructor, run after the library's own exit handler, and allocate,
// resize the blocks main left them and free. Each prints what it saw.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

char* g_early = nullptr;        // made before main
char* g_early_large = nullptr;  // made before main, larger than an arena
char* g_for_exit = nullptr;     // made in main, resized at exit
constexpr size_t kEarlyLarge = size_t{3} << 20;

bool holds(const char* p, char c, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != c) return false;
    return true;
}

__attribute__((constructor)) void before_main() {
    g_early = static_cast<char*>(malloc(100));
    memset(g_early, 'e', 100);
    g_early_large = static_cast<char*>(malloc(kEarlyLarge));
    memset(g_early_large, 'L', kEarlyLarge);
}

void at_exit() {
    char* fresh = static_cast<char*>(malloc(200));
    memset(fresh, 'x', 200);
    g_for_exit = static_cast<char*>(realloc(g_for_exit, 100000));
    const bool kept = holds(g_for_exit, 'm', 3000);
    memset(g_for_exit, 'z', 100000);
    free(fresh);
    free(g_for_exit);
    char* zeroed = static_cast<char*>(calloc(50, 20));
    printf("exit handler: resized block kept its bytes: %s, calloc zeroed: %s\n", kept ? "yes" : "no",
           holds(zeroed, 0, 1000) ? "yes" : "no");
    free(zeroed);
}

struct AtTeardown {
    char* block = nullptr;
    ~AtTeardown() {
        const bool kept = holds(block, 's', 64);
        block = static_cast<char*>(realloc(block, 5000));
        const bool still = holds(block, 's', 64);
        free(block);
        printf("static destructor: block kept its bytes: %s, and resized: %s\n", kept ? "yes" : "no",
               still ? "yes" : "no");
        fflush(stdout);
    }
} g_teardown;

}  // namespace

int main() {
    atexit(at_exit);
    const bool early_ok = holds(g_early, 'e', 100) && holds(g_early_large, 'L', kEarlyLarge);
    g_early = static_cast<char*>(realloc(g_early, 10000));
    const bool moved_ok = holds(g_early, 'e', 100);
    free(g_early);
    free(g_early_large);
    printf("before main: blocks held their bytes: %s, resized in main: %s\n", early_ok ? "yes" : "no",
           moved_ok ? "yes" : "no");
    g_for_exit = static_cast<char*>(malloc(3000));
    memset(g_for_exit, 'm', 3000);
    g_teardown.block = static_cast<char*>(malloc(64));
    memset(g_teardown.block, 's', 64);
    return 0;
}
