// Figures measured in this run, and the table of ratios built from them.
//
// Each benchmark labels its runs with a key (state.SetLabel) and counts its
// items per iteration in the "items" counter; the reporter keeps the median
// over repetitions of ns per item under that key.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace bench {

// Labels a run and states how many items (pairs, pages, lines, bytes) one
// iteration handles.
void label_run(benchmark::State& state, const std::string& key, double items_per_iteration);

// Adds one sample under `key`, measured outside Google Benchmark (in a
// child process, say).
void add_sample(const std::string& key, double ns_per_item);

// ns per item under `key`, or a negative value when it was not measured.
double ns_per_item(const std::string& key);

// One row of the closing table: what is divided by what. A row over
// several cases (sizes, say) shows its worst case and names it.
struct Ratio {
    struct Case {
        std::string name;    // "4 MiB", or "" for a row of one case
        std::string top;     // key of the figure on top
        std::string bottom;  // key of the figure below
    };
    std::string row;  // "1 heap churn"
    std::string of;   // in words: "vmheap pair ÷ glibc pair"
    std::vector<Case> cases;
    enum Goal { kNone, kAtMost, kAtLeast } goal = kNone;
    double goal_value = 0;
    bool lowest_is_worst = false;  // implied by kAtLeast
};

void add_ratio(const Ratio& ratio);

// Prints the run's ratios as one Markdown table.
void print_ratio_table();

// The processor's model and flags, printed with every figure of time.
void print_processor();

// The reporter that collects the figures while printing as usual.
// Colour only on a terminal.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    CollectingReporter();
    void ReportRuns(const std::vector<Run>& reports) override;
};

}  // namespace bench
