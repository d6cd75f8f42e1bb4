// Differential test of the heap's index against the walks. Two heaps of the
// same size take the same random steps side by side: one whose index could
// not be reserved (the platform seam refuses it) and so answers by walking
// its lists, and one answering through its index. After every step both
// must show the same result, the same heap record (listUsed, lastError,
// cursor, list heads), the same records near the heads of the three lists
// and the same log lines; every record of the list regions is compared
// often (below), and at the end of each shape.
//
// The heaps lie at different addresses under different handles, so results,
// records and log lines are compared in each heap's own terms: every
// address as its offset into the heap's data or list region, every handle as
// the heap's own, its data region's or its list region's. Everything else of
// a line is compared byte for byte. Each step's lines are told apart by a
// marker line the test writes after each heap's part of the step; the
// lines go to a log of the test's own, emptied after each batch of steps,
// and mem.log is left holding a start-up and a shut-down line.
//
// Seeded and reproducible: VMHEAP_DIFF_SEED picks the seed; a failure names
// the shape and the step. Builds under sanitizers and valgrind take a tenth
// of the steps, the Windows build under Wine a fiftieth.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "boundary/log.h"
#include "heap/index.h"
#include "heap_support.h"
#include "support/random.h"

namespace vmheap::test {
namespace {

// Every line costs a system call under Wine.
#if defined(_WIN32)
constexpr unsigned kScaleDown = 50;
#elif defined(VMHEAP_VALGRIND) || defined(__SANITIZE_ADDRESS__)
constexpr unsigned kScaleDown = 10;
#else
constexpr unsigned kScaleDown = 1;
#endif

// One shape of heap and the steps it takes.
struct Shape {
    const char* name;
    int heap_bytes;
    unsigned steps;
    unsigned live_target;         // allocations lean towards this many live blocks
    unsigned min_size, max_size;  // request sizes, uniform; ...
    unsigned equal_sizes;         // ... or, when not 0, one of this many multiples of 32
    unsigned large_percent;       // requests of one to sixteen pages
    unsigned reset_per_million;
    bool drain_oldest;  // the last twelfth of the steps frees oldest first
};

const unsigned P = static_cast<unsigned>(page());

const Shape kShapes[] = {
    {"tens of thousands of live blocks", 8 << 20, 62000, 30000, 1, 128, 0, 0, 0, true},
    {"many equal sizes", 1 << 20, 330000, 2000, 0, 0, 4, 0, 20, false},
    {"full list region", 4096, 250000, 40, 1, 200, 0, 0, 200, false},
    {"page commits", 4 << 20, 80000, 150, 1, 2048, 0, 8, 50, false},
    {"mixed sizes with resets", 256 << 10, 300000, 400, 1, 512, 0, 1, 100, false},
};

// A heap seen through its own terms.
struct Side {
    unsigned long handle = INVALID_HANDLE;
    const char* data = nullptr;
    const char* list = nullptr;
    unsigned long data_bytes = 0, list_bytes = 0;

    long long offset_of_block(const void* p) const {
        return p == nullptr ? -1 : static_cast<const char*>(p) - data;
    }
    long long offset_of_record(const USEDMEMORY* r) const {
        return r == nullptr ? -1 : reinterpret_cast<const char*>(r) - list;
    }
    const HEAPMEMORY& heap() const { return *heap_of(handle); }

