// Model-based random test of the heaps. A plain reference model (vectors of
// pieces, a stack of spare records, sets of committed pages) runs beside the
// library through random allocations, frees, resizes in place and size
// queries of live, stale, interior, stray and NULL addresses, resets and
// walk steps. After every step the address
// answered, the last error, every list record by record, the walk cursor,
// the page commits, the log lines written and the validator must agree with
// the model.
//
// Seeded and reproducible: VMHEAP_MODEL_SEED picks the seed and
// VMHEAP_MODEL_STEPS the steps per heap; a failure names both, with the heap
// and the step.
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "heap_support.h"
#include "support/random.h"

namespace vmheap::test {
namespace {

// One block or free stretch: offset from the data region's base, size, and
// the index of the list record that describes it.
struct Piece {
    unsigned long offset, size;
    std::size_t record;
};

// The reference model of one heap, written from the heap's rules alone.
struct Model {
    unsigned long data_size, list_size, page_size;
    long long handle, data_handle, list_handle;
    const char *data_base, *list_base;

    std::vector<Piece> used;         // oldest first: the used list's head is at the back
    std::vector<Piece> free;         // ascending offset
    std::vector<std::size_t> spare;  // the spare list's head is at the back
    std::size_t carved = 1;          // records handed out from the list region
    unsigned long last_error = 0;
    long cursor = -1;                          // record index, or -1
    std::vector<bool> data_pages, list_pages;  // committed
    std::string log;                           // lines the last step must have written

    void reset() {
        used.clear();
        free.assign(1, Piece{0, data_size, 0});
        spare.clear();
        carved = 1;
        last_error = 0;
        cursor = -1;
    }

    static unsigned long pages_of(unsigned long bytes, unsigned long page) {
        return (bytes + page - 1) / page;
    }

    void start(unsigned long page) {
        page_size = page;
        data_pages.assign(pages_of(data_size, page), false);
        list_pages.assign(pages_of(list_size, page), false);
        data_pages[0] = list_pages[0] = true;  // committed at reservation
        reset();
    }

    const void* data_at(unsigned long offset) const { return data_base + offset; }
    const void* list_at(unsigned long offset) const { return list_base + offset; }

    void touch_data(unsigned long offset) {
        const unsigned long page = offset / page_size;
        if (data_pages[page]) return;
        data_pages[page] = true;
        log += commit_line(data_handle, data_at(page * page_size));
    }

    // A record for a new piece: the spare list's head, else the next one
    // carved (its list page committed); -1 when the list region is full.
    long take_record() {
        if (!spare.empty()) {
            const std::size_t record = spare.back();
            spare.pop_back();
            return static_cast<long>(record);
        }
        if ((carved + 1) * kRecord > list_size) {
            last_error = HEAP_ERROR_LIST_FULL;
            log += kListFull;
            return -1;
        }
        const std::size_t record = carved++;
        const unsigned long page = record * kRecord / page_size;
        if (!list_pages[page]) {
            list_pages[page] = true;
            log += commit_line(list_handle, list_at(page * page_size));
        }
        return static_cast<long>(record);
    }

    // Answers the block's offset, or -1.
    long long alloc(unsigned long request) {
        log.clear();
        long long answer = -1;
        if (request == 0) {
        } else if (request > 0xFFFFFFE0ul) {
            last_error = HEAP_ERROR_NO_FIT;
        } else {
            answer = fit((request + 31) & ~31ul);
        }
        if (answer < 0) log += kAllocFailed;
        return answer;
    }

    long long fit(unsigned long size) {
        long best = -1;
        for (std::size_t i = 0; i < free.size(); ++i) {
            if (free[i].size < size) continue;
            if (best >= 0 && free[best].size <= free[i].size) continue;
            best = static_cast<long>(i);
            if (free[i].size == size) break;
        }
        if (best < 0) {
            last_error = HEAP_ERROR_NO_FIT;
            return -1;
        }
        Piece& stretch = free[best];
        log += split_line(size, stretch.size);
        Piece block;
        if (size + 32 < stretch.size) {
            const long record = take_record();
            if (record < 0) return -1;
            block = Piece{stretch.offset, size, static_cast<std::size_t>(record)};
            stretch.offset += size;
            stretch.size -= size;
        } else {
            block = stretch;
            free.erase(free.begin() + best);
        }
        used.push_back(block);
        log += allocated_line(size, handle);
        walk(block.offset, size);
        return block.offset;
    }

