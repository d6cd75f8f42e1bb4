// The reports as JSON, one object per run on one line, for scripts. The
// names are the text reports' facts in snake case; a line number that
// does not exist (a region never released) is null.
#include "heap_rules.h"
#include "json.h"
#include "report.h"

namespace vmlog {

namespace {

// Each kind gets an entry even when its count is 0, so a script finds the same keys in every
// report. The first address is null for a count of 0, which keeps it apart from a refused free of
// address 0.
std::string refused_frees_json(const History& h) {
    JsonFields fields{{"total", json_number(refused_free_total(h))}};
    for (int k = 0; k < kRefusedFreeKinds; ++k) {
        const RefusedFrees& refused = h.refusedFrees[static_cast<std::size_t>(k)];
        fields.push_back(
            {refused_free_key(static_cast<RefusedFree>(k)),
             json_object(
                 {{"count", json_number(refused.count)},
                  {"first_line", json_line(refused.firstLine)},
                  {"first_address", refused.count == 0 ? "null" : json_string(hex(refused.firstAddress))}})});
    }
    return json_object(fields);
}

// How the log ends, as a word a script can compare.
const char* ending_key(Ending ending) {
    // Four endings share the word "crash"; the sentence in ending_text, built from the same
    // replay, is where a reader finds more detail. There is no default case, so the return after
    // the switch is reached only by a value outside those listed.
    switch (ending) {
        case Ending::ShutDown: return "shut_down";
        case Ending::StartupFailed: return "startup_failed";
        case Ending::Crash:
        case Ending::InsideCall:
        case Ending::TornLine:
        case Ending::LostLine: return "crash";
        case Ending::BadLine: return "bad_line";
        case Ending::Stopped: return "stopped";
    }
    return "";
}

// The three reports start from these fields and append their own, so a script can read the log's
// name and ending the same way in each.
JsonFields head(const std::string& name, const Replay& r) {
    return {{"log", json_string(name)},
            {"ending", json_string(ending_key(r.ending))},
            {"ending_text", json_string(describe_ending(r))}};
}

// The problem's fields are used only when the log ended at a bad line. For every other ending the
// key is still written, with null as its value.
std::string problem_json(const Replay& r) {
    if (r.ending != Ending::BadLine) return "null";
    return json_object({{"line", json_line(r.problem.line)},
                        {"found", json_string(r.problem.found)},
                        {"expected", json_string(r.problem.expected)}});
}

}  // namespace

void write_check_json(std::ostream& out, const std::string& name, int status, int lines,
                      std::uint64_t hintRecordSize, const Replay& r) {
    JsonFields fields = head(name, r);
    // This follows from the exit status alone: 0 is consistent, and any other status is not,
    // whatever the ending says.
    fields.push_back({"consistent", json_bool(status == 0)});
    fields.push_back({"exit_status", json_number(status)});
    // json_line is used here rather than json_number because the caller passes 0 for a log that is
    // not consistent, and that has to come out as null, not as a count of 0 lines.
    fields.push_back({"lines", json_line(lines)});
    fields.push_back({"problem", problem_json(r)});
    fields.push_back({"hint_record_size", hintRecordSize == 0 ? "null" : json_number(hintRecordSize)});
    fields.push_back({"refused_frees", refused_frees_json(r.history)});
    out << json_object(fields) << "\n";
}

// Geometry and page size come from the final state, the rest mostly from the history, which still
// lists regions and heaps after their release. A replay run without history adds no entries to
// those two arrays.
void write_summary_json(std::ostream& out, const std::string& name, int lines, const Replay& r) {
    const State& s = r.state;
    const Geometry& g = s.geometry;
    JsonFields fields = head(name, r);
    fields.push_back({"lines", json_number(lines)});
    // Values the replay never learned are null, not 0. The `known` flag covers both the bits and
    // the block record size, while the page size is unknown as long as it is 0.
    fields.push_back({"bits", g.known ? json_number(g.bits) : "null"});
    fields.push_back({"page_size", s.pageSize != 0 ? json_number(s.pageSize) : "null"});
    fields.push_back({"block_record", g.known ? json_number(g.blockRecord) : "null"});
    fields.push_back({"problem", problem_json(r)});

    JsonFields events;
    for (const EventCount& e : event_counts(r)) events.push_back({e.name, json_number(e.count)});
    fields.push_back({"events", json_object(events)});
    JsonFields failures;
    // The keys are the phrases the replay steps count under, such as "heap create failed", so
    // rewording one there changes the key that scripts see here. A failure that never happened has
    // no key at all.
    for (const auto& [kind, count] : r.history.failures) failures.push_back({kind, json_number(count)});
    fields.push_back({"failures", json_object(failures)});
    fields.push_back({"refused_frees", refused_frees_json(r.history)});

    std::vector<std::string> regions;
    // There is one entry for each reservation granted, in the order they were granted. A handle
    // used again appears again, so the handle alone does not identify an entry; the handle with
    // its taken line does. The role tests `heap` first, because dataRegion has meaning only for a
    // heap's region.
    for (const RegionLife& life : r.history.regions) {
        // Peak bytes count whole pages and can exceed the size: a region of 6000 bytes with both
        // its pages of 4096 committed reports 8192.
        regions.push_back(json_object({{"handle", json_number(life.handle)},
                                       {"base", json_string(hex(life.base))},
                                       {"size", json_number(life.size)},
                                       {"peak_pages", json_number(life.peakPages)},
                                       {"peak_bytes", json_number(life.peakPages * s.pageSize)},
                                       {"taken_line", json_line(life.takenLine)},
                                       {"released_line", json_line(life.releasedLine)},
                                       {"heap", life.heap < 0 ? "null" : json_number(life.heap)},
                                       {"role", json_string(life.heap < 0     ? "caller"
                                                            : life.dataRegion ? "data"
                                                                              : "list")}}));
    }
    fields.push_back({"regions", json_array(regions)});

    std::vector<std::string> heaps;
    // An entry covers one heap from creation to release. A reset only raises its `resets` count
    // and does not start a new entry, so the peak and the counts run across resets.
    for (const HeapLife& life : r.history.heaps) {
        heaps.push_back(json_object({{"handle", json_number(life.handle)},
                                     {"data_size", json_number(life.dataSize)},
                                     {"list_size", json_number(life.listSize)},
                                     {"peak_in_use", json_number(life.peakInUse)},
                                     {"allocations", json_number(life.allocations)},
                                     {"frees", json_number(life.frees)},
                                     {"resets", json_number(life.resets)},
                                     {"created_line", json_line(life.createdLine)},
                                     {"released_line", json_line(life.releasedLine)}}));
    }
    fields.push_back({"heaps", json_array(heaps)});

    std::vector<std::string> failed;
    // Each failure lists the largest free stretch by heap, so that a reader can compare it with
    // the request. A heap below 0 or a request of 0 means the value is not known and is written as
    // null.
    for (const AllocFailure& f : r.history.allocFailures) {
        std::vector<std::string> largest;
        for (const auto& [heap, bytes] : f.largestFree)
            largest.push_back(json_object({{"heap", json_number(heap)}, {"bytes", json_number(bytes)}}));
        // The order of the tests matters: a full list region is named first, whatever stretches
        // were noted. Of the others, a failure with no stretches noted is "refused", and one with
        // some stays "no_fit_or_refused", since the two cases are not told apart here.
        const char* kind = f.kind == FailureKind::ListFull ? "list_full"
                           : f.largestFree.empty()         ? "refused"
                                                           : "no_fit_or_refused";
        failed.push_back(json_object({{"line", json_line(f.line)},
                                      {"kind", json_string(kind)},
                                      {"heap", f.heap < 0 ? "null" : json_number(f.heap)},
                                      {"request", f.request == 0 ? "null" : json_number(f.request)},
                                      {"largest_free", json_array(largest)}}));
    }
    fields.push_back({"failed_allocations", json_array(failed)});

    const Usage& usage = r.history.usage;
    // The same shape serves the two peaks and each point of the series. The text from
    // free_share_text goes in unquoted, so it has to be a valid JSON value by itself.
    auto point = [](const UsagePoint& p) {
        return json_object({{"line", json_line(p.line)},
                            {"in_use", json_number(p.inUse)},
                            {"committed", json_number(p.committed)},
                            {"free_share", free_share_text(p)}});
    };
    std::vector<std::string> series;
    for (const UsagePoint& p : usage_series(usage, kUsagePoints)) series.push_back(point(p));
    // A last line of 0 means no usage was recorded. The whole member is then null, so a script
    // need not tell empty peaks from real ones.
    fields.push_back({"over_time", usage.last.line == 0
                                       ? "null"
                                       : json_object({{"peak_in_use", point(usage.peakInUse)},
                                                      {"peak_committed", point(usage.peakCommitted)},
                                                      {"points", json_array(series)}})});
    out << json_object(fields) << "\n";
}

// This report reads what is held from the state, not from the history, so it gives the same lists
// when no history was kept.
void write_leaks_json(std::ostream& out, const std::string& name, const Replay& r) {
    const State& s = r.state;
    const Held held = held_at_end(s);
    JsonFields fields = head(name, r);
    fields.push_back({"problem", problem_json(r)});
    fields.push_back({"held_regions", json_number(static_cast<std::uint64_t>(held.regions))});
    fields.push_back({"held_heaps", json_number(static_cast<std::uint64_t>(held.heaps))});
    fields.push_back({"held_blocks", json_number(static_cast<std::uint64_t>(held.blocks))});
    std::vector<std::string> regions, heaps;
    // Only callers' regions are listed here. A heap's two regions are skipped because they appear
    // inside their heap below, and listing them twice would make one leak look like several.
    for (int handle = 0; handle < kSlots; ++handle) {
        const Region* region = region_at(s, handle);
        if (region == nullptr || region->base == 0 || region->heap >= 0) continue;
        regions.push_back(
            json_object({{"handle", json_number(handle)},
                         {"base", json_string(hex(region->base))},
                         {"size", json_number(region->size)},
                         {"committed_pages", json_number(static_cast<std::uint64_t>(region->pages.size()))},
                         {"taken_line", json_line(region->takenLine)}}));
    }
    for (int handle = 0; handle < kSlots; ++handle) {
        const Heap* heap = heap_at(s, handle);
        // A heap with no created line has a handle but was never set up, so its regions and sizes
        // mean nothing yet.
        if (heap == nullptr || heap->createdLine == 0) continue;
        std::vector<std::string> blocks;
        for (auto it = heap->used.rbegin(); it != heap->used.rend();
             ++it) {  // newest first, as the library walks them
            const Block& b = *it;
            blocks.push_back(json_object({{"address", json_string(hex(b.address))},
                                          {"size", json_number(b.size)},
                                          {"line", json_line(b.line)}}));
        }
        // Base and size come from the heap's own copies, stored when its creation was replayed, so
        // the region slots need not be looked up again.
        auto region = [](int h, std::uint64_t base, std::uint64_t size) {
            return json_object(
                {{"handle", json_number(h)}, {"base", json_string(hex(base))}, {"size", json_number(size)}});
        };
        heaps.push_back(
            json_object({{"handle", json_number(handle)},
                         {"taken_line", json_line(heap->takenLine)},
                         {"data_region", region(heap->dataHandle, heap->dataBase, heap->dataSize)},
                         {"list_region", region(heap->listHandle, heap->listBase, heap->listSize)},
                         {"bytes_in_use", json_number(heap->inUse)},
                         {"blocks", json_array(blocks)}}));
    }
    fields.push_back({"regions", json_array(regions)});
    fields.push_back({"heaps", json_array(heaps)});
    std::vector<std::string> groups;
    // The groups sum up the same blocks listed under the heaps: three blocks of 64 bytes in one
    // heap are three entries there and one group here, with a count of 3 and 192 bytes.
    for (const LeakGroup& g : leak_groups(s)) {
        groups.push_back(json_object({{"heap", json_number(g.heap)},
                                      {"size", json_number(g.size)},
                                      {"count", json_number(g.count)},
                                      {"bytes", json_number(g.bytes)},
                                      {"first_line", json_line(g.firstLine)}}));
    }
    fields.push_back({"groups", json_array(groups)});
    // The line break is written once, after the whole object, which keeps to one report on one
    // line.
    out << json_object(fields) << "\n";
}

}  // namespace vmlog
