// The full-check build (VMHEAP_FULL_CHECK): every exported heap call ends
// with the heap validator, and the internal preconditions below are
// checked, each with the reason it must hold. A broken one shows its reason
// in the error box and aborts. In other builds all of it compiles away.
#pragma once

namespace vmheap {

#if defined(VMHEAP_FULL_CHECK)
constexpr bool kFullCheck = true;
#else
constexpr bool kFullCheck = false;
#endif

// Whether the library was built so (for tests, which are built without the
// option themselves).
bool full_check_built();

// Shows `why` and aborts.
[[noreturn]] void full_check_failed(const char* why);
// Runs the validator on the heap under `handle`, when one lives there.
void full_check_heap(unsigned long handle);

// A precondition of the full-check build: `holds`, because `why`.
inline void expect(bool holds, const char* why) {
    if constexpr (kFullCheck) {
        if (!holds) full_check_failed(why);
    }
}

// Validates the heap under *handle when the exported call that made it
// returns, whatever way it leaves.
class CheckAtExit {
public:
    explicit CheckAtExit(const unsigned long* handle) : handle_(handle) {}
    ~CheckAtExit() {
        if constexpr (kFullCheck) {
            if (handle_ != nullptr) full_check_heap(*handle_);
        }
    }
    CheckAtExit(const CheckAtExit&) = delete;
    CheckAtExit& operator=(const CheckAtExit&) = delete;

private:
    const unsigned long* handle_;
};

}  // namespace vmheap
