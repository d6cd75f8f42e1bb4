// The state a log describes, as the replay rebuilds it: the handle table,
// the regions with their committed pages, the heaps with their lists; and
// the history that the reports need (lives that ended, failures).
//
// Addresses and sizes are kept 64 bits wide whatever the log's build.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "block_tables.h"
#include "usage.h"

namespace vmlog {

constexpr int kSlots = 128;                    // handle table slots
constexpr int kHandleLimit = 64;               // no handle at or above this is ever handed out
constexpr int kPoolRecords = 64;               // records in each pool
constexpr std::uint64_t kGranule = 32;         // blocks are multiples of this
constexpr std::uint64_t kSplitThreshold = 32;  // a stretch splits only when larger by more than this

enum class SlotKind { Empty, Region, Heap };

struct Slot {
    SlotKind kind = SlotKind::Empty;
    std::uint64_t record = 0;  // address of its VIRTUALMEMORY or HEAPMEMORY record
};

// The control block's layout, learnt from the first handle lines. Region
// records are 8 bytes (32-bit builds) or 16 (64-bit), heap records four
// times that; the heap pool begins where the region pool ends.
struct Geometry {
    bool known = false;
    int bits = 0;  // 32 or 64
    std::uint64_t regionBase = 0, regionEnd = 0, regionRecord = 0;
    std::uint64_t heapBase = 0, heapEnd = 0, heapRecord = 0;
    std::uint64_t blockRecord = 0;  // bytes of the list region per USEDMEMORY record
};

struct Region {
    int handle = -1;
    std::uint64_t record = 0;
    std::int64_t size = 0;          // as recorded: not rounded to pages
    std::uint64_t base = 0;         // 0 until the reservation is granted
    std::set<std::uint64_t> pages;  // committed page starts
    int takenLine = 0;              // line of the handle taken
    int heap = -1;                  // handle of the heap whose region it is, or -1
    bool dataRegion = false;        // the heap's data region, not its list region
    std::size_t life = 0;           // index into History::regions
};

struct Heap {
    int handle = -1;
    std::uint64_t record = 0;
    int dataHandle = -1;
    int listHandle = -1;
    std::uint64_t dataBase = 0, dataSize = 0;
    std::uint64_t listBase = 0, listSize = 0;
    std::uint64_t listUsed = 0;  // bytes of the list region carved into records
    // Blocks in use and free stretches tile the data region: every byte of
    // it lies in exactly one of them (heap_tiles() checks it).
    UsedBlocks used;          // oldest first (the library walks them newest first)
    FreeStretches free;       // ascending address
    std::uint64_t spare = 0;  // records on the spare list
    int lastError = 0;
    bool lastErrorKnown = true;  // false after a failure the log cannot pin on one heap
    std::uint64_t inUse = 0;     // bytes in blocks in use
    int takenLine = 0;           // line of the heap handle taken
    int createdLine = 0;
    std::size_t life = 0;  // index into History::heaps
};

struct RegionLife {
    int handle = -1;
    std::uint64_t base = 0;
    std::int64_t size = 0;
    int heap = -1;  // owning heap's handle, or -1 for a caller's region
    bool dataRegion = false;
    int takenLine = 0, releasedLine = 0;  // 0: never released
    std::uint64_t peakPages = 0;
};

struct HeapLife {
    int handle = -1;
    std::uint64_t dataSize = 0, listSize = 0;
    int createdLine = 0, releasedLine = 0;
    std::uint64_t peakInUse = 0;
    std::uint64_t allocations = 0, frees = 0, resets = 0;
};

enum class FailureKind {
    NoFitOrRefused,  // the failure line alone: no stretch fitted, or the call was refused
    ListFull,
};

struct AllocFailure {
    int line = 0;
    FailureKind kind = FailureKind::NoFitOrRefused;
    int heap = -1;              // the heap, when the log names it; -1 otherwise
    std::uint64_t request = 0;  // raised request, when the log gives it
    // Largest free stretch of each heap that may have failed, by handle.
    std::vector<std::pair<int, std::uint64_t>> largestFree;
};

// A free whose freed line no free-list line follows: the library found no
// block in use at that address in the heap named, and changed nothing. The
// log names no handle, so the kind is told from where the address lies.
enum class RefusedFree {
    OtherHeap,    // the start of a block in use, freed under another handle than its heap's
    FreedMemory,  // in a heap's free space: freed already (a double free), or never handed out
    InsideBlock,  // inside a block in use, past its start
    Foreign,      // in no heap's data region
};
constexpr int kRefusedFreeKinds = 4;

struct RefusedFrees {
    std::uint64_t count = 0;
    int firstLine = 0;               // line of the file of the first such freed line
    std::uint64_t firstAddress = 0;  // the address it freed
};

struct History {
    std::vector<RegionLife> regions;
    std::vector<HeapLife> heaps;
    std::vector<AllocFailure> allocFailures;
    std::map<std::string, std::uint64_t> failures;               // by kind, in words
    std::array<RefusedFrees, kRefusedFreeKinds> refusedFrees{};  // by RefusedFree; kept without history too
    Usage usage;                                                 // the heaps' bytes over the log
};

// A short name of each kind, for reports ("frees of freed memory"), and a
// key for machine-read output ("freed_memory").
const char* refused_free_name(RefusedFree kind);
const char* refused_free_key(RefusedFree kind);
std::uint64_t refused_free_total(const History& h);

struct State {
    bool started = false;
    bool startupFailed = false;
    bool shutDown = false;
    int shutDownLine = 0;  // line of the file of the shut-down line
    std::uint64_t pageSize = 0;
    Geometry geometry;
    std::int64_t nextHandle = 0;   // -1: none known
    std::uint64_t nextRegion = 0;  // 0: NULL
    std::uint64_t nextHeap = 0;
    std::array<Slot, kSlots> table{};
    std::map<std::uint64_t, Region> regions;  // by record address: records in use
    std::map<std::uint64_t, Heap> heaps;
    // Summed over the heaps held: bytes in blocks in use, and bytes of the
    // committed pages of their data regions.
    std::uint64_t heapBytesInUse = 0;
    std::uint64_t heapBytesCommitted = 0;
};

// Lookups by handle: NULL when the slot holds no record of that kind.
const Region* region_at(const State& s, int handle);
Region* region_at(State& s, int handle);
const Heap* heap_at(const State& s, int handle);
Heap* heap_at(State& s, int handle);

// First byte past the reservation: the recorded size raised to whole pages.
std::uint64_t reservation_end(const Region& r, std::uint64_t page);

}  // namespace vmlog
