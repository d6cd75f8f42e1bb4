/*
 * On Windows, redirects the program's MessageBoxA import to a function that appends to a string,
 * and restores the import when that string is read. Elsewhere it relies on Google Test's capture
 * of standard error. Either way a test starts the capture, triggers the error, then reads the
 * text, which also ends the capture.
 */
#include "support/error_box.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <cstdio>
#endif

namespace vmheap::test {

#if defined(_WIN32)
// The program's import slot of MessageBoxA, through which the library's
// platform layer (linked into the program) calls it.
using MessageBoxFunction = int(WINAPI*)(HWND, LPCSTR, LPCSTR, UINT);
extern "C" MessageBoxFunction g_message_box_slot asm("__imp__MessageBoxA@16");

namespace {

MessageBoxFunction g_real_message_box = nullptr;
std::string g_boxes;

int WINAPI catch_box(HWND owner, LPCSTR text, LPCSTR caption, UINT style) {
    g_boxes += std::string(caption) + ": " + text;
    if (owner != nullptr || style != MB_ICONERROR) {
        char extra[64];
        std::snprintf(extra, sizeof extra, "[owner %p, style 0x%x]", static_cast<void*>(owner), style);
        g_boxes += extra;
    }
    return IDOK;
}

// The slot's page may be read-only, so it is made writable for the store and then given its old
// protection back.
void set_slot(MessageBoxFunction function) {
    DWORD old = 0;
    VirtualProtect(&g_message_box_slot, sizeof g_message_box_slot, PAGE_READWRITE, &old);
    g_message_box_slot = function;
    VirtualProtect(&g_message_box_slot, sizeof g_message_box_slot, old, &old);
}

}  // namespace

void capture_error_boxes() {
    // Saved only once: on a second capture without a read between, the slot already holds
    // catch_box, which would be saved as the real function.
    if (g_real_message_box == nullptr) g_real_message_box = g_message_box_slot;
    g_boxes.clear();
    set_slot(&catch_box);
}

std::string captured_error_boxes() {
    if (g_real_message_box != nullptr) set_slot(g_real_message_box);
    return g_boxes;
}
#else
// Google Test allows one stderr capture at a time, so each needs its read before the next.
void capture_error_boxes() { ::testing::internal::CaptureStderr(); }

std::string captured_error_boxes() { return ::testing::internal::GetCapturedStderr(); }
#endif

}  // namespace vmheap::test
