// The log as a second oracle: the lines the library wrote during one input
// are replayed by vmheap-log's replay (tools/vmheap-log), which checks each
// line against the library's rules and the state the lines before it built.
//
// Every input starts from a library in its start-up state, so the lines of
// one input, read after the start-up line, replay from scratch: the slice
// starts where the log stood when the input began, or at the file's start
// after an attach (which empties the file).
#pragma once

namespace vmheap::fuzz {

// The input begins: its lines start where the log stands now.
void log_slice_begins();

// The library attached (or failed to) and emptied the file.
void log_restarted();

// Replays this input's lines; fails on the first one the library's rules do
// not allow there. The log must stop between calls.
void check_log_slice();

}  // namespace vmheap::fuzz
