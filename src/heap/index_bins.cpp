// The bins' lists and treaps. A treap is a binary search tree whose shape is
// fixed by a priority drawn from each node's number, so that its depth is
// logarithmic in expectation whatever the order of the changes. Nodes link
// each other by number, in 32-bit words; keys are never copied but read
// from the records. Changes descend iteratively, holding the link they will
// rewrite.
#include "heap/index_bins.h"

#include "heap/full_check.h"

namespace vmheap::heap_index {

namespace {

// A fixed mix of the node's number: its multiple of 2^32 over the golden
// ratio, modulo 2^32. Odd, so a bijection: no two nodes share a priority.
// Each number carved lands in one of the widest gaps that the priorities
// of the numbers before it left, so records carved in address order still
// make a shallow tree. One multiply: every step of every descent and zip
// computes it (a two-multiply hash cost about 7% of a pair's instructions).
inline std::uint32_t priority(std::uint32_t n) { return n * 0x9E3779B1u; }

inline std::uint32_t& low_link(const Index& x, std::uint32_t n) { return node(x, n).size_left; }
inline std::uint32_t& high_link(const Index& x, std::uint32_t n) { return node(x, n).size_right; }

// Files `n` into the tree at `root`: down to where its priority belongs,
// then the rest of that path split into the keys below it and those above.
// Answers the node with the greatest key below n's (its predecessor), or
// kNone: the last node on the path left behind to the left.
std::uint32_t insert(Index& x, std::uint32_t& root, std::uint32_t n) {
    const BySize::Key key = BySize::key(x, n);
    const std::uint32_t rank = priority(n);
    std::uint32_t below = kNone;
    std::uint32_t* link = &root;
    while (*link != kNone && priority(*link) >= rank) {
        if (BySize::less(x, *link, key)) {
            below = *link;
            link = &high_link(x, *link);
        } else {
            link = &low_link(x, *link);
        }
    }
    std::uint32_t t = *link;
    *link = n;
    std::uint32_t* low = &low_link(x, n);
    std::uint32_t* high = &high_link(x, n);
    while (t != kNone) {
        if (BySize::less(x, t, key)) {
            *low = below = t;
            low = &high_link(x, t);
            t = *low;
        } else {
            *high = t;
            high = &low_link(x, t);
            t = *high;
        }
    }
    *low = *high = kNone;
    return below;
}

// Takes `n`, filed under the key its record holds now, out of the tree at
// `root`: its two subtrees are zipped together in its place.
void erase_at(Index& x, std::uint32_t* link, std::uint32_t n) {
    std::uint32_t a = low_link(x, n), b = high_link(x, n);
    while (a != kNone && b != kNone) {
        if (priority(a) > priority(b)) {
            *link = a;
            link = &high_link(x, a);
            a = *link;
        } else {
            *link = b;
            link = &low_link(x, b);
            b = *link;
        }
    }
    *link = a != kNone ? a : b;
}

void erase(Index& x, std::uint32_t& root, std::uint32_t n) {
    const BySize::Key key = BySize::key(x, n);
    std::uint32_t* link = &root;
    while (*link != n) {
        expect(*link != kNone, "a stretch leaves the bin treap it is in");
        link = BySize::less(x, *link, key) ? &high_link(x, *link) : &low_link(x, *link);
    }
    erase_at(x, link, n);
}

// Makes `bin` hold nothing, as every bin does while its bit is clear.
inline void bin_empty(Index& x, unsigned bin) { x.bins[bin] = {kNone, kNone, 0, bin == kLargeBin}; }

// The list of `bin` becomes a treap of the same stretches.
[[gnu::noinline]] void list_to_tree(Index& x, unsigned bin) {
    std::uint32_t t = x.bins[bin].root;
    x.bins[bin].root = x.bins[bin].last = kNone;
    while (t != kNone) {
        const std::uint32_t next = node(x, t).size_right;
        insert(x, x.bins[bin].root, t);
        t = next;
    }
    x.bins[bin].tree = true;
}

// Appends the treap at `t` in order to the list whose last node is `last`
// (kNone: the list is empty and `head` gets its first). Recursive: called
// only on a treap of kListFew nodes, no deeper than that.
void tree_append(Index& x, std::uint32_t t, std::uint32_t& head, std::uint32_t& last) {
    if (t == kNone) return;
    const std::uint32_t right = node(x, t).size_right;
    tree_append(x, node(x, t).size_left, head, last);
    node(x, t).size_left = last;
    node(x, t).size_right = kNone;
    (last != kNone ? node(x, last).size_right : head) = t;
    last = t;
    tree_append(x, right, head, last);
}

[[gnu::noinline]] void tree_to_list(Index& x, unsigned bin) {
    std::uint32_t head = kNone, last = kNone;
    tree_append(x, x.bins[bin].root, head, last);
    x.bins[bin].root = head;
    x.bins[bin].last = last;
    x.bins[bin].tree = false;
}

// The first bin from `bin` on that holds a stretch, or kBins. Most often a
// bin of the request's own word of 64 holds one: that answer is laid out
// as the straight path.
inline unsigned first_bin_from(const Index& x, unsigned bin) {
    unsigned word = bin / 64;
    const std::uint64_t here = x.bin_bits[word] & (~std::uint64_t{0} << (bin % 64));
    if (__builtin_expect(here != 0, 1)) return word * 64 + static_cast<unsigned>(__builtin_ctzll(here));
    const std::uint64_t later = word + 1 < 64 ? x.bin_summary & (~std::uint64_t{0} << (word + 1)) : 0;
    if (later == 0) return kBins;
    word = static_cast<unsigned>(__builtin_ctzll(later));
    return word * 64 + static_cast<unsigned>(__builtin_ctzll(x.bin_bits[word]));
}

}  // namespace

// `n` joins the treap of `bin`, first turning its list into one when it is
// full.
void tree_insert(Index& x, unsigned bin, std::uint32_t n) {
    if (!x.bins[bin].tree) list_to_tree(x, bin);
    insert(x, x.bins[bin].root, n);
}

// `n` leaves the treap of `bin`, which turns back into a list when few
// stretches are left.
void tree_erase(Index& x, unsigned bin, std::uint32_t n) {
    Bin& b = x.bins[bin];
    if (x.fit_link != nullptr && *x.fit_link == n) {
        erase_at(x, x.fit_link, n);
    } else {
        erase(x, b.root, n);
    }
    if (bin != kLargeBin && b.count == kListFew) tree_to_list(x, bin);
}

void bins_empty(Index& x) {
    for (unsigned bin = 0; bin < kBins; ++bin) bin_empty(x, bin);
    for (std::uint64_t& word : x.bin_bits) word = 0;
    x.bin_summary = 0;
    x.fit_link = nullptr;
}

void bins_clear(Index& x) {
    for (unsigned word = 0; word < kBinWords; ++word) {
        for (std::uint64_t bits = x.bin_bits[word]; bits != 0; bits &= bits - 1) {
            bin_empty(x, word * 64 + static_cast<unsigned>(__builtin_ctzll(bits)));
        }
        x.bin_bits[word] = 0;
    }
    x.bin_summary = 0;
    x.fit_link = nullptr;
}

USEDMEMORY* bin_best_fit(Index& x, unsigned long size) {
    const unsigned bin = first_bin_from(x, bin_of(size));
    if (bin == kBins) return nullptr;
    // Below the last bin every stretch of the bin holds the request: the
    // smallest is the leftmost. In the last bin, the smallest that holds it.
    std::uint32_t* best = nullptr;
    if (!x.bins[bin].tree) {
        x.fit_link = &x.bins[bin].root;
        return record_at(x, x.bins[bin].root);
    }
    if (bin != kLargeBin) {
        best = &x.bins[bin].root;
        while (node(x, *best).size_left != kNone) best = &node(x, *best).size_left;
    } else {
        for (std::uint32_t* link = &x.bins[bin].root; *link != kNone;) {
            if (record_at(x, *link)->size >= size) {
                best = link;
                link = &node(x, *link).size_left;
            } else {
                link = &node(x, *link).size_right;
            }
        }
        if (best == nullptr) return nullptr;
    }
    x.fit_link = best;
    return record_at(x, *best);
}

}  // namespace vmheap::heap_index
