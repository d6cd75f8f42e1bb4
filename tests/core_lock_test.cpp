// The library's locks: calls from many threads at once, each on a heap of
// its own or all on one, leave the handle table, the pools and every heap
// sound and each call's lines together in the log; a call from a signal
// handler on a thread inside a call is refused and one on another thread
// waits; and a child forked while another thread is inside a call can
// still use the library.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/single_threaded.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "boundary/platform.h"
#include "core/lock.h"
#include "core/handles.h"
#include "core/validate.h"
#include "heap/validate.h"
#include "support/library_fixture.h"

namespace vmheap::test {
namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 12;
constexpr int kBlocks = 12;

// Who holds each handle now, as the callers see it: a handle handed to two
// threads at once is a fault of the table.
class Holders {
public:
    void take(unsigned long handle, int thread) {
        if (handle >= kHandleLimit) return fail("handle " + std::to_string(handle) + " out of range");
        int free = 0;
        if (!holder_[handle].compare_exchange_strong(free, thread + 1)) {
            fail("handle " + std::to_string(handle) + " handed to threads " + std::to_string(free - 1) +
                 " and " + std::to_string(thread));
        }
    }
    // Before the handle goes back: once it is back another thread may get it.
    void give_back(unsigned long handle) {
        if (handle < kHandleLimit) holder_[handle].store(0);
    }
    void fail(const std::string& what) {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (first_.empty()) first_ = what;
        ++failures_;
    }
    std::string failures() const {
        return failures_ == 0 ? "" : std::to_string(failures_) + ", first: " + first_;
    }

private:
    std::atomic<int> holder_[kHandleLimit] = {};
    std::mutex mutex_;
    std::string first_;
    int failures_ = 0;
};

const char* validate_heap(unsigned long handle, std::vector<std::uint64_t>& scratch) {
    scratch.resize(heap_scratch_words(handle));
    return ValidateHeap(handle, scratch.data(), scratch.size());
}

unsigned char pattern(int thread, int block) { return static_cast<unsigned char>(thread * 16 + block + 1); }

bool holds(const unsigned char* block, std::size_t size, unsigned char value) {
    for (std::size_t i = 0; i < size; ++i) {
        if (block[i] != value) return false;
    }
    return true;
}

// One thread's work, round after round: a heap created, churned and
// released, and while it lives a region reserved, touched and released.
// Each thread holds at most four handles at once, so the sixteen threads
// together may fill the whole table.
void work(int thread, Holders& holders) {
    const std::size_t page = vmheap::test::page();
    std::vector<std::uint64_t> scratch;
    auto fail = [&](const std::string& what) {
        holders.fail("thread " + std::to_string(thread) + ": " + what);
    };

    for (int round = 0; round < kRounds; ++round) {
        unsigned long heap = INVALID_HANDLE;
        int heap_size = static_cast<int>(8 * page);
        if (HeapCreate(&heap, heap_size) != 1) return fail("heap refused");
        const unsigned long parts[] = {heap, heap_of(heap)->dataHandle, heap_of(heap)->listHandle};
        for (unsigned long h : parts) holders.take(h, thread);

        unsigned long region = INVALID_HANDLE;
        int size = static_cast<int>(4 * page);
        auto* base = static_cast<unsigned char*>(VirtualReserve(&region, size));
        if (base == nullptr) return fail("region refused");
        holders.take(region, thread);
        {
            GuardedSection guard(region);
            for (std::size_t p = 0; p < 4; ++p) base[p * page + 1] = pattern(thread, round);
        }

        // Blocks of several sizes, filled, half of them freed and taken
        // again, each checked before it goes back.
        void* blocks[kBlocks] = {};
        std::size_t sizes[kBlocks];
        for (int b = 0; b < kBlocks; ++b) {
            sizes[b] = 24 + static_cast<std::size_t>((b * 97 + round * 31 + thread * 7) % 700);
            blocks[b] = HeapAlloc(heap, static_cast<unsigned long>(sizes[b]));
            if (blocks[b] == nullptr) return fail("allocation refused");
            std::memset(blocks[b], pattern(thread, b), sizes[b]);
        }
        for (int b = 0; b < kBlocks; b += 2) HeapFree(heap, &blocks[b]);
        for (int b = 0; b < kBlocks; b += 2) {
            blocks[b] = HeapAlloc(heap, static_cast<unsigned long>(sizes[b]));
            if (blocks[b] == nullptr) return fail("allocation refused");
            std::memset(blocks[b], pattern(thread, b), sizes[b]);
        }
        for (int b = 0; b < kBlocks; ++b) {
            if (!holds(static_cast<unsigned char*>(blocks[b]), sizes[b], pattern(thread, b))) {
                fail("block " + std::to_string(b) + " overwritten");
            }
            if (b % 3 != 0) HeapFree(heap, &blocks[b]);  // the rest go with the heap
        }
        if (const char* broken = validate_heap(heap, scratch)) fail(broken);

        for (std::size_t p = 0; p < 4; ++p) {
            if (base[p * page + 1] != pattern(thread, round))
                fail("region page " + std::to_string(p) + " lost");
        }
        holders.give_back(region);
        VirtualRelease(&region);
        if (region != INVALID_HANDLE) fail("region handle not given back");
        for (unsigned long h : parts) holders.give_back(h);
        HeapRelease(&heap);
        if (heap != INVALID_HANDLE) fail("heap handle not given back");
    }
}

std::vector<std::string> lines_of(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Lines that one call writes one after the other, found apart: without the
// lock, other threads' lines fall between them. Filter lines may come from
// any thread at any time and are passed over.
std::string first_torn_call(const std::string& log) {
    struct Rule {
        const char* line;
        const char* written_just_after;
    };
    const Rule rules[] = {
        {"Virtual memory is reserved ", "Finding empty virtual memory object,"},
        {"\t Heap is created,", "Virtual memory is reserved "},
        {"\t Heap memory is allocated ", "\t Heap free list split "},
        {"Freeing virtual memory object,", "Virtual memory is freed at "},
    };
    std::string previous;
    for (const std::string& line : lines_of(log)) {
        if (starts_with(line, "Virtual memory occur a exception,")) continue;
        for (const Rule& rule : rules) {
            if (starts_with(line, rule.line) && !starts_with(previous, rule.written_just_after)) {
                return "\"" + previous + "\" before \"" + line + "\"";
            }
        }
        previous = line;
    }
    return "";
}

#if !defined(_WIN32)
// The suite reads every mem.log back with vmheap-log, which reads the log
// of one process: forked children write into their parent's log, which is
// kept under another name, out of that check.
void set_log_aside() { ASSERT_EQ(std::rename("mem.log", "parent-and-children.log"), 0); }
#endif

using LockTest = LibraryTest;

// The lock alone: threads that take and give it back leave a plain counter
// exact, so no two ever held it at once; try_lock fails while it is held
// and it is free again at the end.
TEST_F(LockTest, ExcludesOtherThreads) {
    constexpr int kLockThreads = 8;
    constexpr int kTakes = 20000;
    static platform::Lock lock;
    long counter = 0;            // written only under the lock
    std::atomic<int> inside{0};  // holders at this moment, as they see it
    std::atomic<int> overlaps{0};
    auto take_and_count = [&] {
        for (int i = 0; i < kTakes; ++i) {
            platform::lock(lock);
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            ++counter;
            inside.fetch_sub(1);
            platform::unlock(lock);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kLockThreads; ++t) threads.emplace_back(take_and_count);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, long{kLockThreads} * kTakes);
    platform::lock(lock);
    std::thread other([&] { EXPECT_FALSE(platform::try_lock(lock)); });
    other.join();
    platform::unlock(lock);
    EXPECT_TRUE(platform::try_lock(lock));
    platform::unlock(lock);
}

// A holder that takes the lock back the moment it has given it back does
// not keep it from the threads that wait: each gets it while the holder
// still runs. The holder holds it most of the time, so that the waiters
// find it held and sleep. It stops on its own after 30 s, far past any
// turn, so that a lock without turns fails here instead of hanging.
TEST_F(LockTest, ThreadsWaitingBesideAHolderThatTakesItBackAtOnceEachGetIt) {
    constexpr int kWaiters = 3;
    static platform::Lock lock;
    std::atomic<int> served{0};
    std::atomic<bool> holding{false};
    std::atomic<bool> gave_up{false};
    std::thread holder([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (unsigned i = 0; served.load(std::memory_order_relaxed) < kWaiters; ++i) {
            platform::lock(lock);
            holding.store(true, std::memory_order_relaxed);
            for (volatile int work = 0; work < 200; work = work + 1) {
            }
            platform::unlock(lock);
            if (i % 256 == 0 && std::chrono::steady_clock::now() > end) {
                gave_up = true;
                return;
            }
        }
    });
    while (!holding.load()) std::this_thread::yield();
    std::vector<std::thread> waiters;
    for (int t = 0; t < kWaiters; ++t) {
        waiters.emplace_back([&] {
            platform::lock(lock);
            served.fetch_add(1);
            platform::unlock(lock);
        });
    }
    for (std::thread& waiter : waiters) waiter.join();
    holder.join();
    EXPECT_FALSE(gave_up.load()) << "only " << served.load() << " of " << kWaiters
                                 << " waiters got the lock while its holder kept taking it back";
    EXPECT_EQ(served.load(), kWaiters);
}

// The threads' churn on a heap of their own each; the table's calls (the
// heaps' and regions' creation and release) among them.
TEST_F(LockTest, SixteenThreadsOnHeapsOfTheirOwnKeepTheTableTheHeapsAndTheLogSound) {
    Holders holders;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t, std::ref(holders));
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(holders.failures(), "");

    // Every handle and record came back: nothing lost for good.
    const LibraryState& s = g_state;
    EXPECT_STREQ(ValidateLibrary(), nullptr);
    EXPECT_EQ(s.nextHandle, 0);
    EXPECT_EQ(s.nextRegion, s.regionBase);
    EXPECT_EQ(s.nextHeap, s.heapBase);
    for (int slot = 0; slot < kHandleSlots; ++slot) EXPECT_EQ(s.block->table[slot], nullptr) << slot;

    const std::string log = new_log();
    EXPECT_EQ(first_torn_call(log), "");
    EXPECT_EQ(log.find("fail"), std::string::npos);
    // The suite's check reads this log back with vmheap-log (threaded logs
    // included) and wants it consistent.
}

// All threads on one heap, each with blocks of its own pattern, while
// others reserve and release regions: no block is handed to two threads
// (a block overwritten), the heap validates, and the calls' lines stand
// together.
TEST_F(LockTest, EightThreadsOnOneSharedHeapKeepItSound) {
    constexpr int kSharing = 8;
    constexpr int kSteps = 3000;
    unsigned long heap = INVALID_HANDLE;
    int size = static_cast<int>(256 * page());
    ASSERT_EQ(HeapCreate(&heap, size), 1);
    std::atomic<int> overwritten{0}, refused{0};
    auto churn = [&](int thread) {
        void* blocks[16] = {};
        std::size_t sizes[16] = {};
        for (int step = 0; step < kSteps; ++step) {
            const int b = (step * 7 + thread) % 16;
            if (blocks[b] != nullptr) {
                if (!holds(static_cast<unsigned char*>(blocks[b]), sizes[b], pattern(thread, b)))
                    overwritten.fetch_add(1);
                HeapFree(heap, &blocks[b]);
                continue;
            }
            sizes[b] = 1 + static_cast<std::size_t>((step * 131 + thread * 17) % 900);
            blocks[b] = HeapAlloc(heap, static_cast<unsigned long>(sizes[b]));
            if (blocks[b] == nullptr) {
                refused.fetch_add(1);
                continue;
            }
            std::memset(blocks[b], pattern(thread, b), sizes[b]);
            if (step % 64 == 0) {
                unsigned long region = INVALID_HANDLE;
                int bytes = static_cast<int>(2 * page());
                if (VirtualReserve(&region, bytes) == nullptr) refused.fetch_add(1);
                VirtualRelease(&region);
            }
        }
        for (int b = 0; b < 16; ++b) HeapFree(heap, &blocks[b]);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kSharing; ++t) threads.emplace_back(churn, t);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(overwritten.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    std::vector<std::uint64_t> scratch;
    EXPECT_STREQ(validate_heap(heap, scratch), nullptr);
    EXPECT_EQ(heap_of(heap)->usedList, nullptr) << "every block was freed";
    HeapRelease(&heap);
    EXPECT_STREQ(ValidateLibrary(), nullptr);
    EXPECT_EQ(first_torn_call(new_log()), "");
}

#if !defined(_WIN32)
// A call from a signal handler on a thread that is inside a call is
// refused: each exported function of regions and heaps answers its failure
// value at once, changes nothing (the caller's variables included, and the
// heap's last error), writes no line, and leaves VMHEAP_REASON_NESTED_CALL
// as the thread's reason. The thread is put inside a call as an exported function is, by a
// Call on its stack holding the heap's lock.
struct Nested {
    unsigned long heap = INVALID_HANDLE;
    unsigned long region = INVALID_HANDLE;
    void* block = nullptr;
    std::string failures;
};
Nested g_nested;

void call_everything_nested(int) {
    Nested& n = g_nested;
    // Each call's answer and effects as given, and its reason left on the thread.
    auto expect = [&](bool holds, const char* what) {
        if (!holds || GetVmheapReason() != VMHEAP_REASON_NESTED_CALL) n.failures += std::string(what) + "; ";
        platform::set_thread_reason(VMHEAP_REASON_NONE);
    };
    unsigned long handle = 77;
    int size = 4096;
    expect(VirtualReserve(&handle, size) == nullptr && handle == 77 && size == 4096, "VirtualReserve");
    unsigned long region = n.region;
    VirtualRelease(&region);
    expect(region == n.region && region_of(region) != nullptr, "VirtualRelease");
    expect(HeapCreate(&handle, size) == 0 && handle == 77 && size == 4096, "HeapCreate");
    unsigned long heap = n.heap;
    HeapRelease(&heap);
    expect(heap == n.heap && heap_of(heap) != nullptr, "HeapRelease");
    HeapReset(n.heap);
    expect(heap_of(n.heap)->usedList != nullptr, "HeapReset");
    expect(HeapAlloc(n.heap, 64) == nullptr, "HeapAlloc");
    void* block = n.block;
    HeapFree(n.heap, &block);
    expect(block == n.block, "HeapFree");
    expect(GetMemoryListHead(n.heap) == nullptr && heap_of(n.heap)->cursor == nullptr, "GetMemoryListHead");
    expect(GetMemoryListNext(n.heap) == nullptr, "GetMemoryListNext");
    expect(GetZentError(n.heap) == 0, "GetZentError");
    expect(HeapBlockSize(n.heap, n.block) == 0, "HeapBlockSize");
    expect(HeapResize(n.heap, n.block, 200) == 0 && heap_of(n.heap)->usedList->size == 128, "HeapResize");
}

TEST_F(LockTest, CallsFromASignalHandlerOnAThreadInsideACallAreRefusedWithoutALine) {
    Nested& n = g_nested;
    n = Nested{};
    int size = static_cast<int>(8 * page());
    ASSERT_EQ(HeapCreate(&n.heap, size), 1);
    n.block = HeapAlloc(n.heap, 100);
    ASSERT_NE(n.block, nullptr);
    int bytes = static_cast<int>(page());
    ASSERT_NE(VirtualReserve(&n.region, bytes), nullptr);
    new_log();

    struct sigaction action {};
    struct sigaction before {};
    action.sa_handler = call_everything_nested;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
    for (const bool holding_the_heap : {true, false}) {
        SCOPED_TRACE(holding_the_heap ? "inside a call on the heap" : "inside a region call");
        {
            Call outer;
            ASSERT_TRUE(outer.admitted());
            if (holding_the_heap) {
                ASSERT_EQ(outer.lock_heap(n.heap), heap_of(n.heap));
            } else {
                outer.lock_table();
            }
            ASSERT_EQ(raise(SIGUSR1), 0);
        }
        EXPECT_EQ(n.failures, "");
        EXPECT_EQ(new_log(), "") << "a refused call wrote a line";
        EXPECT_EQ(GetZentError(n.heap), 0ul);
    }
    ASSERT_EQ(sigaction(SIGUSR1, &before, nullptr), 0);
    VirtualRelease(&n.region);
    HeapRelease(&n.heap);
}

// A handler on a thread that is not inside a call waits for the heap's
// lock as any call does, and runs once the holder is done.
std::atomic<unsigned long> g_waiting_heap{INVALID_HANDLE};
std::atomic<int> g_handler_allocations{0};

void allocate_from_handler(int) {
    void* block = HeapAlloc(g_waiting_heap.load(), 64);
    if (block != nullptr) g_handler_allocations.fetch_add(1);
    HeapFree(g_waiting_heap.load(), &block);
}

TEST_F(LockTest, ASignalHandlerOnAnotherThreadWaitsForTheHeapsLock) {
    unsigned long heap = INVALID_HANDLE;
    int size = static_cast<int>(8 * page());
    ASSERT_EQ(HeapCreate(&heap, size), 1);
    g_waiting_heap = heap;
    g_handler_allocations = 0;
    struct sigaction action {};
    struct sigaction before {};
    action.sa_handler = allocate_from_handler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);

    std::atomic<bool> stop{false};
    std::thread idle([&] {
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    {
        Call holder;
        ASSERT_NE(holder.lock_heap(heap), nullptr);
        pthread_kill(idle.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(g_handler_allocations.load(), 0) << "the handler ran beside the heap's holder";
    }
    for (int i = 0; i < 2000 && g_handler_allocations.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(g_handler_allocations.load(), 1);
    stop = true;
    idle.join();
    ASSERT_EQ(sigaction(SIGUSR1, &before, nullptr), 0);
    EXPECT_EQ(GetZentError(heap), 0ul);
    HeapRelease(&heap);
}

// The only thread reserves, releases, allocates and frees while a 20 kHz
// timer's handler does the same. A handler's call that runs inside the
// interrupted one corrupts the table: regions leak until few of the 64 can
// be reserved. Refused instead, it leaves every region reservable.
unsigned long g_timer_heap = INVALID_HANDLE;
std::atomic<long> g_timer_ticks{0};

void churn_once(unsigned long heap) {
    unsigned long region = INVALID_HANDLE;
    int size = 2 * 4096;
    VirtualReserve(&region, size);
    void* block = HeapAlloc(heap, 96);
    VirtualRelease(&region);
    HeapFree(heap, &block);
}

void churn_from_timer(int) {
    const int saved = errno;
    churn_once(g_timer_heap);
    g_timer_ticks.fetch_add(1);
    errno = saved;
}

int reservable_regions() {
    unsigned long handles[kRegionRecords];
    int taken = 0;
    for (; taken < kRegionRecords; ++taken) {
        handles[taken] = INVALID_HANDLE;
        int size = 4096;
        if (VirtualReserve(&handles[taken], size) == nullptr) break;
    }
    for (int i = 0; i < taken; ++i) VirtualRelease(&handles[i]);
    return taken;
}

int churn_under_a_timer() {
    int size = 64 * 4096;
    if (HeapCreate(&g_timer_heap, size) != 1) return 90;
    const int before = reservable_regions();
    struct sigaction action {};
    action.sa_handler = churn_from_timer;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGALRM, &action, nullptr) != 0) return 91;
    itimerval every{{0, 50}, {0, 50}};  // 20 kHz
    if (setitimer(ITIMER_REAL, &every, nullptr) != 0) return 92;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 64; ++i) churn_once(g_timer_heap);
    }
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    if (g_timer_ticks.load() < 100) return 93;  // the timer hardly ran: nothing was tried
    const int regions = reservable_regions();
    if (regions != before) return 100 + regions;
    if (ValidateLibrary() != nullptr) return 94;
    std::vector<std::uint64_t> scratch;
    if (validate_heap(g_timer_heap, scratch) != nullptr) return 95;
    return 0;
}

TEST_F(LockTest, ATimerHandlerThatCallsInBesideTheOnlyThreadLeavesEveryRegionReservable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(30);
            _exit(churn_under_a_timer());
        },
        ::testing::ExitedWithCode(0), "")
        << "100 + the regions still reservable, when fewer than before; 90-92: set-up; 93: the timer did "
           "not run; 94: the library invalid; 95: the heap invalid";
}

