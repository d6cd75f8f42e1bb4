// The command line: each argument's range and spelling, the inputs it
// refuses (a folder, a file that cannot be read) and the ones it reads
// (standard input, a binary file, shown safely), the record-size hint, and
// the summary's columns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "hand_logs.h"
#include "reader.h"
#include "tool_run.h"

namespace vmlog::test {
namespace {

// The fixture gives the tests one good log, written before each of them runs; a test that needs
// another log writes it itself. Runs name their files without a folder, and the standard input
// test opens sound.log by that bare name, so write() has to leave files where both the tool and
// the test process look.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        // Expectations below lean on this log's exact lines: a merge at 26, a failed allocation at
        // 27, a reset at 28 and the shutdown at 39. A line added to or taken from merge_log()
        // shifts them all.
        write("sound.log", joined(merge_log()));  // 32-bit, 39 lines, heap 0 created at 13
    }
};

// The values are picked to catch careless parsing. Cut to 32 bits, 4294967297 becomes 1, which is
// in range for both --heap and --at, and 4294967296 becomes 0; 99999999999999999999 does not fit
// 64 bits either. A strtol-style reader would take "+0" and " 0" as 0. For --record-size, 24 lies
// within 16 to 1024 but is no power of two, while 2048 is a power of two but out of range, so the
// two get different messages.
TEST_F(CommandLine, NumbersAreRangeCheckedAndTheBadOneNamed) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"map", "sound.log", "--heap", "4294967297", "-o", "x.svg"},
         kExitUsage,
         "vmheap-log: --heap must be a whole number from 0 to 63, not \"4294967297\"\n"},
        {{"map", "sound.log", "--heap", "64", "-o", "x.svg"},
         kExitUsage,
         "vmheap-log: --heap must be a whole number from 0 to 63, not \"64\"\n"},
        {{"map", "sound.log", "--heap=+0", "-o", "x.svg"},
         kExitUsage,
         "vmheap-log: --heap must be a whole number from 0 to 63, not \"+0\"\n"},
        {{"map", "sound.log", "--heap", " 0", "-o", "x.svg"},
         kExitUsage,
         "vmheap-log: --heap must be a whole number from 0 to 63, not \" 0\"\n"},
        {{"map", "sound.log", "--heap", "0", "--at", "4294967296", "-o", "x.svg"},
         kExitUsage,
         "vmheap-log: --at must be a whole number from 1 to 2147483647, not \"4294967296\"\n"},
        {{"map", "sound.log", "--heap", "0", "--at", "4294967297", "-o", "x.svg"},
         kExitUsage,
         "vmheap-log: --at must be a whole number from 1 to 2147483647, not \"4294967297\"\n"},
        {{"map", "sound.log", "--heap", "0", "--at=0", "-o", "x.svg"},
         kExitUsage,
         "vmheap-log: --at must be a whole number from 1 to 2147483647, not \"0\"\n"},
        {{"map", "sound.log", "--heap", "0", "--at=-1", "-o", "x.svg"},
         kExitUsage,
         "vmheap-log: --at must be a whole number from 1 to 2147483647, not \"-1\"\n"},
        {{"map", "sound.log", "--heap", "0", "--at", "99999999999999999999", "-o", "x.svg"},
         kExitUsage,
         "vmheap-log: --at must be a whole number from 1 to 2147483647, not \"99999999999999999999\"\n"},
        {{"check", "sound.log", "--record-size", "24"},
         kExitUsage,
         "vmheap-log: --record-size must be a power of two, not 24\n"},
        {{"check", "sound.log", "--record-size=2048"},
         kExitUsage,
         "vmheap-log: --record-size must be a whole number from 16 to 1024, not \"2048\"\n"},
        {{"check", "sound.log", "--record-size="},
         kExitUsage,
         "vmheap-log: --record-size must be a whole number from 16 to 1024, not \"\"\n"},
        {{"check", "sound.log", "--record-size"}, kExitUsage, "vmheap-log: --record-size needs a value\n"},
        {{"check", "sound.log", "--white-box=yes"}, kExitUsage, "vmheap-log: --white-box takes no value\n"},
        {{"check", "sound.log", "--frobnicate"},
         kExitUsage,
         "vmheap-log: unknown option --frobnicate; see --help\n"},
        {{"check", "sound.log", "other.log"},
         kExitUsage,
         "vmheap-log: one log at a time (other.log is a second)\n"},
        {{"check"}, kExitUsage, "vmheap-log: give a command and a log (- for standard input); see --help\n"},
        {{"explain", "sound.log"}, kExitUsage, "vmheap-log: unknown command explain; see --help\n"},
        {{"map", "sound.log", "--heap", "0"}, kExitUsage, "vmheap-log: map needs --heap H and -o FILE.svg\n"},
        {{"check", "sound.log", "--at", "3"}, kExitUsage, "vmheap-log: --heap, --at and -o are for map\n"},
        // Both spellings of a value, and the numbers at their bounds.
        {{"check", "sound.log", "--record-size=16"}, kExitOk, ""},
        {{"check", "--record-size", "16", "sound.log"}, kExitOk, ""},
        {{"map", "sound.log", "--heap=0", "--at=27", "--output=at27.svg"}, kExitOk, ""},
        {{"map", "sound.log", "--heap", "0", "--at", "2147483647", "-o", "last.svg"},
         kExitUsage,
         "vmheap-log: no heap is held under handle 0 at line 39\n"},
    };
    // The whole error text is compared, not a part of it, so the accepted cases also prove that
    // nothing is printed there. EXPECT lets the remaining cases run after one fails. The last case
    // shows that 2147483647 is a valid number and is brought down to the log's last line, 39,
    // where the heap is already gone.
    for (const auto& c : cases) {
        const ToolRun r = run_tool(c.args);
        const std::string joinedArgs = spelt(c.args);
        EXPECT_EQ(r.status, c.status) << joinedArgs << r.err;
        EXPECT_EQ(r.err, c.err) << joinedArgs;
    }
    // Reads the picture left by the --at=27 case, so it must come after the loop. It shows that
    // the values joined by = were used, not merely accepted.
    EXPECT_NE(read("at27.svg").find("heap 0 at line 27"), std::string::npos);
}

