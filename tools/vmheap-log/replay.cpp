// The replay's outer loop: the start-up line, then one call after another,
// each told by its first line, until the shut-down line.
#include "replay.h"

#include "replay_internal.h"

namespace vmlog {

namespace detail {

namespace {

// Reads the line looked at.
const LogLine& consume(Cursor& c) {
    // The lines a call consumes stay in slots of their own in `held`, so a handler can still look
    // back at them until start_call() goes back to slot 0.
    const LogLine& line = c.held[c.used++];
    c.ahead = false;
    // Two lines split off one line of the file share its number. For the second of them the
    // previous number and kind stay those of the file line before.
    if (line.number != c.out.lastLine) {
        c.previousNumber = c.out.lastLine;
        c.previousKind = c.out.lastKind;
    }
    c.out.lastLine = line.number;
    c.out.lastKind = line.kind;
    ++c.counts[static_cast<std::size_t>(line.kind)];
    return line;
}

}  // namespace

// Gives the finished call's slots back for reuse, so memory follows the longest call and not the
// log. A line looked at but not yet consumed must survive this: it is swapped into slot 0, where
// the next peek() finds it. Lines of the finished call must not be used afterwards.
void start_call(Cursor& c) {
    if (c.used == 0) return;
    if (c.ahead) std::swap(c.held[0], c.held[c.used]);
    c.used = 0;
}

// Looking twice without consuming gives the same line: `ahead` marks it as pulled until consume()
// takes it. Null means that the log ended or untilLine was passed, and `done` makes that final, so
// the source is not pulled again.
const LogLine* peek(Cursor& c) {
    for (;;) {
        if (!c.ahead) {
            if (c.done) return nullptr;
            if (c.held.size() <= c.used) c.held.emplace_back();
            LogLine& line = c.held[c.used];
            if (!c.pull(line)) {
                c.done = true;
                return nullptr;
            }
            if (c.options.untilLine > 0 && line.number > c.options.untilLine) {
                c.done = true;
                c.stoppedEarly = true;
                return nullptr;
            }
            c.ahead = true;
        }
        const LogLine& line = c.held[c.used];
        // What a writer killed inside its line leaves: the start of a line,
        // or zeros no longer than one.
        if ((line.cut && line.bytes < kLongestLine && begins_a_line(line.text)) ||
            (line.zeros && line.bytes <= kLongestLine)) {
            // Thrown before the line is consumed, so lastLine still names the last line replayed.
            throw DiedWriting{&line};
        }
        // Only runs longer than kLongestLine get here. One unfinished line cannot explain them, so
        // the log counts as bad and not as ended by a crash.
        if (line.zeros) {
            reject(line, "a line: " + std::to_string(line.bytes) +
                             " zero bytes stand here, more than any line the library writes");
        }
        if (!is_callers_fault(c.s, line)) return &line;
        // Another thread's fault: replayed where it stands, then let go.
        consume(c);
        // consume() has moved `used` past the fault, which now sits at used - 1. Stepping back
        // returns its slot, so a long series of such faults inside one call takes the room of one.
        // The loop then pulls the line the caller asked for.
        apply_fault(c, c.held[c.used - 1]);
        --c.used;
    }
}

const LogLine& next(Cursor& c, const std::string& expected) {
    if (peek(c) == nullptr) throw EndOfLog{expected};
    return consume(c);
}

std::string spelt(Kind kind, const Values& values) { return format_line(kind, values); }
std::string quoted(const std::string& text) { return "\"" + visible(text) + "\""; }

bool is_line(const LogLine& line, Kind kind, const Values& values) {
    return same_line(line.kind, line.values, kind, values);
}

// Peeks first so that the wanted line is spelt out only when the log ends or the line differs; a
// match costs no formatting. After that peek, next() cannot meet the end, so its empty text is
// never reported.
const LogLine& expect(Cursor& c, Kind kind, const Values& values) {
    if (peek(c) == nullptr) throw EndOfLog{quoted(spelt(kind, values))};
    const LogLine& line = next(c, "");
    if (!is_line(line, kind, values)) reject(line, quoted(spelt(kind, values)));
    return line;
}

const LogLine& expect_kind(Cursor& c, Kind kind, const std::string& expected) {
    const LogLine& line = next(c, expected);
    if (line.kind != kind) reject(line, expected);
    return line;
}

// The exception points at the line instead of copying it, so the line must outlive the throw, as
// those held by the cursor do.
void reject(const LogLine& line, const std::string& expected) { throw Mismatch{&line, expected}; }

// Takes the low 32 bits as a signed number: a value of 0xffffffff reads as -1. Check the line's
// kind first, since at() throws for a value the line does not have.
std::int64_t dec(const LogLine& line, std::size_t i) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(line.values.at(i)));
}
std::uint64_t hex(const LogLine& line, std::size_t i) { return line.values.at(i); }

