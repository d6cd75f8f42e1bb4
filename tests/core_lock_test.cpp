// The library lock: calls from many threads at once leave the handle table,
// the pools and every heap sound, each call's lines together in the log,
// and a child forked while another thread is inside a call can still use
// the library.
#include <atomic>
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
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "boundary/platform.h"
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

// The lock alone: threads that take it, take it again inside, and give it
// back twice leave a plain counter exact, so no two ever held it at once;
// and the lock is free again at the end (this thread takes it at once).
TEST_F(LockTest, ExcludesOtherThreadsAndNestsOnOne) {
    constexpr int kLockThreads = 8;
    constexpr int kTakes = 20000;
    long counter = 0;            // written only under the lock
    std::atomic<int> inside{0};  // holders at this moment, as they see it
    std::atomic<int> overlaps{0};
    auto take_and_count = [&] {
        for (int i = 0; i < kTakes; ++i) {
            platform::lock_library();
            platform::lock_library();
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            ++counter;
            inside.fetch_sub(1);
            platform::unlock_library();
            platform::unlock_library();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kLockThreads; ++t) threads.emplace_back(take_and_count);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, long{kLockThreads} * kTakes);
    std::atomic<bool> taken{false};
    std::thread other([&] {
        platform::lock_library();
        taken.store(true);
        platform::unlock_library();
    });
    other.join();
    EXPECT_TRUE(taken.load());
}

#if !defined(_WIN32)
// A signal handler that calls in runs under the lock like any call: on a
// thread that is only waiting for the lock it waits too, instead of running
// beside the holder; on the thread that holds it, it goes on at once and
// leaves the lock held when it returns.
std::atomic<bool> g_holder_inside{false};
std::atomic<int> g_handler_runs{0};
std::atomic<int> g_handler_beside_holder{0};

void call_in_from_handler(int) {
    platform::lock_library();
    if (g_holder_inside.load()) g_handler_beside_holder.fetch_add(1);
    platform::unlock_library();
    g_handler_runs.fetch_add(1);
}

