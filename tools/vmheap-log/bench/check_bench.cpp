// The streaming row of the benchmarks: vmheap-log check of a long log
// beside wc -l on the same file, each a child process timed on the wall
// clock with its peak resident memory. The log is made first by the
// generator, in the current folder.
//   vmheap_log_bench GENERATOR TOOL [PAIRS]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: vmheap_log_bench GENERATOR TOOL [PAIRS]\n");
        return 2;
    }
    const std::string pairs = argc > 3 ? argv[3] : "2000000";
    const Run made = run({argv[1], pairs});
    struct stat st {};
    if (made.status != 0 || stat("mem.log", &st) != 0) {
        std::fprintf(stderr, "vmheap_log_bench: the generator failed (%d)\n", made.status);
        return 1;
    }
    const Run check = median({argv[2], "check", "mem.log"});
    const Run wc = median({"wc", "-l", "mem.log"});
    if (check.status != 0) {
        std::fprintf(stderr, "vmheap_log_bench: check answered %d on the generated log\n", check.status);
        return 1;
    }
    std::printf("\nvmheap-log check of a %.0f MB log (%s alloc+free pairs), medians of 3 runs:\n",
                static_cast<double>(st.st_size) / 1e6, pairs.c_str());
    std::printf("  %-22s %8s %12s\n", "", "seconds", "peak MiB");
    std::printf("  %-22s %8.2f %12.1f\n", "vmheap-log check", check.seconds, check.peakMiB);
    std::printf("  %-22s %8.2f %12.1f\n", "wc -l", wc.seconds, wc.peakMiB);
    std::printf("  check / wc -l: %.1fx the time (goal: check within 3 s and 100 MB)\n",
                check.seconds / wc.seconds);
    return 0;
}