    // The line with each address and handle spelled in the heap's terms.
    std::string canonical(const std::string& text) const {
        std::string out;
        out.reserve(text.size());
        const HEAPMEMORY& h = heap();
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] == '0' && i + 1 < text.size() && text[i + 1] == 'x') {
                std::size_t end = i + 2;
                while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
                const auto value =
                    static_cast<std::uintptr_t>(std::stoull(text.substr(i + 2, end - i - 2), nullptr, 16));
                const auto d = reinterpret_cast<std::uintptr_t>(data),
                           l = reinterpret_cast<std::uintptr_t>(list);
                if (value >= d && value <= d + data_bytes + P) {
                    out += "D+" + std::to_string(value - d);
                } else if (value >= l && value <= l + list_bytes + P) {
                    out += "L+" + std::to_string(value - l);
                } else {
                    out += text.substr(i, end - i);
                }
                i = end;
            } else if (text[i] == 'h' && text.compare(i, 9, "handle = ") == 0) {
                std::size_t end = i + 9;
                while (end < text.size() &&
                       (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-'))
                    ++end;
                const long long value = std::stoll(text.substr(i + 9, end - i - 9));
                out += "handle = ";
                out += value == static_cast<long long>(handle)         ? "H"
                       : value == static_cast<long long>(h.dataHandle) ? "HD"
                       : value == static_cast<long long>(h.listHandle) ? "HL"
                                                                       : std::to_string(value);
                i = end;
            } else {
                out += text[i++];
            }
        }
        return out;
    }
};

constexpr char kMarker[] = "|\n";
constexpr char kStepsLog[] = "steps.log";

class HeapIndexDifferentialTest : public LibraryTest {
protected:
    Side walks, indexed;
    std::string where;  // shape and step, for failures

    void create(const Shape& shape) {
        // The walking heap: its index's reservation, the third of its
        // create, is refused.
        FailPlan refuse_index;
        refuse_index.op = platform::Op::Reserve;
        refuse_index.fail_from = 2;
        refuse_index.fail_count = 1;
        platform::set_fail_hook(&FailPlan::hook, &refuse_index);
        open(walks, shape);
        platform::set_fail_hook(nullptr, nullptr);
        mark();
        open(indexed, shape);
        mark();
        const std::vector<std::string> parts = segments();
        ASSERT_EQ(parts.size(), 2u);
        // The pool's lines before differ with the records taken; the heap's
        // own line may not.
        auto created = [](const std::string& part) {
            return part.substr(part.rfind('\n', part.size() - 2) + 1);
        };
        ASSERT_EQ(walks.canonical(created(parts[0])), indexed.canonical(created(parts[1]))) << shape.name;
        ASSERT_FALSE(heap_index::reserved(walks.heap()));
        ASSERT_TRUE(heap_index::in_use(indexed.heap()));
    }
    void open(Side& side, const Shape& shape) {
        int size = shape.heap_bytes;
        ASSERT_EQ(HeapCreate(&side.handle, size), 1);
        ASSERT_EQ(size, shape.heap_bytes);
        side.data = data_base(side.handle);
        side.list = list_base(side.handle);
        side.data_bytes = static_cast<unsigned long>(region_of(side.heap().dataHandle)->size);
        side.list_bytes = static_cast<unsigned long>(region_of(side.heap().listHandle)->size);
    }
    void close() {
        HeapRelease(&walks.handle);
        HeapRelease(&indexed.handle);
    }

    // The log since the last call, as the steps' segments: walking heap's,
    // then indexed heap's, step after step. The log is emptied afterwards so
    // that it never grows large.
    std::vector<std::string> segments() {
        // No line holds a zero byte, and zeros follow the last one: read up
        // to the first.
        std::string text;
        if (FILE* in = std::fopen(kStepsLog, "rb")) {
            char chunk[1 << 16];
            for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) {
                const auto* zero = static_cast<const char*>(std::memchr(chunk, 0, n));
                text.append(chunk, zero != nullptr ? static_cast<std::size_t>(zero - chunk) : n);
                if (zero != nullptr) break;
            }
            std::fclose(in);
        }
        log::open(kStepsLog);
        std::vector<std::string> parts(1);
        for (std::size_t from = 0, end; from < text.size(); from = end) {
            end = text.find('\n', from);
            end = end == std::string::npos ? text.size() : end + 1;
            if (text.compare(from, end - from, kMarker) == 0) {
                parts.emplace_back();
            } else {
                parts.back().append(text, from, end - from);
            }
        }
        EXPECT_EQ(parts.back(), "") << "the log ends with lines after the last step";
        parts.pop_back();
        return parts;
    }

    static void mark() { _LogPrintOne(log::g_path, kMarker, 2); }

