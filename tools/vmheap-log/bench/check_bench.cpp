// The log tool's rows of the benchmarks: vmheap-log check, summary and
// leaks of two long logs beside wc -l on the same file, each a child
// process timed on the wall clock with its peak resident memory. The logs
// are made first by the generator, in the current folder, and removed
// after: one of allocate/free pairs, and one of a program's churn with
// 100,000 blocks held.
//   vmheap_log_bench GENERATOR TOOL [PAIRS]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Run {
    double seconds = 0;
    double peakMiB = 0;
    int status = -1;
};

// Runs the program with its output thrown away.
Run run(const std::vector<std::string>& argv) {
    std::fflush(stdout);  // else the child's freopen writes our buffered rows a second time
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// The median of three runs, by time.
Run median(const std::vector<std::string>& argv) {
    std::vector<Run> runs{run(argv), run(argv), run(argv)};
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    return runs[1];
}

// The processor's model and flags, which every speed figure goes with.
void print_processor() {
    std::ifstream in("/proc/cpuinfo");
    std::string line, model, flags;
    while (std::getline(in, line) && (model.empty() || flags.empty())) {
        if (model.empty() && line.rfind("model name", 0) == 0) model = line.substr(line.find(':') + 2);
        if (flags.empty() && line.rfind("flags", 0) == 0) flags = line.substr(line.find(':') + 2);
    }
    std::printf("\nprocessor: %s\nflags: %s\n", model.c_str(), flags.c_str());
}

// One log's rows; false when a run failed.
bool rows(const std::string& generator, const std::string& tool, const std::string& pairs,
          const std::string& live, const char* what) {
    std::vector<std::string> make{generator, pairs};
    if (!live.empty()) make.push_back(live);
    const Run made = run(make);
    struct stat st {};
    if (made.status != 0 || stat("mem.log", &st) != 0) {
        std::fprintf(stderr, "vmheap_log_bench: the generator failed (%d)\n", made.status);
        return false;
    }
    const double mb = static_cast<double>(st.st_size) / 1e6;
    std::printf("\nvmheap-log on a %.0f MB log (%s), medians of 3 runs:\n", mb, what);
    std::printf("  %-22s %8s %10s %12s\n", "", "seconds", "MB/s", "peak MiB");
    const Run wc = median({"wc", "-l", "mem.log"});
    bool ok = true;
    // leaks answers 1 for what the churn leaves held; check and summary 0.
    for (const char* command : {"check", "summary", "leaks"}) {
        const Run r = median({tool, command, "mem.log"});
        const bool held = std::string(command) == "leaks" && !live.empty();
        if (r.status != (held ? 1 : 0)) {
            std::fprintf(stderr, "vmheap_log_bench: %s answered %d on the generated log\n", command,
                         r.status);
            ok = false;
        }
        std::printf("  %-22s %8.2f %10.0f %12.1f\n", (std::string("vmheap-log ") + command).c_str(),
                    r.seconds, mb / r.seconds, r.peakMiB);
    }
    std::printf("  %-22s %8.2f %10.0f %12.1f\n", "wc -l", wc.seconds, mb / wc.seconds, wc.peakMiB);
    std::printf("  goal: each command at 400 MB/s or more on one core, in 100 MB\n");
    std::remove("mem.log");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: vmheap_log_bench GENERATOR TOOL [PAIRS]\n");
        return 2;
    }
    const std::string pairs = argc > 3 ? argv[3] : "2000000";
    print_processor();
    const bool ok =
        rows(argv[1], argv[2], pairs, "", (pairs + " alloc+free pairs").c_str()) &&
        rows(argv[1], argv[2], pairs, "100000", (pairs + " allocations, 100,000 blocks held").c_str());
    return ok ? 0 : 1;
}
