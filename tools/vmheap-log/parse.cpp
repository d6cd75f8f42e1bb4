// The recogniser: each text is matched against the one format whose
// literal start it begins with, literal bytes compared in place and each conversion read
// as the sink spells it (no leading zeros, no "-0", within 32 bits for
// "%d", at most 16 digits for "%x"), so that a match spells the text back
// exactly and nothing is formatted to check it.
#include "parse.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vmlog {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Matches `text` against one format; true only when the values spell the
// text back byte for byte.
// `from` bytes of the text, the format's literal start, are known to match.
bool match(const char* format, const char* text, std::size_t size, std::size_t from, Values& values) {
    values.clear();
    std::size_t j = from;
    for (const char* f = format + from; *f != '\0'; ++f) {
        if (f[0] == '%' && f[1] == 'd') {
            ++f;
            const bool negative = j < size && text[j] == '-';
            if (negative) ++j;
            const std::size_t first = j;
            std::int64_t v = 0;
            while (j < size && is_digit(text[j]) && j - first < 11) v = v * 10 + (text[j++] - '0');
            const std::size_t digits = j - first;
            if (digits == 0 || (digits > 1 && text[first] == '0') || (negative && v == 0)) return false;
            if (negative) v = -v;
            if (v < INT32_MIN || v > INT32_MAX) return false;
            values.push_back(dec_value(v));
        } else if (f[0] == '%' && f[1] == 'x') {
            ++f;
            const std::size_t first = j;
            std::uint64_t v = 0;
            while (j < size && is_hex_digit(text[j]) && j - first < 17) {
                const char c = text[j++];
                v = v * 16 + static_cast<std::uint64_t>(is_digit(c) ? c - '0' : c - 'a' + 10);
            }
            const std::size_t digits = j - first;
            if (digits == 0 || digits > 16 || (digits > 1 && text[first] == '0')) return false;
            values.push_back(v);
        } else {
            if (j >= size || text[j] != *f) return false;
            ++j;
        }
    }
    return j == size;
}

// Each format's literal start, up to its first conversion, sorted. No
// start is the start of another, so the one format a text can match is the
// last whose start sorts at or before the text.
struct Start {
    std::string_view literal;
    const LineText* text;
};

const std::vector<Start>& starts() {
    static const std::vector<Start> sorted = [] {
        std::vector<Start> out;
        for (const LineText& t : line_texts()) {
            const std::string_view format(t.format);
            out.push_back({format.substr(0, format.find('%')), &t});
        }
        std::sort(out.begin(), out.end(),
                  [](const Start& a, const Start& b) { return a.literal < b.literal; });
        for (std::size_t i = 1; i < out.size(); ++i) {
            if (out[i].literal.substr(0, out[i - 1].literal.size()) == out[i - 1].literal) {
                throw std::logic_error("one line's start is the start of another's");
            }
        }
        return out;
    }();
    return sorted;
}

}  // namespace

void recognise(LogLine& line) {
    line.kind = Kind::Unknown;
    line.values.clear();
    if (line.text.empty() || line.bytes > line.text.size()) return;
    const std::string_view text(line.text);
    const std::vector<Start>& all = starts();
    auto after = std::upper_bound(all.begin(), all.end(), text,
                                  [](std::string_view t, const Start& s) { return t < s.literal; });
    if (after == all.begin()) return;
    const Start& candidate = *(after - 1);
    if (text.substr(0, candidate.literal.size()) != candidate.literal) return;
    if (match(candidate.text->format, line.text.data(), line.text.size(), candidate.literal.size(),
              line.values)) {
        line.kind = candidate.text->kind;
    } else {
        line.values.clear();
    }
}

namespace {

// Whether `text` is the start of a spelling of `format`.
bool begins(const char* format, const std::string& text) {
    std::size_t j = 0;
    for (const char* f = format; *f != '\0'; ++f) {
        if (j == text.size()) return true;
        if (f[0] == '%' && (f[1] == 'd' || f[1] == 'x')) {
            const bool decimal = f[1] == 'd';
            ++f;
            if (decimal && text[j] == '-') ++j;
            const std::size_t first = j;
            while (j < text.size() && (decimal ? is_digit(text[j]) : is_hex_digit(text[j])) &&
                   j - first < (decimal ? 10u : 16u))
                ++j;
            if (j == text.size()) return j - first < 2 || text[first] != '0';
            if (j == first || (j - first > 1 && text[first] == '0')) return false;
        } else if (text[j++] != *f) {
            return false;
        }
    }
    return j == text.size();
}

}  // namespace

bool begins_a_line(const std::string& text) {
    if (text.size() >= kLongestLine) return false;
    for (const LineText& t : line_texts()) {
        if (begins(t.format, text)) return true;
    }
    return false;
}

LogLine recognise(std::string text) {
    LogLine line;
    line.text = std::move(text);
    line.bytes = line.text.size();
    recognise(line);
    return line;
}

}  // namespace vmlog
