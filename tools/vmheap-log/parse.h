// Recognising each line of a mem.log as one the library writes.
//
// The sink writes one whole line per call, so a line is a text from the
// table in lines.h with its conversions filled in, each number spelt
// exactly as the sink spells it. Splitting the file into lines is the
// reader's (reader.h).
#pragma once

#include <cstdint>
#include <string>

#include "lines.h"

namespace vmlog {

// The most bytes of a line kept as its text. Every line the library writes
// is far shorter; a longer run of bytes is no line of it, and only its
// start is worth showing.
constexpr std::size_t kKeptBytes = 512;

// The longest line the sink writes, its line feed included: longer runs of
// bytes, and longer runs of zeros, are no line of the library's.
constexpr std::size_t kLongestLine = 1024;

struct LogLine {
    Kind kind = Kind::Unknown;
    Values values;     // the conversions' values, in order
    int number = 0;    // line of the file, from 1 (two log lines share one after a reservation failure)
    std::string text;  // as it stands in the file, line feed included; its first kKeptBytes only
    std::uint64_t bytes = 0;  // its length in the file
    bool cut = false;         // the line ends where the file ends, or where zero bytes begin
    bool zeros = false;       // not a line: a run of zero bytes with more of the log after it
};

// The kind and values of `line.text`, Kind::Unknown when the library never
// writes it. A number must be spelt exactly as the sink spells it.
void recognise(LogLine& line);
LogLine recognise(std::string text);

// Whether the library writes a line that begins with `text`: what a writer
// killed while it copied its line leaves.
bool begins_a_line(const std::string& text);

}  // namespace vmlog