// Four threads reserve and release regions while signals to them run
// handlers that allocate and free on a shared heap: a handler's HeapAlloc
// inside an interrupted VirtualRelease must not run there. Every
// allocation the handlers got or were refused, and the state sound after.
std::atomic<long> g_handler_refusals{0};
unsigned long g_signal_heap = INVALID_HANDLE;

void allocate_and_free(int) {
    const int saved = errno;
    void* block = HeapAlloc(g_signal_heap, 200);
    if (block != nullptr) {
        std::memset(block, 0x5a, 200);
        HeapFree(g_signal_heap, &block);
    } else {
        g_handler_refusals.fetch_add(1);
    }
    errno = saved;
}

TEST_F(LockTest, HandlersThatAllocateInsideInterruptedReleasesOnFourThreadsAreRefused) {
    int size = static_cast<int>(64 * page());
    ASSERT_EQ(HeapCreate(&g_signal_heap, size), 1);
    g_handler_refusals = 0;
    struct sigaction action {};
    struct sigaction before {};
    action.sa_handler = allocate_and_free;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ASSERT_EQ(sigaction(SIGUSR2, &action, &before), 0);
    std::atomic<bool> stop{false};
    auto reserve_and_release = [&] {
        while (!stop.load()) {
            unsigned long region = INVALID_HANDLE;
            int bytes = static_cast<int>(4 * page());
            if (VirtualReserve(&region, bytes) != nullptr) VirtualRelease(&region);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(reserve_and_release);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < end) {
        for (std::thread& thread : threads) pthread_kill(thread.native_handle(), SIGUSR2);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(sigaction(SIGUSR2, &before, nullptr), 0);
    // The threads are inside a call nearly all the time: most handlers land
    // in one, and any that land between calls allocate.
    EXPECT_GT(g_handler_refusals.load(), 0) << "no handler came inside a call";
    std::vector<std::uint64_t> scratch;
    EXPECT_STREQ(validate_heap(g_signal_heap, scratch), nullptr);
    EXPECT_EQ(heap_of(g_signal_heap)->usedList, nullptr);
    HeapRelease(&g_signal_heap);
    EXPECT_STREQ(ValidateLibrary(), nullptr);
    EXPECT_EQ(g_state.nextRegion, g_state.regionBase) << "a region record was lost";
    EXPECT_EQ(first_torn_call(new_log()), "");
}

// A child forked while another thread was inside a call finds the lock
// free and the state as a whole call left it: it can reserve, create,
// allocate, and both validators pass.
[[noreturn]] void use_the_library_in_the_child(unsigned long busy_heap) {
    alarm(5);  // a child stuck on a lock ends instead of hanging the test
    unsigned long region = INVALID_HANDLE;
    int size = static_cast<int>(2 * page());
    unsigned long heap = INVALID_HANDLE;
    int heap_size = static_cast<int>(4 * page());
    std::vector<std::uint64_t> scratch;
    const bool used = VirtualReserve(&region, size) != nullptr && HeapCreate(&heap, heap_size) == 1 &&
                      HeapAlloc(heap, 100) != nullptr && HeapAlloc(busy_heap, 100) != nullptr;
    const bool sound = ValidateLibrary() == nullptr && validate_heap(busy_heap, scratch) == nullptr &&
                       validate_heap(heap, scratch) == nullptr;
    _exit(used && sound ? 0 : 1);
}

// Allocates and frees on its heap until told to stop, so that the heap's
// lock is held most of the time. A bare pthread: a std::thread's state on
// the heap would be a leak in every forked child.
#if defined(VMHEAP_VALGRIND)
constexpr int kForkedChildren = 4;  // each one a memcheck of its own
#else
constexpr int kForkedChildren = 10;
#endif

struct Busy {
    unsigned long heap;
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};

    static void* run(void* context) {
        auto* busy = static_cast<Busy*>(context);
        void* blocks[8] = {};
        while (!busy->stop.load()) {
            for (void*& block : blocks) block = HeapAlloc(busy->heap, 200);
            for (void*& block : blocks) HeapFree(busy->heap, &block);
            busy->calls.fetch_add(16);
        }
        return nullptr;
    }
};

TEST_F(LockTest, ChildForkedWhileAnotherThreadIsInACallCanUseTheLibrary) {
    unsigned long busy_heap = INVALID_HANDLE;
    int size = static_cast<int>(16 * page());
    ASSERT_EQ(HeapCreate(&busy_heap, size), 1);
    Busy busy;
    busy.heap = busy_heap;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, &Busy::run, &busy), 0);
    auto& calls = busy.calls;
    while (calls.load() == 0) std::this_thread::yield();
    for (int child = 0; child < kForkedChildren; ++child) {
        const pid_t pid = fork();
        if (pid == 0) use_the_library_in_the_child(busy_heap);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child " << child
            << (WIFSIGNALED(status) ? " killed by signal " + std::to_string(WTERMSIG(status))
                                    : " exit " + std::to_string(WEXITSTATUS(status)));
    }
    busy.stop.store(true);
    pthread_join(thread, nullptr);
    HeapRelease(&busy_heap);
    set_log_aside();
}

