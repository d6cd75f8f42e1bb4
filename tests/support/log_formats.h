// The library's line formats, as its sources spell them: what the tests of
// the line writer and the benchmark of the lines feed the writer with. The
// lines themselves, filled in, are in log_texts.h.
#pragma once

namespace vmheap::test::formats {

// The four numbers are the page size, then the handle total and its two parts; lines::startup in
// log_texts.h spells the last three as 128, 64 and 64.
inline constexpr char kInitialized[] =
    "Library is Initialized,\t one page memory is %d bytes,\t total handle number:%d,\t virtual memory "
    "number:%d,\t heap memory number:%d!\n";
// Pass the address as a std::uintptr_t: the formatter in reference_format.h reads that type for %x
// and an int for %d, so a pointer's full width is printed, where the standard printf would read an
// unsigned int.
inline constexpr char kRegionTaken[] =
    "Getting virtual memory handle,\t handle = %d,\t address for virtual object = 0x%x!\n";
inline constexpr char kHeapTaken[] =
    "Getting heap memory handle,\t handle = %d,\t address for heap object = 0x%x!\n";
inline constexpr char kNextHandle[] = "Finding next handle,\t handle = %d!\n";
// The first address is the record found, the second the end of the records, as in
// lines::next_region.
inline constexpr char kNextRegion[] =
    "Finding empty virtual memory object,\t address = 0x%x , last object address = 0x%x!\n";
inline constexpr char kNextHeap[] =
    "Finding empty heap memory object,\t address = 0x%x , last object address = 0x%x!\n";
// The blank before the comma belongs to the text; a comparison byte for byte fails without it.
inline constexpr char kRegionFreed[] = "Freeing virtual memory object,\t handle = %d ,\t address = 0x%x!\n";
inline constexpr char kHeapFreed[] = "Freeing heap memory object,\t handle = %d ,\t address = 0x%x!\n";
inline constexpr char kCommitted[] = "Virtual memory occur a exception,\t handle = %d, address = 0x%x!\n";
inline constexpr char kCommitFailed[] =
    "****************************Virtual memory committed is fail,\t handle = %d, address = 0x%x!\n";
inline constexpr char kReserved[] = "Virtual memory is reserved %d bytes from 0x%x to 0x%x!\n";
inline constexpr char kRegionReleased[] = "Virtual memory is freed at 0x%x!\n";
// The request comes first, then the size of the block it is cut from.
inline constexpr char kSplit[] = "\t Heap free list split %d bytes from %d bytes!\n";
inline constexpr char kAllocated[] = "\t Heap memory is allocated %d bytes, handle = %d!\n";
// Takes the block's address only: the word "handle" at the end has no number after it.
inline constexpr char kFreed[] = "\t Heap is freed 0x%x from heap, handle!\n";
// Takes the start, the end and then the size, which goes through %d and so must be passed as an
// int.
inline constexpr char kInserted[] =
    "\t Heap add a freed memory to free list,\t address from 0x%x to 0x%x, is %d!\n";
inline constexpr char kMerged[] =
    "\t Heap add a freed memory to free list, and merge two memory block,\t from 0x%x to 0x%x!\n";
inline constexpr char kCreated[] = "\t Heap is created,\t size = %d bytes, list size = %d, handle = %d!\n";
inline constexpr char kCreateFailed[] =
    "\t *************************Heap created is fail,\t size = %d bytes, list size = %d, handle = %d!\n";
inline constexpr char kReset[] = "\t Heap is reseted, handle = %d!\n";
inline constexpr char kHeapReleased[] = "\t Heap is released, handle = %d!\n";

}  // namespace vmheap::test::formats
