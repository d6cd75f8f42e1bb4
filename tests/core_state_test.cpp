// Start-up, shut-down and the entry notification.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/error_box.h"
#include "support/library_fixture.h"

namespace vmheap::test {
namespace {

constexpr char kInitFailed[] = "Sir, your initiation is fail, probably your hard disk is full!\n";

// A directory of its own for tests that drive the entry notification by hand.
class EntryTest : public ::testing::Test {
protected:
    // A call refused for a library that is not up says so; the reason is
    // put back to none for the next call's.
    static void expect_not_initialised(const char* call) {
        EXPECT_EQ(GetVmheapReason(), VMHEAP_REASON_NOT_INITIALISED) << call;
        platform::set_thread_reason(VMHEAP_REASON_NONE);
    }

    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        home_ = cwd;
        enter_test_directory();
        platform::set_thread_reason(VMHEAP_REASON_NONE);
    }
    void TearDown() override {
        platform::set_fail_hook(nullptr, nullptr);  // its plan lived in the test body
        DllMain(nullptr, kProcessDetach, nullptr);
        ASSERT_EQ(chdir(home_.c_str()), 0);
    }
    std::string home_;
};

TEST_F(EntryTest, AttachWritesTheStartupLineAndLaysOutTheControlBlock) {
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    EXPECT_EQ(read_log(), startup_line());
    const LibraryState& s = g_state;
    ASSERT_TRUE(s.initialised);
    ASSERT_NE(s.block, nullptr);
    const auto* base = reinterpret_cast<const char*>(s.block);
    const std::size_t word = sizeof(void*);
    EXPECT_EQ(reinterpret_cast<const char*>(s.regionBase), base + 128 * word);
    EXPECT_EQ(s.nextRegion, s.regionBase);
    EXPECT_EQ(reinterpret_cast<const char*>(s.regionEnd), base + 256 * word);
    EXPECT_EQ(reinterpret_cast<const char*>(s.heapBase), base + 256 * word);
    EXPECT_EQ(s.nextHeap, s.heapBase);
    EXPECT_EQ(reinterpret_cast<const char*>(s.heapEnd), base + 768 * word);
    EXPECT_EQ(s.nextHandle, 0);
    EXPECT_EQ(s.pageSize, page());
}

TEST_F(EntryTest, SecondAttachChangesNothing) {
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    ControlBlock* block = g_state.block;
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    EXPECT_EQ(g_state.block, block);
    EXPECT_EQ(read_log(), startup_line());
}

TEST_F(EntryTest, DetachWritesTheShutdownLineOnce) {
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    EXPECT_EQ(DllMain(nullptr, kProcessDetach, nullptr), 1);
    EXPECT_EQ(DllMain(nullptr, kProcessDetach, nullptr), 1);
    EXPECT_EQ(read_log(), startup_line() + lines::kLibraryReleased);
    EXPECT_FALSE(g_state.initialised);
    EXPECT_EQ(g_state.block, nullptr);
}

TEST_F(EntryTest, DetachWithoutStartupWritesNothing) {
    EXPECT_EQ(DllMain(nullptr, kProcessDetach, nullptr), 1);
    struct stat info {};
    EXPECT_NE(stat("mem.log", &info), 0) << "no log call may run before start-up";
}

TEST_F(EntryTest, ThreadNotificationsAndUnknownReasonsChangeNothing) {
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    const LibraryState before = g_state;
    for (unsigned long reason : {2ul, 3ul, 4ul, 77ul})
        EXPECT_EQ(DllMain(nullptr, reason, nullptr), 1) << reason;
    EXPECT_EQ(std::memcmp(&before, &g_state, sizeof before), 0);
    EXPECT_EQ(read_log(), startup_line());
}

TEST_F(EntryTest, FailedStartupLogsShowsTheBoxAndLeavesTheLibraryUnusable) {
    FailPlan plan;
    plan.op = platform::Op::Allocate;
    plan.fail_from = 0;
    platform::set_fail_hook(&FailPlan::hook, &plan);
    capture_error_boxes();
    EXPECT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 0);
    EXPECT_EQ(captured_error_boxes(), std::string("Error: ") + kInitFailed);
    EXPECT_EQ(read_log(), kInitFailed);
    EXPECT_FALSE(g_state.initialised);
    EXPECT_EQ(g_state.block, nullptr);

