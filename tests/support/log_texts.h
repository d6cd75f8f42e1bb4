// Every line of mem.log that the tests spell out, written once: the text
// byte for byte as the library writes it, with the values the caller gives.
// It knows nothing of the library's sources: addresses and numbers come in
// as plain values, so a change of a text in the library shows up as a test
// failure instead of being followed silently.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

namespace vmheap::test::lines {

// "%d": the value as a signed 32-bit number.
inline std::string dec(long long value) { return std::to_string(static_cast<int>(value)); }

// An address in a line: a pointer of this process, or a plain number (the
// logs written out by hand hold a 32-bit build's addresses).
struct Address {
    std::uint64_t value;
    Address(const void* p) : value(reinterpret_cast<std::uintptr_t>(p)) {}
    template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
    Address(T v) : value(static_cast<std::uint64_t>(v)) {}
};

// "%x": lower-case hex without leading zeros, after "0x" in the texts.
inline std::string hex(Address a) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(a.value));
    return text;
}

// --- start-up and shut-down ----------------------------------------------------
inline std::string startup(std::size_t page_size) {
    return "Library is Initialized,\t one page memory is " + dec(static_cast<long long>(page_size)) +
           " bytes,\t total handle number:128,\t virtual memory number:64,\t heap memory number:64!\n";
}
inline const std::string kLibraryReleased = "Library is released!\n";

// --- handles and records ------------------------------------------------------
inline std::string region_taken(long long handle, Address record) {
    return "Getting virtual memory handle,\t handle = " + dec(handle) +
           ",\t address for virtual object = " + hex(record) + "!\n";
}
inline std::string heap_taken(long long handle, Address record) {
    return "Getting heap memory handle,\t handle = " + dec(handle) +
           ",\t address for heap object = " + hex(record) + "!\n";
}
inline std::string next_handle(long long handle) {
    return "Finding next handle,\t handle = " + dec(handle) + "!\n";
}
inline std::string next_region(Address record, Address end) {
    return "Finding empty virtual memory object,\t address = " + hex(record) +
           " , last object address = " + hex(end) + "!\n";
}
inline std::string next_heap(Address record, Address end) {
    return "Finding empty heap memory object,\t address = " + hex(record) +
           " , last object address = " + hex(end) + "!\n";
}
inline std::string region_freed(long long handle, Address record) {
    return "Freeing virtual memory object,\t handle = " + dec(handle) + " ,\t address = " + hex(record) +
           "!\n";
}
inline std::string heap_freed(long long handle, Address record) {
    return "Freeing heap memory object,\t handle = " + dec(handle) + " ,\t address = " + hex(record) + "!\n";
}
inline const std::string kRegionHandleFailed =
    "****************************Getting virtual memory handle is fail!\n";
inline const std::string kHeapObjectFailed =
    "****************************Getting heap memory object is fail!\n";

// --- regions -----------------------------------------------------------------
inline std::string reserved(long long size, Address base, Address end) {
    return "Virtual memory is reserved " + dec(size) + " bytes from " + hex(base) + " to " + hex(end) + "!\n";
}
inline std::string region_released(Address base) { return "Virtual memory is freed at " + hex(base) + "!\n"; }
// Written without a line end.
inline const std::string kReserveFailed = "****************************Virtual memory reserved is fail!";
inline std::string committed(long long handle, Address page_start) {
    return "Virtual memory occur a exception,\t handle = " + dec(handle) + ", address = " + hex(page_start) +
           "!\n";
}
inline std::string commit_failed(long long handle, Address page_start) {
    return "****************************Virtual memory committed is fail,\t handle = " + dec(handle) +
           ", address = " + hex(page_start) + "!\n";
}

// --- heaps -------------------------------------------------------------------
inline std::string heap_created(long long size, long long list, long long handle) {
    return "\t Heap is created,\t size = " + dec(size) + " bytes, list size = " + dec(list) +
           ", handle = " + dec(handle) + "!\n";
}
inline std::string heap_create_failed(long long size, long long list, long long handle) {
    return "\t *************************Heap created is fail,\t size = " + dec(size) +
           " bytes, list size = " + dec(list) + ", handle = " + dec(handle) + "!\n";
}
inline std::string heap_reset(long long handle) {
    return "\t Heap is reseted, handle = " + dec(handle) + "!\n";
}
inline std::string heap_released(long long handle) {
    return "\t Heap is released, handle = " + dec(handle) + "!\n";
}
inline std::string split(unsigned long request, unsigned long from) {
    return "\t Heap free list split " + dec(static_cast<long long>(request)) + " bytes from " +
           dec(static_cast<long long>(from)) + " bytes!\n";
}
inline std::string allocated(unsigned long size, long long handle) {
    return "\t Heap memory is allocated " + dec(static_cast<long long>(size)) +
           " bytes, handle = " + dec(handle) + "!\n";
}
inline const std::string kAllocFailed = "\t *************************Heap memory is allocated fail!\n";
inline const std::string kListFull = "\t *************************Heap list is not enough!\n";
inline std::string freed(Address block) { return "\t Heap is freed " + hex(block) + " from heap, handle!\n"; }
inline std::string inserted(Address from, Address to, unsigned long size) {
    return "\t Heap add a freed memory to free list,\t address from " + hex(from) + " to " + hex(to) +
           ", is " + dec(static_cast<long long>(size)) + "!\n";
}
inline std::string merged(Address from, Address to) {
    return "\t Heap add a freed memory to free list, and merge two memory block,\t from " + hex(from) +
           " to " + hex(to) + "!\n";
}
inline std::string resized(Address block, unsigned long from, unsigned long to, long long handle) {
    return "\t Heap memory is resized " + hex(block) + " from " + dec(static_cast<long long>(from)) +
           " bytes to " + dec(static_cast<long long>(to)) + " bytes, handle = " + dec(handle) + "!\n";
}
inline const std::string kResizeFailed = "\t *************************Heap memory is resized fail!\n";

}  // namespace vmheap::test::lines
