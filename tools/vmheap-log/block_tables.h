// The two tables of a replayed heap, each answering the replay's questions
// in constant or logarithmic time however many blocks a program holds:
// the blocks in use (found by address, kept in the order they were taken)
// and the free stretches (by address, and by size for best fit).
//
// Both iterate like the lists they stand for: blocks in use oldest first
// (the library walks them newest first, so reports go backwards), free
// stretches by ascending address.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace vmlog {

struct Block {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    int line = 0;  // line of the allocation, or of the free that made a stretch
};

// What both tables' iterators are: bidirectional, over const blocks.
struct BlockIterator {
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Block;
    using difference_type = std::ptrdiff_t;
    using pointer = const Block*;
    using reference = const Block&;
};

// Blocks in use: nodes in a slab, chained in the order they were taken,
// and an open-addressing table (linear probing) from address to node. The
// library never hands out one address twice at once, so an address names
// one block.
class UsedBlocks {
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    struct Node {
        Block block;
        std::uint32_t older = kNone, newer = kNone;  // neighbours in taking order; `newer` chains spare nodes
    };

public:
    class iterator : public BlockIterator {
    public:
        iterator() = default;
        iterator(const UsedBlocks* owner, std::uint32_t at) : owner_(owner), at_(at) {}
        reference operator*() const { return owner_->nodes_[at_].block; }
        pointer operator->() const { return &owner_->nodes_[at_].block; }
        iterator& operator++() {
            at_ = owner_->nodes_[at_].newer;
            return *this;
        }
        iterator& operator--() {  // from end(): the newest
            at_ = at_ == kNone ? owner_->newest_ : owner_->nodes_[at_].older;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        iterator operator--(int) {
            iterator before = *this;
            --*this;
            return before;
        }
        bool operator==(const iterator& other) const { return at_ == other.at_; }
        bool operator!=(const iterator& other) const { return at_ != other.at_; }

    private:
        const UsedBlocks* owner_ = nullptr;
        std::uint32_t at_ = kNone;
    };
    using const_iterator = iterator;
    using reverse_iterator = std::reverse_iterator<iterator>;

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    iterator begin() const { return {this, oldest_}; }
    iterator end() const { return {this, kNone}; }
    reverse_iterator rbegin() const { return reverse_iterator(end()); }
    reverse_iterator rend() const { return reverse_iterator(begin()); }

    // Adds the newest block; its address is not in use.
    void push_back(const Block& block);
    // The block in use at `address`, or NULL.
    const Block* find(std::uint64_t address) const;
    // Takes the block at `address` out; false when none is there.
    bool erase(std::uint64_t address);
    // Gives the block at `address` a new size in place; false when none is there.
    bool resize(std::uint64_t address, std::uint64_t size);
    void clear();

private:
    std::size_t slot_of(std::uint64_t address) const;  // where `address` is, or the empty slot it would take
    void grow();

    std::vector<Node> nodes_;
    std::vector<std::uint32_t> slots_;  // node indices; a power of two of them, at most half used
    int shift_ = 64;                    // 64 less the bits of slots_.size()
    std::uint32_t oldest_ = kNone, newest_ = kNone, spare_ = kNone;
    std::size_t count_ = 0;
};

// Free stretches: one tree by address, and one by (size, address), whose
// first entry at or above (request, 0) is best fit's choice: the smallest
// stretch large enough, the lowest address among equals.
class FreeStretches {
    using ByAddress = std::map<std::uint64_t, Block>;

public:
    class iterator : public BlockIterator {
    public:
        iterator() = default;
        explicit iterator(ByAddress::const_iterator at) : at_(at) {}
        reference operator*() const { return at_->second; }
        pointer operator->() const { return &at_->second; }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        iterator& operator--() {
            --at_;
            return *this;
        }
        bool operator==(const iterator& other) const { return at_ == other.at_; }
        bool operator!=(const iterator& other) const { return at_ != other.at_; }

    private:
        ByAddress::const_iterator at_;
    };
    using const_iterator = iterator;

    std::size_t size() const { return byAddress_.size(); }
    bool empty() const { return byAddress_.empty(); }
    iterator begin() const { return iterator(byAddress_.begin()); }
    iterator end() const { return iterator(byAddress_.end()); }
    const Block& front() const { return byAddress_.begin()->second; }

    // Best fit's stretch for `request`, or NULL.
    const Block* best_fit(std::uint64_t request) const;
    // The last stretch at or below `address`, and the first above it; NULL when none.
    const Block* at_or_below(std::uint64_t address) const;
    const Block* above(std::uint64_t address) const;
    // The stretch that begins at `address`, or NULL.
    const Block* starting_at(std::uint64_t address) const;
    std::uint64_t largest() const { return bySize_.empty() ? 0 : bySize_.rbegin()->first; }

    // Adds a stretch that overlaps none.
    void insert(const Block& stretch);
    void erase(std::uint64_t address);
    // The stretch at `address` moved or resized, its line kept; no other
    // stretch lies between its old and new place.
    void change(std::uint64_t address, std::uint64_t newAddress, std::uint64_t newSize);
    void clear();

private:
    ByAddress byAddress_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> bySize_;
};

}  // namespace vmlog
