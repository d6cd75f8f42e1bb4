// The sink's answers to system calls that fail as only a full or hostile
// machine makes them fail: a full disk, a refused shared-memory object, a
// refused mapping. This program carries its own copy of the sink, whose
// calls go through the seam's hook (logsink/seam.h), so no root and no
// small file system is needed.
#include <errno.h>
#include <sys/stat.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "logsink/fault.h"
#include "logsink/seam.h"
#include "logsink_support.h"

namespace logsink::test {
namespace {

using seam::Call;

// Fails `call` with `error` when it asks for `from` bytes or more; other
// calls pass.
struct Refusal {
    Call call;
    int error;
    std::size_t from = 0;
    int refused = 0;  // calls failed so far
    static int hook(Call call, std::size_t bytes, void* context) {
        auto& self = *static_cast<Refusal*>(context);
        if (call != self.call || bytes < self.from) return 0;
        ++self.refused;
        return self.error;
    }
};

class SeamTest : public SinkTest {
protected:
    void refuse(Refusal& refusal) { seam::set_fail_hook(&Refusal::hook, &refusal); }
    void TearDown() override {
        SinkTest::TearDown();
        seam::set_fail_hook(nullptr, nullptr);
    }
};

// A full disk drops whole lines from the first that does not fit and says so
// once; the file keeps exactly the lines before it. With no room not even
// the first page is booked, and no line is kept. With 1 MiB free the
// file is booked as far as the room goes, the last of it a page at a time;
// with 3 MiB the first window is booked whole, the second in part.
TEST_F(SeamTest, FullDiskDropsWholeLinesWithOneNotice) {
    for (const std::size_t room : {std::size_t{0}, std::size_t{1} << 20, std::size_t{3} << 20}) {
        SCOPED_TRACE(room);
        Refusal disk{Call::Fallocate, ENOSPC, room + 1};
        const int lines = static_cast<int>(room / 32) + 1000;  // about 40 bytes each
        refuse(disk);
        const std::string said = stderr_of([&] {
            _InitLogFile(log_.c_str());
            log_lines(0, 0, lines);
            switch_log_away();
        });
        seam::set_fail_hook(nullptr, nullptr);
        const std::string all = expected_lines(0, 0, lines);
        EXPECT_GT(disk.refused, 0);
        EXPECT_EQ(said, notice(log_, "cannot be written"));
        EXPECT_TRUE(file_is(log_, room == 0 ? "" : all.substr(0, all.rfind('\n', room - 1) + 1)))
            << "the lines that fit in the room, nothing else";
    }
}

// Without the counter's shared object the log keeps a private counter: no
// object is made, and every line reaches the file.
TEST_F(SeamTest, RefusedSharedObjectGivesAPrivateCounter) {
    Refusal shm{Call::ShmOpen, EACCES};
    refuse(shm);
    const std::string said = stderr_of([&] {
        _InitLogFile(log_.c_str());
        log_lines(0, 0, 100);
        EXPECT_FALSE(counter_object_exists(stat_of(log_)));
        switch_log_away();
    });
    EXPECT_EQ(shm.refused, 1);
    EXPECT_EQ(said, "");
    EXPECT_TRUE(file_is(log_, expected_lines(0, 0, 100)));
}

// A refused window map sends the lines to pwrite, and the file is the same;
// a counter that cannot be mapped at all, shared or private, is no log. The
// first row refuses nothing and shows that the windows are mapped otherwise.
TEST_F(SeamTest, RefusedMappings) {
    struct Case {
        const char* name;
        std::size_t from;  // mappings of this many bytes or more fail
        bool mapped;
        bool log;
    };
    const Case cases[] = {
        {"nothing refused", SIZE_MAX, true, true},
        {"windows refused", 64 << 10, false, true},
        {"every mapping refused", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Refusal maps{Call::Mmap, ENOMEM, c.from};
        refuse(maps);
        bool mapped = false;
        const std::string said = stderr_of([&] {
            _InitLogFile(log_.c_str());
            log_lines(0, 0, 1000);
            mapped = mappings_of(log_) > 0;
            switch_log_away();
        });
        seam::set_fail_hook(nullptr, nullptr);
        EXPECT_EQ(mapped, c.mapped);
        EXPECT_EQ(said, c.log ? "" : notice(log_, "cannot be shared"));
        EXPECT_TRUE(file_is(log_, c.log ? expected_lines(0, 0, 1000) : ""));
    }
}

// The address ranges [first, second) where this process maps `path`.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges_of(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
    for (std::string entry; std::getline(maps, entry);) {
        if (entry.find(path) == std::string::npos) continue;
        const std::size_t dash = entry.find('-');
        ranges.emplace_back(std::stoull(entry.substr(0, dash), nullptr, 16),
                            std::stoull(entry.substr(dash + 1), nullptr, 16));
    }
    return ranges;
}

// The fault handler's question: an address in a window, first byte to last,
// is the sink's; one just outside every window, or elsewhere, is not. A
// fault of its own moves the process to pwrite, and no line is lost; once
// the log is closed, no address is. In a child, as that switch lasts for
// the rest of the process.
TEST_F(SeamTest, FaultsAreTheSinksOnlyInsideItsWindows) {
    const std::string log = log_;
    const int status = run_child("child", [&] {
        _InitLogFile(log.c_str());
        log_lines(0, 0, 1000);  // past the first page, which goes by pwrite
        const auto ranges = ranges_of(log);
        if (ranges.empty()) _exit(10);
        auto in_a_range = [&](std::uintptr_t at) {
            for (const auto& range : ranges)
                if (at >= range.first && at < range.second) return true;
            return false;
        };
        const int local = 0;
        std::vector<std::uintptr_t> outside = {0, reinterpret_cast<std::uintptr_t>(&local)};
        for (const auto& range : ranges) {
            if (!in_a_range(range.first - 1)) outside.push_back(range.first - 1);
            if (!in_a_range(range.second)) outside.push_back(range.second);
        }
        for (const std::uintptr_t at : outside)
            if (_LogSinkFault(reinterpret_cast<const void*>(at)) != 0) _exit(11);
        if (mappings_of(log) == 0) _exit(12);
        if (_LogSinkFault(reinterpret_cast<const void*>(ranges.back().second - 1)) != 1) _exit(13);
        if (mappings_of(log) != 0) _exit(14);  // anonymous memory under every window
        log_lines(0, 1000, 100);
        _InitLogFile(nullptr);
        // Closed, the log has no windows: none of the old ones is the sink's.
        for (const auto& range : ranges)
            if (_LogSinkFault(reinterpret_cast<const void*>(range.first)) != 0) _exit(15);
    });
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
    EXPECT_TRUE(file_is(log_, expected_lines(0, 0, 1100)));
}

}  // namespace
}  // namespace logsink::test
