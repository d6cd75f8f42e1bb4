/*
 * Builds JSON text by plain concatenation, with no tree and no check of the result. The object and
 * array builders escape field names only and copy the values as they come, so a raw string must
 * pass through json_string first: a field "line" holding json_line(0) gives {"line": null}.
 */
#include "json.h"

#include <cstdio>

namespace vmlog {

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string json_number(std::uint64_t value) { return std::to_string(value); }
std::string json_number(std::int64_t value) { return std::to_string(value); }
std::string json_line(int line) { return line == 0 ? "null" : std::to_string(line); }
std::string json_bool(bool value) { return value ? "true" : "false"; }

std::string json_object(const JsonFields& fields) {
    std::string out = "{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        out += (i == 0 ? "" : ", ") + json_string(fields[i].first) + ": " + fields[i].second;
    }
    return out + "}";
}

std::string json_array(const std::vector<std::string>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i == 0 ? "" : ", ") + values[i];
    return out + "]";
}

}  // namespace vmlog
