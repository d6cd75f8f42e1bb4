// JSON for scripts: each value spelt as JSON text, objects and arrays built
// from values already spelt. Addresses are strings ("0x..."): a 64-bit
// address does not survive a reader that holds numbers as doubles.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vmlog {

using JsonFields = std::vector<std::pair<std::string, std::string>>;  // name, value as JSON text

// A string with every byte that JSON does not take as it is escaped: the
// quote, the backslash and the control characters; bytes of 0x80 and above
// as \u00XX, so that a log's stray bytes still give valid UTF-8.
std::string json_string(const std::string& text);
std::string json_number(std::uint64_t value);
std::string json_number(std::int64_t value);
inline std::string json_number(int value) { return json_number(static_cast<std::int64_t>(value)); }
// A line number, or null for 0 (no such line).
std::string json_line(int line);
std::string json_bool(bool value);
std::string json_object(const JsonFields& fields);
std::string json_array(const std::vector<std::string>& values);

}  // namespace vmlog