TEST_F(CommandLine, VersionAndHelp) {
    const ToolRun version = run_tool({"--version"});
    EXPECT_EQ(version.status, kExitOk);
    EXPECT_EQ(version.out, std::string("vmheap-log ") + VMHEAP_VERSION + "\n");
    // Help wins over the missing log: check alone is a usage error, but with --help it succeeds.
    const ToolRun help = run_tool({"check", "--help"});
    EXPECT_EQ(help.status, kExitOk);
    // Only key phrases are looked for, so the rest of the help can be reworded freely.
    for (const char* part : {"--name value or --name=value", "for standard input", "forked children",
                             "may be refused", "at most 200 bytes"}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    }
}

TEST_F(CommandLine, FoldersAndUnreadableFilesAreRefusedStandardInputIsRead) {
    const struct {
        std::string log;
        std::string err;
    } refused[] = {
        {".", "vmheap-log: . is a folder, not a log\n"},
        {"/etc", "vmheap-log: /etc is a folder, not a log\n"},
        {"no-such.log", "vmheap-log: cannot read no-such.log: No such file or directory\n"},
#if !defined(_WIN32)  // a file that opens but cannot be read: Linux's
        {"/proc/self/mem", "vmheap-log: cannot read /proc/self/mem: Input/output error\n"},
#endif
    };
    for (const auto& r : refused) {
        // The refusal must not depend on the command, and nothing may reach standard output.
        // /proc/self/mem opens without error and fails only on the first read, as nothing is
        // mapped at address 0, so a check made at opening alone would miss it.
        for (const char* command : {"check", "summary", "leaks"}) {
            const ToolRun run = run_tool({command, r.log});
            EXPECT_EQ(run.status, kExitUsage) << command << " " << r.log;
            EXPECT_EQ(run.err, r.err) << command;
            EXPECT_EQ(run.out, "") << command;
        }
    }

    // "-" reads standard input, here the sound log.
    const int saved = dup(STDIN_FILENO);
    const int file = open("sound.log", O_RDONLY);
    ASSERT_GE(file, 0);
    // Descriptor 0 now refers to the log and keeps it open, which is why the first descriptor can
    // be closed at once.
    dup2(file, STDIN_FILENO);
    close(file);
    const ToolRun piped = run_tool({"check", "-"});
    // The earlier standard input is put back before the expectations, so that tests later in this
    // process find it unchanged.
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_EQ(piped.status, kExitOk) << piped.err;
    EXPECT_EQ(piped.out, "-: 39 lines, consistent; shut down at line 39\n");
}

// A binary file shows at most 200 bytes of its first line, every byte
// outside printable ASCII escaped.
TEST_F(CommandLine, ABinaryFileIsShownSafely) {
    std::mt19937 random(7);
    std::string binary(3'000'000, ' ');
    for (char& c : binary) {
        c = static_cast<char>(random() % 256);
        // Without newlines the file is one line of 3000000 bytes, the length expected in the
        // message below.
        if (c == '\n' || c == '\0') c = '\x80';
    }
    // Eight bytes replace eight, so the size stays the same. The literal is in two pieces because
    // a hex escape takes in all hex digits that follow, and the E of ELF is one.
    binary.replace(0, 8,
                   "\x7f"
                   "ELF\t\xc3\xa9z");
    write("binary.log", binary);
    const ToolRun r = run_tool({"check", "binary.log"});
    EXPECT_EQ(r.status, kExitBadLine);
    const std::string found = "  found:    ";
    const std::size_t at = r.err.find(found);
    ASSERT_NE(at, std::string::npos) << r.err.substr(0, 400);
    // The rest of the "found:" line, from the opening quote up to the newline.
    const std::string shown = r.err.substr(at + found.size(), r.err.find('\n', at) - at - found.size());
    // rfind from position 0 can match only at the start. The two bytes of a valid UTF-8 letter are
    // expected as two escapes, not as the letter.
    EXPECT_EQ(shown.rfind("\"\\x7fELF\\t\\xc3\\xa9z", 0), 0u) << shown;
    EXPECT_NE(shown.find("\"... (3000000 bytes)"), std::string::npos) << shown;
    // The limit holds for the text after escaping, where one byte may take four characters. Added
    // to the 200 are 2 quotes and 20 for the tail: "... (3000000 bytes)" is 19 characters.
    EXPECT_LE(shown.size(), 200u + 2 + 20);
    for (char c : shown)
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(static_cast<unsigned char>(c));
    EXPECT_LT(r.err.size(), 2000u);
}

