// The fuzz input as a stream of choices. Bytes are read from the front and
// an exhausted input reads as zeros, so every prefix of an input is an input
// too, a hand-written seed reads left to right, and a crash minimises to the
// steps it needs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vmheap::fuzz {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool done() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }

    // Little-endian, byte by byte.
    std::uint32_t u16() {
        const std::uint32_t low = byte();
        return low | std::uint32_t{byte()} << 8;
    }
    std::uint32_t u32() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= std::uint32_t{byte()} << (8 * i);
        return value;
    }
    std::uint64_t u64() {
        const std::uint64_t low = u32();
        return low | std::uint64_t{u32()} << 32;
    }

    // One of `n` choices, 0 to n - 1.
    unsigned pick(unsigned n) { return byte() % n; }

    // One of the values of a table.
    template <typename T, std::size_t N>
    T one_of(const T (&values)[N]) {
        return values[byte() % N];
    }
};

}  // namespace vmheap::fuzz
