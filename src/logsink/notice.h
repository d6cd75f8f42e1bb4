// The one line a sink writes on standard error when it keeps no log: which
// file, why, and that logging is off. Both sinks take their texts from here,
// so that the line reads the same on every platform:
//
//   vmheap: no log: /path/mem.log: not a regular file; logging is off
//
// The line is made of pieces (kPrefix, the path, kMiddle, the reason,
// perhaps kDetailOpen, the system's words and kDetailClose, then kSuffix),
// so that a sink can write it without a buffer of its own: the full disk is
// found on a line's way, perhaps on a fault path.
#pragma once

namespace logsink::notice {

constexpr char kPrefix[] = "vmheap: no log: ";
constexpr char kMiddle[] = ": ";
constexpr char kSuffix[] = "; logging is off\n";
constexpr char kDetailOpen[] = " (";
constexpr char kDetailClose[] = ")";

// The reasons. A failed open may add the system's own words in parentheses.
constexpr char kNotRegular[] = "not a regular file";
constexpr char kOtherOwner[] = "owned by another user";
constexpr char kOtherLinks[] = "a file with more than one link";
constexpr char kHeldElsewhere[] = "held by another program";
constexpr char kCannotShare[] = "cannot be shared";
constexpr char kCannotWrite[] = "cannot be written";
constexpr char kCannotOpen[] = "cannot be opened";

}  // namespace logsink::notice
