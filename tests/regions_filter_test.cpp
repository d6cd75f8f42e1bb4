// The commit-on-fault filter, called directly with crafted exception
// records and reached through real faults inside guarded sections.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/handles.h"
#include "support/error_box.h"
#include "support/fault_helpers.h"
#include "support/library_fixture.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/wait.h>
#endif

namespace vmheap::test {
namespace {

// An exception as the platform hands it to a filter.
struct Fault {
    EXCEPTION_RECORD record{};
    EXCEPTION_POINTERS pointers{&record, nullptr};
    Fault(std::uint32_t code, std::uintptr_t address) {
        record.ExceptionCode = code;
        record.NumberParameters = 2;
        record.ExceptionInformation[1] = address;
    }
};

class FilterTest : public LibraryTest {
protected:
    // Reserves `size` bytes; answers the base as an integer for address sums.
    std::uintptr_t reserve(int size, unsigned long* h) {
        void* base = VirtualReserve(h, size);
        EXPECT_NE(base, nullptr);
        new_log();
        return reinterpret_cast<std::uintptr_t>(base);
    }
};

TEST_F(FilterTest, CommitsThePageOfAFaultInsideTheRegion) {
    unsigned long h = 0;
    const std::uintptr_t P = page();
    const std::uintptr_t base = reserve(static_cast<int>(3 * P + 100), &h);
    // Each address: the page it must commit (the start, not the address).
    const std::uintptr_t offsets[] = {P + 1, 2 * P + P / 2, 3 * P + 99};
    for (std::uintptr_t offset : offsets) {
        Fault fault(EXCEPTION_ACCESS_VIOLATION, base + offset);
        EXPECT_EQ(ExpFilter(h, &fault.pointers), EXCEPTION_CONTINUE_EXECUTION) << offset;
        const std::uintptr_t start = (base + offset) & ~(P - 1);
        EXPECT_EQ(new_log(), lines::committed(h, start));
        EXPECT_TRUE(page_accessible(reinterpret_cast<void*>(start)));
        EXPECT_EQ(*reinterpret_cast<volatile char*>(start), 0) << "a new page reads as zero";
    }
}

// The range is closed at base + size: inside the last reserved page that
// byte is accepted; one further, or below the base, is declined silently.
TEST_F(FilterTest, JudgesAgainstTheRecordedSizeClosedAtBothEnds) {
    unsigned long h = 0;
    const std::uintptr_t P = page();
    const int size = static_cast<int>(2 * P - 64);
    const std::uintptr_t base = reserve(size, &h);
    struct Case {
        std::uintptr_t address;
        int verdict;
    } cases[] = {
        {base + size, EXCEPTION_CONTINUE_EXECUTION},
        {base + size + 1, EXCEPTION_CONTINUE_SEARCH},
        {base + 2 * P - 1, EXCEPTION_CONTINUE_SEARCH},
        {base - 1, EXCEPTION_CONTINUE_SEARCH},
        {0, EXCEPTION_CONTINUE_SEARCH},
    };
    for (const Case& c : cases) {
        Fault fault(EXCEPTION_ACCESS_VIOLATION, c.address);
        EXPECT_EQ(ExpFilter(h, &fault.pointers), c.verdict) << hex(c.address);
        EXPECT_EQ(new_log(), c.verdict == EXCEPTION_CONTINUE_EXECUTION ? lines::committed(h, base + P) : "");
    }
}

// Only a first touch is committed. A committed page (the first one is, from
// the start; the second once a fault has committed it), an execute fault and
// a record that names no address are declined without a line, and nothing
// is committed for them.
TEST_F(FilterTest, DeclinesWhatACommitCannotMend) {
    unsigned long h = 0;
    const std::uintptr_t P = page();
    const std::uintptr_t base = reserve(static_cast<int>(4 * P), &h);
    Fault first(EXCEPTION_ACCESS_VIOLATION, base + P);
    ASSERT_EQ(ExpFilter(h, &first.pointers), EXCEPTION_CONTINUE_EXECUTION);
    new_log();
    Fault first_page(EXCEPTION_ACCESS_VIOLATION, base + 8), again(EXCEPTION_ACCESS_VIOLATION, base + P + 8),
        execute(EXCEPTION_ACCESS_VIOLATION, base + 2 * P),
        no_address(EXCEPTION_ACCESS_VIOLATION, base + 3 * P);
    first_page.record.ExceptionInformation[0] = 1;
    again.record.ExceptionInformation[0] = 1;
    execute.record.ExceptionInformation[0] = 8;
    no_address.record.NumberParameters = 0;
    struct Case {
        const char* what;
        Fault* fault;
    } cases[] = {
        {"a write to the page committed at the start", &first_page},
        {"a write to a page a fault committed", &again},
        {"an execute fault", &execute},
        {"an access violation without its address", &no_address},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExpFilter(h, &c.fault->pointers), EXCEPTION_CONTINUE_SEARCH) << c.what;
    EXPECT_EQ(new_log(), "");
    EXPECT_FALSE(page_accessible(reinterpret_cast<void*>(base + 2 * P)));
    EXPECT_FALSE(page_accessible(reinterpret_cast<void*>(base + 3 * P)));
}

// For a region of whole pages base + size lies past the reservation: it is
// never committed (that would fault again forever); the filter says so.
TEST_F(FilterTest, DeclinesWithItsFailureLineAPagePastTheReservation) {
    unsigned long h = 0;
    const std::uintptr_t P = page();
    const std::uintptr_t base = reserve(static_cast<int>(2 * P), &h);
    Fault fault(EXCEPTION_ACCESS_VIOLATION, base + 2 * P);
    EXPECT_EQ(ExpFilter(h, &fault.pointers), EXCEPTION_CONTINUE_SEARCH);
    EXPECT_EQ(new_log(), lines::commit_failed(h, base + 2 * P));
    EXPECT_FALSE(page_accessible(reinterpret_cast<void*>(base + 2 * P)));
}

TEST_F(FilterTest, DeclinesWithItsFailureLineWhenTheCommitFails) {
    unsigned long h = 0;
    const std::uintptr_t P = page();
    const std::uintptr_t base = reserve(static_cast<int>(2 * P), &h);
    FailPlan plan;
    plan.op = platform::Op::Commit;
    plan.fail_from = 0;
    platform::set_fail_hook(&FailPlan::hook, &plan);
    Fault fault(EXCEPTION_ACCESS_VIOLATION, base + P + 8);
    EXPECT_EQ(ExpFilter(h, &fault.pointers), EXCEPTION_CONTINUE_SEARCH);
    EXPECT_EQ(new_log(), lines::commit_failed(h, base + P));
}

TEST_F(FilterTest, DeclinesSilentlyWhatIsNotItsOwn) {
    unsigned long region = 0, released = 0, heap = 0;
    const std::uintptr_t base = reserve(static_cast<int>(2 * page()), &region);
    int heap_size = 4096;
    ASSERT_EQ(HeapCreate(&heap, heap_size), 1);  // a heap's handle: not a region
    reserve(100, &released);
    const unsigned long released_value = released;
    VirtualRelease(&released);
    ASSERT_EQ(region_of(released_value), nullptr);
    ASSERT_EQ(heap_of(released_value), nullptr);
    new_log();
    Fault in_region(EXCEPTION_ACCESS_VIOLATION, base + page());
    Fault other_code(0xC0000094u /* integer divide by zero */, base + page());
    Fault in_page(EXCEPTION_IN_PAGE_ERROR, base + page());
    EXCEPTION_POINTERS no_record{nullptr, nullptr};
    struct Case {
        const char* what;
        unsigned long handle;
        EXCEPTION_POINTERS* pointers;
    } cases[] = {
        {"another exception code", region, &other_code.pointers},
        {"an in-page error", region, &in_page.pointers},
        {"a free slot", 40, &in_region.pointers},
        {"a released region", released_value, &in_region.pointers},
        {"a heap's handle", heap, &in_region.pointers},
        {"no pointers", region, nullptr},
        {"no record", region, &no_record},
    };
    capture_error_boxes();
    for (const Case& c : cases)
        EXPECT_EQ(ExpFilter(c.handle, c.pointers), EXCEPTION_CONTINUE_SEARCH) << c.what;
    EXPECT_EQ(captured_error_boxes(), "") << "no box";
    EXPECT_EQ(new_log(), "");
    EXPECT_FALSE(page_accessible(reinterpret_cast<void*>(base + page())));
}

// The box: caption "Error" and the text (on POSIX one write to standard
// error, "Error: " and the text).
TEST_F(FilterTest, BadHandleShowsTheParameterBoxForAnyException) {
    Fault fault(0x12345678u, 0);
    for (unsigned long bad : {INVALID_HANDLE, 64ul, 127ul, 1000ul}) {
        capture_error_boxes();
        EXPECT_EQ(ExpFilter(bad, &fault.pointers), EXCEPTION_CONTINUE_SEARCH);
        EXPECT_EQ(captured_error_boxes(), "Error: Sir, the parameter is invalid!\n") << bad;
    }
    capture_error_boxes();
    EXPECT_EQ(ExpFilter(INVALID_HANDLE, nullptr), EXCEPTION_CONTINUE_SEARCH);
    EXPECT_EQ(captured_error_boxes(), "Error: Sir, the parameter is invalid!\n");
    EXPECT_EQ(new_log(), "");
}

TEST_F(FilterTest, UninitialisedLibraryShowsItsBoxFirst) {
    DllMain(nullptr, kProcessDetach, nullptr);
    new_log();
    Fault fault(EXCEPTION_ACCESS_VIOLATION, 0x1000);
    for (unsigned long h : {0ul, INVALID_HANDLE}) {
        capture_error_boxes();
        EXPECT_EQ(ExpFilter(h, &fault.pointers), EXCEPTION_CONTINUE_SEARCH);
        EXPECT_EQ(captured_error_boxes(), "Error: Sir, you don't initial this library yet!\n");
    }
    EXPECT_EQ(new_log(), "");
}

// ---------------------------------------------------------------------------
// Real faults

TEST_F(FilterTest, GuardedSectionCommitsEveryPageTouched) {
    unsigned long h = 0;
    const std::size_t P = page();
    const int pages = 16;
    int size = static_cast<int>(pages * P);
    auto* base = static_cast<char*>(VirtualReserve(&h, size));
    ASSERT_NE(base, nullptr);
    new_log();
    std::string expected;
    {
        GuardedSection guard(h);
        for (int p = pages - 1; p >= 1; p -= 2) {  // writes, scattered downward
            base[p * P + 5] = static_cast<char>(p);
            expected += lines::committed(h, reinterpret_cast<std::uintptr_t>(base + p * P));
        }
        for (int p = 2; p < pages; p += 2) {  // reads
            EXPECT_EQ(static_cast<volatile char*>(base)[p * P], 0);
            expected += lines::committed(h, reinterpret_cast<std::uintptr_t>(base + p * P));
        }
        for (int p = 1; p < pages; ++p) base[p * P] = 1;  // all committed now: no further line
    }
    EXPECT_EQ(new_log(), expected);
    for (int p = pages - 1; p >= 1; p -= 2) EXPECT_EQ(base[p * P + 5], static_cast<char>(p));
}

// One exception as a filter was offered it: its code and its first two
// parameters (for an access violation the kind of access and the address).
struct Offer {
    std::uint32_t code;
    std::uintptr_t kind, address;
    bool operator==(const Offer& other) const {
        return code == other.code && kind == other.kind && address == other.address;
    }
};
std::ostream& operator<<(std::ostream& out, const Offer& offer) {
    return out << "{code " << hex(offer.code) << ", kind " << offer.kind << ", address " << hex(offer.address)
               << "}";
}

// A filter that records what it was given, then defers to ExpFilter. The
// first few offers are kept in order, in place: nothing here allocates.
struct Seen {
    unsigned long handle;
    int calls = 0;
    Offer first[8] = {};
    // The offers kept; with `only_code`, those of that code alone.
    std::vector<Offer> offers(std::uint32_t only_code = 0) const {
        std::vector<Offer> kept;
        for (int i = 0; i < std::min(calls, 8); ++i) {
            if (only_code == 0 || first[i].code == only_code) kept.push_back(first[i]);
        }
        return kept;
    }
};
int recording_filter(void* context, _EXCEPTION_POINTERS* pointers) {
    auto* seen = static_cast<Seen*>(context);
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    if (seen->calls < 8) {
        seen->first[seen->calls] = {record.ExceptionCode, record.ExceptionInformation[0],
                                    record.ExceptionInformation[1]};
    }
    ++seen->calls;
    return ExpFilter(seen->handle, pointers);
}

// The access violations the section was offered, in order, compared once it
// is left. A section is offered every exception raised on its thread, and
// not all of them are ours: on Windows OutputDebugStringA raises one (gtest
// calls it for each failure it reports, twice), so a failure reported inside
// the section would be counted too, and so would any other such exception
// the system raises there. Those are left out; the whole list is printed.
TEST_F(FilterTest, FilterSeesTheFaultingAddressAndTheKindOfAccess) {
    unsigned long h = 0;
    int size = static_cast<int>(4 * page());
    auto* base = static_cast<char*>(VirtualReserve(&h, size));
    ASSERT_NE(base, nullptr);
    Seen seen{h};
    {
        GuardedSection guard(&recording_filter, &seen);
        volatile char value = static_cast<volatile char*>(base)[page() + 3];
        (void)value;
        static_cast<volatile char*>(base)[2 * page() + 7] = 1;
    }
    const std::vector<Offer> expected = {
        {EXCEPTION_ACCESS_VIOLATION, 0, reinterpret_cast<std::uintptr_t>(base + page() + 3)},      // read
        {EXCEPTION_ACCESS_VIOLATION, 1, reinterpret_cast<std::uintptr_t>(base + 2 * page() + 7)},  // write
    };
    EXPECT_EQ(seen.offers(EXCEPTION_ACCESS_VIOLATION), expected)
        << "every offer: " << ::testing::PrintToString(seen.offers());
}

TEST_F(FilterTest, NestedSectionsOfferTheFaultInnermostFirst) {
    unsigned long outer_region = 0, inner_region = 0;
    int size = static_cast<int>(4 * page());
    auto* outer_base = static_cast<char*>(VirtualReserve(&outer_region, size));
    ASSERT_NE(VirtualReserve(&inner_region, size), nullptr);
    new_log();
    Seen outer{outer_region}, inner{inner_region};
    {
        GuardedSection a(&recording_filter, &outer);
        {
            GuardedSection b(&recording_filter, &inner);
            outer_base[page()] = 1;  // not the inner section's region: it declines
        }
        EXPECT_EQ(inner.calls, 1);
        EXPECT_EQ(outer.calls, 1);
        outer_base[2 * page()] = 1;  // the inner section is gone
        EXPECT_EQ(inner.calls, 1);
        EXPECT_EQ(outer.calls, 2);
    }
    EXPECT_EQ(new_log(),
              lines::committed(outer_region, reinterpret_cast<std::uintptr_t>(outer_base + page())) +
                  lines::committed(outer_region, reinterpret_cast<std::uintptr_t>(outer_base + 2 * page())));
}

// ---------------------------------------------------------------------------
// Faults that must end the process. Under AddressSanitizer a declined fault
// reaches the sanitizer's handler, which exits with status 1 instead.

#if !defined(_WIN32)
bool died_of_fault(int status) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
           (WIFEXITED(status) && WEXITSTATUS(status) == 1);
}
#else
bool died_of_fault(int status) { return status == 5 || status == static_cast<int>(0xC0000005u); }
#endif

void touch(volatile char* p) { *p = 1; }

// Makes the committed page at `page` read-only, as its owner may.
void make_read_only(void* page) {
#if defined(_WIN32)
    DWORD old = 0;
    ASSERT_NE(VirtualProtect(page, vmheap::test::page(), PAGE_READONLY, &old), 0);
#else
    ASSERT_EQ(mprotect(page, vmheap::test::page(), PROT_READ), 0);
#endif
}

using FilterDeathTest = FilterTest;

TEST_F(FilterDeathTest, FaultOutsideAnyGuardedSectionEndsTheProcess) {
    unsigned long h = 0;
    int size = static_cast<int>(2 * page());
    auto* base = static_cast<char*>(VirtualReserve(&h, size));
    ASSERT_NE(base, nullptr);
    EXPECT_EXIT(touch(base + page()), died_of_fault, "");
}

TEST_F(FilterDeathTest, DeclinedFaultEndsTheProcessWithoutALine) {
    EXPECT_EXIT(
        {
            unsigned long h = 0;
            int size = static_cast<int>(2 * page() - 64);
            auto* base = static_cast<char*>(VirtualReserve(&h, size));
            GuardedSection guard(h);
            touch(base + size + 1);  // inside the last reserved page, past the region
        },
        died_of_fault, "");
    const std::string log = child_log();
    EXPECT_EQ(log.find("occur a exception"), std::string::npos) << log;
    EXPECT_EQ(log.find("committed is fail"), std::string::npos) << log;
}

TEST_F(FilterDeathTest, WholePageRegionEndFailsWithItsLineInsteadOfHanging) {
    EXPECT_EXIT(
        {
            unsigned long h = 0;
            int size = static_cast<int>(2 * page());
            auto* base = static_cast<char*>(VirtualReserve(&h, size));
            GuardedSection guard(h);
            touch(base + size);
        },
        died_of_fault, "");
    const std::string log = child_log();
    EXPECT_NE(
        log.find("****************************Virtual memory committed is fail,\t handle = 0, address = "),
        std::string::npos)
        << log;
}

// A write to a committed page its owner made read-only, inside a section,
// ends the process as it would without the library: the page is not
// committed again (that would make it writable, or fault for ever).
TEST_F(FilterDeathTest, WriteToAReadOnlyCommittedPageEndsTheProcess) {
    EXPECT_EXIT(
        {
            end_after(20);
            unsigned long h = 0;
            int size = static_cast<int>(4 * page());
            auto* base = static_cast<char*>(VirtualReserve(&h, size));
            GuardedSection guard(h);
            touch(base + page());
            make_read_only(base + page());
            touch(base + page() + 8);
        },
        died_of_fault, "");
}

#if defined(_WIN32)
// Access violations raised with RaiseException inside a section: naming a
// committed page (the region's first), as an execute fault, or without
// their address, they are declined and end the process; nothing is
// committed for them.
struct RaisedCase {
    const char* what;
    ULONG_PTR kind;
    std::uintptr_t page;  // in pages from the base
    DWORD parameters;
};
void raise_in_a_section(const RaisedCase& c) {
    end_after(20);
    unsigned long h = 0;
    int size = static_cast<int>(4 * page());
    auto* base = static_cast<char*>(VirtualReserve(&h, size));
    GuardedSection guard(h);
    const ULONG_PTR arguments[2] = {c.kind, reinterpret_cast<ULONG_PTR>(base + c.page * page())};
    RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, c.parameters, arguments);
    ExitProcess(page_accessible(base + 2 * page()) ? 98 : 97);  // swallowed (and committed, for 98)
}
TEST_F(FilterDeathTest, RaisedAccessViolationsThatACommitCannotMendEndTheProcess) {
    const RaisedCase cases[] = {
        {"a committed page", 1, 0, 2},
        {"an execute fault", 8, 2, 2},
        {"no address", 0, 2, 0},
    };
    for (const RaisedCase& c : cases) EXPECT_EXIT(raise_in_a_section(c), died_of_fault, "") << c.what;
}
#else
// A jump into a committed page of a region (a return instruction written
// there) is an execute fault: declined, so the process ends.
TEST_F(FilterDeathTest, JumpIntoACommittedPageEndsTheProcess) {
    EXPECT_EXIT(
        {
            end_after(20);
            unsigned long h = 0;
            int size = static_cast<int>(4 * page());
            auto* base = static_cast<unsigned char*>(VirtualReserve(&h, size));
            GuardedSection guard(h);
            base[page()] = 0xC3;  // ret
            void (*code)() = nullptr;
            void* target = base + page();
            std::memcpy(&code, &target, sizeof code);
            code();
        },
        died_of_fault, "");
}
#endif

