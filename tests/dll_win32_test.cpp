// vmheap.dll as a Windows program meets it: loaded with LoadLibraryA in a
// fresh temporary directory, called through its exports and freed with
// FreeLibrary; a start-up that fails refusing the load; and the vectored
// handler it adds at load beside the handlers the program has, gone again
// at unload. The cases that end their process run as death tests.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support/log_texts.h"
#include "support/program_directory_win32.h"
#include "vmheap.h"

namespace {

constexpr char kInitFailed[] = "Sir, your initiation is fail, probably your hard disk is full!\n";

using vmheap::test::program_directory;

// Makes and enters a new, empty directory under the system's temporary
// folder, for the running test (or death-test child); answers its path.
std::string enter_fresh_temp_directory() {
    char temp[MAX_PATH], unique[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    GetTempFileNameA(temp, "vmh", 0, unique);  // creates the file, so the name is ours
    DeleteFileA(unique);
    if (!CreateDirectoryA(unique, nullptr) || !SetCurrentDirectoryA(unique)) {
        ADD_FAILURE() << "cannot make and enter " << unique;
    }
    return unique;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

namespace lines = vmheap::test::lines;
using lines::hex;

std::size_t page_size() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

// The library's functions, found by their C++ symbols in the export table.
struct Library {
    HMODULE module = nullptr;
    void* (*reserve)(unsigned long*, int&) = nullptr;
    void (*release)(unsigned long*) = nullptr;
    int (*filter)(unsigned long, _EXCEPTION_POINTERS*) = nullptr;
    void (*enter)(GuardFrame*) = nullptr;
    void (*leave)(GuardFrame*) = nullptr;
    int (*reason)() = nullptr;
};

template <typename Function>
void find(HMODULE module, const char* name, Function& function) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (function == nullptr) ADD_FAILURE() << "no export " << name;
}

Library load() {
    Library lib;
    const std::string path = program_directory() + "\\vmheap.dll";
    lib.module = LoadLibraryA(path.c_str());
    if (lib.module == nullptr) {
        ADD_FAILURE() << "LoadLibraryA(" << path << ") failed, error " << GetLastError();
        return lib;
    }
    find(lib.module, "_Z14VirtualReservePmRi", lib.reserve);
    find(lib.module, "_Z14VirtualReleasePm", lib.release);
    find(lib.module, "_Z9ExpFiltermP19_EXCEPTION_POINTERS", lib.filter);
    find(lib.module, "_Z19EnterGuardedSectionP10GuardFrame", lib.enter);
    find(lib.module, "_Z19LeaveGuardedSectionP10GuardFrame", lib.leave);
    find(lib.module, "_Z15GetVmheapReasonv", lib.reason);
    return lib;
}

Library* g_lib = nullptr;
int region_filter(void* context, _EXCEPTION_POINTERS* pointers) {
    return g_lib->filter(static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(context)), pointers);
}

// A guarded section on region `handle` of the loaded library.
GuardFrame region_frame(Library& lib, unsigned long handle) {
    g_lib = &lib;
    return GuardFrame{nullptr, &region_filter, reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle))};
}

void touch(volatile char* p) { *p = 1; }

// ---------------------------------------------------------------------------
// Load, call, free