    // Every call answers its failure value and writes nothing.
    unsigned long handle = 7;
    int size = 4096;
    EXPECT_EQ(VirtualReserve(&handle, size), nullptr);
    expect_not_initialised("VirtualReserve");
    EXPECT_EQ(handle, 7u);
    EXPECT_EQ(size, 4096);
    VirtualRelease(&handle);
    expect_not_initialised("VirtualRelease");
    EXPECT_EQ(handle, 7u);
    EXPECT_EQ(DllMain(nullptr, kProcessDetach, nullptr), 1);
    EXPECT_EQ(read_log(), kInitFailed);

    // A later load starts afresh.
    platform::set_fail_hook(nullptr, nullptr);
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    EXPECT_EQ(read_log(), startup_line());
}

// The detach of a process that ends (a non-NULL reserved pointer) while
// other threads may still run: the shut-down line, then every later call
// answers its failure value, writing only the failure lines; the control
// block stays, and a guarded touch of a region still reserved is still
// committed, without a line or a box. An unload afterwards gives the
// block back.
TEST_F(EntryTest, DetachAtProcessExitLeavesTheBlockAndRefusesLaterCalls) {
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    unsigned long region = INVALID_HANDLE;
    int size = static_cast<int>(4 * page());
    auto* base = static_cast<char*>(VirtualReserve(&region, size));
    ASSERT_NE(base, nullptr);
    unsigned long heap = INVALID_HANDLE;
    int heap_size = static_cast<int>(4 * page());
    ASSERT_EQ(HeapCreate(&heap, heap_size), 1);
    void* block = HeapAlloc(heap, 64);
    ASSERT_NE(block, nullptr);
    const std::string before = read_log();
    ControlBlock* const control = g_state.block;

    int process_ends = 0;
    EXPECT_EQ(DllMain(nullptr, kProcessDetach, &process_ends), 1);
    EXPECT_EQ(read_log(), before + lines::kLibraryReleased);
    EXPECT_FALSE(g_state.initialised);
    EXPECT_EQ(g_state.block, control);
    EXPECT_TRUE(page_accessible(control));

    capture_error_boxes();
    {
        GuardedSection guard(region);
        base[2 * page()] = 5;
    }
    EXPECT_EQ(base[2 * page()], 5);

    unsigned long fresh = 7;
    int fresh_size = 4096;
    EXPECT_EQ(VirtualReserve(&fresh, fresh_size), nullptr);
    expect_not_initialised("VirtualReserve");
    EXPECT_EQ(fresh, 7u);
    EXPECT_EQ(HeapCreate(&fresh, fresh_size), 0);
    expect_not_initialised("HeapCreate");
    EXPECT_EQ(fresh, 7u);
    EXPECT_EQ(HeapAlloc(heap, 64), nullptr);
    expect_not_initialised("HeapAlloc");
    HeapFree(heap, &block);
    EXPECT_NE(block, nullptr);
    expect_not_initialised("HeapFree");
    EXPECT_EQ(GetMemoryListHead(heap), nullptr);
    expect_not_initialised("GetMemoryListHead");
    EXPECT_EQ(GetMemoryListNext(heap), nullptr);
    expect_not_initialised("GetMemoryListNext");
    EXPECT_EQ(GetZentError(heap), 0u);
    expect_not_initialised("GetZentError");
    HeapReset(heap);
    expect_not_initialised("HeapReset");
    HeapRelease(&heap);
    EXPECT_NE(heap, INVALID_HANDLE);
    expect_not_initialised("HeapRelease");
    VirtualRelease(&region);
    EXPECT_NE(region, INVALID_HANDLE);
    expect_not_initialised("VirtualRelease");
    EXPECT_EQ(DllMain(nullptr, kProcessDetach, &process_ends), 1);
    EXPECT_EQ(read_log(),
              before + lines::kLibraryReleased + lines::heap_create_failed(4096, 0, 7) + lines::kAllocFailed);
    EXPECT_EQ(captured_error_boxes(), "");
    EXPECT_TRUE(page_accessible(control));

    EXPECT_EQ(DllMain(nullptr, kProcessDetach, nullptr), 1);
    EXPECT_EQ(g_state.block, nullptr);
    EXPECT_FALSE(page_accessible(control));
    // Nothing more is served once the library is unloaded.
    capture_error_boxes();
    EXPECT_EQ(ExpFilter(region, nullptr), EXCEPTION_CONTINUE_SEARCH);
    EXPECT_EQ(captured_error_boxes(), "Error: Sir, you don't initial this library yet!\n");
}

