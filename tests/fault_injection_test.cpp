// Platform fault injection: each scenario runs once to record its platform
// memory calls, then once more for every call k with call k failing, each
// time in a child process of its own (a commit that fails inside a guarded
// section ends the child). After every injected run the library must be in
// a state its rules allow, every reservation recorded or given back, and a
// following clean run must work. (On Windows each child is a death-test
// child.)
#if !defined(_WIN32)
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/handles.h"
#include "core/validate.h"
#include "heap/index.h"
#include "heap_support.h"

namespace vmheap::test {
namespace {

using platform::Op;

// Records every memory call and fails the one numbered `fail_at` (1-based;
// 0: none). Counts what the platform really granted, so that reservations
// can be accounted for afterwards: with the userfaultfd method a reserve
// also registers its pages, and a refused registration gives the
// reservation back at once.
struct Injector {
    int fail_at = 0;
    std::size_t refuse_above = SIZE_MAX;  // reservations larger than this are refused too
    std::vector<Op> calls;
    int reserves_granted = 0, releases_done = 0, releases_refused = 0;
    static bool hook(Op op, std::size_t bytes, void* context) {
        auto* self = static_cast<Injector*>(context);
        self->calls.push_back(op);
        const bool fail = static_cast<int>(self->calls.size()) == self->fail_at ||
                          (op == Op::Reserve && bytes > self->refuse_above);
        if (op == Op::Reserve && !fail) ++self->reserves_granted;
        if (op == Op::Register && fail) --self->reserves_granted;
        if (op == Op::Release) ++(fail ? self->releases_refused : self->releases_done);
        return fail;
    }
};

// What a scenario left behind: empty when sound, else what is wrong.
using Check = std::string;

int live_regions() {
    int n = 0;
    for (int i = 0; i < kRegionRecords; ++i) n += g_state.regionBase[i].base != nullptr;
    return n;
}

std::vector<unsigned long> live_heaps() {
    std::vector<unsigned long> all;
    for (unsigned long h = 0; h < kHandleLimit; ++h) {
        if (heap_of(h) != nullptr) all.push_back(h);
    }
    return all;
}

// Checks that hold after any run, failed or not.
Check check_library(const Injector& injector) {
    if (const char* broken = ValidateLibrary()) return std::string("library: ") + broken;
    for (unsigned long h : live_heaps()) {
        if (const char* broken = validate(h)) return "heap " + std::to_string(h) + ": " + broken;
    }
    // Every reservation granted is still recorded (a region, or a heap's
    // index), was released, or was refused release (its handle given back
    // all the same).
    int indexes = 0;
    for (unsigned long h : live_heaps()) indexes += heap_index::reserved(*heap_of(h));
    const int accounted = live_regions() + indexes + injector.releases_done + injector.releases_refused;
    if (injector.reserves_granted != accounted) {
        return "reservations: " + std::to_string(injector.reserves_granted) + " granted, " +
               std::to_string(accounted) + " accounted for";
    }
    return {};
}

struct Scenario {
    const char* name;
    std::size_t refuse_above;  // reservations the platform refuses throughout
    // Runs the scenario; answers what is wrong with its own results.
    std::function<Check()> run;
};

const int P = static_cast<int>(platform::page_size());

Check create_heap() {
    unsigned long h = 777;
    int size = 16 * P;
    const int ok = HeapCreate(&h, size);
    if (ok == 1) {
        if (heap_of(h) == nullptr) return "created, but no heap under the handle";
        if (region_of(heap_of(h)->dataHandle)->size != size) return "data size differs from the variable";
        if (size <= 0 || size > 16 * P || size % P != 0) return "size variable " + std::to_string(size);
        return {};
    }
    if (h != INVALID_HANDLE) return "failed create left handle " + std::to_string(h);
    if (!live_heaps().empty() || live_regions() != 0) return "failed create left something held";
    return {};
}

Check allocate_until_commit() {
    unsigned long h = 0;
    int size = 8 * P;
    if (HeapCreate(&h, size) != 1) return {};  // a failed create is create_heap's case
    void* small = HeapAlloc(h, 100);
    void* big = HeapAlloc(h, static_cast<unsigned long>(3 * P));  // its walk commits pages
    if (small == nullptr || big == nullptr) return "allocation failed";
    for (char* p = static_cast<char*>(big); p < static_cast<char*>(big) + 3 * P; p += P) *p = 1;
    HeapFree(h, &small);
    HeapFree(h, &big);
    return small == nullptr && big == nullptr ? Check{} : "free did not clear the variables";
}

Check grow_list_region() {
    unsigned long h = 0;
    int size = 64 * P;  // list region of 16 pages
    if (HeapCreate(&h, size) != 1) return {};
    const int blocks = 3 * P / static_cast<int>(sizeof(USEDMEMORY));  // records over three list pages
    std::vector<void*> held;
    for (int i = 0; i < blocks; ++i) {
        void* p = HeapAlloc(h, 32);
        if (p == nullptr) return "allocation " + std::to_string(i) + " failed";
        held.push_back(p);
    }
    for (std::size_t i = 0; i < held.size(); i += 2) HeapFree(h, &held[i]);
    return {};
}

// The injector refuses reservations above two pages besides the injected
// failure: 4.5 pages are asked for, then 3.5 and 2.5, then 0.5 is granted
// and given back, and 1.5 is granted.
Check reserve_with_shrinking() {
    unsigned long h = 0;
    int size = 4 * P + P / 2;
    void* base = VirtualReserve(&h, size);
    if (base == nullptr) {
        if (h != INVALID_HANDLE) return "refused reservation left handle " + std::to_string(h);
        // The size variable holds the last size tried: 0 or less when every
        // size was refused, the granted size when its first page was not.
        if (size != -P / 2 && size != P + P / 2 && size != P / 2)
            return "size variable " + std::to_string(size);
        return {};
    }
    if (size != P + P / 2 && size != P / 2) return "granted size " + std::to_string(size);
    if (region_of(h) == nullptr || region_of(h)->base != base || region_of(h)->size != size)
        return "granted reservation not recorded as answered";
    if (!platform::is_committed(base)) return "first page not committed";
    return {};
}

Check release() {
    unsigned long region = 0, heap = 0;
    int size = 4 * P;
    void* base = VirtualReserve(&region, size);
    int heap_size = 8 * P;
    const int created = HeapCreate(&heap, heap_size);
    if (base != nullptr) {
        VirtualRelease(&region);
        if (region != INVALID_HANDLE) return "released region keeps its handle";
    }
    if (created == 1) {
        HeapRelease(&heap);
        if (heap != INVALID_HANDLE) return "released heap keeps its handle";
    }
    if (live_regions() != 0 || !live_heaps().empty()) return "something is still held";
    return {};
}

const Scenario kScenarios[] = {
    {"create a heap", SIZE_MAX, create_heap},
    {"allocate until a page commit is needed", SIZE_MAX, allocate_until_commit},
    {"grow the list region", SIZE_MAX, grow_list_region},
    {"reserve with shrinking", static_cast<std::size_t>(2 * P), reserve_with_shrinking},
    {"release", SIZE_MAX, release},
};

void attach_in(const std::string& directory) {
    enter_directory(directory);
    if (DllMain(nullptr, kProcessAttach, nullptr) != 1) {
        std::fprintf(stderr, "attach failed\n");
        _exit(3);
    }
}

// Child: run the scenario with call `k` failing, check, then run it again
// clean and check again. Exit 0 when sound, 2 with the reason on stderr.
[[noreturn]] void injected_child(const Scenario& scenario, int k, const std::string& directory) {
#if !defined(_WIN32)
    alarm(20);  // a hang must end the child, not the test run
#endif
    attach_in(directory);
    Injector injector;
    injector.fail_at = k;
    injector.refuse_above = scenario.refuse_above;
    platform::set_fail_hook(&Injector::hook, &injector);
    Check problem = scenario.run();
    platform::set_fail_hook(nullptr, nullptr);
    if (problem.empty()) problem = check_library(injector);
    if (problem.empty()) {
        injector.fail_at = 0;  // the same accounts, nothing failing
        platform::set_fail_hook(&Injector::hook, &injector);
        problem = scenario.run();
        platform::set_fail_hook(nullptr, nullptr);
        if (problem.empty()) problem = check_library(injector);
        if (!problem.empty()) problem = "clean run after it: " + problem;
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        _exit(2);
    }
    _exit(0);
}

std::string read_file(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        std::fclose(f);
    }
    text.erase(text.find_last_not_of('\0') + 1);
    return text;
}

#if defined(_WIN32)
bool exited_cleanly(int status) { return status == 0; }
bool died_of_fault(int status) { return static_cast<unsigned>(status) == 0xC0000005u; }
std::string describe(int status) { return "exit " + std::to_string(status); }

// The child's end as a death-test predicate: keeps the status for the
// parent, and accepts what the parent would (so that a failure shows the
// child's stderr).
struct ChildEnd {
    int* status;
    bool commit;
    bool operator()(int end) const {
        *status = end;
        return exited_cleanly(end) || (commit && died_of_fault(end));
    }
};
#else
bool exited_cleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
bool died_of_fault(int status) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
           (WIFEXITED(status) && WEXITSTATUS(status) == 1);
}
std::string describe(int status) {
    return WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                               : "exit " + std::to_string(WEXITSTATUS(status));
}
#endif

