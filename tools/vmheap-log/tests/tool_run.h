// Runs the command line in the test's process, and writes files for it.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"

namespace vmlog::test {

struct ToolRun {
    int status;
    std::string out, err;
};

inline ToolRun run_tool(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int status = run(args, out, err);
    return {status, out.str(), err.str()};
}

// The arguments as one line, for a failing case's message.
inline std::string spelt(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) line += a + " ";
    return line;
}

inline void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace vmlog::test
