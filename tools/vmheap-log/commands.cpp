// The command line: arguments, the help text, and each command over one
// replay of the log.
#include "commands.h"

#include <fstream>

#include "parse.h"
#include "replay.h"
#include "report.h"
#include "svg.h"

namespace vmlog {

namespace {

const char kHelp[] =
    "usage: vmheap-log COMMAND mem.log [options]\n"
    "\n"
    "Replays a mem.log written by vmheap into the state it describes: the\n"
    "handles, the regions and their committed pages, the heaps with their\n"
    "blocks in use and free stretches. Each line is checked against what the\n"
    "library's rules predict from the lines before it.\n"
    "\n"
    "commands:\n"
    "  check      every line is one the library writes, consistent with the\n"
    "             replay, and the log ends with the shut-down line\n"
    "  summary    counts of each line, failures by kind, peak committed pages\n"
    "             of each region, peak bytes in use of each heap, and the\n"
    "             largest free stretch when each allocation failed\n"
    "  leaks      regions and heaps still held at shut-down (or at the end of\n"
    "             a crashed log), and the blocks in use in each heap, with the\n"
    "             line where each was taken\n"
    "  map        an SVG picture of one heap: map mem.log --heap H [--at LINE]\n"
    "             -o FILE.svg; at LINE, the state its lines up to that line of\n"
    "             the file describe; by default the last line, or the line\n"
    "             before the heap's release when it is released by then\n"
    "\n"
    "options:\n"
    "  --record-size N  bytes of a heap's list region per block record; by\n"
    "                   default 16 for a 32-bit build's log and 32 for a\n"
    "                   64-bit build's (told from the control block's records)\n"
    "  --white-box      also accept the internal handle operations called on\n"
    "                   their own, as the library's white-box tests call them\n"
    "  --heap H, --at LINE, -o FILE   for map\n"
    "  -h, --help       this text\n"
    "\n"
    "exit status:\n"
    "  0  check: the log is consistent and ends with the shut-down line (or\n"
    "     holds only a failed start-up); other commands: done\n"
    "  1  a line is not one the library writes there: check prints it with its\n"
    "     line number and what was expected; the other commands report the\n"
    "     state up to it\n"
    "  2  check: the log ends without the shut-down line, the process having\n"
    "     crashed or been killed (between calls or inside one)\n"
    "  3  bad arguments, a log that cannot be read, or no such heap\n";

struct Arguments {
    std::string command, log, output;
    Options options;
    int heap = -1;
};

bool parse_number(const std::string& text, long long& value) {
    if (text.empty()) return false;
    std::size_t used = 0;
    try {
        value = std::stoll(text, &used, 10);
    } catch (...) {
        return false;
    }
    return used == text.size();
}

bool parse_arguments(const std::vector<std::string>& args, Arguments& a, std::ostream& err) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&](long long& v, long long low) {
            if (i + 1 >= args.size() || !parse_number(args[i + 1], v) || v < low) {
                err << "vmheap-log: " << arg << " needs a number of at least " << low << "\n";
                return false;
            }
            ++i;
            return true;
        };
        long long v = 0;
        if (arg == "--record-size") {
            if (!value(v, 16)) return false;
            if ((v & (v - 1)) != 0) {
                err << "vmheap-log: --record-size must be a power of two\n";
                return false;
            }
            a.options.recordSize = static_cast<std::uint64_t>(v);
        } else if (arg == "--heap") {
            if (!value(v, 0)) return false;
            a.heap = static_cast<int>(v);
        } else if (arg == "--at") {
            if (!value(v, 1)) return false;
            a.options.untilLine = static_cast<int>(v);
        } else if (arg == "--white-box") {
            a.options.whiteBox = true;
        } else if (arg == "-o") {
            if (i + 1 >= args.size()) {
                err << "vmheap-log: -o needs a file name\n";
                return false;
            }
            a.output = args[++i];
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            err << "vmheap-log: unknown option " << arg << "\n";
            return false;
        } else if (a.command.empty()) {
            a.command = arg;
        } else if (a.log.empty()) {
            a.log = arg;
        } else {
            err << "vmheap-log: one log at a time\n";
            return false;
        }
    }
    if (a.command.empty() || a.log.empty()) {
        err << "vmheap-log: give a command and a log; see --help\n";
        return false;
    }
    if (a.command != "check" && a.command != "summary" && a.command != "leaks" && a.command != "map") {
        err << "vmheap-log: unknown command " << a.command << "; see --help\n";
        return false;
    }
    if (a.command == "map" && (a.heap < 0 || a.output.empty())) {
        err << "vmheap-log: map needs --heap H and -o FILE.svg\n";
        return false;
    }
    if (a.command != "map" && (a.heap >= 0 || !a.output.empty() || a.options.untilLine != 0)) {
        err << "vmheap-log: --heap, --at and -o are for map\n";
        return false;
    }
    return true;
}

