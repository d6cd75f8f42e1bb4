// The tables' upkeep. A change of a stretch moves its tree nodes rather
// than making new ones, and a block's node goes back to a spare chain, so
// that a long log of allocations and frees allocates only as the number
// held grows.
#include "block_tables.h"

#include <stdexcept>

namespace vmlog {

namespace {

// Addresses are multiples of the granule: the multiply spreads them, and
// the top bits pick the slot (`shift` is 64 less the bits of the slot count).
std::size_t hash_of(std::uint64_t address, int shift) {
    return static_cast<std::size_t>(((address >> 5) * 0x9E3779B97F4A7C15ull) >> shift);
}

}  // namespace

std::size_t UsedBlocks::slot_of(std::uint64_t address) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash_of(address, shift_);
    while (slots_[i] != kNone && nodes_[slots_[i]].block.address != address) i = (i + 1) & mask;
    return i;
}

void UsedBlocks::grow() {
    std::vector<std::uint32_t> old(slots_.empty() ? 16 : slots_.size() * 2, kNone);
    old.swap(slots_);
    shift_ = 64;
    for (std::size_t n = slots_.size(); n > 1; n /= 2) --shift_;
    for (std::uint32_t node : old) {
        if (node != kNone) slots_[slot_of(nodes_[node].block.address)] = node;
    }
}

void UsedBlocks::push_back(const Block& block) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    std::uint32_t node = spare_;
    if (node != kNone) {
        spare_ = nodes_[node].newer;
    } else {
        if (nodes_.size() >= kNone) throw std::length_error("more blocks in use than the replay can hold");
        node = static_cast<std::uint32_t>(nodes_.size());
        nodes_.emplace_back();
    }
    nodes_[node] = Node{block, newest_, kNone};
    if (newest_ != kNone) {
        nodes_[newest_].newer = node;
    } else {
        oldest_ = node;
    }
    newest_ = node;
    slots_[slot_of(block.address)] = node;
    ++count_;
}

const Block* UsedBlocks::find(std::uint64_t address) const {
    if (count_ == 0) return nullptr;
    const std::uint32_t node = slots_[slot_of(address)];
    return node == kNone ? nullptr : &nodes_[node].block;
}

bool UsedBlocks::erase(std::uint64_t address) {
    if (count_ == 0) return false;
    std::size_t hole = slot_of(address);
    const std::uint32_t node = slots_[hole];
    if (node == kNone) return false;
    // Linear probing's deletion: each entry after the hole that could sit
    // in it moves back, so that no probe meets an empty slot too early.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = (hole + 1) & mask; slots_[i] != kNone; i = (i + 1) & mask) {
        const std::size_t home = hash_of(nodes_[slots_[i]].block.address, shift_);
        const bool between = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
        if (!between) {
            slots_[hole] = slots_[i];
            hole = i;
        }
    }
    slots_[hole] = kNone;

    Node& n = nodes_[node];
    (n.older != kNone ? nodes_[n.older].newer : oldest_) = n.newer;
    (n.newer != kNone ? nodes_[n.newer].older : newest_) = n.older;
    n.newer = spare_;
    spare_ = node;
    --count_;
    return true;
}

bool UsedBlocks::resize(std::uint64_t address, std::uint64_t size) {
    if (count_ == 0) return false;
    const std::uint32_t node = slots_[slot_of(address)];
    if (node == kNone) return false;
    nodes_[node].block.size = size;
    return true;
}

void UsedBlocks::clear() {
    nodes_.clear();
    slots_.clear();
    shift_ = 64;
    oldest_ = newest_ = spare_ = kNone;
    count_ = 0;
}

const Block* FreeStretches::best_fit(std::uint64_t request) const {
    const auto it = bySize_.lower_bound({request, 0});
    return it == bySize_.end() ? nullptr : &byAddress_.at(it->second);
}

const Block* FreeStretches::at_or_below(std::uint64_t address) const {
    auto it = byAddress_.upper_bound(address);
    if (it == byAddress_.begin()) return nullptr;
    return &(--it)->second;
}

const Block* FreeStretches::above(std::uint64_t address) const {
    const auto it = byAddress_.upper_bound(address);
    return it == byAddress_.end() ? nullptr : &it->second;
}

const Block* FreeStretches::starting_at(std::uint64_t address) const {
    const auto it = byAddress_.find(address);
    return it == byAddress_.end() ? nullptr : &it->second;
}

void FreeStretches::insert(const Block& stretch) {
    byAddress_.emplace(stretch.address, stretch);
    bySize_.emplace(stretch.size, stretch.address);
}

void FreeStretches::erase(std::uint64_t address) {
    const auto it = byAddress_.find(address);
    if (it == byAddress_.end()) return;
    bySize_.erase({it->second.size, address});
    byAddress_.erase(it);
}

void FreeStretches::change(std::uint64_t address, std::uint64_t newAddress, std::uint64_t newSize) {
    const auto at = byAddress_.find(address);
    if (at == byAddress_.end()) throw std::logic_error("no free stretch at that address");
    const auto next = std::next(at);  // still its neighbour at the new address: the insert's hint
    auto byAddress = byAddress_.extract(at);
    auto bySize = bySize_.extract({byAddress.mapped().size, address});
    byAddress.key() = newAddress;
    byAddress.mapped().address = newAddress;
    byAddress.mapped().size = newSize;
    bySize.value() = {newSize, newAddress};
    byAddress_.insert(next, std::move(byAddress));
    bySize_.insert(std::move(bySize));
}

void FreeStretches::clear() {
    byAddress_.clear();
    bySize_.clear();
}

}  // namespace vmlog
