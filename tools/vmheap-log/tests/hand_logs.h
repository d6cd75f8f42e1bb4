// Small logs written out by hand, line by line, as the library writes them.
// The texts come from the tests' own copy of every line, not from the tool,
// so that a slip in the tool's own table shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/log_texts.h"

namespace vmlog::test {

namespace lines = vmheap::test::lines;

inline std::string startup(std::uint64_t page = 4096) { return lines::startup(page); }

// A 32-bit build's control block: region records 8 bytes apart from
// 0xa10200, heap records 32 bytes apart from 0xa10400.
constexpr std::uint64_t kRegionPool = 0xa10200, kRegionEnd = 0xa10400;
constexpr std::uint64_t kHeapPool = 0xa10400, kHeapEnd = 0xa10c00;
inline std::uint64_t region_record(int i) { return kRegionPool + 8u * static_cast<unsigned>(i); }
inline std::uint64_t heap_record(int i) { return kHeapPool + 32u * static_cast<unsigned>(i); }

// The three-block merge on a 4096-byte heap: a, b and c of 100 bytes at the
// base, base + 128 and base + 256; b freed, then a, then c; a request that
// fits nowhere; reset; release.
inline std::vector<std::string> merge_log() {
    const std::uint64_t d = 0x10000000, l = 0x10010000;
    return {
        startup(),                                         // 1
        lines::heap_taken(0, heap_record(0)),              // 2
        lines::next_handle(1),                             // 3
        lines::next_heap(heap_record(1), kHeapEnd),        // 4
        lines::region_taken(1, region_record(0)),          // 5
        lines::next_handle(2),                             // 6
        lines::next_region(region_record(1), kRegionEnd),  // 7
        lines::reserved(4096, d, d + 4096),                // 8
        lines::region_taken(2, region_record(1)),          // 9
        lines::next_handle(3),                             // 10
        lines::next_region(region_record(2), kRegionEnd),  // 11
        lines::reserved(1024, l, l + 1024),                // 12
        lines::heap_created(4096, 1024, 0),                // 13
        lines::split(128, 4096),                           // 14 a
        lines::allocated(128, 0),                          // 15
        lines::split(128, 3968),                           // 16 b
        lines::allocated(128, 0),                          // 17
        lines::split(128, 3840),                           // 18 c
        lines::allocated(128, 0),                          // 19
        lines::freed(d + 128),                             // 20 b
        lines::inserted(d + 128, d + 256, 128),            // 21
        lines::freed(d),                                   // 22 a
        lines::merged(d + 128, d + 256),                   // 23
        lines::freed(d + 256),                             // 24 c
        lines::merged(d, d + 384),                         // 25
        lines::merged(d + 384, d + 4096),                  // 26
        lines::kAllocFailed,                               // 27
        lines::heap_reset(0),                              // 28
        lines::heap_released(0),                           // 29
        lines::region_released(d),                         // 30
        lines::region_freed(1, region_record(0)),          // 31
        lines::next_handle(1),                             // 32
        lines::next_region(region_record(0), kRegionEnd),  // 33
        lines::region_released(l),                         // 34
        lines::region_freed(2, region_record(1)),          // 35
        lines::heap_freed(0, heap_record(0)),              // 36
        lines::next_handle(0),                             // 37
        lines::next_heap(heap_record(0), kHeapEnd),        // 38
        lines::kLibraryReleased,                           // 39
    };
}

// A 256-byte heap (list region of 64 bytes: four 16-byte records) filled by
// three 32-byte blocks until a fourth needs a record it cannot have; then a
// 160-byte block that needs none. Then a 16384-byte heap whose 8192-byte
// block commits two pages in the touch walk.
inline std::vector<std::uint64_t> list_full_heaps() {
    return {0x20000000, 0x20010000, 0x20100000, 0x20200000};
}
inline std::vector<std::string> list_full_log() {
    const auto base = list_full_heaps();
    const std::uint64_t d0 = base[0], l0 = base[1], d3 = base[2], l3 = base[3];
    return {
        startup(),                                         // 1
        lines::heap_taken(0, heap_record(0)),              // 2
        lines::next_handle(1),                             // 3
        lines::next_heap(heap_record(1), kHeapEnd),        // 4
        lines::region_taken(1, region_record(0)),          // 5
        lines::next_handle(2),                             // 6
        lines::next_region(region_record(1), kRegionEnd),  // 7
        lines::reserved(256, d0, d0 + 256),                // 8
        lines::region_taken(2, region_record(1)),          // 9
        lines::next_handle(3),                             // 10
        lines::next_region(region_record(2), kRegionEnd),  // 11
        lines::reserved(64, l0, l0 + 64),                  // 12
        lines::heap_created(256, 64, 0),                   // 13
        lines::split(32, 256),                             // 14
        lines::allocated(32, 0),                           // 15
        lines::split(32, 224),                             // 16
        lines::allocated(32, 0),                           // 17
        lines::split(32, 192),                             // 18
        lines::allocated(32, 0),                           // 19
        lines::split(32, 160),                             // 20
        lines::kListFull,                                  // 21
        lines::kAllocFailed,                               // 22
        lines::split(160, 160),                            // 23
        lines::allocated(160, 0),                          // 24
        lines::heap_taken(3, heap_record(1)),              // 25
        lines::next_handle(4),                             // 26
        lines::next_heap(heap_record(2), kHeapEnd),        // 27
        lines::region_taken(4, region_record(2)),          // 28
        lines::next_handle(5),                             // 29
        lines::next_region(region_record(3), kRegionEnd),  // 30
        lines::reserved(16384, d3, d3 + 16384),            // 31
        lines::region_taken(5, region_record(3)),          // 32
        lines::next_handle(6),                             // 33
        lines::next_region(region_record(4), kRegionEnd),  // 34
        lines::reserved(4096, l3, l3 + 4096),              // 35
        lines::heap_created(16384, 4096, 3),               // 36
        lines::split(8192, 16384),                         // 37
        lines::allocated(8192, 3),                         // 38
        lines::committed(4, d3 + 8192),                    // 39
        lines::committed(4, d3 + 4096),                    // 40
        lines::kLibraryReleased,                           // 41
    };
}

// A caller's regions: faults inside, a reservation refused (its line has no
// line feed, so the next acquisition shares its line of the file), a fault
// at base + size of a region of whole pages whose commit fails.
inline std::vector<std::string> region_log() {
    const std::uint64_t a = 0x20000000, b = 0x20100000;
    return {
        startup(),                                                         // 1
        lines::region_taken(0, region_record(0)),                          // 2
        lines::next_handle(1),                                             // 3
        lines::next_region(region_record(1), kRegionEnd),                  // 4
        lines::reserved(10000, a, a + 10000),                              // 5
        lines::committed(0, a + 4096),                                     // 6
        lines::committed(0, a + 8192),                                     // 7: holds base + size
        lines::region_taken(1, region_record(1)),                          // 8
        lines::next_handle(2),                                             // 9
        lines::next_region(region_record(2), kRegionEnd),                  // 10
        lines::region_freed(1, region_record(1)),                          // 11
        lines::next_handle(1),                                             // 12
        lines::next_region(region_record(1), kRegionEnd),                  // 13
        lines::kReserveFailed + lines::region_taken(1, region_record(1)),  // 14: two lines of the log
        lines::next_handle(2),                                             // 15
        lines::next_region(region_record(2), kRegionEnd),                  // 16
        lines::reserved(8192, b, b + 8192),                                // 17
        lines::commit_failed(1, b + 8192),                                 // 18
        lines::region_released(a),                                         // 19
        lines::region_freed(0, region_record(0)),                          // 20
        lines::next_handle(0),                                             // 21
        lines::next_region(region_record(0), kRegionEnd),                  // 22
        lines::kLibraryReleased,                                           // 23
    };
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l;
    return all;
}

}  // namespace vmlog::test
