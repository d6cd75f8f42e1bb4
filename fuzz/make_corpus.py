#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz target into fuzz/corpus/.

Each seed is a short script of steps, spelled here the way vmheap_fuzz.cpp
reads its input: a step byte (an index into kSteps), then the bytes that
step's pickers read, in order. Seeds only steer the fuzzer's start; if the
reader changes, they stay valid inputs that mean something else, so rerun
this script after such a change.
"""
import os

P = 4096  # page size of the machines the seeds were written for

# kWeights of vmheap_fuzz.cpp: a step byte is an index into 64 slots, each
# step taking as many as its weight, in this order.
WEIGHTS = [('reserve', 5), ('release', 3), ('filter', 5), ('touch', 4), ('create', 5), ('heap_release', 3),
           ('reset', 2), ('alloc', 11), ('free', 10), ('head', 2), ('next', 3), ('error', 2), ('copy', 4),
           ('fill', 1), ('entry', 1), ('reserve_many', 1), ('resize', 2)]
STEP = {}
for _name, _weight in WEIGHTS:
    STEP[_name] = sum(w for _, w in WEIGHTS[:len(STEP)])
assert sum(w for _, w in WEIGHTS) == 64

NOT_NULL = 1       # pick(16) != 0: a live variable
NO_REFUSAL = 2     # pick_reserve_refusal: the platform grants everything
KEEP_RELEASE = 1   # pick(8) != 0: the platform releases


def held(i=0):
    """pick_handle: the i-th held handle of the kind the function takes."""
    return [2, i]


def pages(k, delta=0):
    """pick_size or pick_request: k pages plus delta (-33 to 33) bytes."""
    return [3, k, delta + 33]


def small(n):
    """pick_size: 1 to 256 bytes."""
    return [2, n - 1]


def exact(n):
    """pick_size or pick_request: 1 byte to 4 MiB."""
    return [6] + list((n - 1).to_bytes(4, 'little'))


def request(n):
    """pick_request: n bytes, 1 to 256."""
    return [1, n - 1]


def create(size, refusal=(NO_REFUSAL,)):
    return [STEP['create'], NOT_NULL] + size + list(refusal) + [0, 0]


def reserve(size, refusal=(NO_REFUSAL,)):
    return [STEP['reserve'], NOT_NULL] + size + list(refusal) + [0]


def alloc(heap, req):
    return [STEP['alloc']] + held(heap) + req


def free_live(heap, index):
    """HeapFree of the index-th live block of the heap (oldest first)."""
    return [STEP['free']] + held(heap) + [NOT_NULL, 1, 1, index, 0]


def free_interior(heap, index):
    return [STEP['free']] + held(heap) + [NOT_NULL, 1, 4, index, 0, 1, 0]


def free_freed(heap, index):
    return [STEP['free']] + held(heap) + [NOT_NULL, 1, 5, index, 0]


def resize(heap, index, req, asked=0):
    """HeapResize of the index-th live block of the heap to req, then
    HeapBlockSize of its asked-th live block."""
    return [STEP['resize']] + held(heap) + [1, 1, index, 0] + req + [1, 1, asked, 0]


def walk(heap, steps):
    return [STEP['head']] + held(heap) + ([STEP['next']] + held(heap)) * steps


def error(heap):
    return [STEP['error']] + held(heap)


def reset(heap):
    return [STEP['reset']] + held(heap)


def heap_release(heap):
    return [STEP['heap_release'], NOT_NULL] + held(heap) + [KEEP_RELEASE]


def release(region):
    return [STEP['release'], NOT_NULL] + held(region) + [KEEP_RELEASE]


def touch(region, where, write=True):
    """A real access inside a guarded section: where is an offset choice of
    step_touch (0 start, 2 second page, 3 last byte, 4 last page)."""
    return [STEP['touch'], region, where] + [0 if write else 1] + [0, 0, 0x5A]


def filter_at(region, where, code=0):
    """ExpFilter on a held region: where is a pick_address choice (1 base,
    5 base + size, 8 the reservation's end)."""
    return [STEP['filter']] + held(region) + [1, code, 0, where, 2]


def entry(choice):
    return [STEP['entry'], choice]  # 0 detach, 1 attach


SEEDS = {
    # The three-block merge: a, b, c; free b, a, c; the walk; release.
    'merge-three': create(pages(1)) + alloc(0, request(100)) * 3 + walk(0, 3) + free_live(0, 1) +
    free_live(0, 0) + free_live(0, 0) + walk(0, 1) + error(0) + heap_release(0),
    # A heap whose list region holds four records runs out of them.
    'list-full': create(small(256)) + alloc(0, request(32)) * 4 + error(0) + alloc(0, [1, 159]) +
    error(0) + reset(0) + error(0) + heap_release(0),
    # Blocks of whole pages commit pages in the walk; the last takes the rest.
    'page-commits': create(pages(4)) + alloc(0, pages(2)) + alloc(0, [5, 0, 4]) + free_live(0, 0) +
    free_freed(0, 0) + free_interior(0, 0) + reset(0) + alloc(0, pages(4)) + heap_release(0) + heap_release(0),
    # A region touched for real, and the filter at its ends.
    'region-touch': reserve(pages(3)) + touch(0, 2) + touch(0, 3) + touch(0, 4, write=False) +
    filter_at(0, 1) + filter_at(0, 5) + filter_at(0, 8) + release(0) + release(0),
    # A size of two and a half pages shrunk by the platform; a first page
    # that cannot be committed.
    'refusals': reserve(exact(2 * P + P // 2), refusal=(0, 5)) + reserve(pages(1), refusal=(1, 0)) +
    create(pages(8), refusal=(0, 3)) + release(0) + heap_release(0),
    # Calls on a detached library, and a fresh attach.
    'detached': create(pages(1)) + alloc(0, request(64)) + entry(0) + alloc(0, request(64)) + error(0) +
    reserve(pages(1)) + entry(1) + create(pages(1)) + alloc(0, request(64)),
    # Several heaps and regions side by side, freed across heaps.
    'many': create(pages(1)) + reserve(pages(2)) + create(pages(2)) + alloc(0, request(200)) +
    alloc(1, request(200)) + [STEP['free']] + held(0) + [NOT_NULL, 0, 1, 1, 0] + touch(2, 2) +
    heap_release(1) + release(0) + heap_release(0),
    # Best fit among equals: two free stretches of 64 bytes apart, a request
    # of 32 takes the lower; then an exact fit, and one 32 bytes short.
    'best-fit-ties': create(pages(1)) + alloc(0, request(64)) * 5 + free_live(0, 1) + free_live(0, 2) +
    alloc(0, request(32)) + alloc(0, request(64)) + alloc(0, request(32)) + walk(0, 6) + heap_release(0),
    # Heaps refused for want of handles: one, two or three left.
    'exhaust': [STEP['reserve_many'], 60, 10] + create(pages(1)) + create(pages(1)) + release(0) +
    create(pages(1)) + release(1) + release(2) + create(pages(1)),
    # Copies between buffers, and from a region into the buffer.
    'copies': reserve(pages(4)) + [STEP['copy'], 0, 5, 0, 7, 0, 3, 0, 100, 0, 1] +
    [STEP['copy'], 1, 5, 2, 0, 16, 0, 0, 0, 0, 0x20, 0, 0] + [STEP['fill'], 0, 0, 1, 0, 0, 0] + release(0),
    # Resizes in place: b grows over new pages, a shrinks before b (a new
    # record), grows back over that stretch whole, cannot grow past b; b
    # shrinks into the rest of the heap.
    'resize': create(pages(4)) + alloc(0, request(100)) + alloc(0, request(32)) + resize(0, 1, pages(2)) +
    resize(0, 0, request(32), 1) + resize(0, 0, request(128)) + resize(0, 0, request(200)) +
    resize(0, 1, request(64)) + walk(0, 2) + heap_release(0),
}


def main():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
    os.makedirs(here, exist_ok=True)
    for name, steps in SEEDS.items():
        with open(os.path.join(here, 'seed-' + name), 'wb') as f:
            f.write(bytes(b % 256 for b in steps))


if __name__ == '__main__':
    main()
