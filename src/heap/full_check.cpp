// The full-check build's two helpers. The validator's scratch is a fixed
// buffer of this file's own, so checking takes no platform call the
// fault-injection seam could count or refuse; heaps too large for it go
// unchecked.
#include "heap/full_check.h"

#include <cstdint>
#include <cstdlib>

#include "boundary/platform.h"
#include "heap/heap.h"
#include "heap/validate.h"

namespace vmheap {

bool full_check_built() { return kFullCheck; }

void full_check_failed(const char* why) {
    platform::show_error(why);
    std::abort();
}

#if defined(VMHEAP_FULL_CHECK)
namespace {
constexpr std::size_t kScratchWords = std::size_t{1} << 20;
std::uint64_t g_scratch[kScratchWords];
platform::Lock g_scratch_lock;  // calls on different heaps check at the same time
}  // namespace

void full_check_heap(unsigned long handle) {
    if (live_heap(handle) == nullptr) return;
    const std::size_t words = heap_scratch_words(handle);
    if (words > kScratchWords) return;
    platform::lock(g_scratch_lock);
    const char* broken = ValidateHeap(handle, g_scratch, words);
    platform::unlock(g_scratch_lock);
    if (broken != nullptr) full_check_failed(broken);
}
#else
void full_check_heap(unsigned long /*handle*/) {}
#endif

}  // namespace vmheap