TEST(DllTest, LoadCallFreeWritesTheWholeLogInTheCurrentDirectory) {
    const std::string directory = enter_fresh_temp_directory();
    Library lib = load();
    ASSERT_NE(lib.module, nullptr);
    const std::size_t P = page_size();

    unsigned long h = INVALID_HANDLE;
    int size = static_cast<int>(3 * P + 100);
    auto* base = static_cast<char*>(lib.reserve(&h, size));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(h, 0u);
    base[0] = 1;  // the first page is committed at once
    GuardFrame frame = region_frame(lib, h);
    lib.enter(&frame);
    base[2 * P + 5] = 7;
    EXPECT_EQ(static_cast<volatile char*>(base)[P], 0);
    lib.leave(&frame);
    EXPECT_EQ(base[2 * P + 5], 7);
    EXPECT_EQ(lib.filter(64, nullptr), EXCEPTION_CONTINUE_SEARCH) << "a box with no display returns at once";
    lib.release(&h);
    EXPECT_EQ(h, INVALID_HANDLE);
    ASSERT_TRUE(FreeLibrary(lib.module));
    EXPECT_EQ(GetModuleHandleA("vmheap.dll"), nullptr);

    // The log path is the directory, one backslash and mem.log.
    const std::string log = read_file(directory + "\\mem.log");
    // Handle 0's record lies 512 bytes into the control block, which
    // VirtualAlloc placed at an allocation boundary (64 KiB).
    const std::string any_record = lines::region_taken(0, 0);
    const std::string taken = any_record.substr(0, any_record.rfind("0x") + 2);
    const std::size_t at = log.find(taken);
    ASSERT_NE(at, std::string::npos) << log;
    const std::uintptr_t record = std::stoul(log.substr(at + taken.size()), nullptr, 16);
    EXPECT_EQ(record % 0x10000, 512u);
    const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(base);
    const std::string expected = lines::startup(P) + lines::region_taken(0, record) + lines::next_handle(1) +
                                 lines::next_region(record + 8, record + 512) +
                                 lines::reserved(size, b, b + size) + lines::committed(0, b + 2 * P) +
                                 lines::committed(0, b + P) + lines::region_released(b) +
                                 lines::region_freed(0, record) + lines::next_handle(0) +
                                 lines::next_region(record, record + 512) + lines::kLibraryReleased;
    EXPECT_EQ(log, expected);
    EXPECT_EQ(read_file(program_directory() + "\\mem.log"), "") << "no log beside the program";
}

