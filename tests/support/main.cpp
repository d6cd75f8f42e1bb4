// Test programs on the static library: the fault handler goes in as the
// shared library's load would put it in; each test attaches the library
// itself (LibraryTest).
#include <gtest/gtest.h>

#include "boundary/platform.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    vmheap::platform::install_fault_handler();
    return RUN_ALL_TESTS();
}
