// Replaying a log: every line is checked against what the library's rules
// predict from the state the lines before it built, and applied to it.
//
// The log leaves some things out (the allocated line has no address, the
// freed line and the failure lines no handle), so the replay derives them:
// the block's address is where best fit puts it, a freed block is the heap's
// block at that address, and a handle-less failure is pinned on a heap only
// when the lines around it allow just one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "parse.h"
#include "state.h"

namespace vmlog {

struct Options {
    // Bytes of a heap's list region per block record; 0: the build's own
    // (16 on 32-bit builds, 32 on 64-bit builds).
    std::uint64_t recordSize = 0;
    // Replay only the lines of the file up to this line; 0: all of them.
    int untilLine = 0;
    // Also accept the internal handle operations called on their own, as
    // white-box tests call them: a handle and record taken with nothing
    // reserved or created under it, or given back without a release.
    bool whiteBox = false;
};

enum class Ending {
    ShutDown,       // the shut-down line, and nothing after it but refused calls
    StartupFailed,  // the start-up failure line alone
    Crash,          // the log stops between calls, without the shut-down line
    InsideCall,     // the log stops in the middle of a call's lines
    BadLine,        // a line the library does not write there
    Stopped,        // Options::untilLine reached
};

struct Problem {
    int line = 0;          // line of the file
    std::string found;     // the line as it stands, or empty at the end of the log
    std::string expected;  // what the replay expected instead
};

struct Replay {
    State state;
    History history;
    Ending ending = Ending::Crash;
    Problem problem;                       // set for BadLine and InsideCall
    int lastLine = 0;                      // last line of the file replayed
    std::map<Kind, std::uint64_t> counts;  // lines of each kind replayed
};

Replay replay(const std::vector<LogLine>& lines, const Options& options);

// A line with its tabs and line feed spelt out, for messages.
std::string visible(const std::string& text);

}  // namespace vmlog
