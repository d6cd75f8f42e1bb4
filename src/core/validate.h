// The library validator: checks, without writing, that the handle table,
// both pools and their cursors agree. Tests run it after every call; it
// allocates nothing.
#pragma once

namespace vmheap {

// nullptr when the state is sound (or the library is not initialised), else
// a fixed text naming the first broken invariant found.
const char* ValidateLibrary();

}  // namespace vmheap