void print_problem(std::ostream& err, const std::string& name, const Replay& r) {
    err << name << ":" << r.problem.line << ": " << describe_ending(r) << "\n";
    err << "  found:    \"" << visible(r.problem.found) << "\"\n";
    err << "  expected: " << r.problem.expected << "\n";
}

int check(const std::string& name, const std::vector<LogLine>& lines, const Replay& r, std::ostream& out,
          std::ostream& err) {
    switch (r.ending) {
        case Ending::ShutDown:
        case Ending::StartupFailed:
            out << name << ": " << (lines.empty() ? 0 : lines.back().number) << " lines, consistent; "
                << describe_ending(r) << "\n";
            return kExitOk;
        case Ending::BadLine:
            print_problem(err, name, r);
            return kExitBadLine;
        default:
            err << name << ": " << describe_ending(r) << "\n";
            return kExitCrash;
    }
}

int map(const Arguments& a, const std::vector<LogLine>& lines, const Replay& whole, std::ostream& out,
        std::ostream& err) {
    if (whole.ending == Ending::BadLine) {
        print_problem(err, a.log, whole);
        return kExitBadLine;
    }
    // Without --at, a heap released by the end is drawn as it was just
    // before its last release.
    Replay before;
    const Replay* chosen = &whole;
    if (a.options.untilLine == 0 && heap_at(whole.state, a.heap) == nullptr) {
        for (auto it = whole.history.heaps.rbegin(); it != whole.history.heaps.rend(); ++it) {
            if (it->handle != a.heap || it->releasedLine == 0) continue;
            Options o = a.options;
            o.untilLine = it->releasedLine - 1;
            before = replay(lines, o);
            chosen = &before;
            break;
        }
    }
    const Replay& r = *chosen;
    const Heap* heap = heap_at(r.state, a.heap);
    if (heap == nullptr || heap->createdLine == 0) {
        err << "vmheap-log: no heap is held under handle " << a.heap << " at line " << r.lastLine << "\n";
        return kExitUsage;
    }
    std::string event;
    for (const LogLine& line : lines) {
        if (line.number == r.lastLine && line.kind != Kind::Unknown) event = text_of(line.kind).name;
    }
    std::ofstream file(a.output, std::ios::binary | std::ios::trunc);
    file << heap_svg(r.state, *heap, r.lastLine, event);
    file.close();
    if (!file) {
        err << "vmheap-log: cannot write " << a.output << "\n";
        return kExitUsage;
    }
    out << a.output << ": heap " << a.heap << " at line " << r.lastLine << "\n";
    return kExitOk;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    for (const std::string& arg : args) {
        if (arg == "-h" || arg == "--help") {
            out << kHelp;
            return kExitOk;
        }
    }
    Arguments a;
    if (!parse_arguments(args, a, err)) return kExitUsage;
    std::string contents;
    if (!read_file(a.log, contents)) {
        err << "vmheap-log: cannot read " << a.log << "\n";
        return kExitUsage;
    }
    const std::vector<LogLine> lines = split_log(contents);
    const Replay r = replay(lines, a.options);
    if (a.command == "check") return check(a.log, lines, r, out, err);
    if (a.command == "map") return map(a, lines, r, out, err);
    if (a.command == "summary") {
        write_summary(out, a.log, lines, r);
    } else {
        write_leaks(out, a.log, r);
    }
    if (r.ending == Ending::BadLine) {
        print_problem(err, a.log, r);
        return kExitBadLine;
    }
    return kExitOk;
}

}  // namespace vmlog
