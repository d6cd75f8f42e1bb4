// The summary and leaks reports, plain text for a terminal.
#include <cstdio>

#include "heap_rules.h"
#include "report.h"

namespace vmlog {

namespace {

std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

std::string region_owner(const RegionLife& r) {
    if (r.heap < 0) return "caller's";
    return "heap " + std::to_string(r.heap) + (r.dataRegion ? " data" : " list");
}

std::string lines_span(int from, int to) {
    return std::to_string(from) + "-" + (to == 0 ? std::string("held") : std::to_string(to));
}

}  // namespace

std::string describe_ending(const Replay& r) {
    const std::string at = std::to_string(r.lastLine);
    switch (r.ending) {
        case Ending::ShutDown:
            return "shut down at line " + at;
        case Ending::StartupFailed:
            return "the start-up failed at line 1: the library was never usable";
        case Ending::Crash:
            if (r.lastLine == 0) return "crash: the log is empty";
            return "crash: the log ends at line " + at + " without the shut-down line";
        case Ending::InsideCall:
            return "crash: the log ends at line " + at + " inside a call; the library would write next " +
                   r.problem.expected;
        case Ending::BadLine:
            return "line " + std::to_string(r.problem.line) + " is not what the library writes there";
        case Ending::Stopped:
            return "replayed up to line " + at;
    }
    return "";
}

void write_summary(std::ostream& out, const std::string& name, const std::vector<LogLine>& lines,
                   const Replay& r) {
    const State& s = r.state;
    const Geometry& g = s.geometry;
    out << name << ": " << (lines.empty() ? 0 : lines.back().number) << " lines";
    if (g.known) out << ", " << g.bits << "-bit build";
    if (s.pageSize != 0) out << ", page size " << s.pageSize;
    if (g.known) out << ", block records of " << g.blockRecord << " bytes";
    out << "; " << describe_ending(r) << "\n";

    out << "\nevents:\n";
    for (const LineText& t : line_texts()) {
        auto it = r.counts.find(t.kind);
        if (it != r.counts.end()) out << "  " << padded(t.name, 28) << it->second << "\n";
    }

    out << "\nfailures:\n";
    if (r.history.failures.empty()) out << "  none\n";
    for (const auto& [kind, count] : r.history.failures) out << "  " << padded(kind, 40) << count << "\n";
    if (r.history.ignoredFrees != 0) {
        out << "  " << padded("frees passed over (another heap's handle)", 40) << r.history.ignoredFrees
            << "\n";
    }

    out << "\nregions, peak committed:\n";
    if (r.history.regions.empty()) out << "  none\n";
    for (const RegionLife& life : r.history.regions) {
        out << "  region " << padded(std::to_string(life.handle), 3) << padded(hex(life.base), 20)
            << padded(std::to_string(life.size) + " bytes", 18)
            << padded(std::to_string(life.peakPages) + (life.peakPages == 1 ? " page" : " pages"), 12)
            << padded(std::to_string(life.peakPages * s.pageSize) + " bytes", 18)
            << padded("lines " + lines_span(life.takenLine, life.releasedLine), 18) << region_owner(life)
            << "\n";
    }

    out << "\nheaps, peak in use:\n";
    if (r.history.heaps.empty()) out << "  none\n";
    for (const HeapLife& life : r.history.heaps) {
        out << "  heap " << padded(std::to_string(life.handle), 3)
            << padded(std::to_string(life.dataSize) + " bytes, list " + std::to_string(life.listSize), 28)
            << padded("peak " + std::to_string(life.peakInUse) + " bytes in use", 26)
            << padded(std::to_string(life.allocations) + " allocations, " + std::to_string(life.frees) +
                          " frees, " + std::to_string(life.resets) + " resets",
                      40)
            << "lines " << lines_span(life.createdLine, life.releasedLine) << "\n";
    }

    out << "\nfailed allocations, largest free stretch then:\n";
    if (r.history.allocFailures.empty()) out << "  none\n";
    for (const AllocFailure& f : r.history.allocFailures) {
        out << "  line " << padded(std::to_string(f.line), 8);
        if (f.kind == FailureKind::ListFull) {
            out << "list region full, " << f.request << " bytes asked";
        } else {
            out << (f.largestFree.empty() ? "refused (no heap held)" : "no fit, or refused");
        }
        for (const auto& [heap, largest] : f.largestFree) {
            out << "; heap " << heap << ": " << largest << " bytes";
        }
        out << "\n";
    }
}

void write_leaks(std::ostream& out, const std::string& name, const Replay& r) {
    const State& s = r.state;
    std::size_t regions = 0, heaps = 0;
    for (int handle = 0; handle < kSlots; ++handle) {
        const Region* region = region_at(s, handle);
        if (region != nullptr && region->base != 0 && region->heap < 0) ++regions;
        const Heap* heap = heap_at(s, handle);
        if (heap != nullptr && heap->createdLine != 0) ++heaps;
    }
    const bool shutDown = r.ending == Ending::ShutDown;
    out << name << ": " << describe_ending(r) << "; "
        << (shutDown ? "held at shut-down: " : "held at the end: ") << regions
        << (regions == 1 ? " region, " : " regions, ") << heaps << (heaps == 1 ? " heap" : " heaps") << "\n";

    for (int handle = 0; handle < kSlots; ++handle) {
        const Region* region = region_at(s, handle);
        if (region == nullptr || region->base == 0 || region->heap >= 0) continue;
        out << "region " << handle << " at " << hex(region->base) << ", " << region->size << " bytes, "
            << region->pages.size() << (region->pages.size() == 1 ? " page" : " pages")
            << " committed; taken at line " << region->takenLine << "\n";
    }
    for (int handle = 0; handle < kSlots; ++handle) {
        const Heap* heap = heap_at(s, handle);
        if (heap == nullptr || heap->createdLine == 0) continue;
        out << "heap " << handle << ", taken at line " << heap->takenLine << ": data region "
            << heap->dataHandle << " at " << hex(heap->dataBase) << " (" << heap->dataSize
            << " bytes), list region " << heap->listHandle << " at " << hex(heap->listBase) << " ("
            << heap->listSize << " bytes); " << heap->used.size()
            << (heap->used.size() == 1 ? " block" : " blocks") << " in use, " << heap->inUse << " bytes\n";
        for (std::size_t i = heap->used.size(); i-- > 0;) {
            const Block& b = heap->used[i];
            out << "  block " << padded(hex(b.address), 20) << padded(std::to_string(b.size) + " bytes", 16)
                << "allocated at line " << b.line << "\n";
        }
    }
}

}  // namespace vmlog
