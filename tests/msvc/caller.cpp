// A program built for the Microsoft ABI (clang --target=i686-pc-windows-msvc,
// linked by lld-link against vmheap.lib) that calls every function of
// vmheap.dll, with no C runtime: its own entry point, and of the system
// ExitProcess, GetStdHandle and WriteFile. It answers through its exit
// code: 0 when every check held, else the number of the first that failed.
// On standard output it names the addresses it was given
// ("region=0x... block=0x...\n"), from which check_caller.cmake, which
// builds and runs it, spells out the log lines it must have caused.
#include "vmheap.h"

extern "C" {
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* bytes, unsigned long length,
                                              unsigned long* written, void* overlapped);
}

namespace {

constexpr unsigned long kPage = 4096;

int g_failed = 0;  // number of the first check that failed
int g_check = 0;

void check(bool holds) {
    ++g_check;
    if (!holds && g_failed == 0) g_failed = g_check;
}

void touch(volatile char* at, char value) { *at = value; }

// The addresses the log lines name, for standard output.
char g_report[64];
int g_report_length = 0;

void report(const char* key, const void* address) {
    for (; *key != 0; ++key) g_report[g_report_length++] = *key;
    g_report[g_report_length++] = '0';
    g_report[g_report_length++] = 'x';
    const auto value = reinterpret_cast<uintptr_t>(address);
    int shift = 28;
    while (shift > 0 && ((value >> shift) & 0xf) == 0) shift -= 4;  // no leading zeros
    for (; shift >= 0; shift -= 4) g_report[g_report_length++] = "0123456789abcdef"[(value >> shift) & 0xf];
}

// A filter of the caller's own: counts the faults it is offered and
// declines each, so that the section around it takes them. VMHEAP_CDECL, as
// the library calls it, for the build of this caller whose default is
// stdcall.
int VMHEAP_CDECL count_and_decline(void* context, _EXCEPTION_POINTERS*) {
    ++*static_cast<int*>(context);
    return EXCEPTION_CONTINUE_SEARCH;
}

void regions() {
    unsigned long region = INVALID_HANDLE;
    int size = 64 * static_cast<int>(kPage) + 100;
    auto* base = static_cast<char*>(VirtualReserve(&region, size));
    check(base != nullptr && region == 0 && size == 64 * static_cast<int>(kPage) + 100);
    if (base == nullptr) return;
    report("region=", base);
    base[1] = 1;  // the first page is committed when the region is handed out
    {
        GuardedSection guard(region);  // ExpFilter commits the page
        touch(base + 5 * kPage + 10, 5);
        touch(base + 64 * kPage + 99, 64);  // the last byte, on the region's last page
    }
    check(base[5 * kPage + 10] == 5 && base[64 * kPage + 99] == 64);

    // Sections nest: the inner filter is offered the fault first, declines
    // it, and the outer section's ExpFilter commits the page.
    int offered = 0;
    {
        GuardedSection outer(region);
        GuardedSection inner(&count_and_decline, &offered);
        touch(base + 9 * kPage, 9);
    }
    check(offered == 1 && base[9 * kPage] == 9);

    VirtualRelease(&region);
    check(region == INVALID_HANDLE);
}

void heaps() {
    unsigned long heap = INVALID_HANDLE;
    int size = 16384;
    check(HeapCreate(&heap, size) == 1 && heap != INVALID_HANDLE);
    void* a = HeapAlloc(heap, 100);  // 128 bytes
    void* b = HeapAlloc(heap, 200);  // 224 bytes
    check(a != nullptr && b == static_cast<char*>(a) + 128);
    if (a == nullptr || b == nullptr) return;
    report(" block=", a);
    static_cast<char*>(b)[223] = 1;  // a block's pages are committed before it is handed out

    // The walk: the newest block first.
    const USEDMEMORY* first = GetMemoryListHead(heap);
    const USEDMEMORY* second = GetMemoryListNext(heap);
    const USEDMEMORY* end = GetMemoryListNext(heap);
    check(first != nullptr && first->address == b && first->size == 224);
    check(second != nullptr && second->address == a && second->size == 128 && end == nullptr);

    // Asked after by its address, and resized in place: b grows into the
    // rest of the heap; a cannot, as b follows it.
    check(HeapBlockSize(heap, b) == 224 && HeapBlockSize(heap, static_cast<char*>(b) + 32) == 0);
    check(HeapResize(heap, b, 1000) == 1 && HeapBlockSize(heap, b) == 1024);
    check(HeapResize(heap, a, 129) == 0 && GetVmheapReason() == VMHEAP_REASON_NO_FIT);

    HeapFree(heap, &a);
    check(a == nullptr && GetMemoryListHead(heap) != nullptr && GetMemoryListHead(heap)->address == b);

    check(HeapAlloc(heap, 20000) == nullptr && GetZentError(heap) == HEAP_ERROR_NO_FIT);

    HeapReset(heap);
    check(GetMemoryListHead(heap) == nullptr && GetZentError(heap) == 0);
    HeapRelease(&heap);
    check(heap == INVALID_HANDLE);
}

void copies() {
    alignas(32) char source[100];
    alignas(32) char target[100];
    for (int i = 0; i < 100; ++i) {
        source[i] = static_cast<char>(i + 1);
        target[i] = 0;
    }
    check(mmx_CopyMemory(target + 3, source, 90) == 1 && target[3] == 1 && target[92] == 90 &&
          target[93] == 0);
    for (int i = 0; i < 100; ++i) target[i] = 0;
    check(mmx_CopyMemory_test(target, source + 7, 64) == 1 && target[0] == 8 && target[63] == 71 &&
          target[64] == 0);
    check(mmx_CopyMemory(target, nullptr, 10) == 0 && mmx_CopyMemory_test(nullptr, source, 10) == 0);

    // The fills write nothing and answer 0.
    for (int i = 0; i < 100; ++i) target[i] = 0x5a;
    check(mmx_SetBMemory(target, 16, 0x11) == 0 && mmx_SetWMemory(target, 16, 0x2222) == 0 &&
          mmx_SetDWMemory(target, 16, 0x33333333) == 0);
    check(target[0] == 0x5a && target[15] == 0x5a && target[63] == 0x5a);
}

// The running library's version, "MAJOR.MINOR.PATCH": digits and two dots.
void version() {
    const char* v = GetVmheapVersion();
    int dots = 0;
    bool digits_only = v != nullptr && *v != 0;
    for (; digits_only && *v != 0; ++v) {
        if (*v == '.')
            ++dots;
        else if (*v < '0' || *v > '9')
            digits_only = false;
    }
    check(digits_only && dots == 2);
}

// A refused call leaves its reason on the thread, and each reason has a text.
void reasons() {
    check(HeapAlloc(INVALID_HANDLE, 32) == nullptr && GetVmheapReason() == VMHEAP_REASON_BAD_HANDLE);
    const char* text = VmheapReasonText(VMHEAP_REASON_NO_FIT);
    check(text != nullptr && text[0] == 'n' && VmheapReasonText(-1) != nullptr);
}

}  // namespace

extern "C" void __cdecl mainCRTStartup() {
    regions();
    heaps();
    copies();
    version();
    reasons();
    g_report[g_report_length++] = '\n';
    unsigned long written = 0;
    WriteFile(GetStdHandle(static_cast<unsigned long>(-11)), g_report,
              static_cast<unsigned long>(g_report_length), &written, nullptr);  // -11: standard output
    ExitProcess(static_cast<unsigned int>(g_failed));
}
