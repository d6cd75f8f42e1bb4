// The command line of vmheap-log: check, summary, leaks and map.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vmlog {

// Exit codes.
constexpr int kExitOk = 0;       // check: consistent, and the log ends with the shut-down line
constexpr int kExitBadLine = 1;  // a line the library does not write there
constexpr int kExitCrash = 2;    // a crash's log: no shut-down line, or a line cut or lost to zero bytes
constexpr int kExitUsage = 3;    // bad arguments, an unreadable log, no such heap

// Runs one command; `args` excludes the program name.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vmlog