const char* op_name(Op op) {
    switch (op) {
        case Op::Allocate: return "allocate";
        case Op::Reserve: return "reserve";
        case Op::Commit: return "commit";
        case Op::Release: return "release";
        case Op::Register: return "register";
    }
    return "?";
}

class FaultInjectionTest : public ::testing::TestWithParam<int> {};

TEST_P(FaultInjectionTest, EveryFailingCallLeavesASoundLibrary) {
    const Scenario& scenario = kScenarios[GetParam()];
    char home[4096];
    ASSERT_NE(getcwd(home, sizeof home), nullptr);
    const std::string top = std::string(home) + "/injection-" + std::to_string(GetParam());

    // Record the calls of a clean run.
    Injector counting;
    counting.refuse_above = scenario.refuse_above;
    enter_directory(top);
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    platform::set_fail_hook(&Injector::hook, &counting);
    ASSERT_EQ(scenario.run(), "") << scenario.name;
    platform::set_fail_hook(nullptr, nullptr);
    ASSERT_EQ(check_library(counting), "") << scenario.name;
    DllMain(nullptr, kProcessDetach, nullptr);
    ASSERT_EQ(chdir(home), 0);  // where a death-test child starts, and finds the same `top`
    ASSERT_FALSE(counting.calls.empty()) << scenario.name << " makes no platform call";
#if !defined(_WIN32)
    if (platform::commit_method() == platform::CommitMethod::Uffd) {
        EXPECT_NE(std::count(counting.calls.begin(), counting.calls.end(), Op::Register), 0)
            << scenario.name << ": reservations register their pages through the seam";
    }
#endif

    int died = 0;
    for (int k = 1; k <= static_cast<int>(counting.calls.size()); ++k) {
        const std::string directory = top + "/call-" + std::to_string(k);
        const Op op = counting.calls[static_cast<std::size_t>(k - 1)];
        const std::string what =
            std::string(scenario.name) + ", call " + std::to_string(k) + " failing (" + op_name(op) + ")";
#if defined(_WIN32)
        int status = -1;
        const std::string reason;
        EXPECT_EXIT(injected_child(scenario, k, directory), (ChildEnd{&status, op == Op::Commit}), "")
            << what;
#else
        int err[2];
        ASSERT_EQ(pipe(err), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(err[1], STDERR_FILENO);
            injected_child(scenario, k, directory);
        }
        close(err[1]);
        std::string reason;
        char buffer[512];
        ssize_t n;
        while ((n = read(err[0], buffer, sizeof buffer)) > 0)
            reason.append(buffer, static_cast<std::size_t>(n));
        close(err[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
#endif
        if (exited_cleanly(status)) continue;
        if (op == Op::Commit && died_of_fault(status)) {
            // A commit refused inside a guarded section: the fault is
            // declined, and the log keeps every line up to the filter's.
            ++died;
            const std::string log = read_file(directory + "/mem.log");
            const std::size_t last = log.rfind('\n', log.size() - 2);
            const std::string last_line = log.substr(last == std::string::npos ? 0 : last + 1);
            EXPECT_EQ(last_line.rfind(
                          "****************************Virtual memory committed is fail,\t handle = ", 0),
                      0u)
                << what << ": the log ends with\n"
                << last_line;
            continue;
        }
        ADD_FAILURE() << what << ": " << describe(status) << "\n" << reason;
    }
    std::printf("%s: %zu injected failures, %d ended in a declined fault\n", scenario.name,
                counting.calls.size(), died);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultInjectionTest, ::testing::Range(0, 5));

}  // namespace
}  // namespace vmheap::test
