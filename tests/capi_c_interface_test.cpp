// The C interface against its C++ twins: one script of calls runs through
// each interface, in two forked children of one parent. Both children start
// from the same address space, so the platform hands them the same
// addresses, and the two logs and the two lists of results must be equal
// byte for byte. Then the cases only C callers can make: a NULL size and a
// NULL frame. (Windows has no fork: there the script's comparison is left
// to the POSIX builds, which run the same interface file.)
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/validate.h"
#include "support/library_fixture.h"
#include "vmheap_c.h"

namespace vmheap::test {
namespace {

#if !defined(_WIN32)
// One interface as a table of functions; sizes travel as pointers in both.
struct Interface {
    void* (*reserve)(unsigned long*, int*);
    void (*release)(unsigned long*);
    int (*exp_filter)(unsigned long, _EXCEPTION_POINTERS*);
    int (*heap_create)(unsigned long*, int*);
    void (*heap_release)(unsigned long*);
    void (*heap_reset)(unsigned long);
    USEDMEMORY* (*head)(unsigned long);
    USEDMEMORY* (*next)(unsigned long);
    unsigned long (*error)(unsigned long);
    void* (*alloc)(unsigned long, unsigned long);
    void (*free)(unsigned long, void**);
    unsigned long (*block_size)(unsigned long, const void*);
    int (*resize)(unsigned long, void*, unsigned long);
    int (*copy)(void*, void*, int);
    int (*copy_test)(void*, void*, int);
    int (*set_b)(void*, int, unsigned long);
    int (*set_w)(void*, int, unsigned long);
    int (*set_dw)(void*, int, unsigned long);
    void (*enter)(GuardFrame*);
    void (*leave)(GuardFrame*);
    // Stores one byte at `address` inside a section guarded by the
    // library's own filter for `region`.
    void (*store_in_region)(unsigned long region, volatile char* address);
    const char* (*version)();
    int (*reason)();
};

const Interface kCxx = {
    [](unsigned long* h, int* size) { return VirtualReserve(h, *size); },
    VirtualRelease,
    ExpFilter,
    [](unsigned long* h, int* size) { return HeapCreate(h, *size); },
    HeapRelease,
    HeapReset,
    GetMemoryListHead,
    GetMemoryListNext,
    GetZentError,
    HeapAlloc,
    HeapFree,
    HeapBlockSize,
    HeapResize,
    mmx_CopyMemory,
    mmx_CopyMemory_test,
    mmx_SetBMemory,
    mmx_SetWMemory,
    mmx_SetDWMemory,
    EnterGuardedSection,
    LeaveGuardedSection,
    [](unsigned long region, volatile char* address) {
        GuardedSection guard(region);
        *address = 1;
    },
    GetVmheapVersion,
    GetVmheapReason,
};

const Interface kC = {
    vmheap_virtual_reserve,
    vmheap_virtual_release,
    vmheap_exp_filter,
    vmheap_heap_create,
    vmheap_heap_release,
    vmheap_heap_reset,
    vmheap_get_memory_list_head,
    vmheap_get_memory_list_next,
    vmheap_get_zent_error,
    vmheap_heap_alloc,
    vmheap_heap_free,
    vmheap_heap_block_size,
    vmheap_heap_resize,
    vmheap_mmx_copy_memory,
    vmheap_mmx_copy_memory_test,
    vmheap_mmx_set_b_memory,
    vmheap_mmx_set_w_memory,
    vmheap_mmx_set_dw_memory,
    vmheap_enter_guarded_section,
    vmheap_leave_guarded_section,
    [](unsigned long region, volatile char* address) {
        GuardFrame frame;
        vmheap_enter_region_section(&frame, region);
        *address = 1;
        vmheap_leave_guarded_section(&frame);
    },
    vmheap_version,
    vmheap_last_reason,
};

// A section whose filter is the interface's own ExpFilter.
struct FilterContext {
    int (*exp_filter)(unsigned long, _EXCEPTION_POINTERS*);
    unsigned long region;
};
int interface_filter(void* context, _EXCEPTION_POINTERS* pointers) {
    const auto* c = static_cast<const FilterContext*>(context);
    return c->exp_filter(c->region, pointers);
}

using Results = std::vector<std::uintptr_t>;
template <class T>
void note(Results& out, T value) {
    if constexpr (std::is_pointer_v<T>) {
        out.push_back(reinterpret_cast<std::uintptr_t>(value));
    } else {
        out.push_back(static_cast<std::uintptr_t>(value));
    }
}

// Indices of the results the parent checks by value.
enum : std::size_t {
    kBase,
    kSize,
    kRegion,
    kRefusedReason,
    kCreated,
    kFailedAlloc,
    kNoFitError,
    kNoFitReason,
    kFirstFreed,
    kBadCreateReason,
    kGrown,
    kGrownSize,
    kRefusedResizeReason,
    kEnd
};

// Every function of the interface, with its main paths and refusals. The
// results go in `out`; the first few sit at the indices above.
void run_script(const Interface& api, Results& out) {
    const int page = static_cast<int>(platform::page_size());
    out.assign(kEnd, 0);

    unsigned long region = INVALID_HANDLE;
    int size = 8 * page;
    auto* base = static_cast<char*>(api.reserve(&region, &size));
    out[kBase] = reinterpret_cast<std::uintptr_t>(base);
    out[kSize] = static_cast<std::uintptr_t>(size);
    out[kRegion] = region;
    if (base == nullptr) return;
    unsigned long refused = 77;
    int zero = 0;
    note(out, api.reserve(&refused, &zero));
    out[kRefusedReason] = static_cast<std::uintptr_t>(api.reason());
    note(out, refused);

    // Two pages committed on fault: through the library's region filter and
    // through a frame whose filter calls ExpFilter itself.
    api.store_in_region(region, base + page + 5);
    FilterContext context{api.exp_filter, region};
    GuardFrame frame{nullptr, &interface_filter, &context};
    api.enter(&frame);
    *reinterpret_cast<volatile char*>(base + 2 * page) = 2;
    api.leave(&frame);
    note(out, platform::is_committed(base + page));
    note(out, platform::is_committed(base + 2 * page));
    note(out, platform::is_committed(base + 3 * page));

    // ExpFilter's refusals: another exception, an address past the region.
    EXCEPTION_RECORD record{};
    _EXCEPTION_POINTERS pointers{&record, nullptr};
    record.ExceptionCode = 0x80000003u;
    record.ExceptionInformation[1] = reinterpret_cast<std::uintptr_t>(base + 3 * page);
    note(out, api.exp_filter(region, &pointers));
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    record.ExceptionInformation[1] = reinterpret_cast<std::uintptr_t>(base + 100 * page);
    note(out, api.exp_filter(region, &pointers));

    unsigned long heap = INVALID_HANDLE;
    int heap_size = 16 * page;
    out[kCreated] = static_cast<std::uintptr_t>(api.heap_create(&heap, &heap_size));
    note(out, heap);
    note(out, heap_size);
    void* small = api.alloc(heap, 100);
    void* large = api.alloc(heap, 5000);
    void* too_large = api.alloc(heap, 1ul << 24);
    note(out, small);
    note(out, large);
    out[kFailedAlloc] = reinterpret_cast<std::uintptr_t>(too_large);
    out[kNoFitReason] = static_cast<std::uintptr_t>(api.reason());
    out[kNoFitError] = api.error(heap);
    for (const USEDMEMORY* r = api.head(heap); r != nullptr; r = api.next(heap)) {
        note(out, r->address);
        note(out, r->size);
    }
    note(out, api.next(heap));
    out[kGrown] = static_cast<std::uintptr_t>(api.resize(heap, large, 6000));
    out[kGrownSize] = api.block_size(heap, large);
    note(out, api.resize(heap, small, 200));  // a block in use follows
    out[kRefusedResizeReason] = static_cast<std::uintptr_t>(api.reason());
    note(out, api.resize(heap, small, 32));
    note(out, api.block_size(heap, small));
    note(out, api.block_size(heap, static_cast<char*>(small) + 32));
    note(out, api.reason());
    api.free(heap, &small);
    out[kFirstFreed] = reinterpret_cast<std::uintptr_t>(small);
    api.heap_reset(heap);
    note(out, api.head(heap));
    void* again = api.alloc(heap, 64);
    note(out, again);
    note(out, api.error(heap));
    api.free(heap, &again);
    api.heap_release(&heap);
    note(out, heap);
    unsigned long not_made = 5;
    int bad_size = -page;
    note(out, api.heap_create(&not_made, &bad_size));
    out[kBadCreateReason] = static_cast<std::uintptr_t>(api.reason());
    note(out, not_made);

    unsigned char source[100];
    unsigned char destination[100] = {};
    for (int i = 0; i < 100; ++i) source[i] = static_cast<unsigned char>(i * 7);
    note(out, api.copy(destination, source, 100));
    note(out, std::memcmp(destination, source, 100) == 0);
    note(out, api.copy_test(destination + 3, source, 50));
    note(out, std::memcmp(destination + 3, source, 50) == 0);
    note(out, api.copy(nullptr, source, 10));
    note(out, api.set_b(destination, 10, 0xff));
    note(out, api.set_w(destination, 10, 0xff));
    note(out, api.set_dw(destination, 10, 0xff));

    api.release(&region);
    note(out, region);
    note(out, std::strcmp(api.version(), VMHEAP_VERSION_STRING));
    note(out, ValidateLibrary() == nullptr);
}

// A forked child that runs the script through `api`, with the library
// attached in the directory `name`, and sends its results down `pipe`.
struct Child {
    pid_t pid;
    int pipe;
};

Child start_child(const Interface& api, const char* name) {
    int ends[2];
    if (pipe(ends) != 0) return {-1, -1};
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        enter_directory(name);
        Results out;
        if (DllMain(nullptr, kProcessAttach, nullptr) == 1) run_script(api, out);
        DllMain(nullptr, kProcessDetach, nullptr);
        const std::size_t bytes = out.size() * sizeof(std::uintptr_t);
        const bool sent = write(ends[1], out.data(), bytes) == static_cast<ssize_t>(bytes);
        _exit(sent ? 0 : 1);
    }
    close(ends[1]);
    return {pid, ends[0]};
}

Results finish_child(const Child& child, const char* name) {
    Results in;
    if (child.pid <= 0) {
        ADD_FAILURE() << name << ": no child";
        return in;
    }
    std::uintptr_t value;
    while (read(child.pipe, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) in.push_back(value);
    close(child.pipe);
    int status = 0;
    waitpid(child.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": status " << status;
    return in;
}

std::string log_of(const std::string& directory) {
    std::ifstream in(directory + "/mem.log", std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    text.erase(text.find_last_not_of('\0') + 1);
    return text;
}

bool contains(const std::string& text, const std::string& line) {
    return text.find(line) != std::string::npos;
}

TEST(CInterfaceTest, EveryFunctionGivesItsTwinsResultsAndLines) {
    char cwd[4096];
    const std::string original = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    enter_test_directory();
    // Both children are forked before the parent reads anything, from the
    // same state, and given names of one length: nothing but the interface
    // differs between them (a script's results fit in a pipe's buffer).
    const Child cxx_child = start_child(kCxx, "cxx");
    const Child c_child = start_child(kC, "c11");
    const Results cxx = finish_child(cxx_child, "cxx");
    const Results c = finish_child(c_child, "c11");
    const std::string cxx_log = log_of("cxx");
    const std::string c_log = log_of("c11");
    ASSERT_EQ(chdir(original.c_str()), 0);

    ASSERT_GT(cxx.size(), std::size_t{kEnd});
    EXPECT_EQ(c, cxx);
    EXPECT_EQ(c_log, cxx_log);

    // The script ran as meant, so the comparison above compares something.
    const std::size_t page = platform::page_size();
    const std::uintptr_t base = cxx[kBase];
    ASSERT_NE(base, 0u);
    EXPECT_EQ(cxx[kSize], 8 * page);
    EXPECT_EQ(cxx[kRegion], 0u);
    EXPECT_EQ(cxx[kCreated], 1u);
    EXPECT_EQ(cxx[kFailedAlloc], 0u);
    EXPECT_EQ(cxx[kNoFitError], HEAP_ERROR_NO_FIT);
    EXPECT_EQ(cxx[kRefusedReason], std::uintptr_t{VMHEAP_REASON_SIZE_OUT_OF_RANGE});
    EXPECT_EQ(cxx[kNoFitReason], std::uintptr_t{VMHEAP_REASON_NO_FIT});
    EXPECT_EQ(cxx[kBadCreateReason], std::uintptr_t{VMHEAP_REASON_SIZE_OUT_OF_RANGE});
    EXPECT_EQ(cxx[kFirstFreed], 0u);
    EXPECT_EQ(cxx[kGrown], 1u);
    EXPECT_EQ(cxx[kGrownSize], 6016u);
    EXPECT_EQ(cxx[kRefusedResizeReason], std::uintptr_t{VMHEAP_REASON_NO_FIT});
    EXPECT_EQ(cxx.back(), 1u);  // the library validates at the end
    EXPECT_EQ(cxx_log.rfind(startup_line(), 0), 0u);
    EXPECT_TRUE(contains(cxx_log, lines::reserved(static_cast<long long>(8 * page), base, base + 8 * page)));
    for (std::size_t p : {std::size_t{1}, std::size_t{2}}) {
        EXPECT_TRUE(contains(cxx_log, lines::committed(0, base + p * page)));
    }
    EXPECT_TRUE(contains(cxx_log, lines::kAllocFailed));
    EXPECT_TRUE(contains(cxx_log, lines::heap_create_failed(-static_cast<long long>(page), 0, 5)));
    const std::string& released = lines::kLibraryReleased;
    EXPECT_EQ(cxx_log.substr(cxx_log.size() - released.size()), released);
}

#endif

// What only a C caller can pass.
using CInterfaceNullTest = LibraryTest;

TEST_F(CInterfaceNullTest, NullSizeIsRefusedAsASizeOfZero) {
    unsigned long region = 7;
    EXPECT_EQ(vmheap_virtual_reserve(&region, nullptr), nullptr);
    EXPECT_EQ(region, 7u);
    EXPECT_EQ(new_reason(), VMHEAP_REASON_SIZE_OUT_OF_RANGE);
    EXPECT_EQ(new_log(), "");

    unsigned long heap = 9;
    EXPECT_EQ(vmheap_heap_create(&heap, nullptr), 0);
    EXPECT_EQ(heap, 9u);
    EXPECT_EQ(vmheap_last_reason(), VMHEAP_REASON_SIZE_OUT_OF_RANGE);
    EXPECT_EQ(
        new_log(),
        "\t *************************Heap created is fail,\t size = 0 bytes, list size = 0, handle = 9!\n");
}

// What a NULL or 0 answer leaves in the caller's handle variable, as the
// header says: INVALID_HANDLE once a handle was taken and given back,
// its old value when the call was refused before one was taken.
TEST_F(CInterfaceNullTest, AFailedReserveOrCreateLeavesTheHandleAsTheHeaderSays) {
    constexpr unsigned long kOld = 7;
    const int page_size = static_cast<int>(page());
    enum class Setup { None, RefuseEveryReservation, EveryRegionTaken };
    const struct {
        const char* what;
        bool heap;  // vmheap_heap_create, else vmheap_virtual_reserve
        int size;
        bool nullSize;
        Setup setup;
        unsigned long handle;  // after the call
        VmheapReason reason;
    } cases[] = {
        {"region of size 0", false, 0, false, Setup::None, kOld, VMHEAP_REASON_SIZE_OUT_OF_RANGE},
        {"region of size -4096", false, -4096, false, Setup::None, kOld, VMHEAP_REASON_SIZE_OUT_OF_RANGE},
        {"region of a NULL size", false, 0, true, Setup::None, kOld, VMHEAP_REASON_SIZE_OUT_OF_RANGE},
        {"region of which every size is refused", false, 3 * page_size, false, Setup::RefuseEveryReservation,
         INVALID_HANDLE, VMHEAP_REASON_NO_ADDRESS_SPACE},
        {"region with no record free", false, page_size, false, Setup::EveryRegionTaken, kOld,
         VMHEAP_REASON_NO_HANDLE_FREE},
        {"heap of size 0", true, 0, false, Setup::None, kOld, VMHEAP_REASON_SIZE_OUT_OF_RANGE},
        {"heap of size -4096", true, -4096, false, Setup::None, kOld, VMHEAP_REASON_SIZE_OUT_OF_RANGE},
        {"heap whose data region is refused", true, 3 * page_size, false, Setup::RefuseEveryReservation,
         INVALID_HANDLE, VMHEAP_REASON_NO_ADDRESS_SPACE},
    };
    for (const auto& c : cases) {
        FailPlan plan;
        plan.fail_from = c.setup == Setup::RefuseEveryReservation ? 0 : -1;
        platform::set_fail_hook(&FailPlan::hook, &plan);
        std::vector<unsigned long> taken;
        if (c.setup == Setup::EveryRegionTaken) {
            for (;;) {
                unsigned long h = INVALID_HANDLE;
                int one = 1;
                if (vmheap_virtual_reserve(&h, &one) == nullptr) break;
                taken.push_back(h);
            }
            ASSERT_EQ(taken.size(), 64u);
            new_reason();  // the set-up's last reservation was refused too
        }
        unsigned long handle = kOld;
        int size = c.size;
        const bool failed = c.heap ? vmheap_heap_create(&handle, c.nullSize ? nullptr : &size) == 0
                                   : vmheap_virtual_reserve(&handle, c.nullSize ? nullptr : &size) == nullptr;
        platform::set_fail_hook(nullptr, nullptr);
        EXPECT_TRUE(failed) << c.what;
        EXPECT_EQ(handle, c.handle) << c.what;
        EXPECT_EQ(vmheap_last_reason(), c.reason) << c.what;
        for (unsigned long& h : taken) vmheap_virtual_release(&h);
    }
}

TEST_F(CInterfaceNullTest, RegionSectionWithoutAFrameEntersNothing) {
    unsigned long region = INVALID_HANDLE;
    int size = static_cast<int>(2 * page());
    auto* base = static_cast<char*>(vmheap_virtual_reserve(&region, &size));
    ASSERT_NE(base, nullptr);
    vmheap_enter_region_section(nullptr, region);
    // No section was pushed: a frame entered now is the outermost.
    GuardFrame frame{};
    vmheap_enter_region_section(&frame, region);
    EXPECT_EQ(frame.outer, nullptr);
    base[page()] = 1;
    vmheap_leave_guarded_section(&frame);
    EXPECT_TRUE(page_accessible(base + page()));
    vmheap_virtual_release(&region);
}

}  // namespace
}  // namespace vmheap::test
