// Row 5: ns per line of the heap's own lines as the library writes them
// (boundary/log.h builds the line, the shipped sink copies it), beside the
// same lines into pages already populated (the kernel's share left out),
// through the sink's own formatter (_LogPrint), snprintf + write(2) per line
// and snprintf into a buffer written every 64 KiB. The lines are recorded
// from a short heap churn, so they are the library's formats and arguments
// in the proportions it writes them. Then a HeapAlloc + HeapFree pair with
// 100 live blocks, log as shipped and off: most of a small heap's pair is
// its lines.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "boundary/log.h"
#include "log_switch.h"
#include "results.h"
#include "rows.h"
#include "support/log_formats.h"
#include "vmheap.h"

namespace bench {
namespace {

namespace log = vmheap::log;

// The heap's lines with conversions; a recorded line that matches none of
// them is left out of the sample.
using namespace vmheap::test::formats;

using Args = std::array<std::uintptr_t, 4>;
int d(std::uintptr_t value) { return static_cast<int>(value); }

// Each format with the library's call for it: an int for "%d", a
// uintptr_t for "%x".
struct HeapFormat {
    const char* format;
    void (*line)(const Args& a);
};
const HeapFormat kHeapFormats[] = {
    {kSplit, [](const Args& a) { log::line<kSplit>(d(a[0]), d(a[1])); }},
    {kAllocated, [](const Args& a) { log::line<kAllocated>(d(a[0]), d(a[1])); }},
    {kFreed, [](const Args& a) { log::line<kFreed>(a[0]); }},
    {kInserted, [](const Args& a) { log::line<kInserted>(a[0], a[1], d(a[2])); }},
    {kMerged, [](const Args& a) { log::line<kMerged>(a[0], a[1]); }},
    {kCreated, [](const Args& a) { log::line<kCreated>(d(a[0]), d(a[1]), d(a[2])); }},
    {kReset, [](const Args& a) { log::line<kReset>(d(a[0])); }},
    {kHeapReleased, [](const Args& a) { log::line<kHeapReleased>(d(a[0])); }},
};

// Reads `text` back as a line of `format`: true with its arguments when
// it is one ("%d" a signed decimal, "%x" hex digits).
bool parse_line(const char* format, const std::string& text, Args& args) {
    std::size_t at = 0;
    int next = 0;
    for (const char* f = format; *f != '\0'; ++f) {
        if (*f == '%' && (f[1] == 'd' || f[1] == 'x')) {
            const bool decimal = *++f == 'd';
            char* end = nullptr;
            const char* from = text.c_str() + at;
            if (decimal && *from != '-' && (*from < '0' || *from > '9')) return false;
            if (!decimal && std::strchr("0123456789abcdef", *from) == nullptr) return false;
            args[next++] = decimal ? static_cast<std::uintptr_t>(std::strtol(from, &end, 10))
                                   : static_cast<std::uintptr_t>(std::strtoull(from, &end, 16));
            at = static_cast<std::size_t>(end - text.c_str());
        } else {
            if (at == text.size() || text[at] != *f) return false;
            ++at;
        }
    }
    return at == text.size();
}

struct Sample {
    std::vector<const HeapFormat*> formats;   // each line's format
    std::vector<Args> args;                   // each line's arguments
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
        // A call hands the sink all its lines in one range: each range is
        // cut back into its lines, each ending in its newline.
        std::vector<std::string> texts;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string range(recorded[i].text, recorded[i].length);
            for (std::size_t from = 0; from < range.size();) {
                const std::size_t end = range.find('\n', from);
                const std::size_t next = end == std::string::npos ? range.size() : end + 1;
                texts.push_back(range.substr(from, next - from));
                from = next;
            }
        }
        for (const std::string& text : texts) {
            for (const HeapFormat& h : kHeapFormats) {
                Args args = {};
                if (!parse_line(h.format, text, args)) continue;
                std::string for_printf;
                for (const char* f = h.format; *f != '\0'; ++f) {
                    for_printf += *f;
                    if (*f == '%' && f[1] == 'x') for_printf += 'l';
                }
                s.bytes += text.size();
                s.formats.push_back(&h);
                s.args.push_back(args);
                s.printf_formats.push_back(for_printf);
                break;
            }
        }
        return s;
    }();
    return sample;
}

