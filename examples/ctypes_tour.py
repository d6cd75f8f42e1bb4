#!/usr/bin/env python3
"""vmheap from Python, through its C interface (vmheap_c.h) and ctypes.

Reserves a region, writes scattered pages of it inside a guarded section,
creates a heap, allocates, walks and frees, then reads the log back with
`vmheap-log check` and finds in it the commit of every page it wrote:

    python3 examples/ctypes_tour.py --library build/x64/libvmheap.so \\
        --tool build/x64/vmheap-log

The library opens mem.log in the current directory when it loads and
completes it when it unloads, at the end of the process. So the calls run in
a child process (this script again, with --run), which prints what it did as
JSON, and the parent checks the log the child left behind.

A guarded section's filter runs in signal context, where no Python code may
run: the section is entered with vmheap_enter_region_section, whose filter is
the library's own (ExpFilter for one region), on a frame ctypes allocates.
Enabling faulthandler after the library has loaded would replace the
library's fault handler and disarm the sections.
"""

import argparse
import ctypes
import json
import mmap
import random
import subprocess
import sys

c_ulong_p = ctypes.POINTER(ctypes.c_ulong)
c_int_p = ctypes.POINTER(ctypes.c_int)


class GuardFrame(ctypes.Structure):
    _fields_ = [("outer", ctypes.c_void_p), ("filter", ctypes.c_void_p), ("context", ctypes.c_void_p)]


class USEDMEMORY(ctypes.Structure):
    pass


USEDMEMORY._fields_ = [
    ("address", ctypes.c_void_p),
    ("size", ctypes.c_ulong),
    ("reserved", ctypes.c_ulong),
    ("next", ctypes.POINTER(USEDMEMORY)),
]

INVALID_HANDLE = ctypes.c_ulong(-1).value
HEAP_ERROR_NO_FIT = 16
PAGE = mmap.PAGESIZE


