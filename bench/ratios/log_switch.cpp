// The two jumps are written in assembly: a variadic call can only be passed
// on untouched by a jump that leaves every register and the stack as the
// caller set them (x86-64 System V: the arguments sit in rdi, rsi, rdx, rcx,
// r8, r9 and on the stack, and al counts the vector registers used).
#include "log_switch.h"

#include <dlfcn.h>

namespace bench {
namespace {
RecordedLine g_recorded[kRecordCapacity];
std::size_t g_recorded_count = 0;
}  // namespace
}  // namespace bench

extern "C" {
// Read by the jumps below.
__attribute__((used)) unsigned char bench_log_mode = 0;
__attribute__((used)) void* bench_shipped_print = nullptr;
__attribute__((used)) void* bench_shipped_print_one = nullptr;

// Reached with _LogPrint's registers as they stand: the first four variadic
// arguments are the four integer registers after the format.
__attribute__((used)) void bench_record_print(const char* /*path*/, const char* format, std::uintptr_t a,
                                              std::uintptr_t b, std::uintptr_t c, std::uintptr_t d) {
    if (bench::g_recorded_count == bench::kRecordCapacity) return;
    bench::g_recorded[bench::g_recorded_count++] = bench::RecordedLine{format, {a, b, c, d}};
}
}

asm(R"(
    .text
    .globl _LogPrint
    .type _LogPrint, @function
_LogPrint:
    movzbl bench_log_mode(%rip), %r11d
    testl %r11d, %r11d
    jne 1f
    jmp *bench_shipped_print(%rip)
1:  cmpl $2, %r11d
    je bench_record_print
    ret
    .size _LogPrint, .-_LogPrint

    .globl _LogPrintOne
    .type _LogPrintOne, @function
_LogPrintOne:
    cmpb $0, bench_log_mode(%rip)
    jne 2f
    jmp *bench_shipped_print_one(%rip)
2:  ret
    .size _LogPrintOne, .-_LogPrintOne
)");

namespace bench {

void set_log_mode(LogMode mode) { bench_log_mode = static_cast<unsigned char>(mode); }

PrintFn shipped_print() { return reinterpret_cast<PrintFn>(bench_shipped_print); }

void start_recording() { g_recorded_count = 0; }

const RecordedLine* recorded_lines(std::size_t* count) {
    *count = g_recorded_count;
    return g_recorded;
}

bool bind_shipped_sink() {
    bench_shipped_print = dlsym(RTLD_NEXT, "_LogPrint");
    bench_shipped_print_one = dlsym(RTLD_NEXT, "_LogPrintOne");
    return bench_shipped_print != nullptr && bench_shipped_print_one != nullptr;
}

}  // namespace bench
