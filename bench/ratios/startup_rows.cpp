// Start-up: a program that does nothing (/bin/true) started again and
// again, with the shared library preloaded, which loads and starts it as a
// program linked with it would, against the same program without it: with
// VMHEAP_LOG=off and as shipped (its mem.log in a directory of its own).
// The floor beside them: the same program with a pair of empty libraries
// preloaded, one needing the other, the dynamic loader's cost of two more
// libraries.
// The ways take turns start by start, so that each figure covers the same
// stretch of time on a noisy machine; each repetition keeps the median
// start of each way. Beside them, the log sink's open alone, in this
// process: _InitLogFile of a fresh log, as a start-up as shipped makes it.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "logsink.h"
#include "results.h"
#include "rows.h"

extern char** environ;

namespace bench {
namespace {

constexpr char kProgram[] = "/bin/true";
constexpr int kStartsPerRound = 60;
constexpr char kDirectory[] = "startup-child";  // where the shipped way's log goes

using Clock = std::chrono::steady_clock;

struct StartWay {
    const char* key;
    const char* preload;  // the library preloaded, or nullptr
    const char* log;      // VMHEAP_LOG, or nullptr for the shipped default
};
constexpr StartWay kStartWays[] = {
    {"startup/plain", nullptr, nullptr},
    {"startup/two-empty-libraries", VMHEAP_FLOOR_LIBRARY, nullptr},
    {"startup/vmheap-VMHEAP_LOG=off", VMHEAP_SHARED_LIBRARY, "off"},
    {"startup/vmheap-as-shipped", VMHEAP_SHARED_LIBRARY, nullptr},
};
constexpr int kStartWayCount = sizeof kStartWays / sizeof kStartWays[0];

// The environment of this process without the variables a way sets, then
// the way's own.
std::vector<std::string> environment_for(const StartWay& way) {
    std::vector<std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("VMHEAP_", 0) == 0) continue;
        all.push_back(entry);
    }
    if (way.preload != nullptr) all.push_back(std::string("LD_PRELOAD=") + way.preload);
    if (way.log != nullptr) all.push_back(std::string("VMHEAP_LOG=") + way.log);
    return all;
}

// Seconds one start of the program took, or a negative value when it failed.
double start_once(char* const* environment) {
    char program[sizeof kProgram];
    std::memcpy(program, kProgram, sizeof kProgram);
    char* const arguments[] = {program, nullptr};
    const auto start = Clock::now();
    pid_t child = 0;
    if (posix_spawn(&child, kProgram, nullptr, nullptr, arguments, environment) != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

void all_starts(benchmark::State& state) {
    std::vector<std::string> environments[kStartWayCount];
    std::vector<char*> pointers[kStartWayCount];
    for (int w = 0; w < kStartWayCount; ++w) {
        environments[w] = environment_for(kStartWays[w]);
        for (std::string& entry : environments[w]) pointers[w].push_back(entry.data());
        pointers[w].push_back(nullptr);
    }
    mkdir(kDirectory, 0700);
    char home[4096];
    if (getcwd(home, sizeof home) == nullptr || chdir(kDirectory) != 0) {
        state.SkipWithError("no directory for the children's log");
        for (auto _ : state) {
        }
        return;
    }
    bool failed = false;
    for (auto _ : state) {
        std::vector<double> seconds[kStartWayCount];
        double total = 0;
        for (int i = 0; i < kStartsPerRound && !failed; ++i) {
            for (int k = 0; k < kStartWayCount; ++k) {
                const int w = (i + k) % kStartWayCount;  // none always follows the same other
                const double taken = start_once(pointers[w].data());
                failed = failed || taken < 0;
                seconds[w].push_back(taken);
                total += taken;
            }
        }
        state.SetIterationTime(total);
        for (int w = 0; w < kStartWayCount && !failed; ++w) {
            const double ns = median_of(seconds[w]) * 1e9;
            add_sample(kStartWays[w].key, ns);
            state.counters[std::string(kStartWays[w].key).substr(8)] = ns / 1e3;  // us
        }
    }
    if (chdir(home) != 0 || failed) state.SkipWithError("a start failed");
}

// The sink's open of a fresh log, in this process; the benchmark's own log
// is opened again after it.
void sink_open(benchmark::State& state) {
    const std::string path = std::string(kDirectory) + "/sink-open.log";
    mkdir(kDirectory, 0700);
    for (auto _ : state) _InitLogFile(path.c_str());
    restart_log();
    label_run(state, "startup/sink-open", 1);
}

}  // namespace

void register_startup_rows() {
    benchmark::RegisterBenchmark("startup/all-ways", all_starts)
        ->Iterations(1)
        ->Repetitions(kRepetitions)
        ->UseManualTime();
    benchmark::RegisterBenchmark("startup/sink-open", sink_open)
        ->Iterations(20)
        ->Repetitions(kRepetitions)
        ->UseRealTime();
    add_ratio({"start-up",
               "/bin/true with libvmheap preloaded, VMHEAP_LOG=off ÷ without it",
               {{"", "startup/vmheap-VMHEAP_LOG=off", "startup/plain"}},
               Ratio::kAtMost,
               1.2});
    add_ratio({"start-up",
               "/bin/true with libvmheap preloaded, as shipped ÷ without it",
               {{"", "startup/vmheap-as-shipped", "startup/plain"}},
               Ratio::kAtMost,
               1.5});
    add_ratio(
        {"start-up",
         "/bin/true with two empty libraries preloaded, one needing the other ÷ without them (the floor)",
         {{"", "startup/two-empty-libraries", "startup/plain"}}});
    add_ratio({"start-up",
               "the log sink's open of a fresh log, in-process ÷ /bin/true without the library",
               {{"", "startup/sink-open", "startup/plain"}}});
}

}  // namespace bench