// The locks of a process with one thread (taken and given back with plain
// stores), across fork: it forks from inside a call on a heap and from
// outside one, and each child's two threads then share that heap, excluding
// each other, and find its lock free when they start. A lock left held by
// the fork hangs a child; the alarm ends it.
int threads_share_the_heap(unsigned long heap) {
    constexpr int kPairs = 4000;
    std::atomic<int> overwritten{0};
    auto churn = [&](unsigned char value) {
        for (int i = 0; i < kPairs; ++i) {
            auto* block = static_cast<unsigned char*>(HeapAlloc(heap, 64));
            if (block == nullptr) return overwritten.fetch_add(1000000), void();
            std::memset(block, value, 64);
            if (!holds(block, 64, value)) overwritten.fetch_add(1);
            void* variable = block;
            HeapFree(heap, &variable);
        }
    };
    std::thread a(churn, 1), b(churn, 2);
    a.join();
    b.join();
    std::vector<std::uint64_t> scratch;
    return overwritten.load() == 0 && validate_heap(heap, scratch) == nullptr ? 0 : 1;
}

// Forks while this thread is inside a call on `heap`; both processes leave
// the call as this function returns. -1 when the heap cannot be had.
pid_t fork_inside_a_call(unsigned long heap) {
    Call call;
    if (call.lock_heap(heap) == nullptr) return -1;
    return fork();
}

