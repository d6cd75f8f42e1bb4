// vmheap-log for scripts and for refused frees: the frees of pointers not
// in use counted by kind, the leaks exit status, outputs that cannot be
// written, "-o -" and "--", --format's spelling, and the map's captions
// wrapped to the picture. The JSON itself is parsed by Python
// (check_json.py).
#include <gtest/gtest.h>

#include <regex>

#include "hand_logs.h"
#include "tool_run.h"

namespace vmlog::test {
namespace {

constexpr std::uint64_t kData = 0x10000000;  // merge_log's data region

// merge_log with a free of each kind the library refuses, each standing
// where a call may: a, b and c are in use from line 19.
std::vector<std::string> refused_frees_log() {
    std::vector<std::string> lines = merge_log();
    const std::uint64_t d = kData;
    // After line 21 (b freed): b again (twice), inside a, outside every
    // heap, and c's start but under another heap's handle.
    lines.insert(lines.begin() + 21, {lines::freed(d + 128), lines::freed(d + 32), lines::freed(0xdead0000),
                                      lines::freed(d + 128), lines::freed(d + 256)});
    return lines;  // 44 lines
}

TEST(RefusedFrees, CheckCountsEachKindOnStandardErrorAndStaysConsistent) {
    write("refused.log", joined(refused_frees_log()));
    const ToolRun r = run_tool({"check", "refused.log"});
    EXPECT_EQ(r.status, kExitOk) << "the library refused each free rightly";
    EXPECT_EQ(r.out, "refused.log: 44 lines, consistent; shut down at line 44\n");
    EXPECT_EQ(r.err,
              "refused.log: frees of pointers not in use, which the library refused and which changed "
              "nothing:\n"
              "  frees passed over (another heap's handle): 1, the first at line 26: "
              "\"\\t Heap is freed 0x10000100 from heap, handle!\\n\"\n"
              "  frees of free memory (double frees): 2, the first at line 22: "
              "\"\\t Heap is freed 0x10000080 from heap, handle!\\n\"\n"
              "  frees inside a block in use: 1, the first at line 23: "
              "\"\\t Heap is freed 0x10000020 from heap, handle!\\n\"\n"
              "  frees of pointers in no heap: 1, the first at line 24: "
              "\"\\t Heap is freed 0xdead0000 from heap, handle!\\n\"\n");

    // A sound log says nothing on standard error.
    write("sound.log", joined(merge_log()));
    EXPECT_EQ(run_tool({"check", "sound.log"}).err, "");
}

TEST(RefusedFrees, SummaryCountsThemApartFromBlocksFreed) {
    write("refused.log", joined(refused_frees_log()));
    const ToolRun r = run_tool({"summary", "refused.log"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    const std::regex freed("\n  block freed +3\n  free refused \\(not in use\\) +5\n");
    EXPECT_TRUE(std::regex_search(r.out, freed)) << r.out;
    for (const char* row :
         {"frees passed over (another heap's handle)", "frees of free memory (double frees)",
          "frees inside a block in use", "frees of pointers in no heap"}) {
        EXPECT_NE(r.out.find("  " + std::string(row)), std::string::npos) << row << "\n" << r.out;
    }
    EXPECT_NE(r.out.find(" 3 frees, "), std::string::npos) << "the heap's own count is of real frees\n"
                                                           << r.out;
}

TEST(ExitStatus, LeaksAnswersOneForWhatAShutDownLogStillHolds) {
    std::vector<std::string> crashed = list_full_log();
    crashed.pop_back();
    std::vector<std::string> bad = merge_log();
    bad[24] = lines::merged(0x10000020, 0x10000180);
    const struct {
        const char* name;
        std::vector<std::string> log;
        int status;
    } cases[] = {
        {"none-held.log", merge_log(), kExitOk},
        {"held.log", list_full_log(), kExitLeaks},  // two heaps and their blocks at shut-down
        {"crashed.log", crashed, kExitOk},          // what a crash left is no leak
        {"bad.log", bad, kExitBadLine},
        {"regions.log", region_log(), kExitLeaks},  // a caller's region at shut-down
    };
    for (const auto& c : cases) {
        write(c.name, joined(c.log));
        for (const char* format : {"--format=text", "--format=json"}) {
            const ToolRun r = run_tool({"leaks", c.name, format});
            EXPECT_EQ(r.status, c.status) << c.name << " " << format << "\n" << r.out << r.err;
        }
    }
}

// An output that cannot be written fails the run, whatever the log holds.
TEST(Outputs, AWriteThatFailsIsAnError) {
    write("sound.log", joined(merge_log()));
    for (const char* command : {"check", "summary", "leaks"}) {
        std::ostream nowhere(nullptr);  // every write fails
        std::ostringstream err;
        EXPECT_EQ(run({command, "sound.log"}, nowhere, err), kExitUsage) << command;
        EXPECT_EQ(err.str(), "vmheap-log: cannot write the output\n") << command;
    }
#if !defined(_WIN32)
    const ToolRun full = run_tool({"map", "sound.log", "--heap", "0", "--at", "27", "-o", "/dev/full"});
    EXPECT_EQ(full.status, kExitUsage);
    EXPECT_EQ(full.err, "vmheap-log: cannot write /dev/full\n");
#endif
}

TEST(Outputs, DashIsStandardOutputAndDoubleDashEndsTheOptions) {
    write("sound.log", joined(merge_log()));
    std::remove("-");
    const ToolRun map = run_tool({"map", "sound.log", "--heap", "0", "--at", "27", "-o", "-"});
    ASSERT_EQ(map.status, kExitOk) << map.err;
    EXPECT_EQ(map.out.rfind("<svg ", 0), 0u) << "the picture alone, not the sentence naming its file";
    EXPECT_EQ(map.out.substr(map.out.size() - 7), "</svg>\n");
    EXPECT_EQ(std::ifstream("-").good(), false) << "no file named -";

    write("-h", joined(merge_log()));
    write("--format=json", joined(merge_log()));
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"check", "--", "-h"}, kExitOk, "-h: 39 lines, consistent; shut down at line 39\n", ""},
        {{"--", "check", "--format=json"},
         kExitOk,
         "--format=json: 39 lines, consistent; shut down at line 39\n",
         ""},
        {{"check", "--record-size", "16", "--", "-h"},
         kExitOk,
         "-h: 39 lines, consistent; shut down at line 39\n",
         ""},
        {{"check", "--", "--"}, kExitUsage, "", "vmheap-log: cannot read --: No such file or directory\n"},
        {{"check", "sound.log", "--format", "yaml"},
         kExitUsage,
         "",
         "vmheap-log: --format is text or json, not \"yaml\"\n"},
        {{"map", "sound.log", "--heap", "0", "-o", "x.svg", "--format=json"},
         kExitUsage,
         "",
         "vmheap-log: --format is for check, summary and leaks\n"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run_tool(c.args);
        const std::string joinedArgs = spelt(c.args);
        EXPECT_EQ(r.status, c.status) << joinedArgs << r.err;
        EXPECT_EQ(r.out, c.out) << joinedArgs;
        EXPECT_EQ(r.err, c.err) << joinedArgs;
    }
}

// The captions under the title keep inside the picture's 960-pixel bar at
// 7 pixels a character, cut between their facts, and push the rest of the
// picture down.
TEST(Map, CaptionsWrapToThePicturesWidth) {
    // Heap 0 of the merge log at its failed allocation: the first caption
    // is 143 characters; at line 26 it is shorter and stays one line.
    write("sound.log", joined(merge_log()));
    const struct {
        const char* at;
        std::vector<std::string> captions;
        const char* height;
    } cases[] = {
        {"27",
         {"data region 1 at 0x10000000, 4096 bytes; list region 2, 64 of 1024 bytes in records, 3 spare "
          "records;",
          "last error 16 (no fit), as the failure line implies",
          "0 blocks in use (0 bytes); 1 free stretch (largest 4096 bytes); 1 of 1 page committed"},
         "230.000"},
        {"26",
         {"data region 1 at 0x10000000, 4096 bytes; list region 2, 64 of 1024 bytes in records, 3 spare "
          "records; "
          "last error 0 (none)",
          "0 blocks in use (0 bytes); 1 free stretch (largest 4096 bytes); 1 of 1 page committed"},
         "214.000"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run_tool({"map", "sound.log", "--heap", "0", "--at", c.at, "-o", "-"});
        ASSERT_EQ(r.status, kExitOk) << r.err;
        const std::regex caption("<text x=\"20\" y=\"([0-9.]+)\">([^<]*)</text>");
        std::vector<std::string> found;
        double y = 26;
        for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), caption);
             it != std::sregex_iterator(); ++it) {
            EXPECT_EQ(std::stod((*it)[1]), y + 16) << (*it)[0];
            y = std::stod((*it)[1]);
            found.push_back((*it)[2]);
            EXPECT_LE((*it)[2].length(), 960u / 7) << (*it)[2];
        }
        EXPECT_EQ(found, c.captions) << "line " << c.at;
        EXPECT_NE(r.out.find("height=\"" + std::string(c.height) + "\""), std::string::npos)
            << r.out.substr(0, 200);
        const bool moved = c.captions.size() > 2;
        EXPECT_EQ(r.out.find("<g transform=\"translate(0 16.000)\">") != std::string::npos, moved) << c.at;
    }
}

}  // namespace
}  // namespace vmlog::test
