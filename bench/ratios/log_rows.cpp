// Row 5: ns per line of the heap's own lines through the shipped sink,
// beside snprintf + write(2) per line and snprintf into a buffer written
// every 64 KiB. The lines are recorded from a short heap churn, so they are
// the library's formats and arguments in the proportions it writes them.
// Then a HeapAlloc + HeapFree pair with 100 live blocks, log as shipped and
// off: most of a small heap's pair is its lines.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "log_switch.h"
#include "results.h"
#include "rows.h"
#include "vmheap.h"

namespace bench {
namespace {

struct Sample {
    std::vector<RecordedLine> lines;          // the heap's lines ("\t " first)
    std::vector<std::string> printf_formats;  // each line's format for printf: "%x" read as "%lx"
    std::size_t bytes = 0;                    // as the sink writes them
};

const Sample& heap_lines() {
    static Sample sample = [] {
        Sample s;
        unsigned long heap = INVALID_HANDLE;
        int size = 1 << 22;
        start_recording();
        set_log_mode(LogMode::kRecord);
        if (HeapCreate(&heap, size) == 1) {
            std::mt19937 random(7);
            std::vector<void*> live(256, nullptr);
            for (int step = 0; step < 4000; ++step) {
                void*& slot = live[random() % live.size()];
                if (slot != nullptr) HeapFree(heap, &slot);
                slot = HeapAlloc(heap, 1 + random() % 512);
            }
            HeapRelease(&heap);
        }
        set_log_mode(LogMode::kShipped);
        std::size_t count = 0;
        const RecordedLine* recorded = recorded_lines(&count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string format = recorded[i].format;
            if (format.compare(0, 2, "\t ") != 0) continue;
            std::string for_printf;
            for (std::size_t at = 0; at < format.size(); ++at) {
                for_printf += format[at];
                if (format[at] == '%' && at + 1 < format.size() && format[at + 1] == 'x') for_printf += 'l';
            }
            char text[1024];
            // The integer arguments travel in 64-bit slots; "%d" reads the
            // low half, as the sink's va_arg(int) does.
            s.bytes += static_cast<std::size_t>(std::snprintf(text, sizeof text, for_printf.c_str(),
                                                              recorded[i].args[0], recorded[i].args[1],
                                                              recorded[i].args[2], recorded[i].args[3]));
            s.lines.push_back(recorded[i]);
            s.printf_formats.push_back(for_printf);
        }
        return s;
    }();
    return sample;
}

void label_lines(benchmark::State& state, const char* key) {
    const Sample& s = heap_lines();
    label_run(state, key, static_cast<double>(s.lines.size()));
    state.counters["bytes/line"] = static_cast<double>(s.bytes) / static_cast<double>(s.lines.size());
}

void sink_lines(benchmark::State& state) {
    const Sample& s = heap_lines();
    const PrintFn print = shipped_print();
    restart_log();
    for (auto _ : state) {
        for (const RecordedLine& line : s.lines)
            print("", line.format, line.args[0], line.args[1], line.args[2], line.args[3]);
    }
    label_lines(state, "log/sink");
    restart_log();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void snprintf_write_lines(benchmark::State& state) {
    const Sample& s = heap_lines();
    const int fd = open("snprintf-write.log", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    char text[1024];
    for (auto _ : state) {
        for (std::size_t i = 0; i < s.lines.size(); ++i) {
            const auto& a = s.lines[i].args;
            const int n =
                std::snprintf(text, sizeof text, s.printf_formats[i].c_str(), a[0], a[1], a[2], a[3]);
            benchmark::DoNotOptimize(write(fd, text, static_cast<std::size_t>(n)));
        }
    }
    close(fd);
    unlink("snprintf-write.log");
    label_lines(state, "log/snprintf+write");
}

void snprintf_buffered_lines(benchmark::State& state) {
    const Sample& s = heap_lines();
    const int fd = open("snprintf-64k.log", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    constexpr std::size_t kBuffer = 64 * 1024;
    static char buffer[kBuffer];
    std::size_t used = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < s.lines.size(); ++i) {
            if (kBuffer - used < 1024) {
                benchmark::DoNotOptimize(write(fd, buffer, used));
                used = 0;
            }
            const auto& a = s.lines[i].args;
            used += static_cast<std::size_t>(std::snprintf(
                buffer + used, kBuffer - used, s.printf_formats[i].c_str(), a[0], a[1], a[2], a[3]));
        }
    }
    benchmark::DoNotOptimize(write(fd, buffer, used));
    close(fd);
    unlink("snprintf-64k.log");
    label_lines(state, "log/snprintf+64KiB");
}
#pragma GCC diagnostic pop

// 100 live blocks of 1 to 512 bytes in a 1 MiB heap; each pair frees a
// random one and allocates its replacement.
void small_heap_pairs(benchmark::State& state, LogMode mode, const char* key) {
    constexpr std::size_t kLive = 100;
    constexpr std::size_t kSteps = 4096;
    std::mt19937 random(11);
    std::vector<unsigned> sizes(kSteps + kLive);
    std::vector<unsigned> slots(kSteps);
    for (unsigned& size : sizes) size = 1 + random() % 512;
    for (unsigned& slot : slots) slot = random() % kLive;
    unsigned long heap = INVALID_HANDLE;
    int size = 1 << 20;
    restart_log();
    if (HeapCreate(&heap, size) != 1) {
        state.SkipWithError("HeapCreate refused 1 MiB");
        for (auto _ : state) {
        }
        return;
    }
    std::vector<void*> live(kLive);
    for (std::size_t i = 0; i < kLive; ++i) live[i] = HeapAlloc(heap, sizes[kSteps + i]);
    set_log_mode(mode);
    std::size_t rounds = 0;
    for (auto _ : state) {
        for (std::size_t step = 0; step < kSteps; ++step) {
            void*& block = live[slots[step]];
            if (block != nullptr) HeapFree(heap, &block);
            block = HeapAlloc(heap, sizes[step]);
        }
        if (++rounds % 64 == 0) {
            state.PauseTiming();
            restart_log();  // a long run writes millions of lines
            state.ResumeTiming();
        }
    }
    set_log_mode(LogMode::kShipped);
    for (void*& block : live) {
        if (block != nullptr) HeapFree(heap, &block);
    }
    HeapRelease(&heap);
    restart_log();
    label_run(state, key, static_cast<double>(kSteps));
}

void small_heap_pairs_shipped(benchmark::State& state) {
    small_heap_pairs(state, LogMode::kShipped, "log/pair-100");
}
void small_heap_pairs_no_log(benchmark::State& state) {
    small_heap_pairs(state, LogMode::kOff, "log/pair-100-no-log");
}

}  // namespace

void register_log_rows() {
    benchmark::RegisterBenchmark("log/sink", sink_lines)
        ->MinTime(0.2)
        ->Repetitions(kRepetitions)
        ->UseRealTime();
    benchmark::RegisterBenchmark("log/snprintf+write", snprintf_write_lines)
        ->MinTime(0.2)
        ->Repetitions(kRepetitions)
        ->UseRealTime();
    benchmark::RegisterBenchmark("log/snprintf+64KiB", snprintf_buffered_lines)
        ->MinTime(0.2)
        ->Repetitions(kRepetitions)
        ->UseRealTime();
    add_ratio({"5 log sink",
               "a heap line through the sink ÷ snprintf + write(2) per line",
               {{"", "log/sink", "log/snprintf+write"}},
               Ratio::kAtMost,
               0.10});
    add_ratio({"5 log sink",
               "a heap line through the sink ÷ snprintf into a buffer written every 64 KiB",
               {{"", "log/sink", "log/snprintf+64KiB"}},
               Ratio::kAtMost,
               0.25});
    benchmark::RegisterBenchmark("log/pair-100", small_heap_pairs_shipped)
        ->MinTime(0.2)
        ->Repetitions(kRepetitions)
        ->UseRealTime();
    benchmark::RegisterBenchmark("log/pair-100-no-log", small_heap_pairs_no_log)
        ->MinTime(0.2)
        ->Repetitions(kRepetitions)
        ->UseRealTime();
    // The pair's goal is 200 ns, as much as about 1.6 lines of snprintf.
    add_ratio({"5 log sink",
               "HeapAlloc + HeapFree pair, 100 live blocks, log as shipped ÷ snprintf line into 64 KiB",
               {{"", "log/pair-100", "log/snprintf+64KiB"}},
               Ratio::kAtMost,
               1.6});
    add_ratio({"5 log sink",
               "HeapAlloc + HeapFree pair, 100 live blocks, log as shipped ÷ the same pair, log off",
               {{"", "log/pair-100", "log/pair-100-no-log"}}});
}

}  // namespace bench
