// Guarded sections misused as callers do by mistake: left by a longjmp (or,
// from a Microsoft-ABI caller, by an unwind that skips the destructor),
// entered twice, left out of order, entered without a frame or a filter.
// None of them may hang the process or crash it inside the fault handler;
// a chain the library cannot mend ends the process with a message.
//
// Each case runs as a death test whose child ends itself after a while, so
// that a case that would spin for ever fails instead.
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/fault_helpers.h"
#include "support/library_fixture.h"
#include "vmheap_c.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vmheap::test {
namespace {

#if !defined(_WIN32)
bool died_of_fault(int status) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
           (WIFEXITED(status) && WEXITSTATUS(status) == 1);
}
bool died_of_abort(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }
using JumpBuffer = sigjmp_buf;
#define SAVE_CONTEXT(buffer) sigsetjmp(buffer, 1)
[[noreturn]] void jump_back(JumpBuffer& buffer) { siglongjmp(buffer, 1); }
#else
bool died_of_fault(int status) { return status == 5 || status == static_cast<int>(0xC0000005u); }
bool died_of_abort(int status) { return status == 3; }
using JumpBuffer = jmp_buf;
#define SAVE_CONTEXT(buffer) setjmp(buffer)
[[noreturn]] void jump_back(JumpBuffer& buffer) { longjmp(buffer, 1); }
#endif

