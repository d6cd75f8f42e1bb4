// The summary and leaks reports, plain text for a terminal.
#include <cstdio>
#include <vector>

#include "heap_rules.h"
#include "report.h"

namespace vmlog {

namespace {

// Text that fills or overruns the width still gets one blank, so that two cells never run
// together.
std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// Rows of cells written as columns: each column but the last as wide as
// its widest cell and a blank, and at least its minimum, so that the
// columns stay aligned whatever the numbers' widths.
struct Table {
    std::vector<std::size_t> minimum;
    std::vector<std::vector<std::string>> rows;
};

// Goes over the rows twice, first to measure and then to write, because a late row can widen a
// column. A table without rows writes nothing, which lets callers print "none" and still call
// this.
void write_table(std::ostream& out, const std::string& indent, const Table& t) {
    std::vector<std::size_t> width = t.minimum;
    for (const auto& row : t.rows) {
        for (std::size_t i = 0; i + 1 < row.size(); ++i) {
            // Columns past the given minimums start at 0; `i` rises one at a time, so a single
            // push_back is enough.
            if (i >= width.size()) width.push_back(0);
            // The extra 1 is the blank between columns: a minimum of 5 holds "heap" as it is,
            // while a cell of 7 characters widens the column to 8.
            if (row[i].size() + 1 > width[i]) width[i] = row[i].size() + 1;
        }
    }
    for (const auto& row : t.rows) {
        out << indent;
        // The last cell is not padded, so lines carry no trailing blanks; its width is not
        // measured either.
        for (std::size_t i = 0; i < row.size(); ++i)
            out << (i + 1 < row.size() ? padded(row[i], width[i]) : row[i]);
        out << "\n";
    }
}

// A negative heap handle marks a region that the caller took for itself; otherwise the text reads
// like "heap 3 data" or "heap 3 list".
std::string region_owner(const RegionLife& r) {
    if (r.heap < 0) return "caller's";
    return "heap " + std::to_string(r.heap) + (r.dataRegion ? " data" : " list");
}

// A release line of 0 means never released: 12 and 40 give "12-40", 12 and 0 give "12-held".
std::string lines_span(int from, int to) {
    return std::to_string(from) + "-" + (to == 0 ? std::string("held") : std::to_string(to));
}

}  // namespace

// The line number comes from a different field by ending: the state's shut-down line, the
// problem's line where one line is damaged or wrong, and the last line replayed for the others
// that name a line. Both reports put this text in their first line.
std::string describe_ending(const Replay& r) {
    const std::string at = std::to_string(r.lastLine);
    switch (r.ending) {
        case Ending::ShutDown: return "shut down at line " + std::to_string(r.state.shutDownLine);
        case Ending::StartupFailed: return "the start-up failed at line 1: the library was never usable";
        case Ending::Crash:
            if (r.lastLine == 0) return "crash: the log is empty";
            return "crash: the log ends at line " + at + " without the shut-down line";
        case Ending::InsideCall:
            return "crash: the log ends at line " + at + " inside a call; the library would write next " +
                   r.problem.expected;
        case Ending::TornLine:
            return "crash: the log ends inside line " + std::to_string(r.problem.line) +
                   ", cut where the process died while writing it";
        case Ending::LostLine:
            return "crash: " + std::to_string(r.problem.bytes) + " zero bytes at line " +
                   std::to_string(r.problem.line) +
                   " stand where a line was being written when the process died; the log is replayed up to "
                   "them";
        case Ending::BadLine:
            return "line " + std::to_string(r.problem.line) + " is not what the library writes there";
        case Ending::Stopped: return "replayed up to line " + at;
    }
    // Reached only for a value outside the cases above; the switch has no default, so a new ending
    // needs its own case.
    return "";
}

// Writes its sections in a fixed order, each as a heading, "none" when it is empty, and a table.
// The build and the page size are left out when the log ended before they were learnt.
void write_summary(std::ostream& out, const std::string& name, int lines, const Replay& r) {
    const State& s = r.state;
    const Geometry& g = s.geometry;
    out << name << ": " << lines << " lines";
    if (g.known) out << ", " << g.bits << "-bit build";
    if (s.pageSize != 0) out << ", page size " << s.pageSize;
    if (g.known) out << ", block records of " << g.blockRecord << " bytes";
    out << "; " << describe_ending(r) << "\n";

    out << "\nevents:\n";
    Table events{{28}, {}};
    for (const EventCount& e : event_counts(r)) events.rows.push_back({e.name, std::to_string(e.count)});
    write_table(out, "  ", events);

    out << "\nfailures:\n";
    // Failures come from two places, the map by words and the array of refused frees; "none" is
    // right only when both are empty.
    if (r.history.failures.empty() && refused_free_total(r.history) == 0) out << "  none\n";
    Table failures{{40}, {}};
    for (const auto& [kind, count] : r.history.failures)
        failures.rows.push_back({kind, std::to_string(count)});
    // The index is the RefusedFree value itself, so rows follow the enum's order; kinds that never
    // occurred get no row.
    for (int k = 0; k < kRefusedFreeKinds; ++k) {
        const RefusedFrees& refused = r.history.refusedFrees[static_cast<std::size_t>(k)];
        if (refused.count != 0)
            failures.rows.push_back(
                {refused_free_name(static_cast<RefusedFree>(k)), std::to_string(refused.count)});
    }
    write_table(out, "  ", failures);

    out << "\nregions, peak committed:\n";
    if (r.history.regions.empty()) out << "  none\n";
    Table regions{{7, 3, 20, 18, 12, 18, 18}, {}};
    for (const RegionLife& life : r.history.regions) {
        // The peak is given in whole pages, so its bytes can exceed the recorded size beside it,
        // which is not rounded.
        regions.rows.push_back(
            {"region", std::to_string(life.handle), hex(life.base), std::to_string(life.size) + " bytes",
             std::to_string(life.peakPages) + (life.peakPages == 1 ? " page" : " pages"),
             std::to_string(life.peakPages * s.pageSize) + " bytes",
             "lines " + lines_span(life.takenLine, life.releasedLine), region_owner(life)});
    }
    write_table(out, "  ", regions);

    out << "\nheaps, peak in use:\n";
    if (r.history.heaps.empty()) out << "  none\n";
    Table heaps{{5, 3, 28, 26, 40}, {}};
    for (const HeapLife& life : r.history.heaps) {
        heaps.rows.push_back({"heap", std::to_string(life.handle),
                              std::to_string(life.dataSize) + " bytes, list " + std::to_string(life.listSize),
                              "peak " + std::to_string(life.peakInUse) + " bytes in use",
                              std::to_string(life.allocations) + " allocations, " +
                                  std::to_string(life.frees) + " frees, " + std::to_string(life.resets) +
                                  " resets",
                              "lines " + lines_span(life.createdLine, life.releasedLine)});
    }
    write_table(out, "  ", heaps);

    out << "\nfailed allocations, largest free stretch then:\n";
    if (r.history.allocFailures.empty()) out << "  none\n";
    Table failed{{5, 8}, {}};
    for (const AllocFailure& f : r.history.allocFailures) {
        std::string what;
        if (f.kind == FailureKind::ListFull) {
            what = "list region full, " + std::to_string(f.request) + " bytes asked";
        } else {
            // An empty list means that no heap was there to fail; with heaps listed, the failure
            // line alone does not tell a missing fit from a refused call.
            what = f.largestFree.empty() ? "refused (no heap held)" : "no fit, or refused";
        }
        // Runs for both kinds of failure, so a full list region also shows how much free space was
        // left at the time.
        for (const auto& [heap, largest] : f.largestFree) {
            what += "; heap " + std::to_string(heap) + ": " + std::to_string(largest) + " bytes";
        }
        failed.rows.push_back({"line", std::to_string(f.line), what});
    }
    write_table(out, "  ", failed);

    const Usage& usage = r.history.usage;
    out << "\nheaps over time (free: committed bytes of the data regions not in blocks in use):\n";
    if (usage.last.line == 0) {
        out << "  none\n";
        return;
    }
    Table peaks{{16, 16}, {}};
    peaks.rows.push_back({"peak in use", std::to_string(usage.peakInUse.inUse) + " bytes",
                          "at line " + std::to_string(usage.peakInUse.line)});
    peaks.rows.push_back({"peak committed", std::to_string(usage.peakCommitted.committed) + " bytes",
                          "at line " + std::to_string(usage.peakCommitted.line)});
    write_table(out, "  ", peaks);
    Table series{{5, 10, 24, 26}, {}};
    // The series is cut down to kUsagePoints by usage_series, so it can miss the exact peaks; they
    // are written in a table of their own above.
    for (const UsagePoint& p : usage_series(usage, kUsagePoints)) {
        series.rows.push_back({"line", std::to_string(p.line), std::to_string(p.inUse) + " bytes in use",
                               std::to_string(p.committed) + " bytes committed",
                               "free " + free_share_text(p)});
    }
    write_table(out, "  ", series);
}

// Writes nothing at all when no free was refused. Otherwise each kind gets its count and its first
// case.
void write_refused_frees(std::ostream& err, const std::string& name, const History& h) {
    if (refused_free_total(h) == 0) return;
    err << name << ": frees of pointers not in use, which the library refused and which changed nothing:\n";
    for (int k = 0; k < kRefusedFreeKinds; ++k) {
        const RefusedFrees& refused = h.refusedFrees[static_cast<std::size_t>(k)];
        if (refused.count == 0) continue;
        // Only the address of the first case is kept, so the log line is built again from it with
        // format_line and quoted.
        err << "  " << refused_free_name(static_cast<RefusedFree>(k)) << ": " << refused.count
            << ", the first at line " << refused.firstLine << ": "
            << "\"" << visible(format_line(Kind::BlockFreed, {refused.firstAddress})) << "\"\n";
    }
}

// Counts in the order of line_texts(), leaving out kinds that the log does not hold. Freed lines
// are split in two, because a refused free writes the same line as one that worked: 10 freed lines
// with 3 refused give 7 frees and 3 refused.
std::vector<EventCount> event_counts(const Replay& r) {
    std::vector<EventCount> counts;
    const std::uint64_t refused = refused_free_total(r.history);
    for (const LineText& t : line_texts()) {
        auto it = r.counts.find(t.kind);
        if (it == r.counts.end()) continue;
        if (t.kind != Kind::BlockFreed) {
            counts.push_back({t.name, it->second});
            continue;
        }
        // The subtraction is unsigned, hence the test before it; when every free was refused, only
        // the refused entry is added.
        if (it->second > refused) counts.push_back({t.name, it->second - refused});
        if (refused != 0) counts.push_back({kFreeRefusedName, refused});
    }
    return counts;
}

// Counts what was still held when the replay ended. write_leaks repeats the same tests in its
// lists, so a change here must be made there too, or its first line disagrees with what follows.
Held held_at_end(const State& s) {
    Held held;
    for (int handle = 0; handle < kSlots; ++handle) {
        const Region* region = region_at(s, handle);
        // A base of 0 is a handle taken without a granted reservation. Regions that belong to a
        // heap are left out, since the heap stands for them.
        if (region != nullptr && region->base != 0 && region->heap < 0) ++held.regions;
        const Heap* heap = heap_at(s, handle);
        // A created line of 0 marks a heap whose handle was taken but whose creation was not
        // completed.
        if (heap != nullptr && heap->createdLine != 0) {
            ++held.heaps;
            held.blocks += heap->used.size();
        }
    }
    return held;
}

// Goes from the general to the particular: the totals, the blocks grouped by heap and size, the
// caller's regions, then each heap with its blocks. Regions and heaps come in order of their
// handles.
void write_leaks(std::ostream& out, const std::string& name, const Replay& r) {
    const State& s = r.state;
    const Held held = held_at_end(s);
    const std::size_t regions = held.regions, heaps = held.heaps;
    const bool shutDown = r.ending == Ending::ShutDown;
    out << name << ": " << describe_ending(r) << "; "
        << (shutDown ? "held at shut-down: " : "held at the end: ") << regions
        << (regions == 1 ? " region, " : " regions, ") << heaps << (heaps == 1 ? " heap" : " heaps") << "\n";

    const std::vector<LeakGroup> groups = leak_groups(s);
    if (!groups.empty()) {
        out << "blocks in use by heap and size, the most bytes first:\n";
        Table table{{5, 3, 14, 14, 16}, {}};
        for (const LeakGroup& g : groups) {
            table.rows.push_back({"heap", std::to_string(g.heap), std::to_string(g.size) + " bytes",
                                  std::to_string(g.count) + (g.count == 1 ? " block" : " blocks"),
                                  std::to_string(g.bytes) + " bytes",
                                  "the first allocated at line " + std::to_string(g.firstLine)});
        }
        write_table(out, "  ", table);
    }

    for (int handle = 0; handle < kSlots; ++handle) {
        const Region* region = region_at(s, handle);
        // The reverse of the test in held_at_end: skips what is not granted and what a heap owns.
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
        Table blocks{{6, 20, 16}, {}};
        // The blocks are kept oldest first; walking them backwards lists the newest first, the
        // order in which the library walks them.
        for (auto it = heap->used.rbegin(); it != heap->used.rend(); ++it) {
            const Block& b = *it;
            blocks.rows.push_back({"block", hex(b.address), std::to_string(b.size) + " bytes",
                                   "allocated at line " + std::to_string(b.line)});
        }
        write_table(out, "  ", blocks);
    }
}

}  // namespace vmlog