int fork_and_share(unsigned long heap, bool inside_a_call) {
    const pid_t child = inside_a_call ? fork_inside_a_call(heap) : fork();
    if (child < 0) return 5;
    if (child == 0) {
        alarm(10);
        _exit(threads_share_the_heap(heap));
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return 2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

int one_threaded_forks() {
    if (__libc_single_threaded == 0) return 90;  // the path under test is not the one taken
    unsigned long heap = INVALID_HANDLE;
    int size = static_cast<int>(16 * page());
    if (HeapCreate(&heap, size) != 1) return 91;
    const int inside = fork_and_share(heap, true);
    const int outside = fork_and_share(heap, false);
    return inside * 10 + outside;
}

// Run in a process started afresh (the death tests' threadsafe style execs
// the test program again), so that it still has one thread.
TEST_F(LockTest, OneThreadedProcessesForkFromInsideAndOutsideACallAndTheirThreadsStillExclude) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(20);
            _exit(one_threaded_forks());
        },
        ::testing::ExitedWithCode(0), "")
        << "tens: forked inside a call, ones: outside (1 an overlap, 3 killed, 5 no heap); 90: more "
           "than one thread";
}

// A fork while one thread is inside a call on a heap and another waits for
// it: the forking thread waits its turn in the prepare handler (queued
// before the other waiter, so that it most likely forks while that one
// sleeps), the child finds the locks free, and in the parent the sleeper is
// still woken and the lock ends free. A lost wake-up hangs the parent; the
// alarm ends it instead.
struct HoldThenGive {
    unsigned long heap = INVALID_HANDLE;
    std::atomic<bool> held{false};
    static void* hold(void* context) {
        auto* self = static_cast<HoldThenGive*>(context);
        Call call;
        call.lock_heap(self->heap);
        self->held.store(true);
        usleep(20000);  // time for the waiter and the fork to queue up
        return nullptr;
    }
    static void* wait(void* context) {
        auto* self = static_cast<HoldThenGive*>(context);
        while (!self->held.load()) sched_yield();
        usleep(5000);  // the forking thread most likely queued first
        void* block = HeapAlloc(self->heap, 32);
        HeapFree(self->heap, &block);
        return nullptr;
    }
};

TEST_F(LockTest, ForkWhileOneThreadHoldsAHeapsLockAndAnotherWaitsOnIt) {
    unsigned long heap = INVALID_HANDLE;
    int size = static_cast<int>(16 * page());
    ASSERT_EQ(HeapCreate(&heap, size), 1);
    alarm(30);
    for (int round = 0; round < 5; ++round) {
        HoldThenGive hold;
        hold.heap = heap;
        pthread_t holder, waiter;
        ASSERT_EQ(pthread_create(&holder, nullptr, &HoldThenGive::hold, &hold), 0);
        ASSERT_EQ(pthread_create(&waiter, nullptr, &HoldThenGive::wait, &hold), 0);
        while (!hold.held.load()) sched_yield();
        const pid_t pid = fork();
        if (pid == 0) use_the_library_in_the_child(heap);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        pthread_join(holder, nullptr);
        pthread_join(waiter, nullptr);
    }
    alarm(0);
    EXPECT_NE(HeapAlloc(heap, 100), nullptr) << "the lock is free in the parent";
    HeapRelease(&heap);
    set_log_aside();
}
#endif

}  // namespace
}  // namespace vmheap::test