// A page no region holds, without access: a store there is a stray one.
volatile char* stray_page() {
#if defined(_WIN32)
    return static_cast<volatile char*>(VirtualAlloc(nullptr, page(), MEM_RESERVE, PAGE_NOACCESS));
#else
    return static_cast<volatile char*>(mmap(nullptr, page(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
#endif
}

// A region of a few pages, its first committed.
struct Region {
    unsigned long handle = INVALID_HANDLE;
    volatile char* base = nullptr;
    Region() {
        int size = static_cast<int>(8 * page());
        base = static_cast<volatile char*>(VirtualReserve(&handle, size));
    }
    volatile char* at(int page_number) const { return base + static_cast<std::size_t>(page_number) * page(); }
};

// A filter that counts its calls and takes nothing.
volatile int g_declines = 0;  // written in fault context
int declining_filter(void*, _EXCEPTION_POINTERS*) {
    g_declines = g_declines + 1;
    return EXCEPTION_CONTINUE_SEARCH;
}

// Each call at one depth below the same caller puts its section at the same
// stack address; `leave_by_jump` leaves it with a longjmp instead.
JumpBuffer g_back;
const void* g_section_at = nullptr;
__attribute__((noinline)) void section_at_one_depth(unsigned long handle, bool leave_by_jump) {
    GuardedSection guard(handle);
    g_section_at = &guard;
    if (leave_by_jump) jump_back(g_back);
}

// Writes frames whose filter counts into the stack below the caller, where
// a section a longjmp left behind lies.
__attribute__((noinline)) void scribble_below() {
    volatile GuardFrame junk[256];
    for (auto& frame : junk) {
        frame.outer = nullptr;
        frame.filter = &declining_filter;
        frame.context = nullptr;
    }
}

// One section at one depth: the frame it left behind is the next one's.
__attribute__((noinline)) void jump_out_then_enter_at_the_same_address(unsigned long handle) {
    const void* first = nullptr;
    if (SAVE_CONTEXT(g_back) == 0) section_at_one_depth(handle, true);
    first = g_section_at;
    section_at_one_depth(handle, false);
    if (first != g_section_at) std::_Exit(98);  // the case did not arise: the test proves nothing
}

using SectionMisuseDeathTest = LibraryTest;

// The hang seen on Linux: after the longjmp a section at the same address
// pointed at itself, and a stray store spun for ever.
void strayStoreAfterAJumpOutOfASectionEndsTheProcess() {
    end_after(20);
    Region region;
    volatile char* stray = stray_page();
    jump_out_then_enter_at_the_same_address(region.handle);
    *stray = 1;
}
TEST_F(SectionMisuseDeathTest, StrayStoreAfterAJumpOutOfASectionEndsTheProcess) {
    EXPECT_EXIT(strayStoreAfterAJumpOutOfASectionEndsTheProcess(), died_of_fault, "");
}

// The chain outside a section that a longjmp left stays whole: whether a
// new section takes the old one's address, or the old one's memory is
// overwritten, the outer section still commits its pages, and the frame
// left behind is never offered a fault.
void outerSectionStillTakesItsFaultsAfterAJumpOutOfAnInnerOne() {
    end_after(20);
    Region outer, inner;
    GuardedSection guard(outer.handle);
    jump_out_then_enter_at_the_same_address(inner.handle);
    outer.at(1)[0] = 1;
    if (SAVE_CONTEXT(g_back) == 0) section_at_one_depth(inner.handle, true);
    scribble_below();
    outer.at(2)[0] = 2;
    std::_Exit(outer.at(1)[0] == 1 && outer.at(2)[0] == 2 && g_declines == 0 ? 0 : 97);
}
TEST_F(SectionMisuseDeathTest, OuterSectionStillTakesItsFaultsAfterAJumpOutOfAnInnerOne) {
    EXPECT_EXIT(outerSectionStillTakesItsFaultsAfterAJumpOutOfAnInnerOne(), ::testing::ExitedWithCode(0), "");
}

// A frame entered twice joins the chain once: leaving it once takes it out,
// the second leave changes nothing, and a fault then goes on as it would.
void frameEnteredTwiceJoinsTheChainOnce() {
    end_after(20);
    Region outer, inner;
    volatile char* stray = stray_page();
    GuardedSection guard(outer.handle);
    GuardFrame twice{nullptr, &declining_filter, nullptr};
    EnterGuardedSection(&twice);
    EnterGuardedSection(&twice);
    outer.at(1)[0] = 1;  // offered to `twice` once, then taken outside it
    if (g_declines != 1) std::_Exit(97);
    LeaveGuardedSection(&twice);
    LeaveGuardedSection(&twice);
    outer.at(2)[0] = 1;
    if (g_declines != 1) std::_Exit(96);
    *stray = 1;
}
TEST_F(SectionMisuseDeathTest, FrameEnteredTwiceJoinsTheChainOnce) {
    EXPECT_EXIT(frameEnteredTwiceJoinsTheChainOnce(), died_of_fault, "");
}

// Left out of order, a section is taken out where it stands: the one
// inside it still takes its faults, and once both are left neither does
// (the fault reaches the section outside both, which commits it too).

void sectionsLeftOutOfOrderKeepTheOthers() {
    end_after(20);
    Region a, b;
    Counted outside{a.handle, 0};
    GuardedSection guard(&counting_filter, &outside);
    GuardFrame first{nullptr, nullptr, nullptr}, second{nullptr, nullptr, nullptr};
    vmheap_enter_region_section(&first, a.handle);
    vmheap_enter_region_section(&second, b.handle);
    vmheap_leave_guarded_section(&first);
    b.at(1)[0] = 1;  // `second` still stands and takes it
    if (outside.calls != 0) std::_Exit(97);
    vmheap_leave_guarded_section(&second);
    a.at(1)[0] = 1;  // `first` is gone: only the section outside commits it
    std::_Exit(outside.calls == 1 && a.at(1)[0] == 1 && b.at(1)[0] == 1 ? 0 : 96);
}
TEST_F(SectionMisuseDeathTest, SectionsLeftOutOfOrderKeepTheOthers) {
    EXPECT_EXIT(sectionsLeftOutOfOrderKeepTheOthers(), ::testing::ExitedWithCode(0), "");
}

// A null frame, and a frame without a filter, are refused: nothing crashes,
// and the sections around them go on.
void nullFrameAndNullFilterAreRefused() {
    end_after(20);
    Region region;
    vmheap_enter_guarded_section(nullptr);
    vmheap_leave_guarded_section(nullptr);
    EnterGuardedSection(nullptr);
    LeaveGuardedSection(nullptr);
    GuardedSection guard(region.handle);
    GuardFrame no_filter{nullptr, nullptr, nullptr};
    EnterGuardedSection(&no_filter);
    region.at(1)[0] = 1;
    LeaveGuardedSection(&no_filter);
    region.at(2)[0] = 1;
    std::_Exit(region.at(1)[0] == 1 && region.at(2)[0] == 1 ? 0 : 97);
}
TEST_F(SectionMisuseDeathTest, NullFrameAndNullFilterAreRefused) {
    EXPECT_EXIT(nullFrameAndNullFilterAreRefused(), ::testing::ExitedWithCode(0), "");
}

// A frame entered again while two sections inside it are open makes a
// loop that nothing can mend (the frames outside it are lost): the next
// fault ends the process with a message that names the misuse.
void loopingChainEndsTheProcessWithAMessage() {
    end_after(20);
    Region region;
    GuardFrame a{nullptr, &declining_filter, nullptr}, b{nullptr, &declining_filter, nullptr},
        c{nullptr, &declining_filter, nullptr};
    EnterGuardedSection(&a);
    EnterGuardedSection(&b);
    EnterGuardedSection(&c);
    EnterGuardedSection(&a);
    region.at(1)[0] = 1;
}
TEST_F(SectionMisuseDeathTest, LoopingChainEndsTheProcessWithAMessage) {
    EXPECT_EXIT(loopingChainEndsTheProcessWithAMessage(), died_of_abort, "guarded sections loops");
}

}  // namespace
}  // namespace vmheap::test