// Threads that touch the same fresh pages at once: whichever fault comes
// second finds its page committed by the other thread since, and runs again.
TEST_F(FilterTest, ThreadsThatFaultOnOnePageAtOnceAllGoOn) {
    constexpr int kThreads = 6, kPages = 256;
    unsigned long h = 0;
    int size = static_cast<int>((kPages + 1) * page());
    auto* base = static_cast<volatile char*>(VirtualReserve(&h, size));
    ASSERT_NE(base, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            GuardedSection guard(h);
            for (int p = 1; p <= kPages; ++p)
                base[p * page() + static_cast<std::size_t>(t)] = static_cast<char>(t + 1);
        });
    }
    for (auto& thread : threads) thread.join();
    for (int p = 1; p <= kPages; ++p) {
        for (int t = 0; t < kThreads; ++t)
            ASSERT_EQ(base[p * page() + static_cast<std::size_t>(t)], t + 1) << p;
    }
}

#if !defined(_WIN32)
// A bus error reaches the section's filter as an in-page error, and a
// filter that mends the cause can have the access run again.
struct FileBacked {
    int fd;
    std::size_t length;
    std::uint32_t code = 0;
};
int grow_file_filter(void* context, _EXCEPTION_POINTERS* pointers) {
    auto* file = static_cast<FileBacked*>(context);
    file->code = pointers->ExceptionRecord->ExceptionCode;
    if (file->code != EXCEPTION_IN_PAGE_ERROR) return EXCEPTION_CONTINUE_SEARCH;
    return ftruncate(file->fd, static_cast<off_t>(file->length)) == 0 ? EXCEPTION_CONTINUE_EXECUTION
                                                                      : EXCEPTION_CONTINUE_SEARCH;
}

