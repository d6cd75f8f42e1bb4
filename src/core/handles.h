// The handle table and its two record pools.
//
// Handles and records are taken lowest first and given back at once. The
// next free handle is always the lowest free slot below kHandleLimit (or -1
// when none is known), and each pool's next free record is its lowest free
// record (or NULL): every acquisition scans upward from what it took, and
// every give-back lowers the cursor to what it gave back.
//
// The table records no kind; the kind of a slot follows from the pool its
// record lies in. None of these operations tests the initialised flag or
// the handle's range: their callers do.
#pragma once

#include "core/records.h"
#include "vmheap_types.h"

namespace vmheap {

// Take a handle and a record; the handle goes into *handle. NULL (and
// *handle unchanged) when no handle or no record is free.
VIRTUALMEMORY* GetVirtualObject(unsigned long* handle);
HEAPMEMORY* GetHeapObject(unsigned long* handle);

// Give back the handle in *handle (0 to 127) and its record, cleared; always
// ends by writing INVALID_HANDLE into *handle.
void FreeVirtualObject(unsigned long* handle);
void FreeHeapObject(unsigned long* handle);

// The record of a handle below kHandleLimit when its slot holds one of that
// kind, else NULL. Async-signal-safe: plain reads.
VIRTUALMEMORY* region_of(unsigned long handle);
HEAPMEMORY* heap_of(unsigned long handle);

// A heap record is all zero exactly while no heap uses it: a live heap has
// listUsed of one record at least, and the record GetHeapObject just handed
// out is never scanned before HeapCreate fills it or gives it back.
bool heap_record_is_free(const HEAPMEMORY& record);

// True when a live heap keeps `handle` as its data or list region. Such a
// region belongs to the heap: only the heap's own calls give it back.
bool held_by_heap(unsigned long handle);

// True when `handle` may be passed to an exported function at all.
inline bool handle_in_range(unsigned long handle) { return handle < kHandleLimit; }

// Why `handle` names no object of the kind a call wanted: out of range or
// an empty slot is a bad handle, a slot of the other kind the wrong kind.
VmheapReason handle_refusal(unsigned long handle);

}  // namespace vmheap
