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
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "parse.h"
#include "reader.h"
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
    // Keep the history that summary reports: one record per region and heap
    // that ever lived and per failed allocation. Without it the replay's
    // memory is the state alone, however long the log.
    bool history = true;
    // Keep a copy of the state as it was just before the last release of
    // this heap, for its picture; -1: none.
    int snapshotHeap = -1;
};

enum class Ending {
    ShutDown,       // the shut-down line, and nothing after it but refused calls
    StartupFailed,  // the start-up failure line alone
    Crash,          // the log stops between calls, without the shut-down line
    InsideCall,     // the log stops in the middle of a call's lines
    TornLine,       // the log stops inside a line: the process died while writing it
    LostLine,       // zero bytes stand where a line was being written when the process died
    BadLine,        // a line the library does not write there
    Stopped,        // Options::untilLine reached
};

struct Problem {
    int line = 0;             // line of the file
    std::string found;        // the line as it stands, or empty at the end of the log
    std::string expected;     // what the replay expected instead
    std::uint64_t bytes = 0;  // the line's length in the file (`found` keeps its start only)
};

// The last failed allocation replayed: its failure line, and whether the
// list region's line stood before it.
struct LastFailure {
    int line = 0;
    FailureKind kind = FailureKind::NoFitOrRefused;
};

// The state at one line of the file, with the kind of the last line
// replayed up to it.
struct Snapshot {
    bool taken = false;
    State state;
    int lastLine = 0;
    Kind lastKind = Kind::Unknown;
    LastFailure failure;
};

struct Replay {
    State state;
    History history;
    Ending ending = Ending::Crash;
    Problem problem;                       // set for BadLine, InsideCall, TornLine and LostLine
    int lastLine = 0;                      // last line of the file replayed
    Kind lastKind = Kind::Unknown;         // the last line replayed
    LastFailure failure;                   // the last failed allocation
    std::map<Kind, std::uint64_t> counts;  // lines of each kind replayed
    Snapshot beforeRelease;                // see Options::snapshotHeap
};

// The next line of the log into its argument; false at the end.
using NextLine = std::function<bool(LogLine&)>;

Replay replay(const NextLine& next, const Options& options);
Replay replay(LineReader& reader, const Options& options);
Replay replay(const std::vector<LogLine>& lines, const Options& options);

// Whether the ending is a crash's: the process died, between calls, inside
// one, or while writing a line.
bool crashed(Ending ending);

// A line with its tabs and line feed spelt out and every other byte outside
// printable ASCII as \xNN, for messages.
std::string visible(const std::string& text);
// The same, cut after about `limit` bytes of output, with the line's
// length in the file said after the cut; a line of megabytes shows its
// first bytes only.
std::string visible_start(const std::string& text, std::uint64_t bytes, std::size_t limit = 200);

}  // namespace vmlog