TEST_F(EntryTest, EachLoadStartsAFreshLog) {
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    ASSERT_EQ(DllMain(nullptr, kProcessDetach, nullptr), 1);
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    EXPECT_EQ(read_log(), startup_line());
}

TEST_F(EntryTest, LogPathIsTheDirectoryTheSeparatorAndMemLog) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    EXPECT_EQ(std::string(g_state.logPath), std::string(cwd) + platform::kPathSeparator + "mem.log");
}

#if defined(_WIN32)
// A drive's root; under Wine C: is the prefix's own, and writable.
TEST_F(EntryTest, RootDirectoryGivesADoubledSeparator) {
    ASSERT_EQ(chdir("C:\\"), 0);
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    EXPECT_STREQ(g_state.logPath, "C:\\\\mem.log");
    EXPECT_EQ(read_log(), startup_line()) << "the doubled separator still names C:\\mem.log";
    DllMain(nullptr, kProcessDetach, nullptr);
    unlink("C:\\mem.log");
}
#else
TEST_F(EntryTest, RootDirectoryGivesADoubledSeparator) {
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    EXPECT_STREQ(g_state.logPath, "//mem.log");
    DllMain(nullptr, kProcessDetach, nullptr);
    unlink("/mem.log");
}
#endif

// A directory whose path leaves no room for the separator and "mem.log"
// gives the relative "mem.log", opened once in that directory: later lines
// still reach it after the process moves elsewhere.
TEST_F(EntryTest, DirectoryTooLongForThePathGivesARelativeLogOpenedOnce) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string start = cwd;
    std::string deep = start;
    while (deep.size() <= 248) {
        enter_directory("d123456789");
        deep += "/d123456789";
    }
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    EXPECT_STREQ(g_state.logPath, "mem.log");
    ASSERT_EQ(chdir(start.c_str()), 0);
    ASSERT_EQ(DllMain(nullptr, kProcessDetach, nullptr), 1);
    EXPECT_NE(read_log(), startup_line() + lines::kLibraryReleased) << "the log went to the wrong directory";
    ASSERT_EQ(chdir(deep.c_str()), 0);
    EXPECT_EQ(read_log(), startup_line() + lines::kLibraryReleased);
    ASSERT_EQ(chdir(start.c_str()), 0);
}

// The joined path must fit 256 characters with its terminator: a directory
// of 247 characters still fits, one of 248 does not.
TEST_F(EntryTest, LongestDirectoryThatStillFits) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string path = cwd;
    const std::string start = path;
    while (path.size() + 11 <= 245) {  // leaves room for a last part of 1 to 11 characters
        enter_directory("d123456789");
        path += platform::kPathSeparator + std::string("d123456789");
    }
    std::string last(247 - path.size() - 1, 'x');
    enter_directory(last);
    path += platform::kPathSeparator + last;
    ASSERT_EQ(path.size(), 247u);
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    EXPECT_EQ(std::string(g_state.logPath), path + platform::kPathSeparator + "mem.log");
    DllMain(nullptr, kProcessDetach, nullptr);
    enter_directory("y");  // 249 characters now
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    EXPECT_STREQ(g_state.logPath, "mem.log");
    DllMain(nullptr, kProcessDetach, nullptr);
    ASSERT_EQ(chdir(start.c_str()), 0);
}

}  // namespace
}  // namespace vmheap::test