TEST_F(FilterTest, BusErrorReachesTheFilterAsAnInPageError) {
    char name[] = "busXXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    unlink(name);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(page())), 0);
    FileBacked file{fd, 2 * page()};
    auto* map =
        static_cast<volatile char*>(mmap(nullptr, 2 * page(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(map, MAP_FAILED);
    {
        GuardedSection guard(&grow_file_filter, &file);
        map[page() + 1] = 42;  // past the end of the file: SIGBUS until it grows
    }
    EXPECT_EQ(file.code, EXCEPTION_IN_PAGE_ERROR);
    EXPECT_EQ(map[page() + 1], 42);
    munmap(const_cast<char*>(map), 2 * page());
    close(fd);
}
#endif

// Each thread has its own chain of sections: a section on one thread does
// not guard another, and faults on several threads commit their own pages.
TEST_F(FilterTest, ThreadsKeepTheirOwnSections) {
    constexpr int kThreads = 4, kPages = 64;
    unsigned long handles[kThreads];
    char* bases[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        int size = static_cast<int>(kPages * page());
        bases[t] = static_cast<char*>(VirtualReserve(&handles[t], size));
        ASSERT_NE(bases[t], nullptr);
    }
    new_log();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            GuardedSection guard(handles[t]);
            for (int p = 1; p < kPages; ++p) bases[t][p * page()] = static_cast<char>(t + 1);
        });
    }
    for (auto& thread : threads) thread.join();
    const std::string log = new_log();
    for (int t = 0; t < kThreads; ++t) {
        for (int p = 1; p < kPages; ++p) {
            ASSERT_EQ(bases[t][p * page()], t + 1);
            const std::string line =
                lines::committed(handles[t], reinterpret_cast<std::uintptr_t>(bases[t] + p * page()));
            EXPECT_NE(log.find(line), std::string::npos) << line;
        }
    }
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), kThreads * (kPages - 1))
        << "one whole line per commit";
}

TEST_F(FilterDeathTest, SectionOnAnotherThreadDoesNotGuardThisOne) {
    EXPECT_EXIT(
        {
            unsigned long h = 0;
            int size = static_cast<int>(4 * page());
            auto* base = static_cast<char*>(VirtualReserve(&h, size));
            GuardedSection guard(h);  // this thread's
            std::thread([&] { touch(base + 2 * page()); }).join();
        },
        died_of_fault, "");
}

}  // namespace
}  // namespace vmheap::test
