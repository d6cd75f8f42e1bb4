// The reasons a call reads back, and their texts.
#include "core/reason.h"
#include "vmheap.h"

namespace {

// Indexed directly by reason code, so the order of the texts must follow the numeric order of the
// reasons.
constexpr const char* kTexts[] = {
    "no failure",
    "the library is not initialised",
    "a pointer argument is NULL",
    "the handle names no object",
    "the handle names an object of another kind",
    "the size is out of range",
    "no handle is free",
    "no address space is left for the size",
    "the platform refused to commit a page",
    "the heap's list region is full",
    "no free stretch is large enough",
    "the pointer is not a block in use",
    "a call from a signal handler inside a call was refused",
};
// Catches a missing or surplus text (13 texts, last code 12), but not two texts in swapped order.
static_assert(sizeof kTexts / sizeof kTexts[0] == VMHEAP_REASON_NESTED_CALL + 1, "a text for every reason");

}  // namespace

// Meaningful only after a call has answered its failure value, since a success leaves an older
// reason standing.
int GetVmheapReason() { return vmheap::platform::thread_reason(); }

const char* VmheapReasonText(int code) {
    // The code is a signed int from the caller, so both ends are checked before indexing: -1 and
    // 13 get the fallback.
    if (code < 0 || code > VMHEAP_REASON_NESTED_CALL) return "unknown reason";
    return kTexts[code];
}