    // Record fields in each heap's terms.
    bool same_record(const USEDMEMORY* w, const USEDMEMORY* x) const {
        if ((w == nullptr) != (x == nullptr)) return false;
        if (w == nullptr) return true;
        return walks.offset_of_block(w->address) == indexed.offset_of_block(x->address) &&
               w->size == x->size && walks.offset_of_record(w->next) == indexed.offset_of_record(x->next);
    }
    const USEDMEMORY* twin(const USEDMEMORY* w) const {
        return w == nullptr ? nullptr
                            : reinterpret_cast<const USEDMEMORY*>(indexed.list + walks.offset_of_record(w));
    }

    // The heap records, and the first records of each list.
    void compare_heads() {
        const HEAPMEMORY& w = walks.heap();
        const HEAPMEMORY& x = indexed.heap();
        ASSERT_EQ(w.listUsed, x.listUsed) << where;
        ASSERT_EQ(w.lastError, x.lastError) << where;
        ASSERT_EQ(walks.offset_of_record(w.cursor), indexed.offset_of_record(x.cursor)) << where;
        const USEDMEMORY* const heads[][2] = {
            {w.usedList, x.usedList}, {w.freeList, x.freeList}, {w.spareList, x.spareList}};
        for (const auto& pair : heads) {
            ASSERT_EQ(walks.offset_of_record(pair[0]), indexed.offset_of_record(pair[1])) << where;
            const USEDMEMORY* a = pair[0];
            for (int i = 0; i < 3 && a != nullptr; ++i, a = a->next) {
                ASSERT_TRUE(same_record(a, twin(a)))
                    << where << ": record at list offset " << walks.offset_of_record(a);
            }
        }
    }

    // Every carved record, and now and then the validator on both (its page
    // probes are system calls).
    unsigned full_comparisons_ = 0;
    void compare_all(bool validating = false) {
        const std::size_t carved = walks.heap().listUsed / kRecord;
        for (std::size_t i = 0; i < carved; ++i) {
            const auto* w = reinterpret_cast<const USEDMEMORY*>(walks.list + i * kRecord);
            ASSERT_TRUE(same_record(w, twin(w))) << where << ": record " << i;
        }
        if (!validating && ++full_comparisons_ % 256 != 0) return;
        const char* broken = validate(walks.handle);
        ASSERT_EQ(broken, nullptr) << where << ": walks: " << broken;
        broken = validate(indexed.handle);
        ASSERT_EQ(broken, nullptr) << where << ": index: " << broken;
    }
};

