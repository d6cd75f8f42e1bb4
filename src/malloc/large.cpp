// Blocks mapped on their own: requests above kLargeBytes, and any request
// when no heap can serve it. The mapping starts with room for a tag right
// below the block: the mapping's base and length, and a check word made
// from the block's address, by which free tells such a block from a
// pointer it does not know. realloc moves them with mremap, so that a
// growing buffer is not copied.
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include "malloc/layer.h"

namespace vmheap_malloc {

namespace {

struct Tag {
    uintptr_t check;  // kTagMark ^ the block's address
    void* base;       // the mapping
    size_t length;    // its bytes, whole pages
};
constexpr uintptr_t kTagMark = static_cast<uintptr_t>(0x6c61726765u) * 0x9E3779B1u;
constexpr size_t kTagRoom = 32;  // at least sizeof(Tag), a multiple of kAlignment
static_assert(sizeof(Tag) <= kTagRoom, "the tag fits below the block");

Tag* tag_of(const void* p) { return reinterpret_cast<Tag*>(address(p) - sizeof(Tag)); }

void* tagged(void* base, size_t length, size_t offset) {
    void* block = static_cast<unsigned char*>(base) + offset;
    *tag_of(block) = Tag{kTagMark ^ address(block), base, length};
    return block;
}

// The bytes to map for `size` at `offset`, or 0 when that overflows.
size_t mapping_length(size_t size, size_t offset) {
    if (size > kLargestRequest - offset - page_bytes()) return 0;
    return round_up(size + offset, page_bytes());
}

}  // namespace

void* large_alloc(size_t size, size_t alignment) {
    // Alignments above a page: the block's place in the mapping moves with
    // the mapping's base, so the mapping has room to slide the block up.
    const size_t room = alignment > kTagRoom ? alignment : kTagRoom;
    const size_t slack = alignment > page_bytes() ? alignment : 0;
    const size_t length = mapping_length(size, room + slack);
    if (length == 0) return nullptr;
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    const size_t offset = round_up(address(base) + room, alignment) - address(base);
    return tagged(base, length, offset);
}

bool large_owns(const void* p) {
    // A block is never in a mapping's first bytes: its tag is below it, on
    // the same page or the one before, which the mapping holds.
    return address(p) % kAlignment == 0 && address(p) > kTagRoom &&
           tag_of(p)->check == (kTagMark ^ address(p));
}

size_t large_usable_size(const void* p) {
    const Tag& tag = *tag_of(p);
    return address(tag.base) + tag.length - address(p);
}

void large_free(void* p) {
    const Tag tag = *tag_of(p);
    tag_of(p)->check = 0;  // a second free finds no tag
    munmap(tag.base, tag.length);
}

void* large_resize(void* p, size_t size) {
    const Tag tag = *tag_of(p);
    const size_t offset = address(p) - address(tag.base);
    // A block aligned above a page would lose its alignment when moved.
    if (offset > page_bytes()) return nullptr;
    const size_t length = mapping_length(size, offset);
    if (length == 0) return nullptr;
    void* base = mremap(tag.base, tag.length, length, MREMAP_MAYMOVE);
    if (base == MAP_FAILED) return nullptr;
    return tagged(base, length, offset);
}

}  // namespace vmheap_malloc
