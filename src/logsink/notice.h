// The one line a sink writes on standard error when it keeps no log: which
// file, why, and that logging is off. Both sinks take their texts from here,
// so that the line reads the same on every platform:
//
//   vmheap: no log in /path/mem.log: it is not a regular file; logging is off
//
// The line is made of pieces (kPrefix, the path, kMiddle, the reason,
// kSuffix) so that a sink can write it without a buffer of its own, which
// matters where the full disk is found: on a fault path.
#pragma once

namespace logsink::notice {

constexpr char kPrefix[] = "vmheap: no log in ";
constexpr char kMiddle[] = ": ";
constexpr char kSuffix[] = "; logging is off\n";

// The reasons. A failed open adds the system's own text after kCannotOpen.
constexpr char kNotRegular[] = "it is not a regular file";
constexpr char kOtherOwner[] = "it belongs to another user";
constexpr char kOtherLinks[] = "it has other hard links";
constexpr char kHeldElsewhere[] = "another program holds it exclusively";
constexpr char kCannotShare[] = "another process writes it and its counter cannot be shared";
constexpr char kDiskFull[] = "the disk is full";
constexpr char kCannotOpen[] = "it cannot be opened: ";

}  // namespace logsink::notice