def bind(path):
    """The functions this tour calls, with their C signatures."""
    lib = ctypes.CDLL(path)
    signatures = {
        "vmheap_version": (ctypes.c_char_p, []),
        "vmheap_virtual_reserve": (ctypes.c_void_p, [c_ulong_p, c_int_p]),
        "vmheap_virtual_release": (None, [c_ulong_p]),
        "vmheap_enter_region_section": (None, [ctypes.POINTER(GuardFrame), ctypes.c_ulong]),
        "vmheap_leave_guarded_section": (None, [ctypes.POINTER(GuardFrame)]),
        "vmheap_heap_create": (ctypes.c_int, [c_ulong_p, c_int_p]),
        "vmheap_heap_release": (None, [c_ulong_p]),
        "vmheap_heap_alloc": (ctypes.c_void_p, [ctypes.c_ulong, ctypes.c_ulong]),
        "vmheap_heap_free": (None, [ctypes.c_ulong, ctypes.POINTER(ctypes.c_void_p)]),
        "vmheap_get_memory_list_head": (ctypes.POINTER(USEDMEMORY), [ctypes.c_ulong]),
        "vmheap_get_memory_list_next": (ctypes.POINTER(USEDMEMORY), [ctypes.c_ulong]),
        "vmheap_get_zent_error": (ctypes.c_ulong, [ctypes.c_ulong]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


def expect(condition, what):
    if not condition:
        sys.exit("ctypes tour: " + what)


def walk(lib, heap):
    """The blocks in use, newest first: (address, size) pairs."""
    blocks = []
    record = lib.vmheap_get_memory_list_head(heap)
    while record:
        blocks.append((record.contents.address, record.contents.size))
        record = lib.vmheap_get_memory_list_next(heap)
    return blocks


def run(library):
    """The calls, in the child; prints what the parent checks the log for."""
    lib = bind(library)
    done = {"version": lib.vmheap_version().decode()}

    # A region of 4 MiB: handle 0, its first page committed.
    region = ctypes.c_ulong(INVALID_HANDLE)
    size = ctypes.c_int(4 << 20)
    base = lib.vmheap_virtual_reserve(ctypes.byref(region), ctypes.byref(size))
    expect(base is not None and region.value == 0, "the region was not reserved as handle 0")
    done.update(region=region.value, base=base, size=size.value)

    # Scattered pages written inside a guarded section: each first touch
    # faults, and the library's filter commits the page.
    pages = sorted(random.Random(16).sample(range(1, size.value // PAGE), 24))
    frame = GuardFrame()
    lib.vmheap_enter_region_section(ctypes.byref(frame), region)
    for page in pages:
        ctypes.memset(base + page * PAGE + page % PAGE, page & 0xFF, 1)
    written = [ctypes.c_ubyte.from_address(base + page * PAGE + page % PAGE).value for page in pages]
    lib.vmheap_leave_guarded_section(ctypes.byref(frame))
    expect(written == [page & 0xFF for page in pages], "the scattered bytes did not read back")
    done["pages"] = [base + page * PAGE for page in pages]

    # A heap beside the region: handle 1 (its regions take 2 and 3). Blocks
    # are whole 32-byte granules, committed before the allocation answers.
    heap = ctypes.c_ulong(INVALID_HANDLE)
    heap_size = ctypes.c_int(256 * 1024)
    expect(lib.vmheap_heap_create(ctypes.byref(heap), ctypes.byref(heap_size)) == 1, "no heap")
    expect(heap.value == 1, "the heap is not handle 1")
    blocks = []
    for want in (100, 4000, 33, 70000):
        block = lib.vmheap_heap_alloc(heap, want)
        expect(block is not None, "no block of %d bytes" % want)
        ctypes.memset(block, 0xA5, want)
        blocks.append((block, (want + 31) // 32 * 32))
    expect(walk(lib, heap) == blocks[::-1], "the walk is not the blocks newest first")
    expect(lib.vmheap_heap_alloc(heap, 1 << 20) is None, "a block larger than the heap")
    expect(lib.vmheap_get_zent_error(heap) == HEAP_ERROR_NO_FIT, "no HEAP_ERROR_NO_FIT")

    for address, _ in blocks[::2]:
        variable = ctypes.c_void_p(address)
        lib.vmheap_heap_free(heap, ctypes.byref(variable))
        expect(variable.value is None, "the freed block's variable is not NULL")
    expect(walk(lib, heap) == blocks[1::2][::-1], "the walk after freeing")

    lib.vmheap_heap_release(ctypes.byref(heap))
    lib.vmheap_virtual_release(ctypes.byref(region))
    expect(heap.value == INVALID_HANDLE and region.value == INVALID_HANDLE, "handles not given back")
    print(json.dumps(done))


def check(library, tool):
    """The parent: runs the child, then reads the log it left."""
    child = subprocess.run(
        [sys.executable, __file__, "--run", "--library", library], capture_output=True, text=True
    )
    expect(child.returncode == 0, "the calls failed (%d): %s" % (child.returncode, child.stderr.strip()))
    done = json.loads(child.stdout)
    checked = subprocess.run([tool, "check", "mem.log"], capture_output=True, text=True)
    expect(checked.returncode == 0, "vmheap-log check: %s%s" % (checked.stdout, checked.stderr))

    with open("mem.log", "rb") as log:
        lines = log.read().rstrip(b"\0").decode().splitlines(keepends=True)
    reserved = "Virtual memory is reserved %d bytes from 0x%x to 0x%x!\n" % (
        done["size"],
        done["base"],
        done["base"] + done["size"],
    )
    expect(reserved in lines, "no line of the reservation")
    commits = [line for line in lines if line.startswith("Virtual memory occur a exception,\t handle = 0,")]
    expected = ["Virtual memory occur a exception,\t handle = 0, address = 0x%x!\n" % p for p in done["pages"]]
    expect(commits == expected, "the region's commits are not the pages written")
    expect(lines[-1] == "Library is released!\n", "the log does not end with the shut-down line")
    print("vmheap %s from Python: %d pages committed on fault, log consistent" % (done["version"], len(commits)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True, help="libvmheap.so")
    parser.add_argument("--tool", help="vmheap-log")
    parser.add_argument("--run", action="store_true", help="make the calls (the child's part)")
    arguments = parser.parse_args()
    if arguments.run:
        run(arguments.library)
    else:
        expect(arguments.tool is not None, "--tool is needed to check the log")
        check(arguments.library, arguments.tool)


if __name__ == "__main__":
    main()
