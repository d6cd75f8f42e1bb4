/* A C program built for the Microsoft ABI (clang --target=i686-pc-windows-msvc
 * -std=c11, linked by lld-link against vmheap.lib) that calls vmheap.dll
 * through its C interface, with no C runtime: a region written inside the
 * library's own region section, a heap allocated, walked, asked after,
 * resized in place and freed, and the version. It answers through its exit
 * code (0, or the number of the first check that failed) and names the
 * region's base and the block on standard output ("region=0x...
 * block=0x...\n"), from which check_caller.cmake spells out the lines. */
#include "vmheap_c.h"

__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* bytes, unsigned long length,
                                              unsigned long* written, void* overlapped);

static int g_failed = 0; /* number of the first check that failed */
static int g_check = 0;

static void check(int holds) {
    ++g_check;
    if (!holds && g_failed == 0) g_failed = g_check;
}

static char g_report[64];
static int g_report_length = 0;

static void report(const char* key, const void* address) {
    for (; *key != 0; ++key) g_report[g_report_length++] = *key;
    g_report[g_report_length++] = '0';
    g_report[g_report_length++] = 'x';
    const uintptr_t value = (uintptr_t)address;
    int shift = 28;
    while (shift > 0 && ((value >> shift) & 0xf) == 0) shift -= 4; /* no leading zeros */
    for (; shift >= 0; shift -= 4) g_report[g_report_length++] = "0123456789abcdef"[(value >> shift) & 0xf];
}

static int same_text(const char* a, const char* b) {
    while (*a != 0 && *a == *b) ++a, ++b;
    return *a == *b;
}

void __cdecl mainCRTStartup(void) {
    unsigned long region = INVALID_HANDLE;
    int size = 16 * 4096;
    char* base = vmheap_virtual_reserve(&region, &size);
    check(base != 0 && region == 0 && size == 16 * 4096);
    if (base != 0) {
        GuardFrame frame;
        vmheap_enter_region_section(&frame, region);
        ((volatile char*)base)[5 * 4096] = 5;
        vmheap_leave_guarded_section(&frame);
        check(base[5 * 4096] == 5);
        report("region=", base);
    }

    unsigned long heap = INVALID_HANDLE;
    int heap_size = 4 * 4096;
    check(vmheap_heap_create(&heap, &heap_size) == 1 && heap == 1);
    void* block = vmheap_heap_alloc(heap, 100);
    const USEDMEMORY* first = vmheap_get_memory_list_head(heap);
    check(block != 0 && first != 0 && first->address == block && first->size == 128 &&
          vmheap_get_memory_list_next(heap) == 0);
    report(" block=", block);
    /* Grown over the data region's second page, which it commits, and back. */
    check(vmheap_heap_block_size(heap, block) == 128 &&
          vmheap_heap_block_size(heap, (char*)block + 32) == 0 &&
          vmheap_last_reason() == VMHEAP_REASON_NOT_IN_USE);
    check(vmheap_heap_resize(heap, block, 5000) == 1 && vmheap_heap_block_size(heap, block) == 5024);
    check(vmheap_heap_resize(heap, block, 100) == 1 && vmheap_heap_block_size(heap, block) == 128);
    vmheap_heap_free(heap, &block);
    check(block == 0 && vmheap_get_memory_list_head(heap) == 0 && vmheap_get_zent_error(heap) == 0);
    vmheap_heap_release(&heap);
    vmheap_virtual_release(&region);
    check(heap == INVALID_HANDLE && region == INVALID_HANDLE);

    check(same_text(vmheap_version(), VMHEAP_VERSION_STRING));
    g_report[g_report_length++] = '\n';
    unsigned long written = 0;
    WriteFile(GetStdHandle((unsigned long)-11), g_report, (unsigned long)g_report_length, &written,
              0); /* standard output */
    ExitProcess((unsigned int)g_failed);
}
