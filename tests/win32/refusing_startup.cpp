// Linked into vmheap_refusing.dll, a vmheap.dll whose start-up always fails.
// This file's constructor runs before the DLL's entry point: it makes the
// platform refuse the control block, and catches the error box on its way
// out of the DLL, appending "<caption>: <text>" to boxes.txt in the current
// directory (with a mark when the owner or the style is not the expected).
#include <windows.h>

#include <cstddef>

#include "boundary/platform.h"

using MessageBoxFunction = int(WINAPI*)(HWND, LPCSTR, LPCSTR, UINT);
// The DLL's own import slot of MessageBoxA.
extern "C" MessageBoxFunction g_refusing_message_box_slot asm("__imp__MessageBoxA@16");

namespace {

bool refuse_allocations(vmheap::platform::Op op, std::size_t, void*) {
    return op == vmheap::platform::Op::Allocate;
}

void append(HANDLE file, const char* text) {
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(lstrlenA(text)), &written, nullptr);
}

int WINAPI write_box(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
    const HANDLE file = CreateFileA("boxes.txt", FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    append(file, caption);
    append(file, ": ");
    append(file, text);
    if (owner != nullptr || style != MB_ICONERROR) append(file, "[not an ownerless MB_ICONERROR box]");
    CloseHandle(file);
    return IDOK;
}

struct RefuseStartup {
    RefuseStartup() {
        vmheap::platform::set_fail_hook(&refuse_allocations, nullptr);
        DWORD old = 0;
        VirtualProtect(&g_refusing_message_box_slot, sizeof g_refusing_message_box_slot, PAGE_READWRITE,
                       &old);
        g_refusing_message_box_slot = &write_box;
        VirtualProtect(&g_refusing_message_box_slot, sizeof g_refusing_message_box_slot, old, &old);
    }
} g_refuse_startup;

}  // namespace
