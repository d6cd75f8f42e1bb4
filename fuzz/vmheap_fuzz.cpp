// A libFuzzer target over the whole library. The input is read as a
// sequence of steps (input.h); each step calls one function of the library
// with arguments picked by the input: handles -1, 0 to 200, live, stale and
// of the wrong kind; NULL and live variables; sizes of 0, negative, huge and
// around page and granule boundaries; live, interior, freed and foreign
// block addresses; ExpFilter given exception records of several codes and
// addresses around regions. Other steps touch region pages for real inside
// guarded sections, copy between valid buffers, and detach and attach the
// library. Before each call the target works out what the call must answer
// and leave behind; after it, it checks that, then both validators and the
// handle table against what it holds (shadow.h), the failure reason
// included. At the end of each input
// the lines it made the library write must replay (log_check.h). The first
// disagreement aborts.
//
// Bounds that keep a long run healthy: a heap is at most 4 MiB, no step
// commits more than 4 MiB, an input at most 16 MiB, and the live regions
// span at most 64 GiB. A fault that the library declines would kill the
// process, so real accesses stay inside [base, base + size) of live regions
// and inside a guarded section on that region; odd codes and addresses go to
// ExpFilter directly. The platform is made to refuse only reservations,
// first-page commits and releases, never a commit on the fault path.
//
// A heap's region handles go to VirtualRelease too, which refuses them as it
// refuses an empty slot.
//
// Each input starts from a fresh library: at its end the target gives back
// everything it holds and checks that the table and its cursors are as after
// start-up. The library logs into a scratch directory of its own
// (/tmp/vmheap-fuzz-*, removed at exit; a failure names its log). Detach and
// attach empty mem.log; when no input did for a while, the target does it
// itself once the log passes 32 MiB.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "boundary/platform.h"
#include "core/handles.h"
#include "core/state.h"
#include "input.h"
#include "log_check.h"
#include "shadow.h"
#include "vmheap.h"

using namespace vmheap;
using namespace vmheap::fuzz;

namespace {

constexpr int kMaxHeapBytes = 4 << 20;
constexpr long kMaxStepPages = 1024;   // 4 MiB of 4 KiB pages
constexpr long kMaxInputPages = 4096;  // 16 MiB
constexpr std::uint64_t kMaxReserved = std::uint64_t{64} << 30;
constexpr off_t kMaxLogBytes = off_t{32} << 20;
constexpr unsigned long kLargestRequest = 0xFFFFFFE0ul;
constexpr unsigned long kGranule = 32;

Shadow& S = g_shadow;
long g_pages_left = kMaxInputPages;  // page commits this input may still cause
char g_directory[] = "/tmp/vmheap-fuzz-XXXXXX";
char g_home[4096];

long page() { return static_cast<long>(platform::page_size()); }
std::uintptr_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
void* pointer_to(std::uintptr_t a) { return reinterpret_cast<void*>(a); }
std::uintptr_t page_of(std::uintptr_t a) { return a & ~static_cast<std::uintptr_t>(page() - 1); }

// The handles the target holds of one kind.
std::vector<unsigned long> held(Held kind) {
    std::vector<unsigned long> all;
    for (unsigned long h = 0; h < kHandles; ++h) {
        if (S.held[h] == kind) all.push_back(h);
    }
    return all;
}

// One of `handles` by one byte of the input; with none, what that byte
// names when `any` (a handle below 64), else -1.
unsigned long any_of(Input& in, const std::vector<unsigned long>& handles, bool any) {
    const std::uint8_t b = in.byte();
    if (handles.empty()) return any ? b % kHandles : INVALID_HANDLE;
    return handles[b % handles.size()];
}

// A handle for a function that takes handles of kind `want` (Region or
// Heap): the right kind, the wrong kind, a heap's own regions, free, stale,
// -1, anything up to 200, and values far out of range.
unsigned long pick_handle(Input& in, Held want) {
    const Held wrong = want == Held::Region ? Held::Heap : Held::Region;
    static const unsigned long kFar[] = {64,
                                         127,
                                         128,
                                         255,
                                         0x7FFFFFFFul,
                                         0x80000000ul,
                                         0xFFFFFFFEul,
                                         0xFFFFFFFFul,
                                         1ul << 32,
                                         (1ul << 32) + 1,
                                         ULONG_MAX - 63,
                                         ULONG_MAX - 1};
    switch (in.pick(10)) {
        case 0: return INVALID_HANDLE;
        case 1: return in.byte() % 201;
        case 2:
        case 3:
        case 4: return any_of(in, held(want), true);
        case 5: return any_of(in, held(wrong), true);
        case 6: return any_of(in, held(in.pick(2) == 0 ? Held::HeapData : Held::HeapList), false);
        case 7: {
            const std::uint32_t i = in.u16();
            return S.stale.empty() ? 0 : S.stale[i % S.stale.size()];
        }
        case 8: return nth_free_handle(in.pick(3));
        default: return in.one_of(kFar);
    }
}

// A size for VirtualReserve and HeapCreate.
int pick_size(Input& in) {
    const int p = static_cast<int>(page());
    switch (in.pick(8)) {
        case 0: return 0;
        case 1: {
            const int negative[] = {-1, -32, -p, INT_MIN, -2 * p - 1};
            return in.pick(4) == 0 ? -1 - static_cast<int>(in.u16()) : in.one_of(negative);
        }
        case 2: return 1 + in.byte();
        case 3: return static_cast<int>(in.pick(9)) * p + static_cast<int>(in.pick(67)) - 33;
        case 4: return (1 + in.byte()) * 32 + static_cast<int>(in.pick(3)) - 1;
        case 5: {
            const int huge[] = {INT_MAX, INT_MAX - p + 1, 1 << 30, (1 << 30) + 1, INT_MAX & ~(p - 1)};
            return in.one_of(huge);
        }
        case 6: return 1 + static_cast<int>(in.u32() % kMaxHeapBytes);
        default: return (1 << in.pick(25)) + static_cast<int>(in.pick(3)) - 1;
    }
}

// ---------------------------------------------------------------------------
// The platform, refusing what the step picks: reservations above a size,
// the n-th commit (a reservation's first page), or every release.

struct Refusal {
    std::uint64_t reserve_above = UINT64_MAX;
    int fail_commit = 0;  // 1-based; 0: none
    bool fail_release = false;
    bool fail_allocate = false;
    int commits = 0;

