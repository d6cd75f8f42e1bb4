// The malloc family's answers, as glibc gives them: a table of cases, each
// a call with its arguments and what must come back (the result, errno or
// the returned code, the alignment, the usable size, the contents). The
// program checks every case and prints one line for each, so that a run on
// glibc proves the table true and a run under the preload library holds it
// to the same answers (the test compares the two outputs as well).
//
// Built with -fno-builtin: the compiler may otherwise drop a malloc/free
// pair or fold an overflow it can see.
#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// Sizes the compiler cannot see through.
volatile size_t g_max = SIZE_MAX;
size_t huge() { return g_max; }
size_t half() { return g_max / 2 + 1; }  // above PTRDIFF_MAX: no allocator serves it
const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
const size_t kLarge = size_t{96} << 20;  // above any heap block: the large path

// What a case observed. `code` is a returned error (posix_memalign) or 0.
struct Seen {
    bool null = false;
    int error = 0;  // errno after the call, 0 when it was left as it was
    int code = 0;
    void* block = nullptr;
    size_t usable_at_least = 0;  // what malloc_usable_size must reach
    size_t alignment = 16;       // what the block's address must be a multiple of
    bool contents_ok = true;     // zeroes, or the bytes kept across realloc
    const char* note = "";
};

constexpr int kUntouched = 12345;  // errno before each call

bool filled_with(const void* block, size_t size, unsigned char value) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != value) return false;
    return true;
}

Seen seen_block(void* block, size_t size) {
    Seen s;
    s.error = errno == kUntouched ? 0 : errno;
    s.null = block == nullptr;
    s.block = block;
    s.usable_at_least = size;
    return s;
}

// Each case leaves nothing allocated.
Seen case_malloc(size_t size) {
    errno = kUntouched;
    void* p = malloc(size);
    Seen s = seen_block(p, size);
    if (p != nullptr) memset(p, 0x5A, size);
    return s;
}

Seen case_malloc_zero_unique() {
    errno = kUntouched;
    void* a = malloc(0);
    void* b = malloc(0);
    Seen s = seen_block(a, 0);
    s.contents_ok = a != nullptr && b != nullptr && a != b;
    free(b);
    return s;
}

Seen case_calloc(size_t count, size_t size) {
    // A block freed dirty just before, so that a reused block shows.
    if (count != 0 && size != 0 && count <= huge() / size && count * size < (size_t{1} << 30)) {
        void* dirty = malloc(count * size);
        if (dirty != nullptr) memset(dirty, 0xA5, count * size);
        free(dirty);
    }
    errno = kUntouched;
    void* p = calloc(count, size);
    Seen s = seen_block(p, p != nullptr ? count * size : 0);
    if (p != nullptr) s.contents_ok = filled_with(p, count * size, 0);
    return s;
}

// realloc from a block of `from` bytes filled with a pattern to `to` bytes:
// the first min(from, to) bytes must stay.
Seen case_realloc(size_t from, size_t to) {
    void* p = malloc(from);
    memset(p, 0x3C, from);
    errno = kUntouched;
    void* q = realloc(p, to);
    Seen s = seen_block(q, q != nullptr ? to : 0);
    if (q != nullptr) {
        s.contents_ok = filled_with(q, from < to ? from : to, 0x3C);
    } else if (to != 0) {
        // Refused: the old block is intact and still the caller's.
        s.contents_ok = filled_with(p, from, 0x3C);
        free(p);
    }
    return s;
}

Seen case_realloc_null(size_t to) {
    errno = kUntouched;
    void* q = realloc(nullptr, to);
    return seen_block(q, to);
}

