// The command line: arguments, the help text, and each command over one
// replay of the log.
#include "commands.h"

#include <fstream>

#include "arguments.h"
#include "reader.h"
#include "replay.h"
#include "report.h"
#include "svg.h"

namespace vmlog {

namespace {

// The project's version, from the build.
const char kVersion[] = VMHEAP_VERSION;

// Printed whole by run for -h or --help. The exit statuses told here are the constants of
// commands.h as check, map and run_command return them, so a change to either needs the other
// changed too.
const char kHelp[] =
    "usage: vmheap-log COMMAND LOG [options]\n"
    "\n"
    "Replays a mem.log written by vmheap into the state it describes: the\n"
    "handles, the regions and their committed pages, the heaps with their\n"
    "blocks in use and free stretches. Each line is checked against what the\n"
    "library's rules predict from the lines before it. LOG is a file, or -\n"
    "for standard input; it is read once, line by line.\n"
    "\n"
    "commands:\n"
    "  check      every line is one the library writes, consistent with the\n"
    "             replay, and the log ends with the shut-down line; frees of\n"
    "             pointers not in use (double frees, foreign pointers), which\n"
    "             the library refuses, are counted by kind on standard error,\n"
    "             each with its first line, and leave the log consistent\n"
    "  summary    counts of each line (refused frees apart from blocks freed),\n"
    "             failures by kind, peak committed pages\n"
    "             of each region, peak bytes in use of each heap, the\n"
    "             largest free stretch when each allocation failed, and the\n"
    "             heaps' bytes in use and committed over the log: their peaks\n"
    "             and ten points, each with the committed bytes' free share\n"
    "  leaks      regions and heaps still held at shut-down (or at the end of\n"
    "             a crashed log), the blocks in use grouped by heap and size,\n"
    "             the most bytes first, and the blocks in use in each heap,\n"
    "             with the line where each was taken\n"
    "  map        an SVG picture of one heap: map LOG --heap H [--at LINE]\n"
    "             -o FILE.svg; at LINE, the state its lines up to that line of\n"
    "             the file describe; by default the last line, or the line\n"
    "             before the heap's release when it is released by then;\n"
    "             -o - writes the picture to standard output\n"
    "\n"
    "options (--name value or --name=value; -- ends the options):\n"
    "  --format F       for check, summary and leaks: text (the default) or\n"
    "                   json, one object on one line of standard output\n"
    "  --record-size N  bytes of a heap's list region per block record, a power\n"
    "                   of two from 16 to 1024; by default 16 for a 32-bit\n"
    "                   build's log and 32 for a 64-bit build's (told from the\n"
    "                   control block's records); when a log fails under one\n"
    "                   size and replays under the other, check says so (for\n"
    "                   a file, which it reads again; not for standard input)\n"
    "  --white-box      also accept the internal handle operations called on\n"
    "                   their own, as the library's white-box tests call them\n"
    "  --heap H         for map: the heap's handle, 0 to 63\n"
    "  --at LINE        for map: a line of the file, from 1\n"
    "  -o, --output FILE  for map: the picture's file\n"
    "  -h, --help       this text\n"
    "  --version        the version of vmheap it reads the logs of\n"
    "\n"
    "threads and processes:\n"
    "  The lines of one call stand together (each reaches the log in one\n"
    "  range); the filter's lines of other threads' guarded sections over a\n"
    "  caller's region may stand anywhere, even among a call's lines or after\n"
    "  the shut-down line, and are placed by their handle; refused calls may\n"
    "  follow the shut-down line. Logs that several processes wrote into one\n"
    "  file (a program and its forked children) interleave their calls and\n"
    "  may be refused.\n"
    "\n"
    "exit status:\n"
    "  0  check: the log is consistent and ends with the shut-down line (or\n"
    "     holds only a failed start-up); leaks: nothing is held at shut-down,\n"
    "     or the log is a crash's; other commands: done\n"
    "  1  a line is not one the library writes there: check prints it with its\n"
    "     line number and what was expected (at most 200 bytes of it, bytes\n"
    "     outside printable ASCII as \\xNN); the other commands report the\n"
    "     state up to it. leaks: also a log that shut down with a caller's\n"
    "     region, a heap or a block still held\n"
    "  2  check: a crash's log: it ends without the shut-down line, or inside\n"
    "     a line, or zero bytes stand where a line was being written, the\n"
    "     process having crashed or been killed\n"
    "  3  bad arguments (a number out of range names its option), a log that\n"
    "     cannot be read or is a folder, no such heap, or an output that\n"
    "     cannot be written (a full disk, a closed pipe)\n";

// Shared by check, map and run_command, so a bad line reads the same whichever command met it. The
// callers come here only when the ending is BadLine, the case in which r.problem describes a line.
void print_problem(std::ostream& err, const std::string& name, const Replay& r) {
    err << name << ":" << r.problem.line << ": " << describe_ending(r) << "\n";
    err << "  found:    " << visible_start(r.problem.found, r.problem.bytes) << "\n";
    err << "  expected: " << r.problem.expected << "\n";
}

// The number of the log's last line: the lines the replay left are read
// to the end, split but not recognised.
int count_lines(LineReader& reader) {
    // The flag is not set back here, so this is a last use of the reader. Within check it runs
    // only for the two consistent endings, and other_record_size only for a bad line, so one run
    // never does both.
    reader.recognising = false;
    LogLine line;
    while (next_line(reader, line)) {
    }
    return reader.lastNumber;
}

// After a bad line, the other block record size when the log replays
// without a bad line under it, which would mean the size given or guessed
// is wrong; 0 otherwise.
std::uint64_t other_record_size(LineReader& reader, const Options& options, const Replay& r) {
    // Until the geometry is known there is no size in force to compare another with.
    if (!r.state.geometry.known) return 0;
    // The size already used is skipped: after a replay under 32 only 16 is tried, while after one
    // under 64 both are, 16 first. A log that cannot be rewound, such as standard input, yields no
    // hint.
    for (std::uint64_t other : {16u, 32u}) {
        if (other == r.state.geometry.blockRecord || !rewind_log(reader)) continue;
        Options o = options;
        o.recordSize = other;
        const Replay again = replay(reader, o);
        // Any ending but a bad line counts, a crash's too, since the hint only says that the lines
        // fit. The error test keeps a pass cut short by a failed read from counting as a fit.
        if (again.ending != Ending::BadLine && reader.error.empty()) return other;
    }
    return 0;
}

// The exit status says how the log ends. Frees the library refused leave
// it consistent (the library did right), but are said on standard error.
int check(const Arguments& a, LineReader& reader, const Replay& r, std::ostream& out, std::ostream& err) {
    // The crash status is the starting value because the default case below only prints. The JSON
    // report gets all three variables, so lines stays 0 unless the log is consistent, and hint
    // stays 0 unless the other size fits.
    int status = kExitCrash, lines = 0;
    std::uint64_t hint = 0;
    switch (r.ending) {
        case Ending::ShutDown:
        case Ending::StartupFailed:
            status = kExitOk;
            lines = count_lines(reader);
            // Under JSON this sentence is held back, so that standard output carries the one
            // object alone. What goes to err is written in both formats.
            if (a.format == Format::Text)
                out << a.log << ": " << lines << " lines, consistent; " << describe_ending(r) << "\n";
            break;
        case Ending::BadLine:
            status = kExitBadLine;
            print_problem(err, a.log, r);
            hint = other_record_size(reader, a.options, r);
            if (hint != 0) {
                err << "  hint: with --record-size " << hint
                    << " the log replays without a bad line: its heaps' block records may be " << hint
                    << " bytes, not " << r.state.geometry.blockRecord << "\n";
            }
            break;
        default: err << a.log << ": " << describe_ending(r) << "\n";
    }
    write_refused_frees(err, a.log, r.history);
    if (a.format == Format::Json) write_check_json(out, a.log, status, lines, hint, r);
    return status;
}

// The heap error that a failed allocation's lines imply, when the line
// drawn is its failure line: the list region full when that line stood
// before it, else no fit.
int implied_error(Kind last, int line, const LastFailure& failure) {
    // The recorded failure may be older than the line drawn, so both the kind and the line number
    // must match; otherwise -1 says that there is no error to show. Failures of any kind but
    // ListFull give 16.
    if (last != Kind::AllocFailed || failure.line != line) return -1;
    return failure.kind == FailureKind::ListFull ? 32 : 16;
}

// Picks the state to draw, either the replay's last or the snapshot before the release, then finds
// the heap in it and writes its picture to a file or to out.
int map(const Arguments& a, const Replay& whole, std::ostream& out, std::ostream& err) {
    if (whole.ending == Ending::BadLine) {
        print_problem(err, a.log, whole);
        return kExitBadLine;
    }
    // Without --at, a heap released by the end is drawn as it was just
    // before its last release.
    const State* state = &whole.state;
    // These three and the state describe one moment and must be switched together. Mixing them
    // would label the picture with an event or an error from another line.
    int line = whole.lastLine;
    Kind last = whole.lastKind;
    LastFailure failure = whole.failure;
    // The final state wins when the handle is held there, so a heap released and then created
    // again is drawn as it ends. With --at the snapshot is not used, and a heap not held at that
    // line is reported below.
    if (a.options.untilLine == 0 && heap_at(whole.state, a.heap) == nullptr && whole.beforeRelease.taken) {
        const Snapshot& s = whole.beforeRelease;
        state = &s.state;
        line = s.lastLine;
        last = s.lastKind;
        failure = s.failure;
    }
    const Heap* heap = heap_at(*state, a.heap);
    // An entry whose createdLine is 0 is treated as not held, just like a missing one.
    if (heap == nullptr || heap->createdLine == 0) {
        err << "vmheap-log: no heap is held under handle " << a.heap << " at line " << line << "\n";
        return kExitUsage;
    }
    const std::string event = last == Kind::Unknown ? "" : text_of(last).name;
    const std::string svg = heap_svg(*state, *heap, line, event, implied_error(last, line, failure));
    if (a.output == "-") {  // the picture alone: standard output is the picture's file
        out << svg;
        return kExitOk;
    }
    // Binary mode keeps the newlines as the SVG text has them on each platform, and trunc replaces
    // an older picture.
    std::ofstream file(a.output, std::ios::binary | std::ios::trunc);
    file << svg;
    // Closing flushes what is still buffered, so the test comes after it: a full disk may show
    // only here. A file that could not be opened fails the same test, as the stream stays in its
    // failed state.
    file.close();
    if (!file) {
        err << "vmheap-log: cannot write " << a.output << "\n";
        return kExitUsage;
    }
    out << a.output << ": heap " << a.heap << " at line " << line << "\n";
    return kExitOk;
}

// One replay feeds whichever command was asked for; the options are copied first so that the
// command can add what it needs from that replay.
int run_command(const Arguments& a, LineReader& reader, std::ostream& out, std::ostream& err) {
    Options options = a.options;
    options.history = a.command == "summary";
    // Only map without --at reads the snapshot before a release, so only then is one asked for.
    if (a.command == "map" && options.untilLine == 0) options.snapshotHeap = a.heap;
    const Replay r = replay(reader, options);
    // A read error is handled before any report, so a partly read log is not presented as a
    // result.
    if (!reader.error.empty()) {
        err << "vmheap-log: cannot read " << a.log << ": " << reader.error << "\n";
        return kExitUsage;
    }
    if (a.command == "check") return check(a, reader, r, out, err);
    if (a.command == "map") return map(a, r, out, err);
    const bool json = a.format == Format::Json;
    if (a.command == "summary") {
        // Counted before the report is written, because the report states the total. The count
        // goes on from where the replay stopped, past a bad line too.
        const int lines = count_lines(reader);
        json ? write_summary_json(out, a.log, lines, r) : write_summary(out, a.log, lines, r);
    } else {
        json ? write_leaks_json(out, a.log, r) : write_leaks(out, a.log, r);
    }
    // The report is already on out by now and covers the state up to the bad line; the problem
    // follows on err and decides the exit status.
    if (r.ending == Ending::BadLine) {
        print_problem(err, a.log, r);
        return kExitBadLine;
    }
    // One held item of any sort is enough, such as 0 regions, 0 heaps and 1 block. A log that
    // ended otherwise than by shutting down returns kExitOk even with blocks held.
    if (a.command == "leaks" && r.ending == Ending::ShutDown) {
        const Held held = held_at_end(r.state);
        if (held.regions + held.heaps + held.blocks != 0) return kExitLeaks;
    }
    return kExitOk;
}

}  // namespace

// Help is looked for before parsing, so it is printed even beside arguments that would be refused.
// Each argument is looked at alone, so a -h meant as another option's value also prints the help;
// after -- it is an ordinary argument.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    for (const std::string& arg : args) {
        if (arg == "--") break;
        if (arg == "-h" || arg == "--help") {
            out << kHelp;
            return kExitOk;
        }
    }
    Arguments a;
    if (!parse_arguments(args, a, err)) return kExitUsage;
    // Answered before the log is opened, so no log has to be readable for it.
    if (a.version) {
        out << "vmheap-log " << kVersion << "\n";
        return kExitOk;
    }
    LineReader reader;
    std::string error;
    if (!open_log(reader, a.log, error)) {
        err << "vmheap-log: " << error << "\n";
        return kExitUsage;
    }
    const int status = run_command(a, reader, out, err);
    close_log(reader);
    // A report that did not reach its reader is no report: a full disk or a
    // closed pipe fails the run, whatever the log held.
    out.flush();
    // Stream errors stick, so this also catches a write that failed earlier in the command. It
    // overrides the command's own status: leaks that found a held block returns 3 here, not 1.
    if (!out) {
        err << "vmheap-log: cannot write the output\n";
        return kExitUsage;
    }
    return status;
}

}  // namespace vmlog