    // The touch walk of a block, its reads at or past the end landing on
    // the last byte.
    void walk(unsigned long offset, unsigned long size) {
        auto read = [&](unsigned long at) { touch_data(std::min(offset + at, data_size - 1)); };
        unsigned long left = size;
        read(left);
        while (left > page_size) {
            left -= page_size;
            read(left);
        }
    }

    // The block in use that begins at `address`: its index in `used`, or -1.
    long used_at(const void* address) const {
        for (long i = static_cast<long>(used.size()) - 1; i >= 0; --i) {
            if (data_base + used[static_cast<std::size_t>(i)].offset == address) return i;
        }
        return -1;
    }

    unsigned long block_size(const void* address) {
        log.clear();
        const long i = address != nullptr ? used_at(address) : -1;
        return i < 0 ? 0 : used[static_cast<std::size_t>(i)].size;
    }

    // The block at `address` takes `request` bytes raised to granules in
    // place: within itself and the stretch after it, whose last granule it
    // takes too when less would be left (the region's odd tail).
    bool resize(const void* address, unsigned long request) {
        log.clear();
        const bool done = resize_block(address, request);
        if (!done) log += kResizeFailed;
        return done;
    }

    bool resize_block(const void* address, unsigned long request) {
        if (address == nullptr || request == 0) return false;
        if (request > 0xFFFFFFE0ul) {
            last_error = HEAP_ERROR_NO_FIT;
            return false;
        }
        const long i = used_at(address);
        if (i < 0) return false;
        Piece& block = used[static_cast<std::size_t>(i)];
        std::size_t after = 0;
        while (after < free.size() && free[after].offset < block.offset + block.size) ++after;
        const bool touching = after < free.size() && free[after].offset == block.offset + block.size;
        const unsigned long room = block.size + (touching ? free[after].size : 0);
        const unsigned long raised = (request + 31) & ~31ul;
        if (raised > room) {
            last_error = HEAP_ERROR_NO_FIT;
            return false;
        }
        const unsigned long size = room - raised < 32 ? room : raised;
        log += resized_line(address, block.size, size, handle);
        if (size > block.size) {
            walk(block.offset, size);
            if (size == room) {
                spare.push_back(free[after].record);
                free.erase(free.begin() + static_cast<long>(after));
            } else {
                free[after].offset += size - block.size;
                free[after].size -= size - block.size;
            }
        } else if (size < block.size && touching) {
            free[after].offset -= block.size - size;
            free[after].size += block.size - size;
        } else if (size < block.size) {
            const long record = take_record();
            if (record < 0) return false;
            free.insert(free.begin() + static_cast<long>(after),
                        Piece{block.offset + size, block.size - size, static_cast<std::size_t>(record)});
        }
        block.size = size;
        return true;
    }

    // `address` as the caller's variable holds it; true when a block began there.
    bool release(const void* address) {
        log.clear();
        if (address == nullptr) return false;
        log += freed_line(address);
        const long found = used_at(address);
        if (found < 0) return false;
        const Piece block = used[found];
        used.erase(used.begin() + found);

        const unsigned long begin = block.offset, end = block.offset + block.size;
        std::size_t at = 0;  // first stretch above the block
        while (at < free.size() && free[at].offset <= begin) ++at;
        Piece* previous = at > 0 ? &free[at - 1] : nullptr;
        Piece* current = at < free.size() ? &free[at] : nullptr;
        if (previous != nullptr && previous->offset + previous->size == begin) {
            log += merged_line(data_at(previous->offset), data_at(end));
            previous->size += block.size;
            spare.push_back(block.record);
            if (current != nullptr && current->offset == end) {
                log += merged_line(data_at(end), data_at(current->offset + current->size));
                previous->size += current->size;
                spare.push_back(current->record);
                free.erase(free.begin() + at);
            }
        } else if (current != nullptr && current->offset == end) {
            log += merged_line(data_at(end), data_at(current->offset + current->size));
            current->offset = begin;
            current->size += block.size;
            spare.push_back(block.record);
        } else {
            log += inserted_line(data_at(begin), data_at(end), block.size);
            free.insert(free.begin() + at, block);
        }
        return true;
    }

