// The lines the library writes to mem.log, each named once, and the small
// formatter that spells a line as the library's log sink would.
//
// "%d" is a signed 32-bit decimal, "%x" a lower-case hex number without
// leading zeros (a whole address, 64 bits wide on 64-bit builds).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace vmlog {

enum class Kind {
    Unknown,
    // start-up and shut-down
    Startup,
    StartupFailed,
    Shutdown,
    // handles and records
    RegionHandleFailed,
    HeapHandleFailed,
    RegionTaken,
    HeapTaken,
    NextHandle,
    NextRegionRecord,
    NextHeapRecord,
    RegionGivenBack,
    HeapGivenBack,
    // regions
    Reserved,
    ReserveFailed,
    RegionReleased,
    Committed,
    CommitFailed,
    // heaps
    HeapCreated,
    HeapCreateFailed,
    HeapReset,
    HeapReleased,
    Split,
    ListFull,
    Allocated,
    AllocFailed,
    BlockFreed,
    FreeInserted,
    FreeMerged,
    Resized,
    ResizeFailed,
};

struct LineText {
    Kind kind;
    const char* name;    // a short name for reports
    const char* format;  // exactly as the library passes it to the sink
};

// Every line the library writes, in the order of `Kind` (Unknown excluded).
const std::vector<LineText>& line_texts();
const LineText& text_of(Kind kind);

// The values of a line's conversions, in order: a "%d" value as its
// signed 32-bit value widened (so -1 is all ones), a "%x" value as it is.
// No line has more than four, so they are held in place: reading a line
// allocates nothing.
class Values {
public:
    using value_type = std::uint64_t;
    using iterator = const std::uint64_t*;
    using const_iterator = const std::uint64_t*;
    static constexpr std::size_t kCapacity = 4;

    Values() = default;
    Values(std::initializer_list<std::uint64_t> values) {
        for (std::uint64_t v : values) push_back(v);
    }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::uint64_t operator[](std::size_t i) const { return values_[i]; }
    std::uint64_t at(std::size_t i) const {
        if (i >= count_) throw std::out_of_range("no such value in this line");
        return values_[i];
    }
    void push_back(std::uint64_t v) {
        if (count_ == kCapacity) throw std::length_error("a line has at most four values");
        values_[count_++] = v;
    }
    void clear() { count_ = 0; }
    const_iterator begin() const { return values_.data(); }
    const_iterator end() const { return values_.data() + count_; }
    bool operator==(const Values& other) const {
        if (count_ != other.count_) return false;
        for (std::size_t i = 0; i < count_; ++i) {
            if (values_[i] != other.values_[i]) return false;
        }
        return true;
    }
    bool operator!=(const Values& other) const { return !(*this == other); }

private:
    std::array<std::uint64_t, kCapacity> values_{};
    std::size_t count_ = 0;
};

inline std::uint64_t dec_value(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// The conversions of a kind's text in order, one letter each: 'd' or 'x'.
const std::string& conversions_of(Kind kind);

// True when `line_kind` and `line_values` spell the same text as `kind`
// with `values`: each "%d" compared as the int the sink prints (its low 32
// bits), each "%x" in full, a missing value as 0. It decides what
// format_line(...) == text would, without spelling either.
bool same_line(Kind line_kind, const Values& line_values, Kind kind, const Values& values);

// The line as the sink writes it. A "%d" value prints as the int the
// library passes (its low 32 bits); a "%x" value as an unsigned address.
std::string format_line(Kind kind, const Values& values);

// Lower-case hex of an address, "0x" in front, as the lines spell it.
std::string hex(std::uint64_t value);

}  // namespace vmlog
