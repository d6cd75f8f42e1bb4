// The two jumps are written in assembly: a variadic call can only be passed
// on untouched by a jump that leaves every register and the stack as the
// caller set them (x86-64 System V: the arguments sit in rdi, rsi, rdx, rcx,
// r8, r9 and on the stack, and al counts the vector registers used).
#include "log_switch.h"

#include <dlfcn.h>

#include <cstring>

namespace bench {
namespace {
RecordedLine g_recorded[kRecordCapacity];
std::size_t g_recorded_count = 0;
char g_recorded_bytes[kRecordBytes];
std::size_t g_recorded_used = 0;
}  // namespace
}  // namespace bench

extern "C" {
// Read by the jumps below.
__attribute__((used)) unsigned char bench_log_mode = 0;
__attribute__((used)) void* bench_shipped_print = nullptr;
__attribute__((used)) void* bench_shipped_print_one = nullptr;

// Reached with _LogPrintOne's arguments; copies the line, allocating
// nothing (a commit's line is written inside the fault handler).
__attribute__((used)) void bench_record_print_one(const char* /*path*/, const char* text, int length) {
    const auto size = static_cast<std::size_t>(length);
    if (length <= 0 || bench::g_recorded_count == bench::kRecordCapacity ||
        bench::kRecordBytes - bench::g_recorded_used < size)
        return;
    char* const copy = bench::g_recorded_bytes + bench::g_recorded_used;
    std::memcpy(copy, text, size);
    bench::g_recorded_used += size;
    bench::g_recorded[bench::g_recorded_count++] = bench::RecordedLine{copy, size};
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
1:  ret
    .size _LogPrint, .-_LogPrint

    .globl _LogPrintOne
    .type _LogPrintOne, @function
_LogPrintOne:
    movzbl bench_log_mode(%rip), %r11d
    testl %r11d, %r11d
    jne 2f
    jmp *bench_shipped_print_one(%rip)
2:  cmpl $2, %r11d
    je bench_record_print_one
    ret
    .size _LogPrintOne, .-_LogPrintOne
)");

namespace bench {

void set_log_mode(LogMode mode) { bench_log_mode = static_cast<unsigned char>(mode); }

PrintFn shipped_print() { return reinterpret_cast<PrintFn>(bench_shipped_print); }

void start_recording() {
    g_recorded_count = 0;
    g_recorded_used = 0;
}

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