TEST_F(HeapIndexDifferentialTest, WalksAndIndexAgreeStepByStep) {
    const char* seed_text = std::getenv("VMHEAP_DIFF_SEED");
    const std::uint64_t seed = seed_text != nullptr ? std::strtoull(seed_text, nullptr, 10) : 20261223;
    std::printf("seed %llu (VMHEAP_DIFF_SEED), records numbered by %zu-byte strides\n",
                static_cast<unsigned long long>(seed), heap_index::Layout::kStride);
    Random random{seed};
    unsigned long long total = 0;
    log::open(kStepsLog);

    for (const Shape& shape : kShapes) {
        const auto started = std::chrono::steady_clock::now();
        create(shape);
        if (HasFatalFailure()) return;
        std::vector<long long> live;        // offsets of the blocks in use, oldest first
        std::vector<long long> stale;       // offsets freed, perhaps taken again since
        std::vector<std::string> expected;  // per step: the walking heap's part, canonical
        const unsigned steps = shape.steps / kScaleDown;
        const unsigned live_target = shape.live_target / (shape.drain_oldest ? kScaleDown : 1);
        unsigned since_full = 0;
        std::size_t peak = 0;

        auto both = [&](auto&& call) {
            call(walks);
            mark();
            call(indexed);
            mark();
        };
        auto check_log = [&](std::size_t first_step) {
            const std::vector<std::string> parts = segments();
            ASSERT_EQ(parts.size() % 2, 0u);
            for (std::size_t i = 0; i < parts.size(); i += 2) {
                ASSERT_EQ(walks.canonical(parts[i]), indexed.canonical(parts[i + 1]))
                    << shape.name << ", step " << first_step + i / 2;
            }
        };
        std::size_t batch_start = 0;

        for (unsigned step = 0; step < steps; ++step) {
            where = std::string(shape.name) + ", step " + std::to_string(step);
            const bool draining = shape.drain_oldest && step >= steps * 11 / 12;
            const std::uint64_t dice = random.below(1000);
            if (dice < shape.reset_per_million / 1000 ||
                (dice == 999 && random.below(1000) < shape.reset_per_million % 1000)) {
                both([](Side& s) { HeapReset(s.handle); });
                live.clear();
                stale.clear();
            } else if (dice < 20) {
                // A walk of a few steps; the cursor stays where it ends.
                const unsigned n = static_cast<unsigned>(random.below(4));
                both([&](Side& s) {
                    GetMemoryListHead(s.handle);
                    for (unsigned i = 0; i < n; ++i) GetMemoryListNext(s.handle);
                });
            } else if (dice < 30 && !live.empty()) {
                // An address inside a block, or one freed before: nothing changes.
                const bool inside = random.percent(50) || stale.empty();
                const long long offset =
                    inside ? live[random.below(live.size())] + 1 + static_cast<long long>(random.below(31))
                           : stale[random.below(stale.size())];
                std::vector<void*> vars;
                both([&](Side& s) {
                    void* block = const_cast<char*>(s.data) + offset;
                    HeapFree(s.handle, &block);
                    vars.push_back(block);
                });
                ASSERT_EQ(vars[0] == nullptr, vars[1] == nullptr) << where;
                if (vars[0] == nullptr) {
                    for (std::size_t i = 0; i < live.size(); ++i) {
                        if (live[i] == offset) {
                            live.erase(live.begin() + static_cast<long>(i));
                            break;
                        }
                    }
                }
            } else if (dice < 45 && !live.empty()) {
                // A block in use resized in place, and its size asked after.
                const long long offset = live[random.below(live.size())];
                const unsigned long size = static_cast<unsigned long>(
                    random.percent(50) ? 1 + random.below(512) : 1 + random.below(8 * 1024));
                int answers[2];
                unsigned long sizes[2];
                int k = 0;
                both([&](Side& s) {
                    void* block = const_cast<char*>(s.data) + offset;
                    answers[k] = HeapResize(s.handle, block, size);
                    sizes[k++] = HeapBlockSize(s.handle, block);
                });
                ASSERT_EQ(answers[0], answers[1]) << where << ": HeapResize(" << size << ")";
                ASSERT_EQ(sizes[0], sizes[1]) << where << ": HeapBlockSize after HeapResize(" << size << ")";
                ASSERT_NE(sizes[0], 0u) << where << ": the block stays in use";
            } else {
                const bool grow = !draining && (live.size() < live_target ? random.below(100) < 85
                                                                          : random.below(100) < 45);
                if (grow || live.empty()) {
                    if (draining) continue;
                    unsigned long size;
                    if (random.percent(shape.large_percent)) {
                        size = static_cast<unsigned long>(P * (1 + random.below(16)) - random.below(64));
                    } else if (shape.equal_sizes != 0) {
                        size = 32 * static_cast<unsigned long>(1 + random.below(shape.equal_sizes));
                    } else {
                        size = static_cast<unsigned long>(shape.min_size +
                                                          random.below(shape.max_size - shape.min_size + 1));
                    }
                    long long got[2];
                    int k = 0;
                    both([&](Side& s) { got[k++] = s.offset_of_block(HeapAlloc(s.handle, size)); });
                    ASSERT_EQ(got[0], got[1]) << where << ": HeapAlloc(" << size << ")";
                    if (got[0] >= 0) live.push_back(got[0]);
                    peak = std::max(peak, live.size());
                } else {
                    // Oldest, newest or any.
                    const unsigned how = draining ? 0 : static_cast<unsigned>(random.below(4));
                    const std::size_t i = how == 0   ? 0
                                          : how == 1 ? live.size() - 1
                                                     : random.below(live.size());
                    const long long offset = live[i];
                    live.erase(live.begin() + static_cast<long>(i));
                    std::vector<void*> vars;
                    both([&](Side& s) {
                        void* block = const_cast<char*>(s.data) + offset;
                        HeapFree(s.handle, &block);
                        vars.push_back(block);
                    });
                    ASSERT_EQ(vars[0], nullptr) << where;
                    ASSERT_EQ(vars[1], nullptr) << where;
                    if (stale.size() < 64) {
                        stale.push_back(offset);
                    } else {
                        stale[random.below(stale.size())] = offset;
                    }
                }
            }
            ++total;
            compare_heads();
            if (HasFatalFailure()) return;
            // A full comparison costs a pass over the records: often enough
            // that it costs each step about as much as 64 records.
            if (++since_full * 64 >= walks.heap().listUsed / kRecord) {
                since_full = 0;
                compare_all();
                if (HasFatalFailure()) return;
            }
            if ((step + 1) % 8192 == 0) {
                check_log(batch_start);
                if (HasFatalFailure()) return;
                batch_start = step + 1;
            }
        }
        check_log(batch_start);
        compare_all(true);
        if (HasFatalFailure()) return;
        std::printf(
            "%s: %u steps, at most %zu blocks in use, %zu at the end, list region %lu of %lu bytes carved, "
            "%.1f s\n",
            shape.name, steps, peak, live.size(), walks.heap().listUsed, walks.list_bytes,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        close();
    }
    std::printf("%llu steps on each heap\n", total);
    // A fresh load writes mem.log afresh.
    DllMain(nullptr, kProcessDetach, nullptr);
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    EXPECT_GE(total * kScaleDown, 1000000u);
}

// The index's pages are committed as it is written. For each part, a heap
// is brought to where its next allocation first needs a new page of that
// part, and the platform refuses that commit: the heap goes on with its
// walks, step for step as a heap whose index was never reserved (the steps
// above check that the walks give the same answers), until a reset arms the
// index again, which then commits that page.
TEST_F(HeapIndexDifferentialTest, ARefusedCommitOfEachPartLeavesTheHeapToItsWalksUntilReset) {
    // Records a node page holds, in this build's numbering.
    const unsigned long records_per_node_page =
        static_cast<unsigned long>(P / sizeof(heap_index::Node) * heap_index::Layout::kStride / kRecord);
    const struct {
        const char* part;
        int heap_bytes;
        unsigned long blocks_before;  // blocks of 32 bytes allocated first
        unsigned long request;        // then the allocation that needs the page
    } cases[] = {
        // The record carved next has its node on the nodes' second page.
        {"nodes", static_cast<int>(64 * P), records_per_node_page - 1, 32},
        // The stretch left begins on the map's second page, P / 4 granules on.
        {"map", static_cast<int>(64 * P), 0, static_cast<unsigned long>(P / 4 * 32)},
        // ... or on a granule of level 0's second page, 64 * P / 8 granules on.
        {"bitmap", 16 << 20, 0, static_cast<unsigned long>(P * 8 * 32)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        unsigned long twin = INVALID_HANDLE, h = INVALID_HANDLE;
        FailPlan refuse_index;
        refuse_index.op = platform::Op::Reserve;
        refuse_index.fail_from = 2;
        refuse_index.fail_count = 1;
        platform::set_fail_hook(&FailPlan::hook, &refuse_index);
        int size = c.heap_bytes;
        ASSERT_EQ(HeapCreate(&twin, size), 1);
        platform::set_fail_hook(nullptr, nullptr);
        ASSERT_EQ(HeapCreate(&h, size), 1);
        const HEAPMEMORY& heap = heap_record(h);
        ASSERT_TRUE(heap_index::in_use(heap));
        ASSERT_FALSE(heap_index::reserved(heap_record(twin)));
        // The same request of both; `plan`, when given, sees the indexed
        // heap's call alone.
        auto both = [&](unsigned long request, FailPlan* plan = nullptr) {
            const long long expected = static_cast<char*>(HeapAlloc(twin, request)) - data_base(twin);
            if (plan != nullptr) platform::set_fail_hook(&FailPlan::hook, plan);
            void* got = HeapAlloc(h, request);
            platform::set_fail_hook(nullptr, nullptr);
            EXPECT_EQ(static_cast<char*>(got) - data_base(h), expected) << request;
        };
        for (unsigned long i = 0; i < c.blocks_before; ++i) both(32);
        ASSERT_TRUE(heap_index::in_use(heap));
        const std::size_t committed = heap_index::committed_bytes(heap);

        FailPlan refuse;
        refuse.op = platform::Op::Commit;
        refuse.fail_from = 0;
        refuse.fail_count = 1;
        both(c.request, &refuse);
        EXPECT_FALSE(heap_index::in_use(heap));
        EXPECT_EQ(heap_index::committed_bytes(heap), committed);
        // Freed every other block: no two touch, and best fit must take the
        // lowest again.
        std::vector<void*> blocks[2];
        for (int i = 0; i < 8; ++i) {
            blocks[0].push_back(HeapAlloc(twin, 32));
            blocks[1].push_back(HeapAlloc(h, 32));
        }
        for (std::size_t i = 0; i < blocks[0].size(); i += 2) {
            HeapFree(twin, &blocks[0][i]);
            HeapFree(h, &blocks[1][i]);
        }
        both(32);
        EXPECT_EQ(heap.listUsed, heap_record(twin).listUsed);
        EXPECT_STREQ(validate(h), nullptr);

        HeapReset(h);
        HeapReset(twin);
        EXPECT_TRUE(heap_index::in_use(heap));
        for (unsigned long i = 0; i < c.blocks_before; ++i) both(32);
        both(c.request);
        EXPECT_TRUE(heap_index::in_use(heap));
        EXPECT_GT(heap_index::committed_bytes(heap), committed) << "the page refused before";
        EXPECT_STREQ(validate(h), nullptr);
        HeapRelease(&h);
        HeapRelease(&twin);
    }
}

// Stretches of one size fill one bin, which turns from a list into a treap
// as it grows and back into a list as it empties. Through both changes,
// freed in a random order and taken again one by one, the bin must stay
// sound and best fit must keep answering the lowest free address.
TEST_F(HeapIndexDifferentialTest, ABinTurnsTreapAndListAgainAndStillAnswersTheLowest) {
    unsigned long h = INVALID_HANDLE;
    int size = static_cast<int>(64 * P);
    ASSERT_EQ(HeapCreate(&h, size), 1);
    const HEAPMEMORY& heap = heap_record(h);
    ASSERT_TRUE(heap_index::in_use(heap));
    // Every other block stays, so that no two freed blocks merge.
    constexpr unsigned kPairs = 300;
    std::vector<void*> blocks(2 * kPairs);
    for (void*& b : blocks) ASSERT_NE(b = HeapAlloc(h, 32), nullptr);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < blocks.size(); i += 2) order.push_back(i);
    Random random{20261224};
    for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[random.below(i)]);

    const char* const base = data_base(h);
    std::set<const char*> free_blocks;
    bool was_tree = false;
    for (const std::size_t i : order) {
        free_blocks.insert(static_cast<const char*>(blocks[i]));
        HeapFree(h, &blocks[i]);
        ASSERT_STREQ(validate(h), nullptr) << free_blocks.size() << " freed";
        was_tree = was_tree || heap_index::bin_fields(heap, 32).tree;
    }
    EXPECT_TRUE(was_tree) << "a bin of " << kPairs << " stretches is a treap";
    while (!free_blocks.empty()) {
        const char* const lowest = *free_blocks.begin();
        const auto* got = static_cast<const char*>(HeapAlloc(h, 32));
        ASSERT_EQ(got - base, lowest - base) << free_blocks.size() << " free";
        free_blocks.erase(free_blocks.begin());
        ASSERT_STREQ(validate(h), nullptr) << free_blocks.size() << " free";
        if (free_blocks.size() == 1) {
            EXPECT_FALSE(heap_index::bin_fields(heap, 32).tree) << "a bin of one stretch is a list";
        }
    }
    HeapRelease(&h);
}