TEST_F(LockTest, SignalHandlersThatCallInWaitForTheHolderOrGoOnOnTheHoldingThread) {
    struct sigaction action {};
    struct sigaction before {};
    action.sa_handler = call_in_from_handler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
    g_handler_runs = 0;
    g_handler_beside_holder = 0;

    // This thread holds the lock; `waiter` waits for it and is signalled
    // while it waits.
    platform::lock_library();
    g_holder_inside = true;
    std::atomic<bool> waiter_done{false};
    std::thread waiter([&] {
        platform::lock_library();
        waiter_done = true;
        platform::unlock_library();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_kill(waiter.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_handler_runs.load(), 0) << "the handler ran while another thread held the lock";
    EXPECT_FALSE(waiter_done.load());
    g_holder_inside = false;
    platform::unlock_library();
    waiter.join();
    EXPECT_EQ(g_handler_runs.load(), 1);
    EXPECT_EQ(g_handler_beside_holder.load(), 0);
    EXPECT_TRUE(waiter_done.load());

    // On the holding thread the handler goes on at once, and the lock is
    // still this thread's afterwards: another thread waits for it.
    platform::lock_library();
    ASSERT_EQ(raise(SIGUSR1), 0);
    EXPECT_EQ(g_handler_runs.load(), 2);
    std::atomic<bool> other_took{false};
    std::thread other([&] {
        platform::lock_library();
        other_took = true;
        platform::unlock_library();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(other_took.load()) << "the handler gave back the lock its thread holds";
    platform::unlock_library();
    other.join();
    EXPECT_TRUE(other_took.load());
    ASSERT_EQ(sigaction(SIGUSR1, &before, nullptr), 0);
}
#endif

TEST_F(LockTest, SixteenThreadsAtOnceKeepTheTableTheHeapsAndTheLogSound) {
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

#if !defined(_WIN32)
// A child forked while another thread was inside a call finds the lock
// free and the state as a whole call left it: it can reserve, create,
// allocate, and both validators pass.
[[noreturn]] void use_the_library_in_the_child(unsigned long busy_heap) {
    alarm(5);  // a child stuck on the lock ends instead of hanging the test
    unsigned long region = INVALID_HANDLE;
    int size = static_cast<int>(2 * page());
    unsigned long heap = INVALID_HANDLE;
    int heap_size = static_cast<int>(4 * page());
    std::vector<std::uint64_t> scratch;
    const bool used = VirtualReserve(&region, size) != nullptr && HeapCreate(&heap, heap_size) == 1 &&
                      HeapAlloc(heap, 100) != nullptr;
    const bool sound = ValidateLibrary() == nullptr && validate_heap(busy_heap, scratch) == nullptr &&
                       validate_heap(heap, scratch) == nullptr;
    _exit(used && sound ? 0 : 1);
}

// Allocates and frees on its heap until told to stop, so that the lock is
// held most of the time. A bare pthread: a std::thread's state on the heap
// would be a leak in every forked child.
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

// The lock of a process with one thread (taken and given back with plain
// stores), across fork: it forks from inside a call and from outside one,
// and each child's threads still exclude each other and find the lock free
// when they start. A lock word left held by the fork hangs a child; the
// alarm ends it.
int threads_exclude_each_other() {
    constexpr int kPairs = 4000;
    long counter = 0;
    std::atomic<int> inside{0}, overlaps{0};
    auto count = [&] {
        for (int i = 0; i < kPairs; ++i) {
            platform::lock_library();
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            ++counter;
            inside.fetch_sub(1);
            platform::unlock_library();
        }
    };
    std::thread a(count), b(count);
    a.join();
    b.join();
    return overlaps.load() == 0 && counter == 2L * kPairs ? 0 : 1;
}

int fork_and_use_threads(bool inside_a_call) {
    if (inside_a_call) platform::lock_library();
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        if (inside_a_call) platform::unlock_library();
        _exit(threads_exclude_each_other());
    }
    if (inside_a_call) platform::unlock_library();
    int status = 0;
    if (waitpid(child, &status, 0) != child) return 2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

int one_threaded_forks() {
    if (__libc_single_threaded == 0) return 90;  // the path under test is not the one taken
    platform::lock_library();                    // nested, as a call made inside a call
    platform::lock_library();
    platform::unlock_library();
    platform::unlock_library();
    const int inside = fork_and_use_threads(true);
    const int outside = fork_and_use_threads(false);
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
        << "tens: forked inside a call, ones: outside (1 an overlap, 3 killed); 90: more than one thread";
}

// A handler that calls in on the one thread of a process, which holds the
// lock with a plain store, at each depth of nesting: it goes on at once and
// leaves the word this thread's, and the last give-back frees it. Each
// failure answers its own code.
int one_thread_handler_keeps_the_lock() {
    if (__libc_single_threaded == 0) return 90;  // the path under test is not the one taken
    struct sigaction action {};
    action.sa_handler = call_in_from_handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, nullptr) != 0) return 91;
    g_handler_runs = 0;
    for (int depth = 1; depth <= 3; ++depth) {
        for (int i = 0; i < depth; ++i) platform::lock_library();
        const int mine = platform::lock_state::g_word.load();
        if (mine == 0 || mine != platform::lock_state::t_id) return 10 + depth;
        if (raise(SIGUSR1) != 0) return 92;
        if (g_handler_runs.load() != depth) return 20 + depth;
        if (platform::lock_state::g_word.load() != mine) return 30 + depth;  // the handler gave it back
        for (int i = 0; i < depth; ++i) platform::unlock_library();
        if (platform::lock_state::g_word.load() != 0) return 40 + depth;
    }
    return __libc_single_threaded != 0 ? 0 : 93;
}

TEST_F(LockTest, OneThreadedHandlerOnTheHoldingThreadLeavesTheLockHeld) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(20);
            _exit(one_thread_handler_keeps_the_lock());
        },
        ::testing::ExitedWithCode(0), "")
        << "1x: the word not this thread's, 2x: the handler did not run, 3x: the handler freed the lock, "
           "4x: the lock not free at the end (x the depth); 90, 93: more than one thread";
}

// A fork while one thread holds the lock and another sleeps on it: the
// forking thread waits its turn in the prepare handler (queued before the
// other waiter, so that it most likely forks while that one sleeps), the
// child finds the lock free, and in the parent the sleeper is still woken
// and the lock ends free. A lost wake-up hangs the parent; the alarm ends
// it instead.
struct HoldThenGive {
    std::atomic<bool> held{false};
    static void* hold(void* context) {
        auto* self = static_cast<HoldThenGive*>(context);
        platform::lock_library();
        self->held.store(true);
        usleep(20000);  // time for the waiter and the fork to queue up
        platform::unlock_library();
        return nullptr;
    }
    static void* wait(void* context) {
        auto* self = static_cast<HoldThenGive*>(context);
        while (!self->held.load()) sched_yield();
        usleep(5000);  // the forking thread most likely queued first
        platform::lock_library();
        platform::unlock_library();
        return nullptr;
    }
};

TEST_F(LockTest, ForkWhileOneThreadHoldsTheLockAndAnotherWaitsOnIt) {
    unsigned long heap = INVALID_HANDLE;
    int size = static_cast<int>(16 * page());
    ASSERT_EQ(HeapCreate(&heap, size), 1);
    alarm(30);
    for (int round = 0; round < 5; ++round) {
        HoldThenGive hold;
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
