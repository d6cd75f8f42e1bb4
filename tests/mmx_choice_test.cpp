// The choice of moves by processor: each family's choice from its facts,
// and this processor's facts as CPUID tells them against what the system
// reports of it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "mmx/choice.h"

namespace vmheap::test {
namespace {

using mmx::Blocks;

TEST(MmxChoice, EachFamilyGetsTheMovesMeasuredForIt) {
    mmx::ProcessorFacts zen5;
    zen5.amd = true, zen5.family = 0x1A, zen5.sse2 = zen5.avx = zen5.avx512 = zen5.fsrm = true;
    auto without = [](mmx::ProcessorFacts facts, bool mmx::ProcessorFacts::*what) {
        facts.*what = false;
        return facts;
    };
    auto in_family = [](mmx::ProcessorFacts facts, int family, bool amd) {
        facts.family = family, facts.amd = amd;
        return facts;
    };
    mmx::ProcessorFacts sse2_only;
    sse2_only.sse2 = true;
    const struct {
        const char* what;
        mmx::ProcessorFacts facts;
        Blocks blocks;
        bool strings;
    } cases[] = {
        {"AMD family 1Ah with AVX-512 and FSRM", zen5, Blocks::kAvx512, true},
        {"the same without FSRM", without(zen5, &mmx::ProcessorFacts::fsrm), Blocks::kAvx, false},
        {"the same without AVX-512 (or its state not saved)", without(zen5, &mmx::ProcessorFacts::avx512),
         Blocks::kAvx, false},
        {"AMD family 19h with AVX-512 and FSRM", in_family(zen5, 0x19, true), Blocks::kAvx, false},
        {"another vendor's family 1Ah", in_family(zen5, 0x1A, false), Blocks::kAvx, false},
        {"SSE2 only", sse2_only, Blocks::kSse2, false},
        {"none of them", mmx::ProcessorFacts{}, Blocks::kMmx, false},
    };
    for (const auto& c : cases) {
        const mmx::MoveChoice choice = mmx::choose_moves(c.facts);
        EXPECT_EQ(choice.blocks, c.blocks) << c.what;
        EXPECT_EQ(choice.strings_from < choice.strings_to, c.strings) << c.what;
        if (c.strings) {
            // The string moves take the counts above those that fit the
            // first-level cache, and copies with the destination just above
            // the source only below the size where the wide runs win.
            EXPECT_EQ(choice.strings_from, 32 << 10) << c.what;
            EXPECT_EQ(choice.strings_to, 4 << 20) << c.what;
            EXPECT_EQ(choice.near_strings_to, 256 << 10) << c.what;
            // The pieces from their end down from 8 KiB up to the strings.
            EXPECT_EQ(choice.down_from, 8 << 10) << c.what;
            EXPECT_EQ(choice.down_to, choice.strings_from) << c.what;
        } else {
            EXPECT_GE(choice.down_from, choice.down_to) << c.what;
        }
    }
}

#if defined(__linux__)
// The flags the kernel reports for the first processor, as one set.
std::string cpuinfo_flags() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) == 0) return " " + line.substr(line.find(':') + 1) + " ";
    }
    return "";
}

int cpuinfo_family() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("cpu family", 0) == 0) return std::stoi(line.substr(line.find(':') + 1));
    }
    return -1;
}

// Each fact against the kernel's flags for it (the kernel clears a flag
// whose state it does not save, as the facts require).
TEST(MmxChoice, ThisProcessorsFactsAreTheKernels) {
#if defined(VMHEAP_VALGRIND)
    GTEST_SKIP() << "valgrind answers CPUID for a processor of its own, without AVX-512 and FSRM";
#endif
    const std::string flags = cpuinfo_flags();
    if (flags.empty()) GTEST_SKIP() << "/proc/cpuinfo has no flags";
    auto has = [&flags](const char* flag) {
        return flags.find(std::string(" ") + flag + " ") != std::string::npos;
    };
    const mmx::ProcessorFacts facts = mmx::ask_the_processor();
    EXPECT_EQ(facts.sse2, has("sse2"));
    EXPECT_EQ(facts.avx, has("avx"));
    EXPECT_EQ(facts.avx512, has("avx512f"));
    EXPECT_EQ(facts.fsrm, has("fsrm"));
    EXPECT_EQ(facts.family, cpuinfo_family());
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::stringstream text;
    text << cpuinfo.rdbuf();
    EXPECT_EQ(facts.amd, text.str().find("AuthenticAMD") != std::string::npos);
    EXPECT_EQ(mmx::fastest_blocks(), mmx::choose_moves(facts).blocks);
}
#endif

}  // namespace
}  // namespace vmheap::test