void label_lines(benchmark::State& state, const char* key) {
    const Sample& s = heap_lines();
    label_run(state, key, static_cast<double>(s.formats.size()));
    state.counters["bytes/line"] = static_cast<double>(s.bytes) / static_cast<double>(s.formats.size());
}

// As the library writes them: log::line, then the sink's _LogPrintOne
// (shipped), or with _LogPrintOne returning at once (off), which leaves the
// formatting alone.
void library_lines(benchmark::State& state, LogMode mode, const char* key) {
    const Sample& s = heap_lines();
    restart_log();
    set_log_mode(mode);
    for (auto _ : state) {
        for (std::size_t i = 0; i < s.formats.size(); ++i) {
            s.formats[i]->line(s.args[i]);
        }
    }
    set_log_mode(LogMode::kShipped);
    label_lines(state, key);
    restart_log();
}
void library_lines_shipped(benchmark::State& state) { library_lines(state, LogMode::kShipped, "log/line"); }
void library_lines_unwritten(benchmark::State& state) {
    library_lines(state, LogMode::kOff, "log/line-unwritten");
}

// The same lines into pages the sink has populated already: the log is
// opened afresh, untimed, before its lines pass the first 2 MiB, which the
// open maps and faults in. This is the formatter and the sink without the
// kernel's share of a line (a fresh page-cache page per 4 KiB: its
// allocation and zeroing, and the file system's bookkeeping for a page
// written through a shared mapping).
void library_lines_populated(benchmark::State& state) {
    constexpr std::size_t kPopulatedAtOpen = std::size_t{2} << 20;
    const Sample& s = heap_lines();
    restart_log();
    std::size_t written = 0;
    for (auto _ : state) {
        if (written + s.bytes > kPopulatedAtOpen) {
            state.PauseTiming();
            restart_log();
            written = 0;
            state.ResumeTiming();
        }
        for (std::size_t i = 0; i < s.formats.size(); ++i) {
            s.formats[i]->line(s.args[i]);
        }
        written += s.bytes;
    }
    label_lines(state, "log/line-populated");
    restart_log();
}

// The same lines through the sink's formatter.
void sink_lines(benchmark::State& state) {
    const Sample& s = heap_lines();
    const PrintFn print = shipped_print();
    restart_log();
    for (auto _ : state) {
        for (std::size_t i = 0; i < s.formats.size(); ++i) {
            const Args& a = s.args[i];
            print("", s.formats[i]->format, a[0], a[1], a[2], a[3]);
        }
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
        for (std::size_t i = 0; i < s.formats.size(); ++i) {
            const Args& a = s.args[i];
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
        for (std::size_t i = 0; i < s.formats.size(); ++i) {
            if (kBuffer - used < 1024) {
                benchmark::DoNotOptimize(write(fd, buffer, used));
                used = 0;
            }
            const Args& a = s.args[i];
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
    benchmark::RegisterBenchmark("log/line", library_lines_shipped)
        ->MinTime(0.2)
        ->Repetitions(kRepetitions)
        ->UseRealTime();
    benchmark::RegisterBenchmark("log/line-unwritten", library_lines_unwritten)
        ->MinTime(0.2)
        ->Repetitions(kRepetitions)
        ->UseRealTime();
    benchmark::RegisterBenchmark("log/line-populated", library_lines_populated)
        ->MinTime(0.2)
        ->Repetitions(kRepetitions)
        ->UseRealTime();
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
               "a heap line as the library writes it ÷ snprintf + write(2) per line",
               {{"", "log/line", "log/snprintf+write"}},
               Ratio::kAtMost,
               0.10});
    add_ratio({"5 log sink",
               "a heap line as the library writes it ÷ snprintf into a buffer written every 64 KiB",
               {{"", "log/line", "log/snprintf+64KiB"}},
               Ratio::kAtMost,
               0.25});
    add_ratio({"5 log sink",
               "a heap line as the library writes it ÷ the same line through the sink's formatter",
               {{"", "log/line", "log/sink"}}});
    add_ratio({"5 log sink",
               "a heap line formatted by the library, the sink returning at once ÷ the same line written",
               {{"", "log/line-unwritten", "log/line"}}});
    add_ratio({"5 log sink",
               "a heap line written into pages already populated ÷ the same line as written (the rest is the "
               "kernel's)",
               {{"", "log/line-populated", "log/line"}}});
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
