// The command line of vmheap-log: a command, a log, and options, each long
// option given as --name value or --name=value; after "--" every argument
// is a command or a log, even one that begins with a dash.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "replay.h"

namespace vmlog {

enum class Format { Text, Json };

struct Arguments {
    std::string command, log;
    std::string output;  // map's picture; "-" for standard output
    Options options;
    int heap = -1;
    Format format = Format::Text;
    bool help = false, version = false;
};

// Reads the arguments (the program name excluded). False after a message
// on `err` naming what is wrong.
bool parse_arguments(const std::vector<std::string>& args, Arguments& a, std::ostream& err);

// A whole decimal number from `low` to `high`: digits alone (a minus sign
// only where `low` is negative), no sign, blank or anything after them.
bool parse_number(const std::string& text, long long low, long long high, long long& value);

}  // namespace vmlog
