// vmheap beside what its users would pick instead, in one process: the
// library is attached in the current directory (its mem.log goes there),
// every benchmark runs, and a table of ratios closes the output. The machine
// is shared and noisy: ratios of figures measured together are what count.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "boundary/platform.h"
#include "core/state.h"
#include "log_switch.h"
#include "logsink.h"
#include "results.h"
#include "rows.h"

namespace bench {
void restart_log() { _InitLogFile(vmheap::g_state.logPath); }
}  // namespace bench

int main(int argc, char** argv) {
    if (!bench::bind_shipped_sink()) {
        std::fprintf(stderr, "vmheap_bench: the log sink's functions are not found\n");
        return 1;
    }
    vmheap::platform::install_fault_handler();
    if (vmheap::DllMain(nullptr, vmheap::kProcessAttach, nullptr) != 1) {
        std::fprintf(stderr, "vmheap_bench: the library refused to start\n");
        return 1;
    }
    if (bench::run_heap_child(argc, argv)) return 0;
    if (bench::run_lines_child(argc, argv)) return 0;
    bench::register_log_rows();
    bench::register_fault_rows();
    bench::register_heap_rows();
    bench::register_copy_rows();
    bench::register_lock_rows();
    bench::register_startup_rows();
    bench::register_logline_rows();

    // Repetitions of different benchmarks interleave, so that a slow spell
    // of the machine spreads over all figures instead of one.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    bench::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    bench::print_scaling();
    bench::print_copy_matrix();
    bench::print_thread_rows();
    std::printf(
        "\nRatios measured in this run on %ld cores (medians of %d repetitions; "
        "copy figures: of every round of those repetitions, as the matrices say):\n",
        sysconf(_SC_NPROCESSORS_ONLN), bench::kRepetitions);
    bench::print_ratio_table();
    vmheap::DllMain(nullptr, vmheap::kProcessDetach, nullptr);
    return 0;
}
