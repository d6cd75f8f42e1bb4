// Splitting a mem.log into the lines the library wrote and recognising each.
//
// The sink writes one whole line per call, so a line is a text from the
// table in lines.h with its conversions filled in. One text has no line
// feed of its own (the reservation failure): the line after it continues
// the same line of the file, and is split off here.
#pragma once

#include <string>
#include <vector>

#include "lines.h"

namespace vmlog {

struct LogLine {
    Kind kind = Kind::Unknown;
    Values values;     // the conversions' values, in order
    int number = 0;    // line of the file, from 1 (two log lines share one after a reservation failure)
    std::string text;  // exactly as it stands in the file, line feed included
    bool cut = false;  // the file ends inside this line
};

// The kind and values of one line, Kind::Unknown when the library never
// writes it. A number must be spelled exactly as the sink spells it.
LogLine recognise(std::string text);

// Every line of a log, in order. Zero bytes at the very end (space a sink
// set aside but never wrote) are not part of the log.
std::vector<LogLine> split_log(const std::string& contents);

// The whole file; false when it cannot be read.
bool read_file(const std::string& path, std::string& contents);

}  // namespace vmlog
