// The heap validator: checks, without writing to the heap, every invariant
// that heap.h lists for a live heap. The tests run it after every step.
//
// The library allocates nothing, so the caller lends the scratch memory the
// check needs: a bit per record the list region can hold and one per record
// number of its index, one per granule of the data region and one per page
// of it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vmheap {

// Words of scratch ValidateHeap needs for the heap under `handle`; 0 when no
// heap lives there.
std::size_t heap_scratch_words(unsigned long handle);

// nullptr when the heap under `handle` is sound, else a fixed text naming the
// first broken invariant found. `scratch` holds `words` words, at least
// heap_scratch_words(handle); its contents are overwritten.
const char* ValidateHeap(unsigned long handle, std::uint64_t* scratch, std::size_t words);

}  // namespace vmheap
