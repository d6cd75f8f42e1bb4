// The texts are the library's own, byte for byte; the library writes each
// of them from one constant, and this table must follow it.
#include "lines.h"

#include <stdexcept>

namespace vmlog {

// Position matters here: text_of and conversions_of find a kind at its enum value less one, so a
// new Kind needs its entry at the matching place. The table is built on the first call and lives
// until the program ends, which lets callers keep references and pointers into it.
const std::vector<LineText>& line_texts() {
    static const std::vector<LineText> texts = {
        {Kind::Startup, "start-up",
         "Library is Initialized,\t one page memory is %d bytes,\t total handle number:%d,\t virtual memory "
         "number:%d,\t heap memory number:%d!\n"},
        {Kind::StartupFailed, "start-up failed",
         "Sir, your initiation is fail, probably your hard disk is full!\n"},
        {Kind::Shutdown, "shut-down", "Library is released!\n"},
        {Kind::RegionHandleFailed, "no region handle",
         "****************************Getting virtual memory handle is fail!\n"},
        {Kind::HeapHandleFailed, "no heap handle",
         "****************************Getting heap memory object is fail!\n"},
        {Kind::RegionTaken, "region handle taken",
         "Getting virtual memory handle,\t handle = %d,\t address for virtual object = 0x%x!\n"},
        {Kind::HeapTaken, "heap handle taken",
         "Getting heap memory handle,\t handle = %d,\t address for heap object = 0x%x!\n"},
        {Kind::NextHandle, "next handle", "Finding next handle,\t handle = %d!\n"},
        {Kind::NextRegionRecord, "next region record",
         "Finding empty virtual memory object,\t address = 0x%x , last object address = 0x%x!\n"},
        {Kind::NextHeapRecord, "next heap record",
         "Finding empty heap memory object,\t address = 0x%x , last object address = 0x%x!\n"},
        {Kind::RegionGivenBack, "region handle given back",
         "Freeing virtual memory object,\t handle = %d ,\t address = 0x%x!\n"},
        {Kind::HeapGivenBack, "heap handle given back",
         "Freeing heap memory object,\t handle = %d ,\t address = 0x%x!\n"},
        {Kind::Reserved, "region reserved", "Virtual memory is reserved %d bytes from 0x%x to 0x%x!\n"},
        {Kind::ReserveFailed, "reservation failed",
         "****************************Virtual memory reserved is fail!"},
        {Kind::RegionReleased, "region released", "Virtual memory is freed at 0x%x!\n"},
        {Kind::Committed, "page committed",
         "Virtual memory occur a exception,\t handle = %d, address = 0x%x!\n"},
        {Kind::CommitFailed, "commit failed",
         "****************************Virtual memory committed is fail,\t handle = %d, address = 0x%x!\n"},
        {Kind::HeapCreated, "heap created",
         "\t Heap is created,\t size = %d bytes, list size = %d, handle = %d!\n"},
        {Kind::HeapCreateFailed, "heap create failed",
         "\t *************************Heap created is fail,\t size = %d bytes, list size = %d, handle = "
         "%d!\n"},
        {Kind::HeapReset, "heap reset", "\t Heap is reseted, handle = %d!\n"},
        {Kind::HeapReleased, "heap released", "\t Heap is released, handle = %d!\n"},
        {Kind::Split, "free stretch chosen", "\t Heap free list split %d bytes from %d bytes!\n"},
        {Kind::ListFull, "list region full", "\t *************************Heap list is not enough!\n"},
        {Kind::Allocated, "block allocated", "\t Heap memory is allocated %d bytes, handle = %d!\n"},
        {Kind::AllocFailed, "allocation failed",
         "\t *************************Heap memory is allocated fail!\n"},
        {Kind::BlockFreed, "block freed", "\t Heap is freed 0x%x from heap, handle!\n"},
        {Kind::FreeInserted, "free stretch added",
         "\t Heap add a freed memory to free list,\t address from 0x%x to 0x%x, is %d!\n"},
        {Kind::FreeMerged, "free stretches merged",
         "\t Heap add a freed memory to free list, and merge two memory block,\t from 0x%x to 0x%x!\n"},
        {Kind::Resized, "block resized",
         "\t Heap memory is resized 0x%x from %d bytes to %d bytes, handle = %d!\n"},
        {Kind::ResizeFailed, "resize failed", "\t *************************Heap memory is resized fail!\n"},
    };
    return texts;
}

const LineText& text_of(Kind kind) {
    const std::vector<LineText>& texts = line_texts();
    // Startup, with value 1, lands on index 0. Unknown, with value 0, wraps round to the largest
    // std::size_t, which the check below turns away.
    const std::size_t i = static_cast<std::size_t>(kind) - 1;  // the table follows the order of Kind
    // Comparing the entry's own kind catches a table that has fallen out of step with the enum,
    // which would otherwise hand back another line's text.
    if (kind == Kind::Unknown || i >= texts.size() || texts[i].kind != kind) {
        throw std::logic_error("no text for this kind of line");
    }
    return texts[i];
}

// Scans every format once, on the first call, and afterwards only indexes the stored result.
// Reserved gives "dxx", Committed "dx", and a text without conversions, such as Shutdown's, an
// empty string.
const std::string& conversions_of(Kind kind) {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        for (const LineText& t : line_texts()) {
            std::string letters;
            for (const char* f = t.format; *f != '\0'; ++f) {
                // The increment steps onto the letter and appends it; the loop's own increment
                // then moves past it.
                if (f[0] == '%' && (f[1] == 'd' || f[1] == 'x')) letters += *++f;
            }
            out.push_back(letters);
        }
        return out;
    }();
    // This has to come before the indexing, which has no bounds check of its own.
    text_of(kind);  // throws for Unknown
    return all[static_cast<std::size_t>(kind) - 1];
}