// The mask works only for a power of two, which replay_startup() makes sure of. With pages of 4096
// bytes, 0x12345 gives 0x12000.
std::uint64_t page_of(const State& s, std::uint64_t address) { return address & ~(s.pageSize - 1); }

namespace {

// The line of the table nearest to an unknown one: the longest common start.
std::string nearest_text(const std::string& text) {
    std::size_t best = 0;
    const char* nearest = nullptr;
    for (const LineText& t : line_texts()) {
        std::size_t n = 0;
        while (t.format[n] != '\0' && n < text.size() && t.format[n] == text[n]) ++n;
        // On a tie the earlier entry of the table stays. If not even the first character matches
        // any entry, nothing is suggested.
        if (n > best) {
            best = n;
            nearest = t.format;
        }
    }
    return nearest == nullptr ? std::string() : std::string(", such as \"") + visible(nearest) + "\"";
}

// The caller must have looked at a line already: the result of peek() is used here without a test
// for null.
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
    // page & (page - 1) is zero for powers of two alone: 4096 & 4095 is 0, but 6144 & 6143 is
    // 4096.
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
    "released, a free stretch chosen, a block freed, an allocation failed, a block resized, a resize failed, "
    "or the shut-down line)";

namespace {

// `line` has only been looked at. The handler chosen has to consume it, or the loop in replay()
// would meet the same line again.
void replay_call(Cursor& c, const LogLine& line) {
    // A start-up after the shut-down line begins a run of its own: a process
    // that opens the file while another still holds it appends its lines
    // (the log is shared, not emptied), also after that one's shut-down.
    // Its library knows nothing of the run before: the table, the pools and
    // the regions start afresh, while the history goes on.
    if (c.s.shutDown && line.kind == Kind::Startup) {
        c.s = State{};
        replay_startup(c);
        return;
    }
    if (c.s.shutDown && line.kind != Kind::HeapCreateFailed && line.kind != Kind::AllocFailed &&
        line.kind != Kind::ResizeFailed) {
        reject(line,
               "no more lines after the shut-down line, but for the failure lines of refused heap calls and "
               "the filter's lines of other threads");
    }
    switch (line.kind) {
        case Kind::RegionTaken:
        case Kind::RegionHandleFailed: replay_reserve(c); return;
        case Kind::HeapTaken:
        case Kind::HeapHandleFailed: replay_heap_create(c); return;
        case Kind::HeapCreateFailed: replay_heap_create_refused(c); return;
        case Kind::RegionReleased: replay_release(c); return;
        case Kind::Committed:
        case Kind::CommitFailed: replay_fault(c); return;
        case Kind::HeapReset: replay_heap_reset(c); return;
        case Kind::HeapReleased: replay_heap_release(c); return;
        case Kind::Split: replay_alloc(c); return;
        case Kind::AllocFailed: replay_alloc_failed(c); return;
        case Kind::BlockFreed: replay_free(c); return;
        case Kind::Resized: replay_resize(c); return;
        case Kind::ResizeFailed: replay_resize_failed(c); return;
        case Kind::RegionGivenBack:
        case Kind::HeapGivenBack: replay_give_back(c); return;
        case Kind::Shutdown:
            // Regions, heaps and handles are left as they stand, so the final state still shows
            // what was held at shut-down.
            c.s.shutDownLine = next(c, "").number;
            c.s.shutDown = true;
            c.s.started = false;
            return;
        case Kind::Unknown:
            if (line.cut)
                reject(line, "a line the library writes: the file ends inside one that none begins with");
            reject(line, std::string("a line the library writes") + nearest_text(line.text));
        // Lines that belong inside a call, such as the allocated line or a merged free, end up
        // here when they turn up between calls.
        default: reject(line, kCallStartText);
    }
}

}  // namespace
}  // namespace detail

