// Test support: a fixture that loads the library in a directory of the
// test's own, and helpers to read and spell the log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "boundary/platform.h"
#include "core/state.h"
#include "support/log_texts.h"
#include "vmheap.h"

namespace vmheap::test {

// Makes (if needed) and enters a directory named `name` below the current one.
void enter_directory(const std::string& name);

// Enters testrun/<program>/<Suite>.<Test>/ for the running test; a death
// test's child, which gtest starts back in the program's directory, goes one
// level further, into child/, so it never truncates its parent's log.
void enter_test_directory();

// The log of the current test's death-test child, read from the test's
// directory.
std::string child_log();

// The whole mem.log of the current directory.
std::string read_log();

// "0x..." as the log prints an address.
using lines::hex;

// Page size of this machine.
inline std::size_t page() { return platform::page_size(); }

// True when the page holding `address` can be read, found without touching
// it (and so without faulting).
bool page_accessible(const void* address);

// The start-up line as the log shows it on this machine.
std::string startup_line();

// Each test runs in testrun/<program>/<Suite>.<Test>/ with the library
// attached; TearDown detaches it and clears any platform hook.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Tests that forge records on purpose turn off the check of the whole
    // library that TearDown makes.
    bool check_library_at_end_ = true;

    // The log written since the last call (or since start-up, after SetUp
    // has consumed the start-up line).
    std::string new_log();

    // The reason this thread's calls left since the last new_reason (or
    // since SetUp), VMHEAP_REASON_NONE when none failed. Each reading puts
    // NONE back, so a failure that leaves no reason of its own shows.
    int new_reason();

private:
    std::string original_dir_;
    std::size_t consumed_ = 0;
};

// Counts platform memory calls and fails those a test picks. Install with
// platform::set_fail_hook(&FailPlan::hook, &plan).
struct FailPlan {
    platform::Op op = platform::Op::Reserve;
    int fail_from = -1;                   // calls of `op` from this index (0-based) fail; -1: none
    int fail_count = 1 << 30;             // ... this many of them
    std::size_t refuse_above = SIZE_MAX;  // reserves of more bytes than this fail
    int calls[platform::kOpCount] = {};   // per Op
    static bool hook(platform::Op op, std::size_t bytes, void* context);
};

}  // namespace vmheap::test
