// Reading the command line: each option by its name, its value after a
// blank or an equals sign, each number whole and within its bounds.
#include "arguments.h"

#include "state.h"

namespace vmlog {

namespace {

// The bounds of each number, and what they mean.
constexpr long long kRecordSizeLow = 16, kRecordSizeHigh = 1024;
constexpr long long kLineHigh = 2147483647;  // lines are counted in an int

struct Option {
    const char* name;
    bool takesValue;
};

constexpr Option kOptions[] = {
    {"--record-size", true}, {"--heap", true},  {"--at", true}, {"-o", true},         {"--output", true},
    {"--white-box", false},  {"--help", false}, {"-h", false},  {"--version", false}, {"--format", true},
};

const Option* find_option(const std::string& name) {
    for (const Option& o : kOptions) {
        if (name == o.name) return &o;
    }
    return nullptr;
}

}  // namespace

// Accepts digits with an optional leading minus, and nothing else: no blanks, no plus sign, no
// empty text. `value` is written only on success.
bool parse_number(const std::string& text, long long low, long long high, long long& value) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) {
        // Where the range has no negative numbers any minus is refused, even in "-0".
        if (low >= 0) return false;
        i = 1;
    }
    // Nineteen digits stay below 2^64, so `magnitude` cannot wrap before the check in the loop
    // sees it. Leading zeros count as digits too.
    if (i >= text.size() || text.size() - i > 19) return false;
    unsigned long long magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
        // Keeps the cast to long long and the negation below in range; the price is that the
        // lowest long long itself is refused.
        if (magnitude > 9223372036854775807ull) return false;
    }
    const long long v = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    if (v < low || v > high) return false;
    value = v;
    return true;
}

bool parse_arguments(const std::vector<std::string>& args, Arguments& a, std::ostream& err) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--" && !optionsEnded) {
            optionsEnded = true;
            continue;
        }
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {  // a word, or "-" for standard input
            if (a.command.empty()) {
                a.command = arg;
            } else if (a.log.empty()) {
                a.log = arg;
            } else {
                err << "vmheap-log: one log at a time (" << arg << " is a second)\n";
                return false;
            }
            continue;
        }
        const std::size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
        const std::string name = arg.substr(0, equals);
        const Option* option = find_option(name);
        if (option == nullptr) {
            err << "vmheap-log: unknown option " << name << "; see --help\n";
            return false;
        }
        std::string value;
        if (!option->takesValue) {
            if (equals != std::string::npos) {
                err << "vmheap-log: " << name << " takes no value\n";
                return false;
            }
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            err << "vmheap-log: " << name << " needs a value\n";
            return false;
        }
        auto number = [&](long long low, long long high, long long& v) {
            if (parse_number(value, low, high, v)) return true;
            err << "vmheap-log: " << name << " must be a whole number from " << low << " to " << high
                << ", not \"" << visible(value) << "\"\n";
            return false;
        };
        long long v = 0;
        if (name == "--record-size") {
            if (!number(kRecordSizeLow, kRecordSizeHigh, v)) return false;
            if ((v & (v - 1)) != 0) {
                err << "vmheap-log: --record-size must be a power of two, not " << v << "\n";
                return false;
            }
            a.options.recordSize = static_cast<std::uint64_t>(v);
        } else if (name == "--heap") {
            if (!number(0, kHandleLimit - 1, v)) return false;
            a.heap = static_cast<int>(v);
        } else if (name == "--at") {
            if (!number(1, kLineHigh, v)) return false;
            a.options.untilLine = static_cast<int>(v);
        } else if (name == "-o" || name == "--output") {
            if (value.empty()) {
                err << "vmheap-log: " << name << " needs a file name\n";
                return false;
            }
            a.output = value;
        } else if (name == "--format") {
            if (value != "text" && value != "json") {
                err << "vmheap-log: --format is text or json, not \"" << visible(value) << "\"\n";
                return false;
            }
            a.format = value == "json" ? Format::Json : Format::Text;
        } else if (name == "--white-box") {
            a.options.whiteBox = true;
        } else if (name == "--help" || name == "-h") {
            a.help = true;
        } else if (name == "--version") {
            a.version = true;
        }
    }
    if (a.help || a.version) return true;
    if (a.command.empty() || a.log.empty()) {
        err << "vmheap-log: give a command and a log (- for standard input); see --help\n";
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
    if (a.command == "map" && a.format != Format::Text) {
        err << "vmheap-log: --format is for check, summary and leaks\n";
        return false;
    }
    return true;
}

}  // namespace vmlog