// Kinds are compared first, then only as many values as the format has conversions, so surplus
// values on either side make no difference. Two Unknown lines never count as the same, since they
// have no format to compare by.
bool same_line(Kind line_kind, const Values& line_values, Kind kind, const Values& values) {
    if (line_kind != kind || kind == Kind::Unknown) return false;
    const std::string& letters = conversions_of(kind);
    for (std::size_t i = 0; i < letters.size(); ++i) {
        const std::uint64_t a = i < line_values.size() ? line_values[i] : 0;
        const std::uint64_t b = i < values.size() ? values[i] : 0;
        // For 'd', 0xffffffff and the widened -1 are equal, as both print as -1; for 'x' the same
        // pair differs, because all 64 bits would be printed.
        if (letters[i] == 'd' ? static_cast<std::uint32_t>(a) != static_cast<std::uint32_t>(b) : a != b) {
            return false;
        }
    }
    return true;
}

// Digits come out lowest first and are then read backwards: 0x2f puts 'f' and then '2' in the
// buffer, and gives "0x2f". A 64-bit value has at most 16 digits, so the buffer has room to spare.
std::string hex(std::uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    char buffer[20];
    int n = 0;
    // Testing after the first digit makes zero come out as "0x0" rather than a bare "0x".
    do {
        buffer[n++] = digits[value % 16];
        value /= 16;
    } while (value != 0);
    std::string out = "0x";
    while (n > 0) out += buffer[--n];
    return out;
}

// Walks the format once, taking the next value at each conversion and copying every other byte, so
// a '%' before any other letter would stand as it is. Committed with values 3 and 0x7f00 ends in
// "handle = 3, address = 0x7f00!".
std::string format_line(Kind kind, const Values& values) {
    const char* f = text_of(kind).format;
    std::string out;
    std::size_t next = 0;
    for (; *f != '\0'; ++f) {
        if (f[0] == '%' && (f[1] == 'd' || f[1] == 'x')) {
            // A missing value prints as 0, the same rule same_line follows; the two must agree,
            // since same_line stands in for comparing the spelt texts.
            const std::uint64_t v = next < values.size() ? values[next] : 0;
            ++next;
            if (f[1] == 'd') {
                // Dropping to 32 bits before the signed cast turns the all-ones value back into
                // -1.
                out += std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
            } else {
                // The formats carry their own "0x" before "%x", so the prefix that hex adds is cut
                // off here.
                out += hex(v).substr(2);
            }
            // Skips the conversion letter, which would otherwise be copied as text.
            ++f;
        } else {
            out += *f;
        }
    }
    return out;
}

}  // namespace vmlog
