// Today's whole-file splitter and recogniser, kept word for word as the
// reference that the streaming reader and the fast recogniser are compared
// with: the same bytes must give the same lines, kinds, values and numbers.
#pragma once

#include <string>
#include <vector>

#include "parse.h"

namespace vmlog::reference {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Only lower-case letters count, so an upper-case digit ends a hexadecimal conversion and the next
// literal character of the format then fails to match.
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Matches `text` against one format, reading the conversions greedily; the
// caller then checks that the values spell the text back exactly.
bool match(const char* format, const std::string& text, Values& values) {
    // The caller passes the same list for one format after another, so values left by a format
    // that failed halfway must go first.
    values.clear();
    std::size_t j = 0;
    for (const char* f = format; *f != '\0'; ++f) {
        if (f[0] == '%' && f[1] == 'd') {
            ++f;
            bool negative = false;
            if (j < text.size() && text[j] == '-') {
                negative = true;
                ++j;
            }
            std::int64_t v = 0;
            std::size_t digits = 0;
            // Eleven digits are one more than a 32-bit number needs and still fit 64 bits:
            // 99999999999 is read without overflow and then refused by the range check below. A
            // twelfth digit is left for the rest of the format to refuse.
            while (j < text.size() && is_digit(text[j]) && digits < 11) {
                v = v * 10 + (text[j] - '0');
                ++j;
                ++digits;
            }
            if (digits == 0) return false;
            if (negative) v = -v;
            if (v < INT32_MIN || v > INT32_MAX) return false;
            values.push_back(dec_value(v));
        } else if (f[0] == '%' && f[1] == 'x') {
            ++f;
            std::uint64_t v = 0;
            std::size_t digits = 0;
            // A seventeenth digit is read only so that the length check can refuse it; sixteen
            // digits fill the 64 bits exactly.
            while (j < text.size() && is_hex_digit(text[j]) && digits < 17) {
                const char c = text[j];
                v = v * 16 + static_cast<std::uint64_t>(is_digit(c) ? c - '0' : c - 'a' + 10);
                ++j;
                ++digits;
            }
            if (digits == 0 || digits > 16) return false;
            values.push_back(v);
        } else {
            if (j >= text.size() || text[j] != *f) return false;
            ++j;
        }
    }
    // A text that goes on after the format has ended is no match either.
    return j == text.size();
}

}  // namespace

inline LogLine recognise(std::string text) {
    LogLine line;
    line.text = std::move(text);
    Values values;
    for (const LineText& t : line_texts()) {
        // Spelling the values back refuses what the conversions accept too freely: "handle = 00!"
        // reads as 0, which is spelled "0", so the texts differ. The match must come first, as it
        // fills the values.
        if (match(t.format, line.text, values) && format_line(t.kind, values) == line.text) {
            line.kind = t.kind;
            line.values = values;
            break;
        }
    }
    return line;
}

inline std::vector<LogLine> split_log(const std::string& contents) {
    std::size_t length = contents.size();
    while (length > 0 && contents[length - 1] == '\0') --length;

    // This format has no line feed, so the next line's text follows directly on it and searching
    // for a feed would join the two.
    const std::string unterminated = text_of(Kind::ReserveFailed).format;
    std::vector<LogLine> lines;
    int number = 1;
    std::size_t at = 0;
    while (at < length) {
        std::string text;
        bool ends_line = true;
        bool cut = false;
        if (contents.compare(at, unterminated.size(), unterminated) == 0 &&
            at + unterminated.size() <= length) {
            text = unterminated;
            ends_line = false;
        } else {
            const std::size_t feed = contents.find('\n', at);
            if (feed == std::string::npos || feed >= length) {
                text = contents.substr(at, length - at);
                cut = true;
            } else {
                text = contents.substr(at, feed + 1 - at);
            }
        }
        at += text.size();
        LogLine line = recognise(text);
        line.number = number;
        line.cut = cut;
        // The values stay as recognised; only the kind is withdrawn, because a text without its
        // end proves no line.
        if (cut) line.kind = Kind::Unknown;
        lines.push_back(std::move(line));
        if (ends_line) ++number;
    }
    return lines;
}

}  // namespace vmlog::reference