Replay replay(const NextLine& pull, const Options& options) {
    using namespace detail;
    Replay out;
    // Declared outside the try block because Mismatch and DiedWriting carry pointers to lines the
    // cursor holds, and the handlers below read them.
    Cursor c(pull, out, options);
    // Called on each way out, so the counts cover what was replayed before a problem too. Kinds
    // that never occurred get no entry in the map.
    auto finish = [&]() {
        for (std::size_t k = 0; k < kKinds; ++k) {
            if (c.counts[k] != 0) out.counts[static_cast<Kind>(k)] = c.counts[k];
        }
    };
    try {
        if (peek(c) == nullptr) {
            out.ending = c.stoppedEarly ? Ending::Stopped : Ending::Crash;
            if (!c.stoppedEarly) out.problem = {0, "", "the start-up line: the log is empty"};
            finish();
            return out;
        }
        replay_startup(c);
        if (out.state.startupFailed) {
            out.ending = Ending::StartupFailed;
            finish();
            return out;
        }
        for (;;) {
            start_call(c);
            const LogLine* line = peek(c);
            // The end of the log here falls between two calls. Inside a call, next() and expect()
            // throw EndOfLog instead, which is how Crash and InsideCall are told apart.
            if (line == nullptr) break;
            replay_call(c, *line);
            if (options.history)
                note_usage(out.history.usage,
                           {out.lastLine, out.state.heapBytesInUse, out.state.heapBytesCommitted});
        }
        // Stopping at untilLine comes first, even when the shut-down line has already been
        // replayed.
        out.ending = c.stoppedEarly ? Ending::Stopped : out.state.shutDown ? Ending::ShutDown : Ending::Crash;
    } catch (const Mismatch& m) {
        // The state keeps what was applied before the bad line, including the first steps of an
        // unfinished call. lastLine moves to the bad line even if it was only looked at.
        out.ending = Ending::BadLine;
        out.problem = {m.line->number, m.line->text, m.expected};
        out.problem.bytes = m.line->bytes;
        out.lastLine = m.line->number;
    } catch (const EndOfLog& e) {
        // untilLine can fall in the middle of a call; that is no crash, though the line expected
        // next is still noted.
        out.ending = c.stoppedEarly ? Ending::Stopped : Ending::InsideCall;
        out.problem = {out.lastLine, "", e.expected};
    } catch (const DiedWriting& d) {
        out.ending = d.line->zeros ? Ending::LostLine : Ending::TornLine;
        out.problem = {d.line->number, d.line->text, ""};
        out.problem.bytes = d.line->bytes;
    }
    finish();
    return out;
}

Replay replay(LineReader& reader, const Options& options) {
    // A failed read looks like the end of the log from here; the reader's `error` tells the two
    // apart afterwards.
    return replay([&reader](LogLine& line) { return next_line(reader, line); }, options);
}

Replay replay(const std::vector<LogLine>& lines, const Options& options) {
    std::size_t at = 0;
    return replay(
        [&](LogLine& line) {
            if (at >= lines.size()) return false;
            line = lines[at++];
            return true;
        },
        options);
}

bool crashed(Ending ending) {
    return ending == Ending::Crash || ending == Ending::InsideCall || ending == Ending::TornLine ||
           ending == Ending::LostLine;
}

// The casts matter where char is signed: byte 0xe9 would be negative and count as below 0x20, and
// its digits need the unsigned value to give \xe9. A backslash is copied as it is, so the result
// cannot be turned back into the bytes without doubt.
std::string visible(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch == '\t') {
            out += "\\t";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7f) {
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

// `limit` counts the output, not the input, and an escape is never cut in half. With a limit of 6,
// the bytes a, b, line feed, 0x01 give ab\n, four characters; \x01 would make eight, so the loop
// stops there.
std::string visible_start(const std::string& text, std::uint64_t bytes, std::size_t limit) {
    std::string out;
    std::size_t shown = 0;
    for (; shown < text.size(); ++shown) {
        const std::string one = visible(text.substr(shown, 1));
        if (out.size() + one.size() > limit) break;
        out += one;
    }
    // `text` may hold only the start of a long line, so the cut is also marked when all of it was
    // shown but `bytes` is larger.
    if (shown < text.size() || bytes > text.size()) {
        out += "\"... (" + std::to_string(bytes > text.size() ? bytes : text.size()) + " bytes)";
        out.insert(0, "\"");
        return out;
    }
    return "\"" + out + "\"";
}

}  // namespace vmlog
