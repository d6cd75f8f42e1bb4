// The streaming reader and the recogniser beside the whole-file splitter
// they replace (kept in reference_split.h): the same bytes give the same
// lines, kinds, values and line numbers, from a string or from a file read
// a chunk at a time. Then the logs of a process that died while writing a
// line: a torn last line or a run of zero bytes is a crash's log (2).
#include "reader.h"

#include <gtest/gtest.h>

#include <random>

#include "hand_logs.h"
#include "reference_split.h"
#include "replay.h"
#include "tool_run.h"

namespace vmlog::test {
namespace {

// The hand logs, cut after every byte, with bytes changed at random (no
// zero byte inside: there the reader deliberately differs), with zeros
// after the end, and with a line of thousands of bytes.
std::vector<std::string> corpus() {
    std::vector<std::string> out;
    const std::string logs[] = {joined(merge_log()), joined(list_full_log()), joined(region_log())};
    for (const std::string& log : logs) {
        out.push_back(log);
        out.push_back(log + std::string(5000, '\0'));
        for (std::size_t cut = 0; cut < log.size(); cut += 7) out.push_back(log.substr(0, cut));
    }
    std::mt19937 random(20261223);
    const char replacements[] = "0123456789abcdefx-+ \t\n!,*\x7f\x80\xc3\xff";
    for (int i = 0; i < 600; ++i) {
        std::string changed = logs[static_cast<std::size_t>(i) % 3];
        for (int n = 0; n < 1 + i % 3; ++n) {
            changed[random() % changed.size()] = replacements[random() % (sizeof replacements - 1)];
        }
        out.push_back(changed);
    }
    out.push_back(startup() + std::string(6000, 'b') + "\n" + lines::kLibraryReleased);
    out.push_back(startup() + std::string(6000, 'b'));
    return out;
}

void expect_same_lines(const std::vector<LogLine>& lines, const std::vector<LogLine>& reference,
                       const std::string& what) {
    ASSERT_EQ(lines.size(), reference.size()) << what;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const LogLine& a = lines[i];
        const LogLine& b = reference[i];
        EXPECT_EQ(a.kind, b.kind) << what << " #" << i << " " << visible(b.text);
        EXPECT_EQ(a.values, b.values) << what << " #" << i;
        EXPECT_EQ(a.number, b.number) << what << " #" << i;
        EXPECT_EQ(a.cut, b.cut) << what << " #" << i;
        EXPECT_EQ(a.text, b.text.substr(0, kKeptBytes)) << what << " #" << i;
        EXPECT_EQ(a.bytes, b.text.size()) << what << " #" << i;
        EXPECT_FALSE(a.zeros) << what << " #" << i;
    }
}

std::vector<LogLine> lines_of_file(const std::string& path) {
    LineReader reader;
    std::string error;
    if (!open_log(reader, path, error)) throw std::runtime_error(error);
    std::vector<LogLine> lines;
    LogLine line;
    while (next_line(reader, line)) lines.push_back(line);
    close_log(reader);
    return lines;
}

TEST(Reader, GivesTheLinesOfTheWholeFileSplitter) {
    const std::vector<std::string> logs = corpus();
    for (std::size_t i = 0; i < logs.size(); ++i) {
        expect_same_lines(split_log(logs[i]), reference::split_log(logs[i]), "log " + std::to_string(i));
        if (HasFailure()) return;
    }
    // From a file: the first and the last of them, and one of several
    // megabytes whose lines straddle the reader's chunks.
    std::string large;
    for (std::size_t i = 0; large.size() < 3'500'000; ++i) {
        const std::string& log = logs[i % logs.size()];
        if (log.find('\0') == std::string::npos) large += log + "\n";  // zeros inside differ by design
    }
    for (const std::string* log : std::vector<const std::string*>{&logs.front(), &logs.back(), &large}) {
        write("reader.log", *log);
        expect_same_lines(lines_of_file("reader.log"), reference::split_log(*log), "file");
    }
}

TEST(Reader, RecognisesWhatTheTableMatcherRecognises) {
    std::vector<std::string> texts;
    for (const std::string& log : corpus()) {
        for (const LogLine& line : reference::split_log(log)) texts.push_back(line.text);
    }
    for (const char* odd :
         {"Finding next handle,\t handle = -2147483648!\n", "Finding next handle,\t handle = 0!\n",
          "Finding next handle,\t handle = -0!\n", "Finding next handle,\t handle = 00!\n",
          "Virtual memory is freed at 0x0!\n", "Virtual memory is freed at 0xffffffffffffffff!\n",
          "Virtual memory is freed at 0x00!\n", "Library is released!", "L", "\t", ""}) {
        texts.push_back(odd);
    }
    for (const std::string& text : texts) {
        const LogLine fast = recognise(text);
        const LogLine table = reference::recognise(text);
        EXPECT_EQ(fast.kind, table.kind) << visible(text);
        EXPECT_EQ(fast.values, table.values) << visible(text);
    }
}

// The replay compares a line with the one it predicts by kind and values;
// it used to spell the prediction and compare texts. Both must agree, for
// every line and for predictions that differ from it in any way, a "%d"
// above 32 bits included.
TEST(Reader, ComparingByValuesAgreesWithComparingTexts) {
    std::vector<LogLine> lines;
    for (const std::string& log : corpus()) {
        for (const LogLine& line : split_log(log)) {
            if (line.kind != Kind::Unknown) lines.push_back(line);
        }
        if (lines.size() > 3000) break;
    }
    std::size_t compared = 0;
    for (const LogLine& line : lines) {
        std::vector<std::pair<Kind, Values>> predictions = {{line.kind, line.values}};
        for (std::size_t i = 0; i < line.values.size(); ++i) {
            for (std::uint64_t delta : {1ull, 1ull << 32, 0xffffffff00000000ull}) {
                Values changed;
                for (std::size_t j = 0; j < line.values.size(); ++j) {
                    changed.push_back(j == i ? line.values[j] + delta : line.values[j]);
                }
                predictions.push_back({line.kind, changed});
            }
        }
        for (Kind other : {Kind::Allocated, Kind::Committed, Kind::Shutdown, Kind::NextHandle}) {
            predictions.push_back({other, line.values});
        }
        for (const auto& [kind, values] : predictions) {
            EXPECT_EQ(same_line(line.kind, line.values, kind, values), line.text == format_line(kind, values))
                << visible(line.text) << " against " << visible(format_line(kind, values));
            ++compared;
        }
    }
    EXPECT_GT(compared, 10000u);
}

// The check keeps no history; the replay must be the same without it.
TEST(Reader, TheReplayWithoutHistoryIsTheSame) {
    for (const std::string& log : corpus()) {
        const std::vector<LogLine> lines = split_log(log);
        Options without;
        without.history = false;
        const Replay a = replay(lines, {}), b = replay(lines, without);
        ASSERT_EQ(a.ending, b.ending) << visible(log.substr(0, 200));
        EXPECT_EQ(a.problem.line, b.problem.line);
        EXPECT_EQ(a.problem.expected, b.problem.expected);
        EXPECT_EQ(a.lastLine, b.lastLine);
        EXPECT_EQ(a.counts, b.counts);
        EXPECT_EQ(a.history.failures, b.history.failures);
        for (int h = 0; h < kHandleLimit; ++h) {
            const Heap* x = heap_at(a.state, h);
            const Heap* y = heap_at(b.state, h);
            ASSERT_EQ(x == nullptr, y == nullptr);
            if (x == nullptr) continue;
            EXPECT_EQ(x->used.size(), y->used.size());
            EXPECT_EQ(x->free.size(), y->free.size());
            EXPECT_EQ(x->inUse, y->inUse);
        }
        EXPECT_TRUE(b.history.regions.empty() && b.history.heaps.empty() && b.history.allocFailures.empty());
    }
}

// A writer killed while it copied its line leaves zeros where the line
// should be, anywhere in the file, or the file ends inside a line.
TEST(Reader, ALineLostOrTornIsACrashsLog) {
    using Lines = std::vector<std::string>;
    const Lines sound = merge_log();
    auto zeros_for = [](std::size_t n) { return std::string(n, '\0'); };
    const struct {
        const char* what;
        std::function<std::string()> log;
        Ending ending;
        int line;
        std::uint64_t bytes;  // of the zero run, or of the torn line
    } cases[] = {
        {"zeros for a line inside a call",
         [&] {
             Lines l = sound;
             l[20] = zeros_for(l[20].size());  // line 21, the insert of b's free
             return joined(l);
         },
         Ending::LostLine, 21, sound[20].size()},
        {"zeros between two calls",
         [&] {
             Lines l = sound;
             l.insert(l.begin() + 19, zeros_for(40));
             return joined(l);
         },
         Ending::LostLine, 20, 40},
        {"zeros for the first line",
         [&] {
             Lines l = sound;
             l[0] = zeros_for(l[0].size());
             return joined(l);
         },
         Ending::LostLine, 1, sound[0].size()},
        {"zeros, then a line that fits nowhere",
         [&] {
             Lines l = sound;
             l.insert(l.begin() + 30, zeros_for(60));
             l.insert(l.begin() + 31, "no line of the library\n");
             return joined(l);
         },
         Ending::LostLine, 31, 60},
        {"the start of a line, then zeros, then more lines",
         [&] {
             Lines l = sound;
             l[15] = l[15].substr(0, 12) + zeros_for(l[15].size() - 12);
             return joined(l);
         },
         Ending::TornLine, 16, 12},
        {"a torn last line",
         [&] {
             Lines l = sound;
             l.resize(33);
             l[32].resize(20);
             return joined(l);
         },
         Ending::TornLine, 33, 20},
        {"a torn last line, then the file's zeros",
         [&] {
             Lines l = sound;
             l.resize(33);
             l[32].resize(20);
             return joined(l) + zeros_for(4096);
         },
         Ending::TornLine, 33, 20},
    };
    for (const auto& c : cases) {
        const std::string log = c.log();
        const Replay r = replay(split_log(log), {});
        EXPECT_EQ(r.ending, c.ending) << c.what;
        EXPECT_EQ(r.problem.line, c.line) << c.what;
        EXPECT_EQ(r.problem.bytes, c.bytes) << c.what;
        EXPECT_TRUE(crashed(r.ending)) << c.what;
        write("died.log", log);
        EXPECT_EQ(run_tool({"check", "died.log"}).status, kExitCrash) << c.what;
    }

    // What no dying writer leaves: a last line that no line of the library
    // begins with, and more zeros than any line.
    const struct {
        const char* what;
        std::string log;
        int line;
    } bad[] = {
        {"a last line that begins no line",
         joined(Lines(sound.begin(), sound.begin() + 32)) + "Library is rot", 33},
        {"more zeros than a line",
         joined(Lines(sound.begin(), sound.begin() + 20)) + zeros_for(kLongestLine + 1) +
             joined(Lines(sound.begin() + 20, sound.end())),
         21},
    };
    for (const auto& b : bad) {
        const Replay r = replay(split_log(b.log), {});
        EXPECT_EQ(r.ending, Ending::BadLine) << b.what;
        EXPECT_EQ(r.problem.line, b.line) << b.what;
    }

    // The zeros after a log's last line are the space set aside for more.
    write("padded.log", joined(sound) + zeros_for(1 << 16));
    EXPECT_EQ(run_tool({"check", "padded.log"}).status, kExitOk);

    Lines lost = sound;
    lost[20] = zeros_for(lost[20].size());
    write("lost.log", joined(lost));
    const ToolRun check = run_tool({"check", "lost.log"});
    EXPECT_EQ(check.err,
              "lost.log: crash: " + std::to_string(sound[20].size()) +
                  " zero bytes at line 21 stand where a line was being written when the process died; the "
                  "log is replayed up to them\n");
    Lines torn = sound;
    torn.resize(33);
    torn[32].resize(20);
    write("torn.log", joined(torn));
    EXPECT_EQ(run_tool({"check", "torn.log"}).err,
              "torn.log: crash: the log ends inside line 33, cut where the process died while writing it\n");
}

}  // namespace
}  // namespace vmlog::test
