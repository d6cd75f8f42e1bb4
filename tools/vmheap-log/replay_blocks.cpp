// Blocks: allocation by best fit with the touch walk of the new block, and
// release with merging. Neither line names an address and a heap together,
// so the heap is the one whose rules give the line: best fit of the
// request lands on a stretch of the logged size, or the freed address is
// a block in use there.
#include "heap_rules.h"
#include "replay_internal.h"

namespace vmlog::detail {

namespace {

enum class Path { ListFull, ListCommit, Allocated };

// A line predicted: its kind and values, spelt only for messages.
struct Predicted {
    Kind kind = Kind::Unknown;
    Values values;
};

struct Prediction {
    Heap* heap;
    std::uint64_t stretch;  // the chosen stretch's address
    Path path;
    std::uint64_t listPage;
    Predicted first;   // the line that follows the split line
    Predicted failed;  // or, for a page to commit, the commit's failure line
};

Prediction predict(const State& s, Heap& heap, const Block& stretch, std::uint64_t request) {
    const std::uint64_t at = stretch.address;
    const bool split = splits(stretch.size, request);
    if (split && list_full(heap, s.geometry.blockRecord)) {
        return {&heap, at, Path::ListFull, 0, {Kind::ListFull, {}}, {}};
    }
    if (split && needs_new_record(heap)) {
        const std::uint64_t page = page_of(s, next_record_address(heap));
        const Region* list = region_at(s, heap.listHandle);
        if (list != nullptr && list->pages.count(page) == 0) {
            const Values fault{dec_value(heap.listHandle), page};
            return {&heap, at, Path::ListCommit, page, {Kind::Committed, fault}, {Kind::CommitFailed, fault}};
        }
    }
    return {&heap, at, Path::Allocated, 0, {Kind::Allocated, {request, dec_value(heap.handle)}}, {}};
}

bool predicts(const Predicted& p, const LogLine& line) {
    return p.kind != Kind::Unknown && is_line(line, p.kind, p.values);
}

std::string best_fits(State& s, std::uint64_t request) {
    std::string out;
    for (auto& entry : s.heaps) {
        const Heap& heap = entry.second;
        if (heap.createdLine == 0) continue;
        const Block* fit = best_fit(heap, request);
        out += out.empty() ? "" : "; ";
        out += "heap " + std::to_string(heap.handle) + ": " +
               (fit == nullptr ? std::string("none large enough")
                               : "from " + std::to_string(fit->size) + " bytes");
    }
    return out.empty() ? std::string("no heap is held") : out;
}

}  // namespace

bool walk_block_pages(Cursor& c, Heap& heap, std::uint64_t address, std::uint64_t size) {
    Region* data = region_at(c.s, heap.dataHandle);
    if (data == nullptr) return true;
    bool goesOn = true;
    touch_walk(address, size, c.s.pageSize, heap.dataBase + heap.dataSize, [&](std::uint64_t read) {
        const std::uint64_t page = page_of(c.s, read);
        if (!goesOn || data->pages.count(page) != 0) return;
        goesOn = expect_commit(c, heap.dataHandle, page, true);
    });
    return goesOn;
}

void replay_alloc(Cursor& c) {
    State& s = c.s;
    const LogLine& split = next(c, "");
    const std::int64_t request = dec(split, 0), stretch = dec(split, 1);
    if (request <= 0 || request % static_cast<std::int64_t>(kGranule) != 0 || stretch < request) {
        reject(split, "a request raised to a multiple of 32 and a stretch at least as large");
    }
    const std::uint64_t r = static_cast<std::uint64_t>(request);
    std::vector<Prediction> candidates;
    for (auto& entry : s.heaps) {
        Heap& heap = entry.second;
        if (heap.createdLine == 0) continue;
        const Block* fit = best_fit(heap, r);
        if (fit != nullptr && fit->size == static_cast<std::uint64_t>(stretch)) {
            candidates.push_back(predict(s, heap, *fit, r));
        }
    }
    if (candidates.empty()) {
        reject(split, "the stretch best fit chooses for " + std::to_string(request) + " bytes (" +
                          best_fits(s, r) + ")");
    }

    auto wanted = [&]() {
        std::string text;
        for (const Prediction& p : candidates) {
            text += (text.empty() ? "" : " or ") + quoted(spelt(p.first.kind, p.first.values));
        }
        return text;
    };
    const LogLine* line = peek(c);
    if (line == nullptr) throw EndOfLog{wanted()};
    std::vector<Prediction> matches;
    for (const Prediction& p : candidates) {
        if (predicts(p.first, *line) || predicts(p.failed, *line)) matches.push_back(p);
    }
    if (matches.empty()) reject(*line, wanted());
    const Prediction chosen = matches.front();
    Heap& heap = *chosen.heap;

    if (chosen.path == Path::ListFull) {
        next(c, "");
        const LogLine& failed = expect(c, Kind::AllocFailed, {});
        AllocFailure failure;
        failure.line = failed.number;
        failure.kind = FailureKind::ListFull;
        failure.request = r;
        failure.heap = matches.size() == 1 ? heap.handle : -1;
        for (const Prediction& m : matches) {
            failure.largestFree.push_back({m.heap->handle, largest_free(*m.heap)});
            m.heap->lastError = 32;
            m.heap->lastErrorKnown = matches.size() == 1;
        }
        if (c.options.history) c.h.allocFailures.push_back(failure);
        c.out.failure = {failure.line, FailureKind::ListFull};
        ++c.h.failures["list region full"];
        return;
    }
    if (chosen.path == Path::ListCommit && !expect_commit(c, heap.listHandle, chosen.listPage, true)) return;

    const LogLine& allocated = expect(c, Kind::Allocated, {r, dec_value(heap.handle)});
    const Block block = take_block(heap, chosen.stretch, r, s.geometry.blockRecord, allocated.number);
    s.heapBytesInUse += block.size;
    if (HeapLife* life = life_of(c, heap)) {
        ++life->allocations;
        if (heap.inUse > life->peakInUse) life->peakInUse = heap.inUse;
    }
    // A declined fault goes on to the caller: the call ends there.
    walk_block_pages(c, heap, block.address, r);
}

// The failure line alone: no stretch fitted, or the call was refused
// (size 0, a bad handle, no library). The line names no heap. After the
// shut-down line every call is refused: other threads may still call.
void replay_alloc_failed(Cursor& c) {
    const LogLine& line = next(c, "");
    AllocFailure failure;
    failure.line = line.number;
    for (auto& entry : c.s.heaps) {
        if (c.s.shutDown) break;
        Heap& heap = entry.second;
        if (heap.createdLine == 0) continue;
        failure.largestFree.push_back({heap.handle, largest_free(heap)});
        heap.lastErrorKnown = false;  // 16 when the call named this heap and nothing fitted
    }
    if (failure.largestFree.size() == 1) failure.heap = failure.largestFree.front().first;
    if (c.options.history) c.h.allocFailures.push_back(failure);
    c.out.failure = {failure.line, FailureKind::NoFitOrRefused};
    ++c.h.failures[failure.largestFree.empty() ? "allocation refused"
                                               : "allocation failed (no fit, or refused)"];
}

namespace {

// Why a free changed nothing: `owner` is the heap holding a block in use
// at `address`, if any.
RefusedFree refused_kind(const State& s, const Heap* owner, std::uint64_t address) {
    if (owner != nullptr) return RefusedFree::OtherHeap;
    for (const auto& entry : s.heaps) {
        const Heap& heap = entry.second;
        if (heap.createdLine == 0 || address < heap.dataBase || address - heap.dataBase >= heap.dataSize)
            continue;
        return inside_used_block(heap, address) ? RefusedFree::InsideBlock : RefusedFree::FreedMemory;
    }
    return RefusedFree::Foreign;
}

}  // namespace

void replay_free(Cursor& c) {
    const LogLine& line = next(c, "");
    const std::uint64_t address = hex(line, 0);
    Heap* owner = nullptr;
    const Block* found = nullptr;
    for (auto& entry : c.s.heaps) {
        if (entry.second.createdLine == 0) continue;
        found = find_used(entry.second, address);
        if (found != nullptr) {
            owner = &entry.second;
            break;
        }
    }
    const LogLine* after = peek(c);
    const bool adds =
        after != nullptr && (after->kind == Kind::FreeInserted || after->kind == Kind::FreeMerged);
    if (!adds) {
        RefusedFrees& refused = c.h.refusedFrees[static_cast<int>(refused_kind(c.s, owner, address))];
        if (refused.count++ == 0) refused = {1, line.number, address};
        return;
    }
    if (owner == nullptr) {
        reject(*after, "no line for the free list: no block in use begins at " + vmlog::hex(address) +
                           ", so the free changes nothing");
    }
    const Block block = *found;
    const FreePlan plan = plan_free(*owner, block);
    for (const auto& [kind, values] : free_lines(block, plan)) expect(c, kind, values);
    owner->used.erase(block.address);
    owner->inUse -= block.size;
    c.s.heapBytesInUse -= block.size;
    apply_free(*owner, block, plan);
    if (HeapLife* life = life_of(c, *owner)) ++life->frees;
}

}  // namespace vmlog::detail
