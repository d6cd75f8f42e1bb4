// Helpers shared by the heap tests: the heap's lines (from the one header of
// log texts),
// the validator with scratch of the test's own, and white-box views of a
// heap's record and lists.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/handles.h"
#include "heap/validate.h"
#include "support/library_fixture.h"

namespace vmheap::test {

constexpr std::size_t kRecord = sizeof(USEDMEMORY);  // 16 on 32-bit builds

// nullptr when the heap is sound, else the broken invariant.
// The scratch is the call's own, not a thread_local: model runs validate on
// several threads at once, and in the Windows builds a thread_local with a
// destructor is destroyed at thread exit after its emulated storage was
// freed, so the destructor frees whatever another thread wrote there since.
inline const char* validate(unsigned long handle) {
    std::vector<std::uint64_t> scratch(heap_scratch_words(handle));
    return ValidateHeap(handle, scratch.data(), scratch.size());
}

// A library test that makes heaps of its own.
class HeapTest : public LibraryTest {
protected:
    // A heap of `size` bytes, its creation lines consumed.
    unsigned long create(long long size) {
        unsigned long h = INVALID_HANDLE;
        int bytes = static_cast<int>(size);
        EXPECT_EQ(HeapCreate(&h, bytes), 1);
        new_log();
        return h;
    }
};

inline HEAPMEMORY& heap_record(unsigned long handle) { return *heap_of(handle); }
inline char* data_base(unsigned long handle) {
    return static_cast<char*>(region_of(heap_of(handle)->dataHandle)->base);
}
inline char* list_base(unsigned long handle) {
    return static_cast<char*>(region_of(heap_of(handle)->listHandle)->base);
}
inline USEDMEMORY* list_record(unsigned long handle, std::size_t index) {
    return reinterpret_cast<USEDMEMORY*>(list_base(handle) + index * kRecord);
}

// (address, size) of every record of a list, head first.
using Pieces = std::vector<std::pair<const void*, unsigned long>>;
inline Pieces pieces(const USEDMEMORY* head) {
    Pieces all;
    for (const USEDMEMORY* r = head; r != nullptr; r = r->next) all.emplace_back(r->address, r->size);
    return all;
}
inline std::vector<const USEDMEMORY*> records(const USEDMEMORY* head) {
    std::vector<const USEDMEMORY*> all;
    for (const USEDMEMORY* r = head; r != nullptr; r = r->next) all.push_back(r);
    return all;
}

using lines::dec;

// The heap's lines (support/log_texts.h), under the names these tests use.
inline std::string created_line(long long size, long long list, long long handle) {
    return lines::heap_created(size, list, handle);
}
inline std::string create_failed_line(long long size, long long list, long long handle) {
    return lines::heap_create_failed(size, list, handle);
}
inline std::string reset_line(long long handle) { return lines::heap_reset(handle); }
inline std::string released_line(long long handle) { return lines::heap_released(handle); }
inline std::string split_line(unsigned long request, unsigned long from) {
    return lines::split(request, from);
}
inline std::string allocated_line(unsigned long size, long long handle) {
    return lines::allocated(size, handle);
}
using lines::kAllocFailed;
using lines::kListFull;
inline std::string freed_line(const void* block) { return lines::freed(block); }
inline std::string inserted_line(const void* from, const void* to, unsigned long size) {
    return lines::inserted(from, to, size);
}
inline std::string merged_line(const void* from, const void* to) { return lines::merged(from, to); }
inline std::string resized_line(const void* block, unsigned long from, unsigned long to, long long handle) {
    return lines::resized(block, from, to, handle);
}
using lines::kResizeFailed;
inline std::string commit_line(long long handle, const void* page_start) {
    return lines::committed(handle, reinterpret_cast<std::uintptr_t>(page_start));
}

}  // namespace vmheap::test
