// Blocks or stretches as (address, size) pairs, in their table's order,
// for comparing lists.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "block_tables.h"

namespace vmlog::test {

using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

template <typename Blocks>
Spans spans(const Blocks& blocks) {
    Spans out;
    for (const Block& b : blocks) out.emplace_back(b.address, b.size);
    return out;
}

}  // namespace vmlog::test