// A long list finds a stretch's place from its tail, or by its own walk
// and the free list's in step. Here the free list alternates between two
// bins, so that the free list's walk must pass the other bin's stretches:
// stretches of 32 bytes are freed in each order, among free stretches of
// 64 (blocks that stay keep any two apart), and the bin must stay sound
// after every free, a list, and best fit must take them back lowest first.
TEST_F(HeapIndexDifferentialTest, ALongBinListFilesEachStretchInPlaceInAnyOrder) {
    constexpr std::size_t kUnits = 150;  // past the lists walked from the head alone, short of a treap
    static_assert(kUnits > heap_index::kListShort && kUnits <= heap_index::kListMost, "a long list");
    enum class Order { Rising, Falling, Random };
    const struct {
        const char* name;
        Order order;
    } orders[] = {{"rising", Order::Rising}, {"falling", Order::Falling}, {"random", Order::Random}};
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        unsigned long h = INVALID_HANDLE;
        int size = static_cast<int>(64 * P);
        ASSERT_EQ(HeapCreate(&h, size), 1);
        const HEAPMEMORY& heap = heap_record(h);
        ASSERT_TRUE(heap_index::in_use(heap));
        std::vector<void*> small(kUnits), large(kUnits), kept(2 * kUnits);
        for (std::size_t i = 0; i < kUnits; ++i) {
            ASSERT_NE(small[i] = HeapAlloc(h, 32), nullptr);
            ASSERT_NE(kept[2 * i] = HeapAlloc(h, 32), nullptr);
            ASSERT_NE(large[i] = HeapAlloc(h, 64), nullptr);
            ASSERT_NE(kept[2 * i + 1] = HeapAlloc(h, 32), nullptr);
        }
        for (void*& block : large) HeapFree(h, &block);
        ASSERT_STREQ(validate(h), nullptr);

        std::vector<std::size_t> picks(kUnits);
        for (std::size_t i = 0; i < kUnits; ++i)
            picks[i] = order.order == Order::Falling ? kUnits - 1 - i : i;
        if (order.order == Order::Random) {
            Random random{20261224};
            for (std::size_t i = picks.size(); i > 1; --i) std::swap(picks[i - 1], picks[random.below(i)]);
        }
        const char* const base = data_base(h);
        std::set<const char*> free_small;
        for (const std::size_t i : picks) {
            free_small.insert(static_cast<const char*>(small[i]));
            HeapFree(h, &small[i]);
            ASSERT_STREQ(validate(h), nullptr) << free_small.size() << " freed";
        }
        EXPECT_EQ(heap_index::bin_fields(heap, 32).count, kUnits);
        EXPECT_FALSE(heap_index::bin_fields(heap, 32).tree);
        while (!free_small.empty()) {
            const auto* got = static_cast<const char*>(HeapAlloc(h, 32));
            ASSERT_EQ(got - base, *free_small.begin() - base) << free_small.size() << " free";
            free_small.erase(free_small.begin());
            ASSERT_STREQ(validate(h), nullptr) << free_small.size() << " free";
        }
        HeapRelease(&h);
    }
}