    static bool hook(platform::Op op, std::size_t bytes, void* context) {
        auto& r = *static_cast<Refusal*>(context);
        switch (op) {
            case platform::Op::Reserve: return bytes > r.reserve_above;
            case platform::Op::Commit: return ++r.commits == r.fail_commit;
            case platform::Op::Release: return r.fail_release;
            case platform::Op::Allocate: return r.fail_allocate;
            case platform::Op::Register: return false;  // a refused reserve, as Reserve gives already
        }
        return false;
    }
};

// Armed for one call only: the fault path never meets it.
struct Armed {
    explicit Armed(Refusal& r) { platform::set_fail_hook(&Refusal::hook, &r); }
    ~Armed() { platform::set_fail_hook(nullptr, nullptr); }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

Refusal pick_reserve_refusal(Input& in, int size) {
    Refusal r;
    const std::uint64_t p = static_cast<std::uint64_t>(page());
    const std::uint64_t s = static_cast<std::uint64_t>(size > 0 ? size : 0);
    switch (in.pick(8)) {
        case 0: {
            const std::uint64_t limits[] = {0, p - 1, p, s / 2, s - 1, s - p, s - 2 * p - 1, s / 4 - 1};
            // Each refusal costs a call: at most a few thousand of them.
            r.reserve_above = std::max(in.one_of(limits), s - std::min(s, 2048 * p));
            break;
        }
        case 1: r.fail_commit = 1 + static_cast<int>(in.pick(2)); break;
        default: break;
    }
    return r;
}

// The size VirtualReserve ends with when reserves above `limit` bytes fail:
// one page less per refusal, until granted or no longer above 0.
// Sizes above the limit are positive, so the first size at or below it is
// also the first at or below 0 when it is not above 0: either way the last.
int shrunk(int size, std::uint64_t limit) {
    if (static_cast<std::uint64_t>(size) <= limit) return size;
    const std::uint64_t p = static_cast<std::uint64_t>(page());
    const std::uint64_t steps = (static_cast<std::uint64_t>(size) - limit + p - 1) / p;
    return static_cast<int>(static_cast<long long>(size) - static_cast<long long>(steps * p));
}

// Gives back a reservation the platform refused to release, as the library
// would have.
void release_for_library(void* base, int size) { platform::release(base, static_cast<unsigned>(size)); }

// Before each call of regions and heaps the thread's reason is set to a
// mark no call answers: a call that succeeds must leave it, and one that
// fails must replace it with its own (check_everything compares).
constexpr int kMark = -7;

void mark_reason() {
    platform::set_thread_reason(kMark);
    S.reason = kMark;
}
void expect_failure(VmheapReason reason) { S.reason = reason; }

// What a call answers for a handle that names nothing of the kind it takes
// (or for any handle, when the library is down).
VmheapReason handle_reason(unsigned long h) {
    if (!S.attached) return VMHEAP_REASON_NOT_INITIALISED;
    return h >= kHandles || S.held[h] == Held::Free ? VMHEAP_REASON_BAD_HANDLE : VMHEAP_REASON_WRONG_KIND;
}

// A release refused: no variable, or a handle that names nothing it gives back.
VmheapReason refused_release_reason(unsigned long h, bool null_variable) {
    return S.attached && null_variable ? VMHEAP_REASON_NULL_ARGUMENT : handle_reason(h);
}

// The reasons of a reservation or creation refused before anything was taken.
VmheapReason refused_argument_reason(bool null_variable, int size) {
    if (!S.attached) return VMHEAP_REASON_NOT_INITIALISED;
    if (null_variable) return VMHEAP_REASON_NULL_ARGUMENT;
    return size <= 0 ? VMHEAP_REASON_SIZE_OUT_OF_RANGE : VMHEAP_REASON_NO_HANDLE_FREE;
}

// A reservation refused by the platform: no size at all, or its first page.
VmheapReason platform_reason(int granted) {
    return granted <= 0 ? VMHEAP_REASON_NO_ADDRESS_SPACE : VMHEAP_REASON_PLATFORM_REFUSED;
}

void expect_variable(const char* name, unsigned long actual, unsigned long expected) {
    if (actual != expected)
        fail("%s is %ld, expected %ld", name, static_cast<long>(actual), static_cast<long>(expected));
}

// ---------------------------------------------------------------------------
// Regions

// What a handle variable holds before a call writes a handle into it.
constexpr unsigned long kVariableValues[] = {0, 7, INVALID_HANDLE, 12345};

void reserve_and_check(bool null_variable, int size, Refusal refusal, unsigned long variable) {
    const unsigned long before = variable;
    const int asked = size;
    set_call("VirtualReserve(%s, %d) refusing above %llu, commit %d", null_variable ? "NULL" : "&h", size,
             static_cast<unsigned long long>(refusal.reserve_above), refusal.fail_commit);

    void* base;
    mark_reason();
    {
        Armed armed(refusal);
        base = VirtualReserve(null_variable ? nullptr : &variable, size);
    }

    if (!S.attached || null_variable || asked <= 0 || free_handle_count() == 0) {
        expect_failure(refused_argument_reason(null_variable, asked));
        if (base != nullptr) fail("answered %p, expected NULL", base);
        expect_variable("the handle variable", variable, before);
        if (size != asked) fail("the size variable is %d, expected %d unchanged", size, asked);
        return;
    }
    const int granted = shrunk(asked, refusal.reserve_above);
    if (size != granted) fail("the size variable is %d, expected %d", size, granted);
    if (granted <= 0 || refusal.fail_commit == 1) {
        expect_failure(platform_reason(granted));
        if (base != nullptr) fail("answered %p, expected NULL", base);
        expect_variable("the handle variable", variable, INVALID_HANDLE);
        return;
    }
    if (base == nullptr || address_of(base) % static_cast<std::uintptr_t>(page()) != 0) {
        fail("answered %p, expected a page-aligned base", base);
    }
    expect_variable("the handle variable", variable, nth_free_handle(0));
    if (!platform::is_committed(base)) fail("the first page of region %lu is not committed", variable);
    hold_region(variable, Held::Region, base, granted);
}

void step_reserve(Input& in) {
    const bool null_variable = in.pick(16) == 0;
    int size = pick_size(in);
    if (size > 0 && S.reserved + reservation_span(size) > kMaxReserved) size = 1 + size % kMaxHeapBytes;
    const Refusal refusal = pick_reserve_refusal(in, size);
    reserve_and_check(null_variable, size, refusal, in.one_of(kVariableValues));
}

// Up to 64 small regions at once: enough to take every handle, or every
// region record, or to leave a heap too few handles. Once an input: each
// reservation is checked, and the fuzzer would otherwise stack them.
bool g_reserved_many = false;

void step_reserve_many(Input& in) {
    const unsigned count = 1 + in.pick(64);
    if (std::exchange(g_reserved_many, true)) return;
    const int size = 1 + in.byte();
    for (unsigned i = 0; i < count; ++i) {
        reserve_and_check(false, size, Refusal{}, 0);
        check_everything();
    }
}

void step_release(Input& in) {
    const bool null_variable = in.pick(16) == 0;
    unsigned long variable = pick_handle(in, Held::Region);
    Refusal refusal;
    refusal.fail_release = in.pick(8) == 0;
    const unsigned long before = variable;
    set_call("VirtualRelease(%s = %ld)%s", null_variable ? "NULL" : "&h", static_cast<long>(variable),
             refusal.fail_release ? " refusing the release" : "");
    mark_reason();
    {
        Armed armed(refusal);
        VirtualRelease(null_variable ? nullptr : &variable);
    }
    if (!S.attached || null_variable || before >= kHandles || S.held[before] != Held::Region) {
        expect_failure(refused_release_reason(before, null_variable));
        expect_variable("the handle variable", variable, before);
        return;
    }
    // A refused release still gives the handle back; the memory stays mapped.
    expect_variable("the handle variable", variable, INVALID_HANDLE);
    if (refusal.fail_release) release_for_library(S.regions[before].base, S.regions[before].size);
    give_back(before);
}

// An address around a region: inside, at its ends, at and past its
// reservation's end, and a few that lie nowhere near.
std::uintptr_t pick_address(Input& in, const RegionShadow& r) {
    const std::uintptr_t base = address_of(r.base);
    const std::uintptr_t end = base + static_cast<unsigned>(r.size);
    const std::uintptr_t reservation_end = (end + page() - 1) & ~static_cast<std::uintptr_t>(page() - 1);
    switch (in.pick(13)) {
        case 0: return base - 1;
        case 1: return base;
        case 2:
        case 3: return base + in.u32() % static_cast<unsigned>(r.size);
        case 4: return end - 1;
        case 5: return end;
        case 6: return end + 1;
        case 7: return reservation_end - 1;
        case 8: return reservation_end;
        case 9: return reservation_end + static_cast<std::uintptr_t>(page());
        case 10: return 0;
        case 11: return UINTPTR_MAX;
        default: return static_cast<std::uintptr_t>(in.u64());
    }
}

// Any live region of the target's, its own or a heap's.
unsigned long pick_region(Input& in) {
    std::vector<unsigned long> all;
    for (unsigned long h = 0; h < kHandles; ++h) {
        if (S.held[h] == Held::Region || S.held[h] == Held::HeapData || S.held[h] == Held::HeapList) {
            all.push_back(h);
        }
    }
    return any_of(in, all, false);
}

// ExpFilter called directly, with a record built here.
void step_filter(Input& in) {
    const unsigned long handle = pick_handle(in, Held::Region);
    const unsigned long around =
        handle < kHandles && S.held[handle] != Held::Free && S.held[handle] != Held::Heap ? handle
                                                                                          : pick_region(in);
    static const std::uint32_t kCodes[] = {EXCEPTION_ACCESS_VIOLATION, EXCEPTION_ACCESS_VIOLATION,
                                           EXCEPTION_IN_PAGE_ERROR, 0, 0x80000003u};
    EXCEPTION_RECORD record{};
    record.ExceptionCode = in.pick(8) == 0 ? in.u32() : in.one_of(kCodes);
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = in.pick(2);
    record.ExceptionInformation[1] =
        around != INVALID_HANDLE ? pick_address(in, S.regions[around]) : in.u64();
    _EXCEPTION_POINTERS pointers{&record, nullptr};
    _EXCEPTION_POINTERS no_record{nullptr, nullptr};
    const unsigned form = in.pick(8);  // 0: NULL pointers, 1: no record, else the record
    _EXCEPTION_POINTERS* given = form == 0 ? nullptr : form == 1 ? &no_record : &pointers;

    const std::uintptr_t a = record.ExceptionInformation[1];
    bool accept = false;
    if (S.attached && handle < kHandles && given == &pointers &&
        record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && S.held[handle] != Held::Free &&
        S.held[handle] != Held::Heap) {
        const RegionShadow& r = S.regions[handle];
        const std::uintptr_t base = address_of(r.base), end = base + static_cast<unsigned>(r.size);
        const std::uintptr_t reservation_end = (end + page() - 1) & ~static_cast<std::uintptr_t>(page() - 1);
        // A page committed already is declined: only a first touch is taken.
        accept =
            a >= base && a <= end && page_of(a) < reservation_end && !platform::is_committed(pointer_to(a));
    }
    set_call("ExpFilter(%ld, code 0x%x, address 0x%llx, form %u)", static_cast<long>(handle),
             record.ExceptionCode, static_cast<unsigned long long>(a), form);
    const int verdict = ExpFilter(handle, given);
    if (verdict != (accept ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH)) {
        fail("answered %d, expected %d", verdict, accept ? -1 : 0);
    }
    if (accept) {
        --g_pages_left;
        if (!platform::is_committed(pointer_to(a)))
            fail("the filter accepted, but the page is not committed");
    }
}

volatile unsigned char g_read;  // where touches read to: no read is dropped

// A filter that takes nothing: 0 or 1, both offer the fault further out.
int decline(void* context, _EXCEPTION_POINTERS*) {
    return static_cast<int>(reinterpret_cast<std::uintptr_t>(context));
}

// A real access to a page of a live region, inside a guarded section on
// that region, with at times a section inside it that declines: the fault
// must reach the outer one. A heap's regions are only read.
void step_touch(Input& in) {
    const unsigned long h = pick_region(in);
    if (!S.attached || h == INVALID_HANDLE || g_pages_left <= 0) return;
    const RegionShadow& r = S.regions[h];
    const unsigned size = static_cast<unsigned>(r.size);
    const unsigned p = static_cast<unsigned>(page());
    unsigned offset = 0;
    switch (in.pick(8)) {
        case 0: offset = 0; break;
        case 1: offset = p - 1; break;
        case 2: offset = p; break;
        case 3: offset = size - 1; break;
        case 4: offset = (size - 1) & ~(p - 1); break;  // the last page's first byte
        case 5: offset = in.pick(64) * p; break;
        default: offset = in.u32(); break;
    }
    offset %= size;
    const bool write = S.held[h] == Held::Region && in.pick(2) == 0;
    const unsigned inner = in.pick(4);  // 0, 1: none; 2: ExpFilter on another handle; 3: a declining filter
    const unsigned long other = in.byte() % kHandles;
    auto* at = static_cast<volatile unsigned char*>(r.base) + offset;
    const unsigned char value = static_cast<unsigned char>(in.byte() | 1);
    auto access = [&] {
        if (write) {
            *at = value;
        } else {
            g_read = *at;
        }
    };
    set_call("%s region %lu at offset %u, inner section %u (%lu)", write ? "write to" : "read from", h,
             offset, inner, other);
    {
        GuardedSection outer(h);
        if (inner == 2 && other != h) {
            GuardedSection wrong(other);
            access();
        } else if (inner == 3) {
            GuardedSection declining(&decline, pointer_to(in.pick(2)));
            access();
        } else {
            access();
        }
    }
    --g_pages_left;
    if (!platform::is_committed(const_cast<unsigned char*>(at))) fail("the touched page is not committed");
    if (write && *at != value) fail("the byte written reads back as %u, not %u", *at, value);
}

// ---------------------------------------------------------------------------
// Heaps

void create_and_check(bool null_variable, int size, Refusal refusal, unsigned long variable) {
    const unsigned long before = variable;
    const int asked = size;
    const unsigned free = free_handle_count();
    set_call("HeapCreate(%s, %d) refusing above %llu, commit %d", null_variable ? "NULL" : "&h", size,
             static_cast<unsigned long long>(refusal.reserve_above), refusal.fail_commit);
    int created;
    mark_reason();
    {
        Armed armed(refusal);
        created = HeapCreate(null_variable ? nullptr : &variable, size);
    }

    auto refused = [&](unsigned long expected_variable, int expected_size, VmheapReason reason) {
        expect_failure(reason);
        if (created != 0) fail("answered %d, expected 0", created);
        expect_variable("the handle variable", variable, expected_variable);
        if (size != expected_size) fail("the size variable is %d, expected %d", size, expected_size);
    };
    constexpr VmheapReason kNoHandle = VMHEAP_REASON_NO_HANDLE_FREE;
    if (!S.attached || null_variable || asked <= 0 || free == 0) {
        return refused(before, asked, refused_argument_reason(null_variable, asked));
    }
    if (free == 1) return refused(INVALID_HANDLE, asked, kNoHandle);  // no handle left for the data region
    const int data = shrunk(asked, refusal.reserve_above);
    if (data <= 0 || refusal.fail_commit == 1) return refused(INVALID_HANDLE, data, platform_reason(data));
    // The list size is looked at before a handle is taken for it.
    if (data / 4 == 0) return refused(INVALID_HANDLE, data, VMHEAP_REASON_SIZE_OUT_OF_RANGE);
    if (free == 2) return refused(INVALID_HANDLE, data, kNoHandle);
    const int list = shrunk(data / 4, refusal.reserve_above);
    if (list <= 0 || refusal.fail_commit == 2) return refused(INVALID_HANDLE, data, platform_reason(list));

    if (created != 1) fail("answered %d, expected 1", created);
    expect_variable("the handle variable", variable, nth_free_handle(0));
    if (size != data) fail("the size variable is %d, expected %d", size, data);
    const HEAPMEMORY* heap = heap_of(variable);
    if (heap == nullptr) fail("no heap under the handle answered");
    expect_variable("the data region's handle", heap->dataHandle, nth_free_handle(1));
    expect_variable("the list region's handle", heap->listHandle, nth_free_handle(2));
    const VIRTUALMEMORY* data_region = region_of(heap->dataHandle);
    const VIRTUALMEMORY* list_region = region_of(heap->listHandle);
    if (data_region == nullptr || list_region == nullptr) fail("the heap's regions are missing");
    if (list_region->size != list) fail("the list region has %d bytes, expected %d", list_region->size, list);
    hold_heap(variable, heap->dataHandle, data_region->base, data, heap->listHandle, list_region->base, list);
}

void step_create(Input& in) {
    const bool null_variable = in.pick(16) == 0;
    int size = pick_size(in);
    // The validator's work grows with the heap: larger sizes come down to a
    // few pages above the bound, and the platform refuses them down to it.
    // (Shrinking from 2 GiB would take half a million refusals.)
    if (size > kMaxHeapBytes) size = kMaxHeapBytes + size % static_cast<int>(8 * page());
    Refusal refusal = pick_reserve_refusal(in, size);
    refusal.reserve_above =
        std::min<std::uint64_t>(refusal.reserve_above, kMaxHeapBytes - in.pick(3) * 1000u);
    create_and_check(null_variable, size, refusal, in.one_of(kVariableValues));
}

void step_heap_release(Input& in) {
    const bool null_variable = in.pick(16) == 0;
    unsigned long variable = pick_handle(in, Held::Heap);
    Refusal refusal;
    refusal.fail_release = in.pick(8) == 0;
    const unsigned long before = variable;
    set_call("HeapRelease(%s = %ld)%s", null_variable ? "NULL" : "&h", static_cast<long>(variable),
             refusal.fail_release ? " refusing the releases" : "");
    mark_reason();
    {
        Armed armed(refusal);
        HeapRelease(null_variable ? nullptr : &variable);
    }
    if (!S.attached || null_variable || before >= kHandles || S.held[before] != Held::Heap) {
        expect_failure(refused_release_reason(before, null_variable));
        expect_variable("the handle variable", variable, before);
        return;
    }
    expect_variable("the handle variable", variable, INVALID_HANDLE);
    if (refusal.fail_release) {
        const HeapShadow& heap = S.heaps[before];
        release_for_library(S.regions[heap.data].base, S.regions[heap.data].size);
        release_for_library(S.regions[heap.list].base, S.regions[heap.list].size);
    }
    forget_heap(before);
}

HeapShadow* shadow_heap(unsigned long h) {
    return S.attached && h < kHandles && S.held[h] == Held::Heap ? &S.heaps[h] : nullptr;
}

void step_reset(Input& in) {
    const unsigned long h = pick_handle(in, Held::Heap);
    set_call("HeapReset(%ld)", static_cast<long>(h));
    mark_reason();
    HeapReset(h);
    if (shadow_heap(h) == nullptr) expect_failure(handle_reason(h));
    if (HeapShadow* heap = shadow_heap(h)) {
        for (const Block& block : heap->blocks) S.freed.push_back(block.address);
        heap->blocks.clear();
        heap->lastError = 0;
        heap->walk = Walk{};
    }
}

// What HeapAlloc must answer, worked out from the free list before the
// call: the smallest stretch that holds the raised request, the lowest
// among equals, split when more than 32 bytes would be left.
struct AllocGuess {
    void* address = nullptr;
    unsigned long size = 0;
    unsigned long error = 0;                   // the heap's last error afterwards
    VmheapReason reason = VMHEAP_REASON_NONE;  // when no address is answered
};

AllocGuess guess_alloc(unsigned long h, unsigned long request) {
    AllocGuess guess;
    const HeapShadow* shadow = shadow_heap(h);
    guess.reason = VMHEAP_REASON_SIZE_OUT_OF_RANGE;
    if (shadow == nullptr) {
        // A request of 0 is refused before the handle is looked at.
        if (request != 0 || !S.attached) guess.reason = handle_reason(h);
        return guess;
    }
    guess.error = shadow->lastError;  // a refused argument leaves it alone
    if (request == 0) return guess;
    if (request > kLargestRequest) {
        guess.error = HEAP_ERROR_NO_FIT;
        return guess;
    }
    const unsigned long raised = (request + kGranule - 1) & ~(kGranule - 1);
    const HEAPMEMORY& heap = *heap_of(h);
    const USEDMEMORY* best = nullptr;
    for (const USEDMEMORY* r = heap.freeList; r != nullptr; r = r->next) {
        if (r->size >= raised && (best == nullptr || r->size < best->size)) best = r;
    }
    if (best == nullptr) {
        guess.error = HEAP_ERROR_NO_FIT;
        guess.reason = VMHEAP_REASON_NO_FIT;
        return guess;
    }
    if (raised + 32 < best->size) {
        const unsigned long list_bytes = static_cast<unsigned>(S.regions[shadow->list].size);
        if (heap.spareList == nullptr && heap.listUsed + sizeof(USEDMEMORY) > list_bytes) {
            guess.error = HEAP_ERROR_LIST_FULL;
            guess.reason = VMHEAP_REASON_LIST_FULL;
            return guess;
        }
        guess.size = raised;
    } else {
        guess.size = best->size;
    }
    guess.address = best->address;
    return guess;
}

// A request for HeapAlloc: 0, small, around granules and pages, above the
// largest the rounding allows, and sizes of the heap's own free stretches
// around the split threshold.
unsigned long pick_request(Input& in, unsigned long h) {
    const unsigned long p = static_cast<unsigned long>(page());
    switch (in.pick(8)) {
        case 0: return 0;
        case 1: return 1 + in.byte();
        case 2: return in.byte() * kGranule + in.pick(3) - 1;
        case 3: return in.pick(9) * p + in.pick(67) - 33;
        case 4: {
            static const unsigned long kHuge[] = {kLargestRequest, kLargestRequest + 1, 0xFFFFFFFFul,
                                                  1ul << 32,       (1ul << 32) + 32,    ULONG_MAX,
                                                  0x80000000ul,    0x7FFFFFFFul};
            return in.one_of(kHuge);
        }
        case 5: {
            const HeapShadow* shadow = shadow_heap(h);
            if (shadow == nullptr) return in.byte();
            std::vector<unsigned long> stretches;
            for (const USEDMEMORY* r = heap_of(h)->freeList; r != nullptr; r = r->next)
                stretches.push_back(r->size);
            stretches.push_back(static_cast<unsigned>(S.regions[shadow->data].size));
            const long around[] = {-64, -33, -32, -31, 0, 0, 1};
            return stretches[in.byte() % stretches.size()] + static_cast<unsigned long>(in.one_of(around));
        }
        case 6: return 1 + in.u32() % (4u << 20);
        default: return kGranule * (1 + in.pick(16));
    }
}

void step_alloc(Input& in) {
    const unsigned long h = pick_handle(in, Held::Heap);
    unsigned long request = pick_request(in, h);
    AllocGuess guess = guess_alloc(h, request);
    // The touch walk commits up to one page per page of the block.
    const long pages = static_cast<long>(guess.size / static_cast<unsigned long>(page())) + 2;
    if (guess.address != nullptr && (pages > kMaxStepPages || pages > g_pages_left)) {
        request = 1 + request % 256;
        guess = guess_alloc(h, request);
    }
    set_call("HeapAlloc(%ld, %lu)", static_cast<long>(h), request);
    mark_reason();
    void* block = HeapAlloc(h, request);
    if (guess.address == nullptr) expect_failure(guess.reason);
    HeapShadow* heap = shadow_heap(h);
    if (block != guess.address) fail("answered %p, expected %p", block, guess.address);
    if (heap == nullptr) return;
    heap->lastError = guess.error;
    if (block == nullptr) return;
    g_pages_left -= static_cast<long>(guess.size / static_cast<unsigned long>(page())) + 1;
    heap->blocks.push_back({block, guess.size});
    // The walk commits every page of the block before it is answered: its
    // first pages and its last one are probed.
    const std::uintptr_t first = page_of(address_of(block)),
                         last = page_of(address_of(block) + guess.size - 1);
    const std::uintptr_t probed = first + 16 * static_cast<std::uintptr_t>(page());
    for (std::uintptr_t at = first; at <= last && at < probed; at += static_cast<std::uintptr_t>(page())) {
        if (!platform::is_committed(pointer_to(at)))
            fail("page %p of the block is not committed", pointer_to(at));
    }
    if (!platform::is_committed(pointer_to(last))) fail("the last page of the block is not committed");
}

// A block address for HeapFree: live (of this heap or another), inside a
// live block, freed, or foreign.
void* pick_block(Input& in, unsigned long h) {
    std::vector<const Block*> live;
    const HeapShadow* own = shadow_heap(h);
    const bool any_heap = own == nullptr || in.pick(4) == 0;
    for (unsigned long other : held(Held::Heap)) {
        if (!any_heap && own != &S.heaps[other]) continue;
        for (const Block& block : S.heaps[other].blocks) live.push_back(&block);
    }
    static unsigned char foreign[64];
    const unsigned kind = in.pick(8);
    const std::uint32_t i = kind == 0 || kind == 7 ? 0 : in.u16();
    switch (kind) {
        case 0: return nullptr;
        case 1:
        case 2:
        case 3: return live.empty() ? foreign : live[i % live.size()]->address;
        case 4: {
            if (live.empty()) return foreign + 1;
            const Block& block = *live[i % live.size()];
            const unsigned long offsets[] = {1, kGranule, block.size - 1, block.size};
            const unsigned long offset = in.pick(4) == 0 ? 1 + in.u32() % block.size : in.one_of(offsets);
            return static_cast<char*>(block.address) + offset;
        }
        case 5:
        case 6: return S.freed.empty() ? foreign : S.freed[i % S.freed.size()];
        default: {
            switch (in.pick(3)) {
                case 0: return foreign;
                case 1: return pointer_to(static_cast<std::uintptr_t>(in.u64()));
                default: {
                    const unsigned long region = pick_region(in);
                    return region != INVALID_HANDLE ? S.regions[region].base : foreign;
                }
            }
        }
    }
}

void step_free(Input& in) {
    const unsigned long h = pick_handle(in, Held::Heap);
    const bool null_variable = in.pick(16) == 0;
    void* variable = pick_block(in, h);
    void* const before = variable;
    set_call("HeapFree(%ld, %s = %p)", static_cast<long>(h), null_variable ? "NULL" : "&p", variable);
    mark_reason();
    HeapFree(h, null_variable ? nullptr : &variable);
    HeapShadow* heap = null_variable ? nullptr : shadow_heap(h);
    std::size_t i = 0;
    while (heap != nullptr && i < heap->blocks.size() && heap->blocks[i].address != before) ++i;
    if (heap == nullptr || before == nullptr || i == heap->blocks.size()) {
        // A variable that holds NULL asks nothing, of a library that is up.
        if (!S.attached || null_variable || before != nullptr) {
            expect_failure(!S.attached       ? VMHEAP_REASON_NOT_INITIALISED
                           : null_variable   ? VMHEAP_REASON_NULL_ARGUMENT
                           : heap == nullptr ? handle_reason(h)
                                             : VMHEAP_REASON_NOT_IN_USE);
        }
        if (variable != before) fail("the block variable is %p, expected %p unchanged", variable, before);
        return;
    }
    if (variable != nullptr) fail("the block variable is %p, expected NULL", variable);
    heap->blocks.erase(heap->blocks.begin() + static_cast<long>(i));
    S.freed.push_back(before);
    Walk& walk = heap->walk;
    if (walk.state == Walk::Known) {
        if (walk.at == before) {
            walk = Walk{};
            walk.state = Walk::Unknown;
        } else {
            for (std::size_t k = 0; k < walk.rest.size(); ++k) {
                if (walk.rest[k] == before) {
                    walk.rest.erase(walk.rest.begin() + static_cast<long>(k));
                    break;
                }
            }
        }
    }
}

// What HeapResize must answer, worked out from the lists before the call:
// the request raised to granules within the block and the free stretch
// after it, that stretch's last granule taken too when less would be left;
// a shrink before a block in use needs a record.
struct ResizeGuess {
    unsigned long size = 0;   // the block's size afterwards; 0 when refused
    unsigned long error = 0;  // the heap's last error afterwards
    VmheapReason reason = VMHEAP_REASON_NONE;
};

ResizeGuess guess_resize(unsigned long h, const void* block, unsigned long request) {
    ResizeGuess guess;
    const HeapShadow* shadow = shadow_heap(h);
    if (shadow == nullptr) {
        guess.reason = handle_reason(h);
        return guess;
    }
    guess.error = shadow->lastError;
    if (block == nullptr) {
        guess.reason = VMHEAP_REASON_NULL_ARGUMENT;
        return guess;
    }
    if (request == 0 || request > kLargestRequest) {
        if (request != 0) guess.error = HEAP_ERROR_NO_FIT;
        guess.reason = VMHEAP_REASON_SIZE_OUT_OF_RANGE;
        return guess;
    }
    const Block* own = nullptr;
    for (const Block& b : shadow->blocks) own = b.address == block ? &b : own;
    if (own == nullptr) {
        guess.reason = VMHEAP_REASON_NOT_IN_USE;
        return guess;
    }
    const HEAPMEMORY& heap = *heap_of(h);
    const USEDMEMORY* after = nullptr;
    for (const USEDMEMORY* r = heap.freeList; r != nullptr; r = r->next) {
        if (r->address == static_cast<const char*>(block) + own->size) after = r;
    }
    const unsigned long room = own->size + (after != nullptr ? after->size : 0);
    const unsigned long raised = (request + kGranule - 1) & ~(kGranule - 1);
    if (raised > room) {
        guess.error = HEAP_ERROR_NO_FIT;
        guess.reason = VMHEAP_REASON_NO_FIT;
        return guess;
    }
    const unsigned long size = room - raised < kGranule ? room : raised;
    const unsigned long list_bytes = static_cast<unsigned>(S.regions[shadow->list].size);
    if (size < own->size && after == nullptr && heap.spareList == nullptr &&
        heap.listUsed + sizeof(USEDMEMORY) > list_bytes) {
        guess.error = HEAP_ERROR_LIST_FULL;
        guess.reason = VMHEAP_REASON_LIST_FULL;
        return guess;
    }
    guess.size = size;
    return guess;
}

// A resize in place of a block of the heap (or of any address pick_block
// gives), then the size of another address asked.
void step_resize(Input& in) {
    const unsigned long h = pick_handle(in, Held::Heap);
    void* const block = pick_block(in, h);
    unsigned long request = pick_request(in, h);
    HeapShadow* heap = shadow_heap(h);
    Block* own = nullptr;
    for (std::size_t i = 0; heap != nullptr && i < heap->blocks.size(); ++i) {
        if (heap->blocks[i].address == block) own = &heap->blocks[i];
    }
    ResizeGuess guess = guess_resize(h, block, request);
    // A grow commits up to one page per page it gains.
    const unsigned long old_size = own != nullptr ? own->size : 0;
    auto pages_of = [&](const ResizeGuess& g) {
        if (g.size <= old_size) return 0l;
        return static_cast<long>((g.size - old_size) / static_cast<unsigned long>(page())) + 2;
    };
    if (pages_of(guess) > kMaxStepPages || pages_of(guess) > g_pages_left) {
        request = 1 + request % 256;
        guess = guess_resize(h, block, request);
    }
    set_call("HeapResize(%ld, %p, %lu)", static_cast<long>(h), block, request);
    mark_reason();
    const int answer = HeapResize(h, block, request);
    if (guess.size == 0) expect_failure(guess.reason);
    const int expected_answer = guess.size != 0 ? 1 : 0;
    if (answer != expected_answer) fail("answered %d, expected %d", answer, expected_answer);
    if (heap != nullptr) heap->lastError = guess.error;
    if (answer == 1) {
        g_pages_left -= pages_of(guess);
        own->size = guess.size;
        const std::uintptr_t last = page_of(address_of(block) + guess.size - 1);
        if (!platform::is_committed(pointer_to(last))) fail("the last page of the block is not committed");
    }

    void* const asked = pick_block(in, h);
    unsigned long expected = 0;
    for (std::size_t i = 0; heap != nullptr && asked != nullptr && i < heap->blocks.size(); ++i) {
        if (heap->blocks[i].address == asked) expected = heap->blocks[i].size;
    }
    set_call("HeapBlockSize(%ld, %p)", static_cast<long>(h), asked);
    mark_reason();
    const unsigned long size = HeapBlockSize(h, asked);
    if (expected == 0) {
        expect_failure(heap == nullptr    ? handle_reason(h)
                       : asked == nullptr ? VMHEAP_REASON_NULL_ARGUMENT
                                          : VMHEAP_REASON_NOT_IN_USE);
    }
    if (size != expected) fail("answered %lu, expected %lu", size, expected);
}

// The record a walk step answered: the block expected, or NULL.
void expect_record(const USEDMEMORY* record, void* address, const HeapShadow& heap) {
    if (address == nullptr) {
        if (record != nullptr) fail("answered the record of %p, expected NULL", record->address);
        return;
    }
    if (record == nullptr || record->address != address) {
        fail("answered %p, expected the record of block %p", record != nullptr ? record->address : nullptr,
             address);
    }
    for (const Block& block : heap.blocks) {
        if (block.address == address && block.size != record->size) {
            fail("the record shows %lu bytes, the block has %lu", record->size, block.size);
        }
    }
}

void step_head(Input& in) {
    const unsigned long h = pick_handle(in, Held::Heap);
    set_call("GetMemoryListHead(%ld)", static_cast<long>(h));
    mark_reason();
    const USEDMEMORY* record = GetMemoryListHead(h);
    HeapShadow* heap = shadow_heap(h);
    if (heap == nullptr) {
        expect_failure(handle_reason(h));
        if (record != nullptr) fail("answered a record for no heap");
        return;
    }
    Walk& walk = heap->walk;
    walk = Walk{};
    if (!heap->blocks.empty()) {
        walk.state = Walk::Known;
        walk.at = heap->blocks.back().address;
        for (std::size_t i = heap->blocks.size() - 1; i-- > 0;) walk.rest.push_back(heap->blocks[i].address);
    }
    expect_record(record, walk.at, *heap);
}

void step_next(Input& in) {
    const unsigned long h = pick_handle(in, Held::Heap);
    set_call("GetMemoryListNext(%ld)", static_cast<long>(h));
    mark_reason();
    const USEDMEMORY* record = GetMemoryListNext(h);
    HeapShadow* heap = shadow_heap(h);
    if (heap == nullptr) {
        expect_failure(handle_reason(h));
        if (record != nullptr) fail("answered a record for no heap");
        return;
    }
    Walk& walk = heap->walk;
    switch (walk.state) {
        case Walk::Idle: expect_record(record, nullptr, *heap); return;
        case Walk::Known:
            if (walk.rest.empty()) {
                expect_record(record, nullptr, *heap);
                walk = Walk{};
            } else {
                expect_record(record, walk.rest.front(), *heap);
                walk.at = walk.rest.front();
                walk.rest.erase(walk.rest.begin());
            }
            return;
        case Walk::Unknown:
            if (record == nullptr) walk = Walk{};
            return;
    }
}

void step_error(Input& in) {
    const unsigned long h = pick_handle(in, Held::Heap);
    set_call("GetZentError(%ld)", static_cast<long>(h));
    mark_reason();
    const unsigned long error = GetZentError(h);
    const HeapShadow* heap = shadow_heap(h);
    if (heap == nullptr) expect_failure(handle_reason(h));
    const unsigned long expected = heap != nullptr ? heap->lastError : 0;
    if (error != expected) fail("answered %lu, expected %lu", error, expected);
}

// ---------------------------------------------------------------------------
// Copies, on valid buffers only: they trust their ranges.

unsigned char g_source[8192];
unsigned char g_target[8192];
unsigned char g_before[8192];

using Copy = int (*)(void*, void*, int);

// Copies `count` bytes and checks the answer and the bytes: the range
// copied, and (for the target buffer) nothing else.
// `null_end` 1 passes a NULL destination, 2 a NULL source.
void copy_and_check(Copy copy, void* to, void* from, int count, unsigned null_end) {
    std::memcpy(g_before, g_target, sizeof g_target);
    const int answer = copy(null_end == 1 ? nullptr : to, null_end == 2 ? nullptr : from, count);
    if (null_end != 0) {
        if (answer != 0) fail("answered %d for a NULL pointer, expected 0", answer);
        if (std::memcmp(g_before, g_target, sizeof g_target) != 0) fail("a refused copy wrote");
        return;
    }
    if (answer != 1) fail("answered %d, expected 1", answer);
    if (count > 0 && std::memcmp(to, from, static_cast<std::size_t>(count)) != 0) fail("the copy differs");
    const auto* t = static_cast<unsigned char*>(to);
    if (t < g_target || t >= g_target + sizeof g_target) return;
    const std::size_t begin = static_cast<std::size_t>(t - g_target);
    const std::size_t end = begin + static_cast<std::size_t>(count > 0 ? count : 0);
    if (std::memcmp(g_before, g_target, begin) != 0 ||
        std::memcmp(g_before + end, g_target + end, sizeof g_target - end) != 0) {
        fail("the copy wrote outside its range");
    }
}

void step_copy(Input& in) {
    const Copy copy = in.pick(2) == 0 ? &mmx_CopyMemory : &mmx_CopyMemory_test;
    const char* name = copy == &mmx_CopyMemory ? "mmx_CopyMemory" : "mmx_CopyMemory_test";
    const unsigned null_end = in.pick(32) < 2 ? 1 + in.pick(2) : 0;
    for (std::size_t i = 0; i < sizeof g_source; ++i) g_source[i] = static_cast<unsigned char>(i * 7 + 3);
    const unsigned form = in.pick(4);
    if (form == 0 || !S.attached) {  // buffer to buffer, any alignment
        const unsigned to = in.u16() % 4096, from = in.u16() % 4096;
        const int count = static_cast<int>(in.u16() % 4097) - static_cast<int>(in.pick(3));
        set_call("%s(target + %u, source + %u, %d)", name, to, from, count);
        return copy_and_check(copy, g_target + to, g_source + from, count, null_end);
    }
    if (form == 1) {  // block to block
        std::vector<const Block*> live;
        for (unsigned long h : held(Held::Heap)) {
            for (const Block& block : S.heaps[h].blocks) live.push_back(&block);
        }
        if (live.size() < 2) return;
        const Block& to = *live[in.u16() % live.size()];
        const Block& from = *live[in.u16() % live.size()];
        if (&to == &from) return;
        const unsigned long most = std::min<unsigned long>(std::min(to.size, from.size), 1ul << 20);
        const int count = static_cast<int>(in.u32() % (most + 1));
        set_call("%s(block %p, block %p, %d)", name, to.address, from.address, count);
        return copy_and_check(copy, to.address, from.address, count, null_end);
    }
    // A region and a buffer, or two regions, inside guarded sections: the
    // copy's own faults commit the pages.
    const unsigned long region = pick_region(in);
    if (region == INVALID_HANDLE) return;
    const RegionShadow& r = S.regions[region];
    const unsigned size = static_cast<unsigned>(r.size);
    const unsigned offset = in.u32() % size;
    if (g_pages_left <= 2) return;
    const unsigned most = std::min<unsigned>({size - offset, static_cast<unsigned>(sizeof g_target),
                                              static_cast<unsigned>((g_pages_left - 2) * page())});
    const int count = static_cast<int>(in.u32() % (most + 1));
    g_pages_left -= count / page() + 2;
    char* const at = static_cast<char*>(r.base) + offset;
    GuardedSection guard(region);
    if (form == 2 || S.held[region] != Held::Region) {  // from the region into the buffer
        set_call("%s(target, region %lu + %u, %d)", name, region, offset, count);
        return copy_and_check(copy, g_target, at, count, null_end);
    }
    // Into the region, from the buffer or from another region.
    const unsigned long other = pick_region(in);
    if (other == region || other == INVALID_HANDLE || in.pick(2) == 0) {
        set_call("%s(region %lu + %u, source, %d)", name, region, offset, count);
        return copy_and_check(copy, at, g_source, count, null_end);
    }
    const RegionShadow& o = S.regions[other];
    const unsigned from = static_cast<unsigned>(o.size) > static_cast<unsigned>(count)
                              ? in.u32() % (static_cast<unsigned>(o.size) - static_cast<unsigned>(count) + 1)
                              : 0;
    const int both = std::min(count, o.size);
    GuardedSection inner(other);
    set_call("%s(region %lu + %u, region %lu + %u, %d)", name, region, offset, other, from, both);
    copy_and_check(copy, at, static_cast<char*>(o.base) + from, both, null_end);
}

void step_fill(Input& in) {
    using Fill = int (*)(void*, int, unsigned long);
    const Fill fills[] = {&mmx_SetBMemory, &mmx_SetWMemory, &mmx_SetDWMemory};
    const Fill fill = in.one_of(fills);
    void* const destinations[] = {g_target, g_target + 1 + in.pick(31), nullptr};
    void* const to = in.one_of(destinations);
    const int count = static_cast<int>(in.u32());
    const unsigned long value = in.u64();
    set_call("mmx_Set*Memory(%p, %d, %lu)", to, count, value);
    std::memcpy(g_before, g_target, sizeof g_target);
    const int answer = fill(to, count, value);
    if (answer != 0) fail("answered %d, expected 0", answer);
    if (std::memcmp(g_before, g_target, sizeof g_target) != 0) fail("a fill entry point wrote");
}

// ---------------------------------------------------------------------------
// Start-up and shut-down

// Every region the target holds, its own and its heaps', given back to the
// platform without the library: detach leaves them reserved.
void drop_all_regions() {
    for (unsigned long h = 0; h < kHandles; ++h) {
        if (S.held[h] != Held::Free && S.held[h] != Held::Heap)
            release_for_library(S.regions[h].base, S.regions[h].size);
    }
    for (unsigned long h = 0; h < kHandles; ++h) {
        if (S.held[h] != Held::Free) S.stale.push_back(h);
        if (S.held[h] == Held::Heap) {
            for (const Block& block : S.heaps[h].blocks) S.freed.push_back(block.address);
        }
        S.held[h] = Held::Free;
        S.regions[h] = {};
        S.heaps[h] = HeapShadow{};
    }
    S.reserved = 0;
}

void expect_fresh() {
    if (!g_state.initialised) fail("the library is not initialised");
    if (g_state.nextHandle != 0 || g_state.nextRegion != g_state.regionBase ||
        g_state.nextHeap != g_state.heapBase) {
        fail("the cursors are not those of a fresh library");
    }
    for (int h = 0; h < kHandleSlots; ++h) {
        if (g_state.block->table[h] != nullptr) fail("slot %d is held in a fresh library", h);
    }
}

// The library takes its log path from the current directory when it
// attaches: it attaches in the scratch directory, and the target goes back
// at once, so that libFuzzer's relative paths keep their meaning.
int attach_in_scratch() {
    if (chdir(g_directory) != 0) fail("cannot enter %s", g_directory);
    const bool fresh = !g_state.initialised;
    const int answer = DllMain(nullptr, kProcessAttach, nullptr);
    if (chdir(g_home) != 0) fail("cannot go back to %s", g_home);
    if (fresh) log_restarted();
    return answer;
}

void attach() {
    set_call("DllMain(attach)");
    if (attach_in_scratch() != 1) fail("the attach was refused");
    S.attached = true;
    expect_fresh();
}

void detach() {
    set_call("DllMain(detach)");
    if (DllMain(nullptr, kProcessDetach, nullptr) != 1) fail("the detach answered other than 1");
    S.attached = false;
    drop_all_regions();
}

void step_entry(Input& in) {
    switch (in.pick(4)) {
        case 0:
            if (S.attached) return detach();
            set_call("DllMain(detach) while detached");
            if (DllMain(nullptr, kProcessDetach, nullptr) != 1) fail("answered other than 1");
            return;
        case 1: {
            if (!S.attached) return attach();
            set_call("DllMain(attach) while attached");
            if (DllMain(nullptr, kProcessAttach, nullptr) != 1) fail("answered other than 1");
            return;
        }
        case 2: {
            if (S.attached) return;
            // The control block cannot be committed: the attach is refused.
            Refusal refusal;
            refusal.fail_allocate = true;
            set_call("DllMain(attach) with no memory for the control block");
            int answer;
            {
                Armed armed(refusal);
                answer = attach_in_scratch();
            }
            if (answer != 0) fail("answered %d, expected 0", answer);
            return;
        }
        default: {
            const unsigned long reason = 2 + in.pick(4);  // thread attach and detach, and others
            set_call("DllMain(%lu)", reason);
            if (DllMain(nullptr, reason, nullptr) != 1) fail("answered other than 1");
            return;
        }
    }
}

// ---------------------------------------------------------------------------

enum Step : std::uint8_t {
    kReserve,
    kRelease,
    kFilter,
    kTouch,
    kCreate,
    kHeapRelease,
    kReset,
    kAlloc,
    kFree,
    kHead,
    kNext,
    kError,
    kCopy,
    kFill,
    kEntry,
    kReserveMany,
    kResize,
};
// How often each step comes, out of 64: allocation and release most, the
// dear ones (an attach, 64 reservations) least. fuzz/make_corpus.py spells
// steps by the same table.
struct Weighted {
    Step step;
    int weight;
};
constexpr Weighted kWeights[] = {{kReserve, 5},     {kRelease, 3}, {kFilter, 5}, {kTouch, 4}, {kCreate, 5},
                                 {kHeapRelease, 3}, {kReset, 2},   {kAlloc, 11}, {kFree, 10}, {kHead, 2},
                                 {kNext, 3},        {kError, 2},   {kCopy, 4},   {kFill, 1},  {kEntry, 1},
                                 {kReserveMany, 1}, {kResize, 2}};
constexpr std::size_t kStepSlots = 64;  // a byte picks one without bias
constexpr auto kSteps = [] {
    std::array<Step, kStepSlots> slots{};
    std::size_t at = 0;
    for (const Weighted& w : kWeights) {
        for (int i = 0; i < w.weight; ++i) slots[at++] = w.step;
    }
    return slots;
}();
static_assert(kSteps.back() == kResize, "the weights fill the 64 slots exactly");

void run_step(Input& in) {
    switch (kSteps[in.byte() % kStepSlots]) {
        case kReserve: return step_reserve(in);
        case kRelease: return step_release(in);
        case kFilter: return step_filter(in);
        case kTouch: return step_touch(in);
        case kCreate: return step_create(in);
        case kHeapRelease: return step_heap_release(in);
        case kReset: return step_reset(in);
        case kAlloc: return step_alloc(in);
        case kFree: return step_free(in);
        case kHead: return step_head(in);
        case kNext: return step_next(in);
        case kError: return step_error(in);
        case kCopy: return step_copy(in);
        case kFill: return step_fill(in);
        case kEntry: return step_entry(in);
        case kReserveMany: return step_reserve_many(in);
        case kResize: return step_resize(in);
    }
}

// Gives back, through the library, everything the target holds.
void release_everything() {
    if (!S.attached) attach();
    for (unsigned long h : held(Held::Heap)) {
        unsigned long variable = h;
        set_call("HeapRelease(%lu) at the end of the input", h);
        HeapRelease(&variable);
        expect_variable("the handle variable", variable, INVALID_HANDLE);
        forget_heap(h);
    }
    for (unsigned long h : held(Held::Region)) {
        unsigned long variable = h;
        set_call("VirtualRelease(%lu) at the end of the input", h);
        VirtualRelease(&variable);
        expect_variable("the handle variable", variable, INVALID_HANDLE);
        give_back(h);
    }
    check_everything();
    expect_fresh();
}

off_t log_bytes() {
    struct stat info {};
    return stat(g_state.logPath, &info) == 0 ? info.st_size : 0;
}

void remove_directory() {
    unlink(g_state.logPath);
    rmdir(g_directory);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (mkdtemp(g_directory) == nullptr || getcwd(g_home, sizeof g_home) == nullptr) {
        std::perror("vmheap_fuzz: a scratch directory");
        std::abort();
    }
    std::atexit(remove_directory);
    platform::install_fault_handler();
    attach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    g_pages_left = kMaxInputPages;
    // Nothing of an earlier input may steer this one: a crash replays alone.
    S.stale.clear();
    S.freed.clear();
    std::memset(g_target, 0, sizeof g_target);
    log_slice_begins();
    g_reserved_many = false;
    while (!in.done()) {
        run_step(in);
        check_everything();
    }
    release_everything();
    check_log_slice();
    if (log_bytes() > kMaxLogBytes) {
        detach();
        attach();
    }
    return 0;
}