// The log replays without a bad line under the other record size: check
// says so, beside the bad line.
TEST_F(CommandLine, AWrongRecordSizeIsHinted) {
    write("narrow.log", joined(list_full_log()));  // a 32-bit log: 16-byte records
    const ToolRun wrong = run_tool({"check", "narrow.log", "--record-size", "32"});
    // The hint does not soften the result: the run still ends with the bad-line status.
    EXPECT_EQ(wrong.status, kExitBadLine);
    EXPECT_NE(wrong.err.find("narrow.log:17: line 17 is not what the library writes there\n"),
              std::string::npos)
        << wrong.err;
    EXPECT_NE(
        wrong.err.find("  hint: with --record-size 16 the log replays without a bad line: its heaps' block "
                       "records may be 16 bytes, not 32\n"),
        std::string::npos)
        << wrong.err;

    // A log bad under both sizes gets no hint.
    std::vector<std::string> bad = merge_log();
    bad[24] = lines::merged(0x10000020, 0x10000180);
    write("bad.log", joined(bad));
    const ToolRun both = run_tool({"check", "bad.log"});
    EXPECT_EQ(both.status, kExitBadLine);
    EXPECT_EQ(both.err.find("hint"), std::string::npos) << both.err;
}

// Every row of a table starts its columns at the same place, however wide
// a cell.
TEST_F(CommandLine, SummaryColumnsStayAligned) {
    std::vector<std::string> lines = merge_log();
    // Block a freed under another heap's handle: passed over, with the
    // longest failure name; then the failure of line 27.
    lines.insert(lines.begin() + 19, lines::freed(0x10000000));
    write("wide.log", joined(lines));
    const ToolRun r = run_tool({"summary", "wide.log"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    // Gives the rows under a title, up to the next blank line or the end of the output.
    auto section = [&](const std::string& title) {
        std::vector<std::string> rows;
        std::istringstream in(r.out.substr(r.out.find(title + "\n") + title.size() + 1));
        for (std::string row; std::getline(in, row) && !row.empty();) rows.push_back(row);
        return rows;
    };
    const std::vector<std::string> failures = section("failures:");
    ASSERT_EQ(failures.size(), 2u) << r.out;
    // The last space of a row ends just before its last column. "ab   1" and "abcd 1" both have it
    // at index 4, so equal positions mean that the last cells start together.
    EXPECT_EQ(failures[0].find_last_of(' '), failures[1].find_last_of(' ')) << r.out;
    // This row comes second although its line stands earlier in the log, so the table is not in
    // line order.
    EXPECT_NE(failures[1].find("frees passed over (another heap's handle)"), std::string::npos);
    const std::vector<std::string> events = section("events:");
    for (const std::string& row : events)
        EXPECT_EQ(row.find_last_of(' '), events[0].find_last_of(' ')) << row;
}

// A map at a failed allocation names the error its lines imply: the list
// region full when that line stands just before, else no fit.
TEST_F(CommandLine, TheMapOfAFailedAllocationNamesItsError) {
    write("full.log", joined(list_full_log()));
    const struct {
        std::vector<std::string> args;
        std::string title, error;
    } cases[] = {
        {{"map", "sound.log", "--heap", "0", "--at", "27", "-o", "map.svg"},
         "heap 0 at line 27: allocation failed (no fit)",
         "last error 16 (no fit), as the failure line implies"},
        {{"map", "full.log", "--heap", "0", "--at", "22", "-o", "map.svg"},
         "heap 0 at line 22: allocation failed (list region full)",
         "last error 32 (list region full)"},
        {{"map", "sound.log", "--heap", "0", "--at", "26", "-o", "map.svg"},
         "heap 0 at line 26: free stretches merged",
         "last error 0 (none)"},
        {{"map", "sound.log", "--heap", "0", "-o", "map.svg"},
         "heap 0 at line 28: heap reset",
         "last error 0 (none)"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run_tool(c.args);
        ASSERT_EQ(r.status, kExitOk) << r.err;
        const std::string svg = read("map.svg");
        EXPECT_NE(svg.find("<title>" + c.title + "</title>"), std::string::npos) << c.title;
        // The closing tag pins the end of the text: "last error 32 (list region full)" must stand
        // without the words "as the failure line implies", which the no-fit case does carry.
        EXPECT_NE(svg.find(c.error + "</text>"), std::string::npos) << c.title;
    }
}

}  // namespace
}  // namespace vmlog::test
