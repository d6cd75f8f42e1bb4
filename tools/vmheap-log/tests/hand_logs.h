// Small logs written out by hand, line by line, as the library writes them:
// the texts below are copied byte for byte, not taken from the tool, so that
// a slip in the tool's own table shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vmlog::test {

constexpr char kStartup[] =
    "Library is Initialized,\t one page memory is %d bytes,\t total handle number:%d,\t virtual memory "
    "number:%d,\t heap memory number:%d!\n";
constexpr char kShutdown[] = "Library is released!\n";
constexpr char kRegionTaken[] =
    "Getting virtual memory handle,\t handle = %d,\t address for virtual object = 0x%x!\n";
constexpr char kHeapTaken[] =
    "Getting heap memory handle,\t handle = %d,\t address for heap object = 0x%x!\n";
constexpr char kNextHandle[] = "Finding next handle,\t handle = %d!\n";
constexpr char kNextRegion[] =
    "Finding empty virtual memory object,\t address = 0x%x , last object address = 0x%x!\n";
constexpr char kNextHeap[] =
    "Finding empty heap memory object,\t address = 0x%x , last object address = 0x%x!\n";
constexpr char kRegionBack[] = "Freeing virtual memory object,\t handle = %d ,\t address = 0x%x!\n";
constexpr char kHeapBack[] = "Freeing heap memory object,\t handle = %d ,\t address = 0x%x!\n";
constexpr char kReserved[] = "Virtual memory is reserved %d bytes from 0x%x to 0x%x!\n";
constexpr char kReserveFailed[] = "****************************Virtual memory reserved is fail!";
constexpr char kRegionFreed[] = "Virtual memory is freed at 0x%x!\n";
constexpr char kCommitted[] = "Virtual memory occur a exception,\t handle = %d, address = 0x%x!\n";
constexpr char kCommitFailed[] =
    "****************************Virtual memory committed is fail,\t handle = %d, address = 0x%x!\n";
constexpr char kCreated[] = "\t Heap is created,\t size = %d bytes, list size = %d, handle = %d!\n";
constexpr char kReset[] = "\t Heap is reseted, handle = %d!\n";
constexpr char kHeapReleased[] = "\t Heap is released, handle = %d!\n";
constexpr char kSplit[] = "\t Heap free list split %d bytes from %d bytes!\n";
constexpr char kListFull[] = "\t *************************Heap list is not enough!\n";
constexpr char kAllocated[] = "\t Heap memory is allocated %d bytes, handle = %d!\n";
constexpr char kAllocFailed[] = "\t *************************Heap memory is allocated fail!\n";
constexpr char kFreed[] = "\t Heap is freed 0x%x from heap, handle!\n";
constexpr char kInserted[] = "\t Heap add a freed memory to free list,\t address from 0x%x to 0x%x, is %d!\n";
constexpr char kMerged[] =
    "\t Heap add a freed memory to free list, and merge two memory block,\t from 0x%x to 0x%x!\n";

// The format with its "%d" and "%x" filled in, in order.
inline std::string fill(const char* format, const std::vector<std::uint64_t>& values) {
    std::string out;
    std::size_t next = 0;
    for (const char* f = format; *f != '\0'; ++f) {
        if (f[0] == '%' && (f[1] == 'd' || f[1] == 'x')) {
            char text[32];
            const std::uint64_t v = values.at(next++);
            if (f[1] == 'd') {
                std::snprintf(text, sizeof text, "%d", static_cast<int>(static_cast<std::uint32_t>(v)));
            } else {
                std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
            }
            out += text;
            ++f;
        } else {
            out += *f;
        }
    }
    return out;
}

