// The error boxes the library shows, caught for a test to compare, spelled
// as the POSIX backend writes them to standard error: "Error: " and the
// text, one after another. On Windows the MessageBoxA calls are caught on
// their way out of the program; a box with an owner window, or with a style
// other than MB_ICONERROR, is spelled with that added, so that it fails the
// comparison.
#pragma once

#include <string>

namespace vmheap::test {

// From now on, boxes are caught instead of shown.
void capture_error_boxes();

// The boxes caught since capture_error_boxes(); showing them again.
std::string captured_error_boxes();

}  // namespace vmheap::test
