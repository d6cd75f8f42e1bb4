// The replay's outer loop: the start-up line, then one call after another,
// each told by its first line, until the shut-down line.
#include "replay.h"

#include "replay_internal.h"

namespace vmlog {

namespace detail {

const LogLine* peek(const Cursor& c) { return c.at < c.end ? &c.lines[c.at] : nullptr; }

const LogLine& next(Cursor& c, const std::string& expected) {
    if (c.at >= c.end) throw EndOfLog{expected};
    const LogLine& line = c.lines[c.at++];
    c.out.lastLine = line.number;
    ++c.out.counts[line.kind];
    return line;
}

std::string spelt(Kind kind, const Values& values) { return format_line(kind, values); }
std::string quoted(const std::string& text) { return "\"" + visible(text) + "\""; }

const LogLine& expect(Cursor& c, Kind kind, const Values& values) {
    const std::string wanted = spelt(kind, values);
    const LogLine& line = next(c, quoted(wanted));
    if (line.text != wanted) reject(line, quoted(wanted));
    return line;
}

const LogLine& expect_kind(Cursor& c, Kind kind, const std::string& expected) {
    const LogLine& line = next(c, expected);
    if (line.kind != kind) reject(line, expected);
    return line;
}

void reject(const LogLine& line, const std::string& expected) { throw Mismatch{&line, expected}; }

std::int64_t dec(const LogLine& line, std::size_t i) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(line.values.at(i)));
}
std::uint64_t hex(const LogLine& line, std::size_t i) { return line.values.at(i); }

std::uint64_t page_of(const State& s, std::uint64_t address) { return address & ~(s.pageSize - 1); }

namespace {

// The line of the table nearest to an unknown one: the longest common start.
std::string nearest_text(const std::string& text) {
    std::size_t best = 0;
    const char* nearest = nullptr;
    for (const LineText& t : line_texts()) {
        std::size_t n = 0;
        while (t.format[n] != '\0' && n < text.size() && t.format[n] == text[n]) ++n;
        if (n > best) {
            best = n;
            nearest = t.format;
        }
    }
    return nearest == nullptr ? std::string() : std::string(", such as \"") + visible(nearest) + "\"";
}

void replay_startup(Cursor& c) {
    const LogLine* first = peek(c);
    const std::string wanted = "the start-up line \"" + visible(text_of(Kind::Startup).format) + "\"";
    if (first->kind == Kind::StartupFailed) {
        next(c, wanted);
        c.s.startupFailed = true;
        ++c.h.failures["start-up"];
        if (const LogLine* after = peek(c)) {
            reject(*after, "nothing: after a failed start-up the library is unusable and writes no line");
        }
        return;
    }
    const LogLine& line = expect_kind(c, Kind::Startup, wanted);
    const std::int64_t page = dec(line, 0);
    if (page <= 0 || (page & (page - 1)) != 0 || dec(line, 1) != kSlots || dec(line, 2) != kPoolRecords ||
        dec(line, 3) != kPoolRecords) {
        reject(line, quoted(spelt(Kind::Startup,
                                  {dec_value(page > 0 ? page : 4096), kSlots, kPoolRecords, kPoolRecords})));
    }
    c.s.started = true;
    c.s.pageSize = static_cast<std::uint64_t>(page);
    c.s.nextHandle = 0;
}

}  // namespace

const char kCallStartText[] =
    "the first line of a call (a handle taken, a reservation, a region freed, a fault, a heap created, reset "
    "or "
    "released, a free stretch chosen, a block freed, an allocation failed, or the shut-down line)";

namespace {

void replay_call(Cursor& c, const LogLine& line) {
    if (c.s.shutDown && line.kind != Kind::HeapCreateFailed && line.kind != Kind::AllocFailed) {
        reject(line,
               "no more lines after the shut-down line, but for the failure lines of refused heap calls");
    }
    switch (line.kind) {
        case Kind::RegionTaken:
        case Kind::RegionHandleFailed:
            replay_reserve(c);
            return;
        case Kind::HeapTaken:
        case Kind::HeapHandleFailed:
            replay_heap_create(c);
            return;
        case Kind::HeapCreateFailed:
            replay_heap_create_refused(c);
            return;
        case Kind::RegionReleased:
            replay_release(c);
            return;
        case Kind::Committed:
        case Kind::CommitFailed:
            replay_fault(c);
            return;
        case Kind::HeapReset:
            replay_heap_reset(c);
            return;
        case Kind::HeapReleased:
            replay_heap_release(c);
            return;
        case Kind::Split:
            replay_alloc(c);
            return;
        case Kind::AllocFailed:
            replay_alloc_failed(c);
            return;
        case Kind::BlockFreed:
            replay_free(c);
            return;
        case Kind::RegionGivenBack:
        case Kind::HeapGivenBack:
            replay_give_back(c);
            return;
        case Kind::Shutdown:
            next(c, "");
            c.s.shutDown = true;
            c.s.started = false;
            return;
        case Kind::Unknown:
            if (line.cut) reject(line, "a whole line: the file ends inside this one");
            reject(line, std::string("a line the library writes") + nearest_text(line.text));
        default:
            reject(line, kCallStartText);
    }
}

}  // namespace
}  // namespace detail

Replay replay(const std::vector<LogLine>& lines, const Options& options) {
    using namespace detail;
    Replay out;
    std::size_t end = lines.size();
    if (options.untilLine > 0) {
        end = 0;
        while (end < lines.size() && lines[end].number <= options.untilLine) ++end;
    }
    const bool stops_early = end < lines.size();
    Cursor c{lines, 0, end, out, options, out.state, out.history};
    try {
        if (end == 0) {
            out.ending = stops_early ? Ending::Stopped : Ending::Crash;
            if (!stops_early) out.problem = {0, "", "the start-up line: the log is empty"};
            return out;
        }
        replay_startup(c);
        if (out.state.startupFailed) {
            out.ending = Ending::StartupFailed;
            return out;
        }
        while (const LogLine* line = peek(c)) replay_call(c, *line);
        out.ending = stops_early ? Ending::Stopped : out.state.shutDown ? Ending::ShutDown : Ending::Crash;
    } catch (const Mismatch& m) {
        out.ending = Ending::BadLine;
        out.problem = {m.line->number, m.line->text, m.expected};
        out.lastLine = m.line->number;
    } catch (const EndOfLog& e) {
        out.ending = stops_early ? Ending::Stopped : Ending::InsideCall;
        out.problem = {out.lastLine, "", e.expected};
    }
    return out;
}

std::string visible(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch == '\t') {
            out += "\\t";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[(static_cast<unsigned char>(ch) >> 4) & 15];
            out += digits[static_cast<unsigned char>(ch) & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace vmlog