Seen case_reallocarray(size_t from, size_t count, size_t size) {
    void* p = from != 0 ? malloc(from) : nullptr;
    if (p != nullptr) memset(p, 0x3C, from);
    errno = kUntouched;
    void* q = reallocarray(p, count, size);
    const size_t wanted = count != 0 && size <= huge() / count ? count * size : 0;
    Seen s = seen_block(q, q != nullptr ? wanted : 0);
    if (q != nullptr) {
        s.contents_ok = filled_with(q, from < wanted ? from : wanted, 0x3C);
    } else if (p != nullptr && wanted != 0) {
        s.contents_ok = filled_with(p, from, 0x3C);
        free(p);
    } else if (p != nullptr && wanted == 0 && (count == 0 || size == 0)) {
        // reallocarray(p, 0, n) is realloc(p, 0): p is freed.
    } else if (p != nullptr) {
        s.contents_ok = filled_with(p, from, 0x3C);
        free(p);
    }
    return s;
}

Seen case_posix_memalign(size_t alignment, size_t size) {
    void* sentinel = &errno;  // *p must stay as it was on failure
    void* p = sentinel;
    errno = kUntouched;
    const int code = posix_memalign(&p, alignment, size);
    Seen s = seen_block(code == 0 ? p : nullptr, size);
    s.code = code;
    if (code == 0) {
        s.alignment = alignment;
        memset(p, 0x11, size);
    } else {
        s.contents_ok = p == sentinel;
    }
    return s;
}

Seen aligned_result(void* p, size_t alignment, size_t size) {
    Seen s = seen_block(p, size);
    if (p != nullptr) {
        s.alignment = alignment;
        memset(p, 0x22, size);
    }
    return s;
}

// A power of two at or below 16 serves as 16; others are rounded up to one.
size_t rounded_alignment(size_t alignment) {
    size_t shown = 16;
    while (shown < alignment && shown <= huge() / 2) shown <<= 1;
    return shown;
}

Seen case_aligned_alloc(size_t alignment, size_t size) {
    errno = kUntouched;
    void* p = aligned_alloc(alignment, size);
    const size_t shown = rounded_alignment(alignment);
    return aligned_result(p, shown, size);
}

Seen case_memalign(size_t alignment, size_t size) {
    errno = kUntouched;
    void* p = memalign(alignment, size);
    const size_t shown = rounded_alignment(alignment);
    return aligned_result(p, shown, size);
}

Seen case_valloc(size_t size) {
    errno = kUntouched;
    return aligned_result(valloc(size), kPage, size);
}

Seen case_pvalloc(size_t size) {
    errno = kUntouched;
    void* p = pvalloc(size);
    // The whole page is the caller's.
    return aligned_result(p, kPage, p != nullptr ? (size + kPage - 1) / kPage * kPage : size);
}

Seen case_usable_size_null() {
    Seen s;
    s.null = true;
    s.contents_ok = malloc_usable_size(nullptr) == 0;
    return s;
}

// free keeps errno, free(NULL) does nothing.
Seen case_free_keeps_errno(size_t size) {
    void* p = size != 0 ? malloc(size) : nullptr;
    errno = kUntouched;
    free(p);
    Seen s;
    s.null = true;
    s.error = errno == kUntouched ? 0 : errno;
    return s;
}

// An aligned block freed and its neighbours intact: blocks of every
// alignment, freed in an order unlike their allocation.
Seen case_aligned_mix() {
    void* blocks[8];
    const size_t alignments[8] = {64, 128, 4096, 32, 256, 65536, 8, 1024};
    for (int i = 0; i < 8; ++i) {
        blocks[i] = memalign(alignments[i], 100 + 50 * static_cast<size_t>(i));
        memset(blocks[i], i + 1, 100 + 50 * static_cast<size_t>(i));
    }
    Seen s;
    const int order[8] = {3, 0, 7, 5, 1, 6, 2, 4};
    for (int i : order) {
        if (!filled_with(blocks[i], 100 + 50 * static_cast<size_t>(i), static_cast<unsigned char>(i + 1)))
            s.contents_ok = false;
        if (reinterpret_cast<uintptr_t>(blocks[i]) % alignments[i] != 0) s.contents_ok = false;
        free(blocks[i]);
    }
    s.null = false;  // no block of its own left to check
    return s;
}

struct Expected {
    bool null;
    int error;  // errno, or for posix_memalign the returned code
};

struct Case {
    const char* name;
    Seen (*run)();
    Expected expected;
};

