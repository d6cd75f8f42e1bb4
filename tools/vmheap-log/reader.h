// Reading a mem.log once, front to back, one line at a time, from a file,
// standard input or a string in memory. Memory stays at one buffer however
// long the file or any run of bytes in it.
//
// A line ends with its line feed. Two exceptions: the reservation failure's
// text has none, so the line after it continues the same line of the file
// and is split off here; and a zero byte ends a line too. Zero bytes stand
// where space was set aside for a line that was never written: after the
// last line while the file grows, and, when a process was killed while a
// line was being written, anywhere. Zeros that run to the end of the file
// are no part of the log; a run with more of the log after it is given as
// a line of its own (LogLine::zeros).
#pragma once

#include <string>
#include <vector>

#include "parse.h"

namespace vmlog {

struct LineReader {
    int fd = -1;              // -1: reading `buffer` alone
    bool ownsFd = false;      // closed with the reader
    bool recognising = true;  // false: lines are split and counted, not recognised
    std::string buffer;       // bytes read and not yet split, from `at`
    std::size_t at = 0;
    bool atEnd = false;  // nothing more to read into the buffer
    int number = 1;      // line of the file that the next line starts on
    int lastNumber = 0;  // line of the file of the last line given
    std::string error;   // why reading failed, if it did
};

// A reader of the log at `path`, "-" for standard input. False, with the
// reason in `error`, for a path that cannot be opened or read, and for a
// folder.
bool open_log(LineReader& reader, const std::string& path, std::string& error);
// A reader of a log held in memory.
LineReader string_reader(std::string contents);
void close_log(LineReader& reader);

// Whether the reader can start again from the top (a regular file).
bool rewind_log(LineReader& reader);

// The next line, false at the end of the log or when reading fails
// (`reader.error` then says why).
bool next_line(LineReader& reader, LogLine& line);

// Every line of a log in memory, in order.
std::vector<LogLine> split_log(const std::string& contents);

}  // namespace vmlog
