// The counter of a log file on POSIX: the record that every process writing
// the file shares (in a shared-memory object named after the file, or in
// memory that only forked children share), and the phases of its word.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace logsink::posix {

// The counter word: the phase in its top two bits, the next free file
// offset below them.
constexpr unsigned kPhaseShift = sizeof(std::size_t) * CHAR_BIT - 2;
constexpr std::size_t kOffsetMask = (std::size_t{1} << kPhaseShift) - 1;
enum Phase : std::size_t {
    kOpen = 0,     // writers copy into the mapping
    kClosing = 1,  // the file is being cut; writers wait
    kClosed = 2,   // writers pwrite at their offsets, the file stays exact
    kFull = 3,     // (answer of take_range only) no room: drop the line
};

// Shared by every process that writes the file, and by forked children.
// Invariant: (state & kOffsetMask) <= allocated, both only grow while the
// phase is kOpen or kClosed; bytes below `allocated` are preallocated.
struct Shared {
    std::atomic<std::size_t> state;      // phase << kPhaseShift | end of the lines taken
    std::atomic<std::size_t> allocated;  // file bytes preallocated (kOffsetMask: no preallocation)
    std::atomic<int> mappers;            // window maps under way, which a closer waits for
    std::atomic<int> writers;            // processes that opened the file and have not closed it
    std::uint32_t layout;                // kLayout, set before any other process can see the object
};
// Tells an object of this layout and word size from one of another build
// under the same name, which is neither joined nor removed.
constexpr std::uint32_t kLayout = 0x766d0100u + sizeof(std::size_t);
static_assert(std::atomic<std::size_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the counter is shared across processes");

inline std::size_t phase_of(std::size_t state) { return state >> kPhaseShift; }
inline std::size_t with_phase(std::size_t state, Phase phase) {
    return (state & kOffsetMask) | (phase << kPhaseShift);
}

// The most bytes the file may hold: RLIMIT_FSIZE, read whenever the file is
// to grow. Growing it past the limit raises SIGXFSZ, whose default action
// ends the process; the log stops at the limit instead, as at a full disk.
inline std::size_t size_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= static_cast<rlim_t>(kOffsetMask)) {
        return kOffsetMask;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace logsink::posix