// As many heaps as the handles allow, every fifth walking its lists (its
// index refused), take the same steps one after the other: each answers
// the same block offsets, the same last error and the same records used,
// and each passes the validator, its index checked against its own lists.
// Halfway every heap is reset but one in the middle of the pool, which is
// released and created again in the same record (its index too, with none
// refused this time). An index that read or wrote another heap's state
// shows here, which two heaps side by side may not.
TEST_F(HeapIndexDifferentialTest, EveryHeapOfAFullPoolKeepsItsIndexToItself) {
    const int size = 16 * static_cast<int>(P);
    auto open_heap = [&](bool refuse_index) {
        FailPlan refuse;
        refuse.op = platform::Op::Reserve;
        refuse.fail_from = 2;  // the index's reservation, the create's third
        refuse.fail_count = 1;
        if (refuse_index) platform::set_fail_hook(&FailPlan::hook, &refuse);
        unsigned long h = INVALID_HANDLE;
        int bytes = size;
        const int made = HeapCreate(&h, bytes);
        platform::set_fail_hook(nullptr, nullptr);
        return made == 1 ? h : INVALID_HANDLE;
    };
    std::vector<unsigned long> heaps;
    for (bool refuse = true;; refuse = heaps.size() % 5 == 0) {
        const unsigned long h = open_heap(refuse);
        if (h == INVALID_HANDLE) break;
        heaps.push_back(h);
    }
    ASSERT_EQ(heaps.size(), 21u) << "a heap takes three of the handles 0 to 63, which regions need";
    for (std::size_t k = 0; k < heaps.size(); ++k)
        ASSERT_EQ(heap_index::reserved(heap_record(heaps[k])), k % 5 != 0) << "heap " << k;

    std::vector<std::vector<void*>> live(heaps.size());
    Random random{20261224};
    const unsigned steps = 4000 / kScaleDown;
    for (unsigned step = 0; step < steps; ++step) {
        if (step == steps / 2) {
            const std::size_t middle = heaps.size() / 2;
            HEAPMEMORY* const record = heap_of(heaps[middle]);
            HeapRelease(&heaps[middle]);
            heaps[middle] = open_heap(false);
            ASSERT_EQ(heap_of(heaps[middle]), record) << "the released heap's record is taken again";
            ASSERT_TRUE(heap_index::in_use(*record));
            for (std::size_t k = 0; k < heaps.size(); ++k) {
                if (k != middle) HeapReset(heaps[k]);
                live[k].clear();
            }
        }
        const bool allocate = live[0].empty() || random.below(100) < 55;
        const unsigned long request = 1 + random.below(700);
        const std::size_t victim = live[0].empty() ? 0 : random.below(live[0].size());
        long long offset0 = 0;
        for (std::size_t k = 0; k < heaps.size(); ++k) {
            const unsigned long h = heaps[k];
            if (allocate) {
                void* block = HeapAlloc(h, request);
                const long long offset = block == nullptr ? -1 : static_cast<char*>(block) - data_base(h);
                if (k == 0) offset0 = offset;
                ASSERT_EQ(offset, offset0) << "heap " << k << ", step " << step;
                if (block != nullptr) live[k].push_back(block);
            } else {
                HeapFree(h, &live[k][victim]);
                ASSERT_EQ(live[k][victim], nullptr) << "heap " << k << ", step " << step;
                live[k][victim] = live[k].back();
                live[k].pop_back();
            }
            ASSERT_EQ(heap_record(h).lastError, heap_record(heaps[0]).lastError)
                << "heap " << k << ", step " << step;
            ASSERT_EQ(heap_record(h).listUsed, heap_record(heaps[0]).listUsed)
                << "heap " << k << ", step " << step;
        }
        if (step % 500 == 499 || step + 1 == steps) {
            for (std::size_t k = 0; k < heaps.size(); ++k)
                ASSERT_STREQ(validate(heaps[k]), nullptr) << "heap " << k << ", step " << step;
        }
    }
    for (unsigned long& h : heaps) HeapRelease(&h);
}

