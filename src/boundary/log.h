// The library's side of the log sink: every line goes through here, with the
// one log path of this load as the first argument.
//
// The sink takes an int for each "%d" and a uintptr_t for each "%x"; the
// helpers below are the only way arguments are passed, so a wrong width
// cannot reach its varargs.
#pragma once

#include <cstdint>
#include <type_traits>

#include "logsink.h"

namespace vmheap::log {

// Set once per load by `open` or `off`, before any other call. With the
// log off no call reaches the sink.
extern const char* g_path;
extern bool g_on;

inline void open(const char* path) {
    g_path = path;
    g_on = true;
    _InitLogFile(path);
}

// No file and no line (VMHEAP_LOG=off); a file of an earlier load is closed.
inline void off() {
    g_on = false;
    _InitLogFile(nullptr);
}

// A text without conversions, with its length known at compile time.
template <std::size_t N>
inline void text(const char (&line)[N]) {
    if (!g_on) return;
    _LogPrintOne(g_path, line, static_cast<int>(N - 1));
}

// A "%d" argument: handles, sizes and counts print as signed 32-bit values.
inline int dec(long long value) { return static_cast<int>(value); }
inline int dec(unsigned long long value) { return static_cast<int>(value); }
inline int dec(long value) { return static_cast<int>(value); }
inline int dec(unsigned long value) { return static_cast<int>(value); }
inline int dec(int value) { return value; }
inline int dec(unsigned value) { return static_cast<int>(value); }

// A "%x" argument: an address.
inline std::uintptr_t hex(const void* address) { return reinterpret_cast<std::uintptr_t>(address); }
inline std::uintptr_t hex(std::uintptr_t address) { return address; }

template <typename... Args>
inline void line(const char* format, Args... args) {
    static_assert(((std::is_same_v<Args, int> || std::is_same_v<Args, std::uintptr_t>)&&...),
                  "log arguments go through dec() or hex()");
    if (!g_on) return;
    _LogPrint(g_path, format, args...);
}

}  // namespace vmheap::log