    // The `next` of a record, on whatever list holds it: a record index or -1.
    long next_of(std::size_t record) const {
        for (std::size_t i = 0; i < used.size(); ++i) {
            if (used[i].record == record) return i > 0 ? static_cast<long>(used[i - 1].record) : -1;
        }
        for (std::size_t i = 0; i < free.size(); ++i) {
            if (free[i].record == record)
                return i + 1 < free.size() ? static_cast<long>(free[i + 1].record) : -1;
        }
        for (std::size_t i = 0; i < spare.size(); ++i) {
            if (spare[i] == record) return i > 0 ? static_cast<long>(spare[i - 1]) : -1;
        }
        return -2;  // on no list: the model itself is broken
    }
};

// Reads the log as it grows, from where the last read stopped. The sink may
// keep zero bytes past its last line; no line holds one.
class LogTail {
public:
    LogTail() : offset_(read_log().size()) {}
    std::string fresh() {
        std::ifstream in("mem.log", std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string text;
        char chunk[16384];
        // Reads up to the first zero byte: the file may run far past it.
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            const std::string part(chunk, static_cast<std::size_t>(in.gcount()));
            const std::size_t zero = part.find('\0');
            text += part.substr(0, zero);
            if (zero != std::string::npos) break;
        }
        offset_ += text.size();
        return text;
    }

private:
    std::size_t offset_;
};

struct HeapShape {
    const char* name;
    unsigned long size;
    unsigned long large;  // requests run up to this
    std::size_t crowd;    // blocks in use beyond which frees outweigh allocations
    unsigned resets;      // per mille of the steps
};

class HeapModelTest : public LibraryTest {
protected:
    std::uint64_t seed() const {
        const char* text = std::getenv("VMHEAP_MODEL_SEED");
        return text != nullptr ? std::strtoull(text, nullptr, 0) : 0x5EEDF00Dull;
    }
    long steps() const {
        const char* text = std::getenv("VMHEAP_MODEL_STEPS");
        return text != nullptr ? std::strtol(text, nullptr, 0) : 15000;
    }
};

// The library's state against the model's; "" when they agree.
std::string compare(unsigned long h, const Model& m) {
    const HEAPMEMORY& heap = heap_record(h);
    std::ostringstream why;
    auto record = [&](std::size_t i) {
        return reinterpret_cast<const USEDMEMORY*>(m.list_base + i * kRecord);
    };
    auto same_pieces = [&](const char* name, const USEDMEMORY* r, std::vector<Piece> pieces,
                           bool head_at_back) {
        if (head_at_back) pieces = std::vector<Piece>(pieces.rbegin(), pieces.rend());
        for (const Piece& p : pieces) {
            if (r != record(p.record) || r->address != m.data_at(p.offset) || r->size != p.size) {
                why << name << ": expected record " << p.record << " at +" << p.offset << " of " << p.size;
                return false;
            }
            r = r->next;
        }
        if (r != nullptr) why << name << ": longer than the model's";
        return r == nullptr;
    };
    // Both sides, for the failure message.
    auto dump = [&]() {
        std::ostringstream all;
        all << "\n  library used:";
        for (const USEDMEMORY* u = heap.usedList; u != nullptr; u = u->next)
            all << " #" << (reinterpret_cast<const char*>(u) - m.list_base) / kRecord << " +"
                << static_cast<const char*>(u->address) - m.data_base << "/" << u->size;
        all << "\n  model used:  ";
        for (auto i = m.used.rbegin(); i != m.used.rend(); ++i)
            all << " #" << i->record << " +" << i->offset << "/" << i->size;
        all << "\n  library free:";
        for (const USEDMEMORY* u = heap.freeList; u != nullptr; u = u->next)
            all << " #" << (reinterpret_cast<const char*>(u) - m.list_base) / kRecord << " +"
                << static_cast<const char*>(u->address) - m.data_base << "/" << u->size;
        all << "\n  model free:  ";
        for (const Piece& f : m.free) all << " #" << f.record << " +" << f.offset << "/" << f.size;
        all << "\n  library spare:";
        for (const USEDMEMORY* u = heap.spareList; u != nullptr; u = u->next)
            all << " #" << (reinterpret_cast<const char*>(u) - m.list_base) / kRecord;
        all << "\n  model spare:  ";
        for (auto i = m.spare.rbegin(); i != m.spare.rend(); ++i) all << " #" << *i;
        return all.str();
    };
    if (!same_pieces("used list", heap.usedList, m.used, true)) return why.str() + dump();
    if (!same_pieces("free list", heap.freeList, m.free, false)) return why.str() + dump();
    const USEDMEMORY* r = heap.spareList;
    for (auto i = m.spare.rbegin(); i != m.spare.rend(); ++i, r = r->next) {
        if (r != record(*i)) return "spare list: expected record " + std::to_string(*i) + dump();
    }
    if (r != nullptr) return "spare list: longer than the model's" + dump();
    if (heap.listUsed != m.carved * kRecord) return "listUsed " + std::to_string(heap.listUsed);
    if (GetZentError(h) != m.last_error) return "last error " + std::to_string(GetZentError(h));
    if (heap.cursor != (m.cursor < 0 ? nullptr : record(static_cast<std::size_t>(m.cursor))))
        return "walk cursor";
    if (const char* broken = validate(h)) return broken;
    return "";
}

// One heap's run of `steps` random steps against its model. `run_step`
// runs each step (on this thread or another); each step's lines go to
// `step_done` with the step's description: a run alone checks them against
// the log at once, runs at the same time keep them for the check of the
// whole log at the end.
template <typename RunStep, typename StepDone>
void run_model(const HeapShape& shape, std::uint64_t seed_value, long steps, RunStep run_step,
               StepDone step_done) {
    const unsigned long P = page();
    Random random{seed_value};
    unsigned long h = INVALID_HANDLE;
    int size = static_cast<int>(shape.size);
    ASSERT_EQ(HeapCreate(&h, size), 1) << shape.name;
    Model m;
    m.handle = static_cast<long long>(h);
    m.data_handle = static_cast<long long>(heap_record(h).dataHandle);
    m.list_handle = static_cast<long long>(heap_record(h).listHandle);
    m.data_size = shape.size;
    m.list_size = static_cast<unsigned long>(region_of(heap_record(h).listHandle)->size);
    m.data_base = data_base(h);
    m.list_base = list_base(h);
    m.start(P);
    step_done(std::string(), std::string());  // the create's lines are no step's
    std::vector<void*> answered;              // every address handed out, live or not

    for (long step = 0; step < steps; ++step) {
        run_step([&] {
            const std::string where = std::string("seed ") + std::to_string(seed_value) + ", heap \"" +
                                      shape.name + "\", step " + std::to_string(step);
            // Per mille: allocate, free, resize, ask a size, reset, start a
            // walk, step the walk.
            const unsigned alloc_weight = m.used.size() < shape.crowd ? 450 : 250;
            const unsigned roll = static_cast<unsigned>(random.below(1000));
            std::string op;
            if (roll < alloc_weight) {
                unsigned long request;
                const unsigned kind = static_cast<unsigned>(random.below(100));
                if (kind < 55) {
                    request = 1 + random.below(256);
                } else if (kind < 75) {
                    request = 1 + random.below(shape.large / 8);
                } else if (kind < 83) {
                    request = 1 + random.below(shape.large);
                } else if (kind < 91 && !m.free.empty()) {
                    // Near a stretch's size: exact fits and the split threshold.
                    const Piece& s = m.free[random.below(m.free.size())];
                    const unsigned long minus = random.below(72);
                    request = s.size > minus ? s.size - minus : s.size;
                    if (request > shape.large) request = 1 + random.below(shape.large);
                } else if (kind < 94) {
                    request = 0;
                } else if (kind < 97) {
                    request = 0xFFFFFFE0ul + random.below(32);
                    if (sizeof(unsigned long) > 4 && random.percent(50)) {
                        request = static_cast<unsigned long>((1ull << 32) + random.below(1ull << 33));
                    }
                } else {
                    request = shape.size;
                }
                op = "alloc " + std::to_string(request);
                const long long expected = m.alloc(request);
                void* got = HeapAlloc(h, request);
                ASSERT_EQ(got, expected < 0 ? nullptr : m.data_base + expected) << where << ": " << op;
                if (got != nullptr) answered.push_back(got);
            } else if (roll < alloc_weight + 400) {
                void* address = nullptr;
                const unsigned kind = static_cast<unsigned>(random.below(100));
                if (kind < 70 && !m.used.empty()) {
                    address = const_cast<char*>(m.data_base) + m.used[random.below(m.used.size())].offset;
                } else if (kind < 80 && !answered.empty()) {
                    address = answered[random.below(answered.size())];  // stale or live
                } else if (kind < 90 && !m.used.empty()) {
                    const Piece& b = m.used[random.below(m.used.size())];
                    address = const_cast<char*>(m.data_base) + b.offset + 1 + random.below(b.size - 1);
                } else if (kind < 95) {
                    address = const_cast<char*>(m.data_base) + random.below(shape.size);
                }
                if (roll >= alloc_weight + 360) {
                    op = "block size " + hex(address);
                    const unsigned long expected = m.block_size(address);
                    ASSERT_EQ(HeapBlockSize(h, address), expected) << where << ": " << op;
                } else if (roll >= alloc_weight + 290) {
                    // About the block's size and the room after it: shrinks,
                    // the size it has, grows, the whole room and past it.
                    const long i = m.used_at(address);
                    const unsigned long around = i >= 0 ? m.used[static_cast<std::size_t>(i)].size : 256;
                    const unsigned how = static_cast<unsigned>(random.below(100));
                    unsigned long request = how < 40   ? 1 + random.below(around + 96)
                                            : how < 75 ? 1 + random.below(2 * around + shape.large / 8)
                                            : how < 90 ? around + random.below(shape.large)
                                            : how < 95 ? 0
                                                       : 0xFFFFFFE0ul + random.below(32);
                    op = "resize " + hex(address) + " to " + std::to_string(request);
                    const bool expected = m.resize(address, request);
                    ASSERT_EQ(HeapResize(h, address, request), expected ? 1 : 0) << where << ": " << op;
                } else {
                    op = "free " + hex(address);
                    const bool found = m.release(address);
                    void* variable = address;
                    HeapFree(h, &variable);
                    ASSERT_EQ(variable, found ? nullptr : address) << where << ": " << op;
                }
            } else if (roll < alloc_weight + 400 + shape.resets) {
                op = "reset";
                m.reset();
                m.log = reset_line(m.handle);
                HeapReset(h);
            } else if (roll < alloc_weight + 450) {
                op = "walk head";
                m.log.clear();
                m.cursor = m.used.empty() ? -1 : static_cast<long>(m.used.back().record);
                const USEDMEMORY* got = GetMemoryListHead(h);
                ASSERT_EQ(got, m.cursor < 0 ? nullptr : list_record(h, static_cast<std::size_t>(m.cursor)))
                    << where << ": " << op;
            } else {
                op = "walk next";
                m.log.clear();
                if (m.cursor >= 0) m.cursor = m.next_of(static_cast<std::size_t>(m.cursor));
                ASSERT_GE(m.cursor, -1) << where << ": the model lost a record";
                const USEDMEMORY* got = GetMemoryListNext(h);
                ASSERT_EQ(got, m.cursor < 0 ? nullptr : list_record(h, static_cast<std::size_t>(m.cursor)))
                    << where << ": " << op;
            }
            step_done(m.log, where + ": " + op);
            ASSERT_EQ(compare(h, m), "") << where << ": " << op;
        });
        if (::testing::Test::HasFatalFailure()) return;
    }
    // The model's committed pages are exactly the platform's.
    for (std::size_t i = 0; i < m.data_pages.size(); ++i) {
        ASSERT_EQ(page_accessible(m.data_base + i * P), m.data_pages[i]) << shape.name << " data page " << i;
    }
    for (std::size_t i = 0; i < m.list_pages.size(); ++i) {
        ASSERT_EQ(page_accessible(m.list_base + i * P), m.list_pages[i]) << shape.name << " list page " << i;
    }
    HeapRelease(&h);
}

std::vector<HeapShape> shapes() {
    const unsigned long P = page();
    return {
        {"four records", 16 * kRecord, 16 * kRecord, 40, 2},
        {"odd-sized", 1000, 1000, 40, 2},
        {"one page", P, P, 40, 2},
        {"ends inside a page", 3 * P + 100, 3 * P + 100, 40, 2},
        {"whole pages", 16 * P, 16 * P, 40, 2},
        {"sixty-four pages", 64 * P, 8 * P, 40, 2},
        {"many records", 64 * P, 256, 600, 0},  // its records fill several list pages
        {"many pages", 1024 * P, 1024 * P, 40, 2},
    };
}

void on_this_thread(const std::function<void()>& step) { step(); }

TEST_F(HeapModelTest, RandomOperationsAgreeWithTheModel) {
    for (const HeapShape& shape : shapes()) {
        LogTail tail;
        run_model(shape, seed(), steps(), on_this_thread,
                  [&](const std::string& lines, const std::string& where) {
                      if (where.empty()) {
                          tail.fresh();
                      } else {
                          ASSERT_EQ(tail.fresh(), lines) << where;
                      }
                  });
        tail.fresh();
        if (HasFatalFailure()) return;
    }
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    return lines;
}

// Whether a line names its heap: by a handle, or by an address inside it.
// The others (a split, a full list, a refused allocation) read the same on
// any heap.
bool names_its_heap(const std::string& line) {
    return line.find("0x") != std::string::npos || line.find("handle = ") != std::string::npos;
}

// The log of runs at the same time, each run's calls in its own order, the
// lines that name no heap left out of both: the calls must stand in the log
// whole, one after another. Every call left names its heap, so at most one
// run's next call matches at any point. Answers "" or where the log stops
// matching.
std::string interleaving_fault(const std::string& log, const std::vector<std::vector<std::string>>& runs) {
    std::vector<std::size_t> next(runs.size(), 0);
    for (std::size_t at = 0; at < log.size();) {
        std::size_t matched = runs.size();
        for (std::size_t r = 0; r < runs.size() && matched == runs.size(); ++r) {
            if (next[r] < runs[r].size() && log.compare(at, runs[r][next[r]].size(), runs[r][next[r]]) == 0)
                matched = r;
        }
        if (matched == runs.size()) return "no run's next call at: " + log.substr(at, 300);
        at += runs[matched][next[matched]++].size();
    }
    for (std::size_t r = 0; r < runs.size(); ++r) {
        if (next[r] != runs[r].size()) return "run " + std::to_string(r) + ": calls missing from the log";
    }
    return "";
}

// A call's lines that name its heap.
std::string naming_lines(const std::string& text) {
    std::string kept;
    for (const std::string& line : lines_of(text)) {
        if (names_its_heap(line)) kept += line;
    }
    return kept;
}

// The lines of the heaps' creation and release, which no step wrote.
bool made_or_given_back(const std::string& line) {
    for (const char* prefix : {"\t Heap is created", "\t Heap is released", "Getting ", "Finding ",
                               "Virtual memory is reserved", "Virtual memory is freed", "Freeing "}) {
        if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// Every shape at once, each on a heap and a thread of its own: each agrees
// with its model as if alone, and the log holds each call's lines whole.
TEST_F(HeapModelTest, RunsOnHeapsOfTheirOwnAtTheSameTimeEachAgreeWithTheirModels) {
    const std::vector<HeapShape> all = shapes();
    std::vector<std::vector<std::string>> calls(all.size());
    LogTail tail;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < all.size(); ++i) {
        threads.emplace_back([&, i] {
            run_model(all[i], seed() + i, steps() / 2, on_this_thread,
                      [&](const std::string& lines, const std::string&) {
                          const std::string kept = naming_lines(lines);
                          if (!kept.empty()) calls[i].push_back(kept);
                      });
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::string log;
    for (const std::string& line : lines_of(tail.fresh())) {
        if (!made_or_given_back(line) && names_its_heap(line)) log += line;
    }
    EXPECT_EQ(interleaving_fault(log, calls), "");
}

// Each step of one heap's run on the next of four threads in turn: the
// heap's lock and the calls' frames pass from thread to thread on every
// step, and every step's lines and state still agree with the model.
class TakingTurns {
public:
    TakingTurns() {
        for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this, i] { serve(i); });
    }
    ~TakingTurns() {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }
    // Runs `step` on the next worker and waits for it.
    void operator()(const std::function<void()>& step) {
        std::unique_lock<std::mutex> hold(mutex_);
        step_ = &step;
        turn_ = (turn_ + 1) % kWorkers;
        changed_.notify_all();
        changed_.wait(hold, [&] { return step_ == nullptr; });
    }

private:
    static constexpr int kWorkers = 4;
    void serve(int me) {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            changed_.wait(hold, [&] { return stop_ || (step_ != nullptr && turn_ == me); });
            if (stop_) return;
            hold.unlock();
            (*step_)();
            hold.lock();
            step_ = nullptr;
            changed_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::function<void()>* step_ = nullptr;
    int turn_ = 0;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

TEST_F(HeapModelTest, StepsOnOneHeapFromFourThreadsInTurnAgreeWithTheModel) {
    const HeapShape shapes_shared[] = {
        {"whole pages, shared", 16 * page(), 16 * page(), 40, 2},
        {"many records, shared", 64 * page(), 256, 600, 0},
    };
    for (const HeapShape& shape : shapes_shared) {
        TakingTurns turns;
        LogTail tail;
        run_model(shape, seed(), steps() / 4, std::ref(turns),
                  [&](const std::string& lines, const std::string& where) {
                      if (where.empty()) {
                          tail.fresh();
                      } else {
                          ASSERT_EQ(tail.fresh(), lines) << where;
                      }
                  });
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace vmheap::test
