/*
 * Gathers timing samples under string keys and condenses them into a table of ratios. Samples
 * arrive by two paths: add_sample stores a figure directly, while label_run puts the key in a
 * run's label, where ReportRuns finds it again. A Ratio holds keys, not figures, and they are
 * looked up when the table is printed, so ratios may be registered before anything is measured,
 * but printing must follow the runs. A key without samples yields -1, which ends up as a dash. The
 * two shared containers have no lock.
 */
#include "results.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace bench {
namespace {
std::map<std::string, std::vector<double>> g_samples;  // key -> ns per item, one per repetition
std::vector<Ratio> g_ratios;

// Takes a copy, so sorting leaves the stored samples in the order they came. An even count
// averages the middle two: 1, 2, 4, 9 gives 3. The list must not be empty; ns_per_item checks that
// first.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Decimals shrink as the figure grows: 3.14159 becomes 3.14, 42.42 becomes 42.4 and 512.3 becomes
// 512. A negative figure marks a missing measurement.
std::string format_ns(double ns) {
    char text[32];
    if (ns < 0) return "—";
    std::snprintf(text, sizeof text, ns < 10 ? "%.2f" : ns < 100 ? "%.1f" : "%.0f", ns);
    return text;
}
}  // namespace

// The processor's model and flags, as /proc/cpuinfo gives them for its
// first processor: the figures change with both between sessions.
void print_processor() {
    std::string model = "unknown", flags = "unknown";
    if (FILE* info = std::fopen("/proc/cpuinfo", "r")) {
        char line[8192];
        while (std::fgets(line, sizeof line, info) != nullptr) {
            std::string text = line;
            const std::size_t colon = text.find(':');
            if (colon == std::string::npos) continue;
            std::string value = text.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            // On a value with nothing but blanks the search returns npos, and npos + 1 wraps to 0,
            // so the whole string is erased.
            value.erase(value.find_last_not_of(" \n") + 1);
            // rfind with position 0 tests for a prefix; the check against "unknown" keeps the
            // first processor's value.
            if (text.rfind("model name", 0) == 0 && model == "unknown") model = value;
            if (text.rfind("flags", 0) == 0 && flags == "unknown") flags = value;
        }
        std::fclose(info);
    }
    std::printf("Processor: %s\nFlags: %s\n", model.c_str(), flags.c_str());
}

void label_run(benchmark::State& state, const std::string& key, double items_per_iteration) {
    state.SetLabel(key);
    state.counters["items"] = items_per_iteration;
}

void add_sample(const std::string& key, double ns) { g_samples[key].push_back(ns); }

double ns_per_item(const std::string& key) {
    const auto found = g_samples.find(key);
    return found == g_samples.end() || found->second.empty() ? -1 : median(found->second);
}

CollectingReporter::CollectingReporter()
    : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

// Aggregates go to the console and single repetitions into g_samples, so ns_per_item computes its
// own median from the latter.
void CollectingReporter::ReportRuns(const std::vector<Run>& reports) {
    // The console shows each benchmark's median and spread; the table takes
    // the repetitions themselves.
    std::vector<Run> shown;
    for (const Run& run : reports) {
        if (run.run_type == Run::RT_Aggregate &&
            (run.aggregate_name == "median" || run.aggregate_name == "cv")) {
            shown.push_back(run);
        }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    for (const Run& run : reports) {
        if (run.run_type != Run::RT_Iteration || run.error_occurred || run.report_label.empty()) continue;
        const auto items = run.counters.find("items");
        const double per_iteration = items != run.counters.end() ? items->second.value : 1;
        if (run.iterations == 0 || per_iteration <= 0) continue;
        // The accumulated time is in seconds over all iterations: 0.002 s in 1000 iterations of 4
        // items is 500 ns per item.
        const double ns =
            run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations) / per_iteration;
        g_samples[run.report_label].push_back(ns);
    }
}

void add_ratio(const Ratio& ratio) { g_ratios.push_back(ratio); }

void print_ratio_table() {
    std::printf("\n| row | ratio of | ns per item (top / bottom) | ratio | goal |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const Ratio& r : g_ratios) {
        // The worst case: the highest ratio, or the lowest where more is better.
        const bool lowest_is_worst = r.lowest_is_worst || r.goal == Ratio::kAtLeast;
        const Ratio::Case* worst = nullptr;
        double worst_value = 0, worst_top = -1, worst_bottom = -1;
        for (const Ratio::Case& c : r.cases) {
            const double top = ns_per_item(c.top);
            const double bottom = ns_per_item(c.bottom);
            // Also drops cases with an unmeasured key (-1) and keeps a zero bottom from being
            // divided by.
            if (top < 0 || bottom <= 0) continue;  // a count may be 0
            const double value = top / bottom;
            // The comparison is strict, so on a tie the case listed first stays.
            if (worst == nullptr || (lowest_is_worst ? value < worst_value : value > worst_value)) {
                worst = &c;
                worst_value = value;
                worst_top = top;
                worst_bottom = bottom;
            }
        }
        char ratio[48] = "—";
        char goal[48] = "";
        if (worst != nullptr) {
            std::snprintf(ratio, sizeof ratio, worst_value < 10 ? "%.3f" : "%.1f", worst_value);
            if (!worst->name.empty())
                std::snprintf(ratio + std::strlen(ratio), sizeof ratio - std::strlen(ratio), " (%s)",
                              worst->name.c_str());
        }
        if (r.goal != Ratio::kNone) {
            // Compares the unrounded ratio: 1.0004 against a goal of at most 1.00 prints as 1.000
            // and still counts as missed.
            const bool met = worst != nullptr && (r.goal == Ratio::kAtLeast ? worst_value >= r.goal_value
                                                                            : worst_value <= r.goal_value);
            std::snprintf(goal, sizeof goal, "%s %.2f: %s", r.goal == Ratio::kAtLeast ? "≥" : "≤",
                          r.goal_value,
                          worst == nullptr ? "not measured"
                          : met            ? "met"
                                           : "**missed**");
        }
        std::printf("| %s | %s | %s / %s | %s | %s |\n", r.row.c_str(), r.of.c_str(),
                    format_ns(worst_top).c_str(), format_ns(worst_bottom).c_str(), ratio, goal);
    }
    std::printf(
        "\nItems: a pair (row 1), a call (2), a page (3), a KiB copied (4), a line (5), a call (6); "
        "faults per page: page faults, not ns; start-up: a start.\n");
    print_processor();
    std::fflush(stdout);
}

}  // namespace bench