// A page of the bitmap's level 1 covers P * 16,384 bytes of the data region
// (64 MiB with 4 KiB pages). In a larger heap a stretch's start, and the
// blocks carved from it, lie past that page: it is committed when a start
// is first marked there, not only the first at create.
TEST_F(HeapIndexDifferentialTest, AHeapPastTheFirstPageOfTheBitmapsUpperLevelKeepsItsIndex) {
    const std::size_t span = P * 16384;
    unsigned long h = INVALID_HANDLE;
    int size = static_cast<int>(span + span / 2);
    ASSERT_EQ(HeapCreate(&h, size), 1);
    ASSERT_TRUE(heap_index::in_use(heap_record(h)));
    char* const base = data_base(h);
    void* big = HeapAlloc(h, span + P);
    ASSERT_EQ(big, base);
    void* small[3];
    for (std::size_t k = 0; k < 3; ++k) {
        small[k] = HeapAlloc(h, 64);
        ASSERT_EQ(small[k], base + span + P + 64 * k) << k;
        ASSERT_STREQ(validate(h), nullptr) << "after small block " << k;
    }
    HeapFree(h, &small[1]);  // a stretch of its own past the first page
    ASSERT_STREQ(validate(h), nullptr);
    HeapFree(h, &big);
    ASSERT_STREQ(validate(h), nullptr);
    void* again = HeapAlloc(h, 64);
    EXPECT_EQ(again, base + span + P + 64) << "the best fit is the stretch past the first page";
    EXPECT_TRUE(heap_index::in_use(heap_record(h)));
    EXPECT_STREQ(validate(h), nullptr);
    HeapRelease(&h);
}

}  // namespace
}  // namespace vmheap::test
