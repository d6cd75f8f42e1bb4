#include "support/library_fixture.h"

#include "core/validate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace vmheap::test {

void enter_directory(const std::string& name) {
#if defined(_WIN32)
    mkdir(name.c_str());
#else
    mkdir(name.c_str(), 0755);
#endif
    if (chdir(name.c_str()) != 0) ADD_FAILURE() << "cannot enter " << name;
}

void enter_test_directory() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    enter_directory(std::string(info->test_suite_name()) + "." + info->name());
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) enter_directory("child");
}

namespace {
// The sink grows its file ahead of the lines in it: while the log is open,
// and after an abnormal death, zero bytes may follow the last line. No line
// holds a zero byte. Reads from `offset` on.
std::string read_lines(const char* path, std::size_t offset = 0) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::ostringstream all;
    if (in) all << in.rdbuf();
    std::string text = all.str();
    text.erase(text.find_last_not_of('\0') + 1);
    return text;
}
}  // namespace

std::string child_log() { return read_lines("child/mem.log"); }

std::string read_log() { return read_lines("mem.log"); }

bool page_accessible(const void* address) { return platform::is_committed(address); }

std::string startup_line() { return lines::startup(page()); }

void LibraryTest::SetUp() {
    char cwd[4096];
    original_dir_ = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    enter_test_directory();
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    ASSERT_EQ(new_log(), startup_line());
    platform::set_thread_reason(VMHEAP_REASON_NONE);
}

void LibraryTest::TearDown() {
    if (check_library_at_end_) {
        const char* broken = ValidateLibrary();
        EXPECT_EQ(broken, nullptr) << broken;
    }
    // A hook's plan usually lives in the test body, gone by now.
    platform::set_fail_hook(nullptr, nullptr);
    DllMain(nullptr, kProcessDetach, nullptr);
    if (chdir(original_dir_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << original_dir_;
}

std::string LibraryTest::new_log() {
    const std::string fresh = read_lines("mem.log", consumed_);
    consumed_ += fresh.size();
    return fresh;
}

int LibraryTest::new_reason() {
    const int reason = GetVmheapReason();
    platform::set_thread_reason(VMHEAP_REASON_NONE);
    return reason;
}

bool FailPlan::hook(platform::Op op, std::size_t bytes, void* context) {
    auto* plan = static_cast<FailPlan*>(context);
    const int index = plan->calls[static_cast<int>(op)]++;
    if (op == platform::Op::Reserve && bytes > plan->refuse_above) return true;
    return op == plan->op && plan->fail_from >= 0 && index >= plan->fail_from &&
           index < plan->fail_from + plan->fail_count;
}

}  // namespace vmheap::test
