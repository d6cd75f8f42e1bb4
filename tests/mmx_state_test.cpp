// Every MMX entry point leaves the MMX state empty: the x87 tag word marks
// all eight registers empty (0xFFFF) on return, on every path. Each call
// follows an MMX instruction of the test's own, which marks them all valid;
// without it a routine that forgot its EMMS would pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vmheap.h"

namespace vmheap::test {
namespace {

constexpr std::uint16_t kAllEmpty = 0xFFFF;

// Any MMX instruction marks every x87 register valid (tag word 0).
[[gnu::target("mmx"), gnu::noinline]] void dirty_mmx_state() {
    asm volatile("pxor %%mm0, %%mm0" ::: "mm0", "memory");
}

[[gnu::noinline]] void empty_mmx_state() { asm volatile("emms" ::: "memory"); }

// The tag word as the x87 environment reports it. FNSTENV masks every x87
// exception after storing, so the stored environment is loaded back.
[[gnu::noinline]] std::uint16_t x87_tag_word() {
    struct {
        std::uint16_t control, reserved0;
        std::uint16_t status, reserved1;
        std::uint16_t tag, reserved2;
        std::uint32_t rest[4];
    } environment;
    static_assert(sizeof environment == 28, "the 32-bit protected-mode layout");
    asm volatile("fnstenv %0\n\tfldenv %0" : "=m"(environment) : : "memory");
    return environment.tag;
}

// Dirties the MMX state, makes the call and reads the tag word right after.
std::uint16_t tag_word_after(const std::function<int()>& call, int& result) {
    dirty_mmx_state();
    result = call();
    const std::uint16_t tag = x87_tag_word();
    empty_mmx_state();
    return tag;
}

TEST(MmxState, AnMmxInstructionLeavesTheStateDirty) {
    dirty_mmx_state();
    const std::uint16_t tag = x87_tag_word();
    empty_mmx_state();
    EXPECT_NE(tag, kAllEmpty);
    EXPECT_EQ(x87_tag_word(), kAllEmpty);
}

// Pages for copies across page boundaries, and enough for a copy large
// enough to stream its stores.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kStreamed = 9 << 20;
alignas(4096) unsigned char g_far_src[kStreamed + 2 * kPage];
alignas(4096) unsigned char g_far_dst[kStreamed + 2 * kPage];

TEST(MmxState, EveryEntryPointEmptiesTheStateOnEveryExit) {
    alignas(32) unsigned char src[256];
    alignas(32) unsigned char dst[256];
    for (unsigned i = 0; i < sizeof src; ++i) src[i] = static_cast<unsigned char>(i);
    unsigned char* const far_src = g_far_src;
    unsigned char* const far_dst = g_far_dst;
    const int page = static_cast<int>(kPage);

    struct Call {
        std::string what;
        std::function<int()> call;
        int expected;
    };
    using Copy = int (*)(void*, void*, int);
    using Fill = int (*)(void*, int, unsigned long);
    const std::pair<const char*, Copy> copies[] = {{"mmx_CopyMemory", &mmx_CopyMemory},
                                                   {"mmx_CopyMemory_test", &mmx_CopyMemory_test}};
    const std::pair<const char*, Fill> fills[] = {{"mmx_SetBMemory", &mmx_SetBMemory},
                                                  {"mmx_SetWMemory", &mmx_SetWMemory},
                                                  {"mmx_SetDWMemory", &mmx_SetDWMemory}};

    std::vector<Call> calls;
    for (const auto& [name, copy] : copies) {
        const std::string n = name;
        Copy f = copy;
        calls.push_back(
            {n + ", lead-in, main steps and tail", [=, &dst, &src] { return f(dst + 5, src + 1, 200); }, 1});
        calls.push_back({n + ", null destination", [=, &src] { return f(nullptr, src, 64); }, 0});
        calls.push_back({n + ", null source", [=, &dst] { return f(dst, nullptr, 64); }, 0});
        calls.push_back({n + ", both null", [=] { return f(nullptr, nullptr, 0); }, 0});
        calls.push_back({n + ", count 0", [=, &dst, &src] { return f(dst, src, 0); }, 1});
        calls.push_back({n + ", count -1", [=, &dst, &src] { return f(dst + 9, src, -1); }, 1});
        calls.push_back({n + ", no MMX move", [=, &dst, &src] { return f(dst + 28, src, 3); }, 1});
        // The paths of ranges that do not overlap: one block inside a page
        // (up to 64 bytes, and up to 256 once the processor is known, inline),
        // blocks cut at page boundaries with a main step across one, and
        // streamed stores.
        calls.push_back(
            {n + ", disjoint, 64 bytes", [=, &dst, &src] { return f(dst + 3, src + 100, 64); }, 1});
        calls.push_back(
            {n + ", disjoint, 150 bytes", [=, &dst, &src] { return f(dst + 7, src + 3, 150); }, 1});
        calls.push_back(
            {n + ", disjoint, 1000 bytes in one page", [=] { return f(far_dst + 5, far_src + 9, 1000); }, 1});
        calls.push_back({n + ", disjoint, across pages",
                         [=] { return f(far_dst + page - 40, far_src + page - 20, 2 * page); }, 1});
        calls.push_back({n + ", disjoint, streamed",
                         [=] { return f(far_dst + 1, far_src, static_cast<int>(kStreamed)); }, 1});
        // Overlapping ranges: ends as blocks, or as single moves when the
        // destination lies a few bytes above the source; up to 256 bytes
        // straight from the entry points, more through their further tests.
        calls.push_back(
            {n + ", overlapping, 1000 bytes", [=] { return f(far_dst + 3, far_dst + 40, 1000); }, 1});
        calls.push_back(
            {n + ", overlapping, below the source", [=, &src] { return f(src + 1, src + 50, 150); }, 1});
        calls.push_back(
            {n + ", overlapping, just above the source", [=, &src] { return f(src + 9, src + 5, 150); }, 1});
    }
    for (const auto& [name, fill] : fills) {
        const std::string n = name;
        Fill f = fill;
        calls.push_back({n, [=, &dst] { return f(dst, 64, 0xAB); }, 0});
        calls.push_back({n + ", null destination", [=] { return f(nullptr, 64, 0xAB); }, 0});
    }

    for (std::size_t k = 0; k < calls.size(); ++k) {
        int result = -1;
        const std::uint16_t tag = tag_word_after(calls[k].call, result);
        EXPECT_EQ(tag, kAllEmpty) << calls[k].what;
        EXPECT_EQ(result, calls[k].expected) << calls[k].what;
    }
}

}  // namespace
}  // namespace vmheap::test