inline std::string startup(std::uint64_t page = 4096) { return fill(kStartup, {page, 128, 64, 64}); }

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
        startup(),                                          // 1
        fill(kHeapTaken, {0, heap_record(0)}),              // 2
        fill(kNextHandle, {1}),                             // 3
        fill(kNextHeap, {heap_record(1), kHeapEnd}),        // 4
        fill(kRegionTaken, {1, region_record(0)}),          // 5
        fill(kNextHandle, {2}),                             // 6
        fill(kNextRegion, {region_record(1), kRegionEnd}),  // 7
        fill(kReserved, {4096, d, d + 4096}),               // 8
        fill(kRegionTaken, {2, region_record(1)}),          // 9
        fill(kNextHandle, {3}),                             // 10
        fill(kNextRegion, {region_record(2), kRegionEnd}),  // 11
        fill(kReserved, {1024, l, l + 1024}),               // 12
        fill(kCreated, {4096, 1024, 0}),                    // 13
        fill(kSplit, {128, 4096}),                          // 14 a
        fill(kAllocated, {128, 0}),                         // 15
        fill(kSplit, {128, 3968}),                          // 16 b
        fill(kAllocated, {128, 0}),                         // 17
        fill(kSplit, {128, 3840}),                          // 18 c
        fill(kAllocated, {128, 0}),                         // 19
        fill(kFreed, {d + 128}),                            // 20 b
        fill(kInserted, {d + 128, d + 256, 128}),           // 21
        fill(kFreed, {d}),                                  // 22 a
        fill(kMerged, {d + 128, d + 256}),                  // 23
        fill(kFreed, {d + 256}),                            // 24 c
        fill(kMerged, {d, d + 384}),                        // 25
        fill(kMerged, {d + 384, d + 4096}),                 // 26
        kAllocFailed,                                       // 27
        fill(kReset, {0}),                                  // 28
        fill(kHeapReleased, {0}),                           // 29
        fill(kRegionFreed, {d}),                            // 30
        fill(kRegionBack, {1, region_record(0)}),           // 31
        fill(kNextHandle, {1}),                             // 32
        fill(kNextRegion, {region_record(0), kRegionEnd}),  // 33
        fill(kRegionFreed, {l}),                            // 34
        fill(kRegionBack, {2, region_record(1)}),           // 35
        fill(kHeapBack, {0, heap_record(0)}),               // 36
        fill(kNextHandle, {0}),                             // 37
        fill(kNextHeap, {heap_record(0), kHeapEnd}),        // 38
        kShutdown,                                          // 39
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
        startup(),                                          // 1
        fill(kHeapTaken, {0, heap_record(0)}),              // 2
        fill(kNextHandle, {1}),                             // 3
        fill(kNextHeap, {heap_record(1), kHeapEnd}),        // 4
        fill(kRegionTaken, {1, region_record(0)}),          // 5
        fill(kNextHandle, {2}),                             // 6
        fill(kNextRegion, {region_record(1), kRegionEnd}),  // 7
        fill(kReserved, {256, d0, d0 + 256}),               // 8
        fill(kRegionTaken, {2, region_record(1)}),          // 9
        fill(kNextHandle, {3}),                             // 10
        fill(kNextRegion, {region_record(2), kRegionEnd}),  // 11
        fill(kReserved, {64, l0, l0 + 64}),                 // 12
        fill(kCreated, {256, 64, 0}),                       // 13
        fill(kSplit, {32, 256}),                            // 14
        fill(kAllocated, {32, 0}),                          // 15
        fill(kSplit, {32, 224}),                            // 16
        fill(kAllocated, {32, 0}),                          // 17
        fill(kSplit, {32, 192}),                            // 18
        fill(kAllocated, {32, 0}),                          // 19
        fill(kSplit, {32, 160}),                            // 20
        kListFull,                                          // 21
        kAllocFailed,                                       // 22
        fill(kSplit, {160, 160}),                           // 23
        fill(kAllocated, {160, 0}),                         // 24
        fill(kHeapTaken, {3, heap_record(1)}),              // 25
        fill(kNextHandle, {4}),                             // 26
        fill(kNextHeap, {heap_record(2), kHeapEnd}),        // 27
        fill(kRegionTaken, {4, region_record(2)}),          // 28
        fill(kNextHandle, {5}),                             // 29
        fill(kNextRegion, {region_record(3), kRegionEnd}),  // 30
        fill(kReserved, {16384, d3, d3 + 16384}),           // 31
        fill(kRegionTaken, {5, region_record(3)}),          // 32
        fill(kNextHandle, {6}),                             // 33
        fill(kNextRegion, {region_record(4), kRegionEnd}),  // 34
        fill(kReserved, {4096, l3, l3 + 4096}),             // 35
        fill(kCreated, {16384, 4096, 3}),                   // 36
        fill(kSplit, {8192, 16384}),                        // 37
        fill(kAllocated, {8192, 3}),                        // 38
        fill(kCommitted, {4, d3 + 8192}),                   // 39
        fill(kCommitted, {4, d3 + 4096}),                   // 40
        kShutdown,                                          // 41
    };
}

// A caller's regions: faults inside, a reservation refused (its line has no
// line feed, so the next acquisition shares its line of the file), a fault
// at base + size of a region of whole pages whose commit fails.
inline std::vector<std::string> region_log() {
    const std::uint64_t a = 0x20000000, b = 0x20100000;
    return {
        startup(),                                                   // 1
        fill(kRegionTaken, {0, region_record(0)}),                   // 2
        fill(kNextHandle, {1}),                                      // 3
        fill(kNextRegion, {region_record(1), kRegionEnd}),           // 4
        fill(kReserved, {10000, a, a + 10000}),                      // 5
        fill(kCommitted, {0, a + 4096}),                             // 6
        fill(kCommitted, {0, a + 8192}),                             // 7: holds base + size
        fill(kRegionTaken, {1, region_record(1)}),                   // 8
        fill(kNextHandle, {2}),                                      // 9
        fill(kNextRegion, {region_record(2), kRegionEnd}),           // 10
        fill(kRegionBack, {1, region_record(1)}),                    // 11
        fill(kNextHandle, {1}),                                      // 12
        fill(kNextRegion, {region_record(1), kRegionEnd}),           // 13
        kReserveFailed + fill(kRegionTaken, {1, region_record(1)}),  // 14: two lines of the log
        fill(kNextHandle, {2}),                                      // 15
        fill(kNextRegion, {region_record(2), kRegionEnd}),           // 16
        fill(kReserved, {8192, b, b + 8192}),                        // 17
        fill(kCommitFailed, {1, b + 8192}),                          // 18
        fill(kRegionFreed, {a}),                                     // 19
        fill(kRegionBack, {0, region_record(0)}),                    // 20
        fill(kNextHandle, {0}),                                      // 21
        fill(kNextRegion, {region_record(0), kRegionEnd}),           // 22
        kShutdown,                                                   // 23
    };
}

inline std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l;
    return all;
}

}  // namespace vmlog::test