#define CASE(text, call, ...)                  \
    {                                          \
        text, [] { return call; }, __VA_ARGS__ \
    }

// errno ENOMEM with a NULL result; a block with errno untouched.
constexpr Expected kBlock = {false, 0};
constexpr Expected kNoMemory = {true, ENOMEM};
constexpr Expected kNothing = {true, 0};

const Case kCases[] = {
    CASE("malloc(0) twice: two distinct blocks", case_malloc_zero_unique(), kBlock),
    CASE("malloc(1)", case_malloc(1), kBlock),
    CASE("malloc(24)", case_malloc(24), kBlock),
    CASE("malloc(100)", case_malloc(100), kBlock),
    CASE("malloc(4096)", case_malloc(4096), kBlock),
    CASE("malloc(1 MiB)", case_malloc(1 << 20), kBlock),
    CASE("malloc(96 MiB)", case_malloc(kLarge), kBlock),
    CASE("malloc(SIZE_MAX)", case_malloc(huge()), kNoMemory),
    CASE("malloc(SIZE_MAX/2+1)", case_malloc(half()), kNoMemory),
    CASE("malloc(SIZE_MAX-4096)", case_malloc(huge() - 4096), kNoMemory),
    CASE("calloc(0, 0)", case_calloc(0, 0), kBlock),
    CASE("calloc(0, 5)", case_calloc(0, 5), kBlock),
    CASE("calloc(5, 0)", case_calloc(5, 0), kBlock),
    CASE("calloc(10, 100) zeroed over a dirty block", case_calloc(10, 100), kBlock),
    CASE("calloc(1, 200000) zeroed", case_calloc(1, 200000), kBlock),
    CASE("calloc(1, 96 MiB) zeroed", case_calloc(1, kLarge), kBlock),
    CASE("calloc(SIZE_MAX/2+1, 2) overflows", case_calloc(half(), 2), kNoMemory),
    CASE("calloc(3, SIZE_MAX/2) overflows", case_calloc(3, huge() / 2), kNoMemory),
    CASE("calloc(1, SIZE_MAX)", case_calloc(1, huge()), kNoMemory),
    CASE("realloc(NULL, 10)", case_realloc_null(10), kBlock),
    CASE("realloc(NULL, 0)", case_realloc_null(0), kBlock),
    CASE("realloc(100 -> 0) frees", case_realloc(100, 0), kNothing),
    CASE("realloc(100 -> 200) keeps", case_realloc(100, 200), kBlock),
    CASE("realloc(100 -> 5000) keeps", case_realloc(100, 5000), kBlock),
    CASE("realloc(5000 -> 10) keeps", case_realloc(5000, 10), kBlock),
    CASE("realloc(64 -> 64)", case_realloc(64, 64), kBlock),
    CASE("realloc(100 -> 96 MiB) keeps", case_realloc(100, kLarge), kBlock),
    CASE("realloc(96 MiB -> 200 MiB) keeps", case_realloc(kLarge, 2 * kLarge + kPage), kBlock),
    CASE("realloc(96 MiB -> 100) keeps", case_realloc(kLarge, 100), kBlock),
    CASE("realloc(100 -> SIZE_MAX) refused, block kept", case_realloc(100, huge()), kNoMemory),
    CASE("realloc(100 -> SIZE_MAX/2+1) refused, block kept", case_realloc(100, half()), kNoMemory),
    CASE("reallocarray(NULL, 10, 10)", case_reallocarray(0, 10, 10), kBlock),
    CASE("reallocarray(100, 20, 30) keeps", case_reallocarray(100, 20, 30), kBlock),
    CASE("reallocarray(100, SIZE_MAX/2+1, 2) overflows, block kept", case_reallocarray(100, half(), 2),
         kNoMemory),
    CASE("reallocarray(100, 0, 10) frees", case_reallocarray(100, 0, 10), kNothing),
    CASE("posix_memalign(8, 10)", case_posix_memalign(8, 10), kBlock),
    CASE("posix_memalign(16, 0)", case_posix_memalign(16, 0), kBlock),
    CASE("posix_memalign(64, 100)", case_posix_memalign(64, 100), kBlock),
    CASE("posix_memalign(4096, 10)", case_posix_memalign(4096, 10), kBlock),
    CASE("posix_memalign(1 MiB, 3 MiB)", case_posix_memalign(1 << 20, 3 << 20), kBlock),
    CASE("posix_memalign(4096, 96 MiB)", case_posix_memalign(4096, kLarge), kBlock),
    CASE("posix_memalign(0, 10)", case_posix_memalign(0, 10), {true, EINVAL}),
    CASE("posix_memalign(24, 10)", case_posix_memalign(24, 10), {true, EINVAL}),
    CASE("posix_memalign(sizeof(void*)/2, 10)", case_posix_memalign(sizeof(void*) / 2, 10), {true, EINVAL}),
    CASE("posix_memalign(64, SIZE_MAX)", case_posix_memalign(64, huge()), {true, ENOMEM}),
    CASE("aligned_alloc(64, 128)", case_aligned_alloc(64, 128), kBlock),
    CASE("aligned_alloc(64, 100)", case_aligned_alloc(64, 100), kBlock),
    CASE("aligned_alloc(4096, 0)", case_aligned_alloc(4096, 0), kBlock),
    CASE("aligned_alloc(3, 10)", case_aligned_alloc(3, 10), kBlock),
    CASE("aligned_alloc(64, SIZE_MAX)", case_aligned_alloc(64, huge()), kNoMemory),
    CASE("memalign(0, 10)", case_memalign(0, 10), kBlock),
    CASE("memalign(48, 10) rounds up to 64", case_memalign(48, 10), kBlock),
    CASE("memalign(256, 1000)", case_memalign(256, 1000), kBlock),
    CASE("memalign(SIZE_MAX/2+2, 10)", case_memalign(half() + 1, 10), {true, EINVAL}),
    CASE("memalign(64, SIZE_MAX)", case_memalign(64, huge()), kNoMemory),
    CASE("valloc(1)", case_valloc(1), kBlock),
    CASE("valloc(0)", case_valloc(0), kBlock),
    CASE("valloc(SIZE_MAX)", case_valloc(huge()), kNoMemory),
    CASE("pvalloc(1) gives a page", case_pvalloc(1), kBlock),
    CASE("pvalloc(SIZE_MAX)", case_pvalloc(huge()), kNoMemory),
    CASE("malloc_usable_size(NULL) is 0", case_usable_size_null(), kNothing),
    CASE("free(NULL) keeps errno", case_free_keeps_errno(0), kNothing),
    CASE("free(block) keeps errno", case_free_keeps_errno(100), kNothing),
    CASE("aligned blocks freed out of order", case_aligned_mix(), kBlock),
};

}  // namespace

int main() {
    int failed = 0;
    for (const Case& c : kCases) {
        Seen s = c.run();
        const int error = s.code != 0 ? s.code : s.error;
        const bool aligned = s.block == nullptr || reinterpret_cast<uintptr_t>(s.block) % s.alignment == 0;
        const bool usable_ok = s.block == nullptr || malloc_usable_size(s.block) >= s.usable_at_least;
        const bool ok =
            s.null == c.expected.null && error == c.expected.error && aligned && usable_ok && s.contents_ok;
        free(s.block);
        printf("%-56s %s, %s%s%s%s%s\n", c.name, s.null ? "NULL" : "a block",
               error == 0        ? "no error"
               : error == ENOMEM ? "ENOMEM"
               : error == EINVAL ? "EINVAL"
                                 : "other error",
               aligned ? "" : ", misaligned", usable_ok ? "" : ", usable size short",
               s.contents_ok ? "" : ", contents wrong", ok ? "" : "  <-- not as glibc answers");
        if (!ok) ++failed;
    }
    printf("%d of %zu cases as glibc answers\n",
           static_cast<int>(sizeof(kCases) / sizeof(kCases[0])) - failed, sizeof(kCases) / sizeof(kCases[0]));
    return failed == 0 ? 0 : 1;
}
