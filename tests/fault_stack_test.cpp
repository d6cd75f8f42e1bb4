// The fault path on a small alternate signal stack: the handler, ExpFilter
// and the commit's log line fit in 1 KiB beyond the kernel's own signal
// frame, so a thread whose sigaltstack is the kernel's minimum plus 2 KiB
// never overflows it. The stack and the guard bytes below it are painted;
// afterwards the guard must be intact, and the depth the fault reached is
// compared with that of a handler that does nothing.
#if !defined(_WIN32)
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/library_fixture.h"

namespace vmheap::test {
namespace {

constexpr unsigned char kPaint = 0xa5;
constexpr std::size_t kGuardBytes = 4096;
constexpr std::size_t kBudget = 1024;  // bytes the fault path may use beyond the kernel's frame

// Bytes of the stack [stack, stack + size) written since it was painted;
// the stack grows down from its end.
std::size_t depth_used(const unsigned char* stack, std::size_t size) {
    std::size_t untouched = 0;
    while (untouched < size && stack[untouched] == kPaint) ++untouched;
    return size - untouched;
}

void do_nothing(int) {}

struct Measure {
    std::size_t baseline = 0;  // the kernel's frame and an empty handler
    std::size_t fault = 0;     // a commit on fault with its log line
    bool guard_intact = false;
    bool committed = false;
};

// On a thread of its own: the alternate stack, a signal that does nothing,
// then a fault that ExpFilter commits.
Measure measure(unsigned long region, char* page) {
    Measure m;
    const std::size_t size = static_cast<std::size_t>(sysconf(_SC_MINSIGSTKSZ)) + 2048;
    void* const memory =
        mmap(nullptr, kGuardBytes + size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return m;
    auto* const guard = static_cast<unsigned char*>(memory);
    unsigned char* const stack = guard + kGuardBytes;
    std::memset(guard, kPaint, kGuardBytes + size);
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = size;
    stack_t previous{};
    sigaltstack(&alternate, &previous);

    struct sigaction quiet {};
    quiet.sa_handler = do_nothing;
    quiet.sa_flags = SA_ONSTACK;
    sigemptyset(&quiet.sa_mask);
    struct sigaction old_usr1 {};
    sigaction(SIGUSR1, &quiet, &old_usr1);
    raise(SIGUSR1);
    sigaction(SIGUSR1, &old_usr1, nullptr);
    m.baseline = depth_used(stack, size);

    std::memset(stack, kPaint, size);
    {
        GuardedSection section(region);
        *static_cast<volatile char*>(page) = 1;
    }
    m.fault = depth_used(stack, size);
    m.committed = page_accessible(page);

    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    m.guard_intact = depth_used(guard, kGuardBytes) == 0;
    munmap(memory, kGuardBytes + size);
    return m;
}

class FaultStackTest : public LibraryTest {};

TEST_F(FaultStackTest, CommitAndItsLineFitInOneKibibyteOfAlternateStack) {
#if defined(VMHEAP_VALGRIND) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP()
        << "the handler runs on the thread's own stack under valgrind, and sanitised frames are larger";
#endif
    unsigned long region = INVALID_HANDLE;
    int size = static_cast<int>(16 * page());
    auto* const base = static_cast<char*>(VirtualReserve(&region, size));
    ASSERT_NE(base, nullptr);
    new_log();
    char* const page_5 = base + 5 * page();
    Measure m;
    std::thread([&] { m = measure(region, page_5); }).join();
    EXPECT_TRUE(m.guard_intact) << "the fault path ran below the alternate stack";
    EXPECT_TRUE(m.committed);
    EXPECT_GT(m.fault, m.baseline) << "the fault did not run on the alternate stack";
    EXPECT_LE(m.fault - m.baseline, kBudget)
        << "kernel frame and empty handler " << m.baseline << " bytes, fault path " << m.fault << " bytes";
    EXPECT_EQ(new_log(), lines::committed(static_cast<long long>(region), page_5));
    VirtualRelease(&region);
}

}  // namespace
}  // namespace vmheap::test
#endif
