// The command line of vmheap-log: check, summary, leaks and map.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vmlog {

// Exit codes.
constexpr int kExitOk = 0;       // check: consistent, and the log ends with the shut-down line
constexpr int kExitBadLine = 1;  // a line the library does not write there
constexpr int kExitLeaks = 1;    // leaks: a log that shut down with regions, heaps or blocks still held
constexpr int kExitCrash = 2;    // a crash's log: no shut-down line, or a line cut or lost to zero bytes
constexpr int kExitUsage = 3;    // bad arguments, an unreadable log, no such heap, an output not written

// Runs one command; `args` excludes the program name. An `out` that cannot
// be written answers kExitUsage.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vmlog