// A refused attach refuses the load: LoadLibraryA fails and the DLL is gone
// again, with the failure line in its log and the failure box shown.
TEST(DllTest, FailedStartupRefusesTheLoad) {
    enter_fresh_temp_directory();
    const std::string path = program_directory() + "\\vmheap_refusing.dll";
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(path.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(GetModuleHandleA("vmheap_refusing.dll"), nullptr);
    EXPECT_EQ(read_file("mem.log"), kInitFailed);
    EXPECT_EQ(read_file("boxes.txt"), std::string("Error: ") + kInitFailed);
}

// ---------------------------------------------------------------------------
// The handler beside the program's own. Each case ends its process.

constexpr DWORD kPriorHandlerExit = 42;
constexpr DWORD kTopLevelExit = 43;
constexpr DWORD kOtherException = 0xE0000001u;

LONG CALLBACK prior_handler(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
    std::fputs("prior handler\n", stderr);
    std::fflush(stderr);
    ExitProcess(kPriorHandlerExit);
}

LONG WINAPI top_level_filter(EXCEPTION_POINTERS* pointers) {
    ExitProcess(pointers->ExceptionRecord->ExceptionCode == kOtherException ? kTopLevelExit : 3);
}

char* inaccessible_page() {
    return static_cast<char*>(VirtualAlloc(nullptr, page_size(), MEM_RESERVE, PAGE_NOACCESS));
}

bool ended_by_access_violation(int status) {
    return static_cast<DWORD>(status) == EXCEPTION_ACCESS_VIOLATION;
}

// Reserves `pages` pages and enters a guarded section on them.
char* reserve_and_guard(Library& lib, int pages, GuardFrame& frame, int& size) {
    unsigned long h = INVALID_HANDLE;
    size = pages * static_cast<int>(page_size());
    auto* base = static_cast<char*>(lib.reserve(&h, size));
    frame = region_frame(lib, h);
    lib.enter(&frame);
    return base;
}

using DllDeathTest = ::testing::Test;

TEST(DllDeathTest, FaultOutsideAnySectionReachesTheHandlerAddedBeforeLoading) {
    enter_fresh_temp_directory();
    EXPECT_EXIT(
        {
            AddVectoredExceptionHandler(1, prior_handler);
            load();
            touch(inaccessible_page());
        },
        ::testing::ExitedWithCode(kPriorHandlerExit), "");
}

TEST(DllDeathTest, DeclinedFaultInASectionReachesThePriorHandler) {
    enter_fresh_temp_directory();
    EXPECT_EXIT(
        {
            AddVectoredExceptionHandler(1, prior_handler);
            Library lib = load();
            GuardFrame frame;
            int size = 0;
            char* base = reserve_and_guard(lib, 2, frame, size);
            touch(base + page_size());  // accepted: committed and resumed
            touch(base + size);         // one past a whole-page region: declined
        },
        ::testing::ExitedWithCode(kPriorHandlerExit), "");
}

TEST(DllDeathTest, AcceptedFaultsNeverReachThePriorHandler) {
    enter_fresh_temp_directory();
    EXPECT_EXIT(
        {
            AddVectoredExceptionHandler(1, prior_handler);
            Library lib = load();
            GuardFrame frame;
            int size = 0;
            char* base = reserve_and_guard(lib, 64, frame, size);
            for (int p = 1; p < 64; ++p) touch(base + p * page_size());
            lib.leave(&frame);
            ExitProcess(base[63 * page_size()] == 1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(DllDeathTest, WithoutAnyHandlerTheProcessEndsWithTheAccessViolation) {
    enter_fresh_temp_directory();
    EXPECT_EXIT(
        {
            load();
            touch(inaccessible_page());
        },
        ended_by_access_violation, "");
}

// Another exception inside a section is declined, and goes on past the
// frame handlers to the top-level filter.
TEST(DllDeathTest, OtherExceptionInASectionReachesTheTopLevelFilter) {
    enter_fresh_temp_directory();
    EXPECT_EXIT(
        {
            SetUnhandledExceptionFilter(top_level_filter);
            Library lib = load();
            GuardFrame frame;
            int size = 0;
            reserve_and_guard(lib, 2, frame, size);
            RaiseException(kOtherException, 0, 0, nullptr);
        },
        ::testing::ExitedWithCode(kTopLevelExit), "");
}

// A fault inside a filter is not offered to the same filter again (which
// would recurse until the stack is gone): it ends the process.
int faulting_filter(void* context, _EXCEPTION_POINTERS*) {
    touch(static_cast<char*>(context));
    return EXCEPTION_CONTINUE_EXECUTION;
}

void fault_in_a_section_whose_filter_faults() {
    Library lib = load();
    GuardFrame frame{nullptr, &faulting_filter, inaccessible_page()};
    lib.enter(&frame);
    touch(inaccessible_page());
}

TEST(DllDeathTest, FaultInsideAFilterEndsTheProcess) {
    enter_fresh_temp_directory();
    EXPECT_EXIT(fault_in_a_section_whose_filter_faults(), ended_by_access_violation, "");
}

TEST(DllDeathTest, UnloadRemovesTheHandler) {
    enter_fresh_temp_directory();
    EXPECT_EXIT(
        {
            AddVectoredExceptionHandler(1, prior_handler);
            Library lib = load();
            GuardFrame frame;
            int size = 0;
            char* base = reserve_and_guard(lib, 2, frame, size);
            touch(base + page_size());
            lib.leave(&frame);
            FreeLibrary(lib.module);
            touch(inaccessible_page());  // the library's handler would be gone code by now
        },
        ::testing::ExitedWithCode(kPriorHandlerExit), "");
}

// The fault path keeps the thread's last error: a commit on fault, the
// log line and the section's entry and exit change nothing of it.
TEST(DllTest, FaultsInASectionKeepTheLastError) {
    enter_fresh_temp_directory();
    Library lib = load();
    ASSERT_NE(lib.module, nullptr);
    GuardFrame frame;
    int size = 0;
    char* base = reserve_and_guard(lib, 4, frame, size);
    SetLastError(4321);
    touch(base + 2 * page_size());
    EXPECT_EQ(GetLastError(), 4321u);
    lib.leave(&frame);
    EXPECT_EQ(GetLastError(), 4321u);
    FreeLibrary(lib.module);
}

// A failed call leaves its reason on its own thread, in the DLL's thread
// slot: a thread that was running before the load reads none until a call
// of its own fails. Neither the failure nor the reading changes the
// thread's last error.
struct EarlyThread {
    Library* lib = nullptr;
    HANDLE go = nullptr;
    int before = -1, after = -1;
    DWORD last_error = 0;
};

DWORD WINAPI early_thread(void* context) {
    auto& t = *static_cast<EarlyThread*>(context);
    WaitForSingleObject(t.go, INFINITE);
    t.before = t.lib->reason();
    int size = 4096;
    SetLastError(777);
    t.lib->reserve(nullptr, size);
    t.after = t.lib->reason();
    t.last_error = GetLastError();
    return 0;
}

TEST(DllTest, AFailedCallLeavesItsReasonOnItsThreadAndTheLastErrorAsItWas) {
    enter_fresh_temp_directory();
    EarlyThread early;
    early.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE thread = CreateThread(nullptr, 0, early_thread, &early, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    Library lib = load();
    ASSERT_NE(lib.module, nullptr);
    early.lib = &lib;

    EXPECT_EQ(lib.reason(), VMHEAP_REASON_NONE);
    SetLastError(4321);
    unsigned long h = 7;
    int zero = 0;
    EXPECT_EQ(lib.reserve(&h, zero), nullptr);
    EXPECT_EQ(lib.reason(), VMHEAP_REASON_SIZE_OUT_OF_RANGE);
    unsigned long empty = 5;
    lib.release(&empty);
    EXPECT_EQ(lib.reason(), VMHEAP_REASON_BAD_HANDLE);
    EXPECT_EQ(GetLastError(), 4321u);

    SetEvent(early.go);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(early.go);
    EXPECT_EQ(early.before, VMHEAP_REASON_NONE);
    EXPECT_EQ(early.after, VMHEAP_REASON_NULL_ARGUMENT);
    EXPECT_EQ(early.last_error, 777u);
    EXPECT_EQ(lib.reason(), VMHEAP_REASON_BAD_HANDLE) << "the other thread's failure is its own";
    ASSERT_TRUE(FreeLibrary(lib.module));
}

// ---------------------------------------------------------------------------
// One log, several processes

// A reservation and its release, as many times as asked: eight whole lines
// each, with the handle and addresses of the moment.
void reserve_and_release(Library& lib, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        unsigned long h = INVALID_HANDLE;
        int size = 3 * static_cast<int>(page_size());
        if (lib.reserve(&h, size) == nullptr) ADD_FAILURE() << "reserve " << i;
        lib.release(&h);
    }
}

constexpr char kChildDirectory[] = "VMHEAP_TEST_SHARED_LOG_DIRECTORY";
constexpr int kRounds = 300;

// Run by DllSharingTest below as a second process in the same directory:
// it loads the library there while the first process is writing its log.
TEST(DllSharingChild, WritesIntoTheSameDirectory) {
    char directory[MAX_PATH];
    if (GetEnvironmentVariableA(kChildDirectory, directory, sizeof directory) == 0)
        GTEST_SKIP() << "a child only";
    ASSERT_TRUE(SetCurrentDirectoryA(directory));
    Library lib = load();
    ASSERT_NE(lib.module, nullptr);
    reserve_and_release(lib, kRounds);
    ASSERT_TRUE(FreeLibrary(lib.module));
}

// Starts this program's DllSharingChild test as a child in `directory`,
// its standard error going to `error_file` when one is named.
HANDLE start_child_in(const std::string& directory, const std::string& error_file = "") {
    char program[MAX_PATH];
    GetModuleFileNameA(nullptr, program, sizeof program);
    std::string command = std::string("\"") + program + "\" --gtest_filter=DllSharingChild.*";
    SetEnvironmentVariableA(kChildDirectory, directory.c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    HANDLE error = INVALID_HANDLE_VALUE;
    if (!error_file.empty()) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        error = CreateFileA(error_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0,
                            nullptr);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = error;
    }
    PROCESS_INFORMATION child{};
    const BOOL started =
        CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child);
    SetEnvironmentVariableA(kChildDirectory, nullptr);
    if (error != INVALID_HANDLE_VALUE) CloseHandle(error);
    if (!started) return nullptr;
    CloseHandle(child.hThread);
    return child.hProcess;
}

// Waits for a child that start_child_in started; answers its exit status.
DWORD wait_for(HANDLE child) {
    if (child == nullptr) return ~DWORD{0};
    WaitForSingleObject(child, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(child, &status);
    CloseHandle(child);
    return status;
}

// A mem.log that is not a file of the library's own is neither emptied nor
// written: the process runs without a log and says so once.
TEST(DllSharingTest, LogThatIsNotARegularFileWithOneLinkIsLeftAlone) {
    struct Case {
        const char* name;
        bool (*make)(const std::string& directory);
        const char* why;
    };
    const Case cases[] = {
        {"hard link",
         [](const std::string& d) {
             std::ofstream(d + "\\target") << "kept";
             return CreateHardLinkA((d + "\\mem.log").c_str(), (d + "\\target").c_str(), nullptr) != 0;
         },
         "a file with more than one link"},
        {"directory",
         [](const std::string& d) { return CreateDirectoryA((d + "\\mem.log").c_str(), nullptr) != 0; },
         "cannot be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string directory = enter_fresh_temp_directory();
        ASSERT_TRUE(c.make(directory));
        const std::string error_file = directory + "\\stderr.txt";
        EXPECT_EQ(wait_for(start_child_in(directory, error_file)), 0u);
        EXPECT_EQ(read_file(error_file),
                  "vmheap: no log: " + directory + "\\mem.log: " + c.why + "; logging is off\n");
        if (std::string(c.name) == "hard link") {
            EXPECT_EQ(read_file(directory + "\\target"), "kept");
        }
    }
}

// Every line the library writes, with the numbers taken out.
bool is_library_line(const std::string& line) {
    static const char* const kShapes[] = {
        "Library is Initialized,\t one page memory is # bytes,\t total handle number:#,\t virtual memory "
        "number:#,\t heap memory number:#!",
        "Getting virtual memory handle,\t handle = #,\t address for virtual object = #!",
        "Finding next handle,\t handle = #!",
        "Finding empty virtual memory object,\t address = # , last object address = #!",
        "Virtual memory is reserved # bytes from # to #!",
        "Virtual memory is freed at #!",
        "Freeing virtual memory object,\t handle = # ,\t address = #!",
        "Library is released!",
    };
    std::string shape;
    for (std::size_t i = 0; i < line.size();) {
        if (line.compare(i, 2, "0x") == 0 || std::isdigit(static_cast<unsigned char>(line[i]))) {
            if (line.compare(i, 2, "0x") == 0) i += 2;
            while (i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i]))) ++i;
            shape += '#';
        } else {
            shape += line[i++];
        }
    }
    for (const char* known : kShapes) {
        if (shape == known) return true;
    }
    return false;
}

// A second process that loads the library in the same directory adds its
// lines after the first one's instead of emptying the log under it, and no
// line of either is lost or torn.
TEST(DllSharingTest, SecondProcessInTheSameDirectoryKeepsEveryLineOfTheFirst) {
    const std::string directory = enter_fresh_temp_directory();
    Library lib = load();
    ASSERT_NE(lib.module, nullptr);
    const HANDLE child = start_child_in(directory);
    ASSERT_NE(child, nullptr);
    reserve_and_release(lib, kRounds);  // while the child writes
    EXPECT_EQ(wait_for(child), 0u);
    reserve_and_release(lib, 1);  // after the child has gone
    ASSERT_TRUE(FreeLibrary(lib.module));

    const std::string log = read_file(directory + "\\mem.log");
    ASSERT_EQ(log.find('\0'), std::string::npos) << "no zero byte anywhere";
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    std::istringstream lines(log);
    std::string line;
    int count = 0, started = 0, released = 0, reserved = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_TRUE(is_library_line(line)) << "torn or foreign line " << count << ": " << line;
        started += line.rfind("Library is Initialized", 0) == 0;
        released += line == "Library is released!";
        reserved += line.rfind("Virtual memory is reserved", 0) == 0;
    }
    EXPECT_EQ(started, 2);
    EXPECT_EQ(released, 2);
    EXPECT_EQ(reserved, 2 * kRounds + 1);
    EXPECT_EQ(count, 2 + 8 * (2 * kRounds + 1) + 2);
    EXPECT_EQ(log.rfind("Library is Initialized", 0), 0u)
        << "the first process's start-up line is still first";
}

// Each unload closes the log: after many load and free cycles nothing holds
// it open, so it can be opened without sharing (and deleted).
TEST(DllSharingTest, LoadFreeCyclesKeepNoHandleOnTheLog) {
    const std::string directory = enter_fresh_temp_directory();
    for (int i = 0; i < 100; ++i) {
        Library lib = load();
        ASSERT_NE(lib.module, nullptr);
        ASSERT_TRUE(FreeLibrary(lib.module));
    }
    const std::string path = directory + "\\mem.log";
    const HANDLE alone = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(alone, INVALID_HANDLE_VALUE) << "error " << GetLastError() << ": a handle is still open";
    if (alone != INVALID_HANDLE_VALUE) CloseHandle(alone);
    EXPECT_TRUE(DeleteFileA(path.c_str()));
}

}  // namespace
