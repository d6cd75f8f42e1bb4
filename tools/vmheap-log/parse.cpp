// The recogniser: each text is matched against the one format whose
// literal start it begins with, literal bytes compared in place and each
// conversion read as the sink spells it (no leading zeros, no "-0", within 32 bits for
// "%d", at most 16 digits for "%x"), so that a match spells the text back
// exactly and nothing is formatted to check it.
#include "parse.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vmlog {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// A conversion and the literal bytes that follow it, up to the next
// conversion or the format's end.
struct Piece {
    char conversion;  // 'd' or 'x'
    std::string_view literal;
};

// Reads the conversion at `j` as the sink spells it; false when it is not.
bool read_value(char conversion, const char* text, std::size_t size, std::size_t& j, Values& values) {
    if (conversion == 'd') {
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
        return true;
    }
    const std::size_t first = j;
    std::uint64_t v = 0;
    while (j < size && is_hex_digit(text[j]) && j - first < 17) {
        const char c = text[j++];
        v = v * 16 + static_cast<std::uint64_t>(is_digit(c) ? c - '0' : c - 'a' + 10);
    }
    const std::size_t digits = j - first;
    if (digits == 0 || digits > 16 || (digits > 1 && text[first] == '0')) return false;
    values.push_back(v);
    return true;
}

// Matches `text` against the pieces of one format after its literal
// start, which is known to match its first `from` bytes; true only when
// the values spell the text back byte for byte.
bool match(const std::vector<Piece>& pieces, const char* text, std::size_t size, std::size_t from,
           Values& values) {
    values.clear();
    std::size_t j = from;
    for (const Piece& piece : pieces) {
        if (!read_value(piece.conversion, text, size, j, values)) return false;
        const std::size_t n = piece.literal.size();
        if (size - j < n || std::memcmp(text + j, piece.literal.data(), n) != 0) return false;
        j += n;
    }
    return j == size;
}

// Each format's literal start, up to its first conversion. No start is the
// start of another, so a text can match one format at most, found by a
// small tree that tells the starts apart one byte at a time: a node looks
// at the first byte where its formats' starts differ.
struct Start {
    std::string_view literal;
    const LineText* text;
    std::vector<Piece> pieces;  // the rest of the format
};

std::vector<Piece> pieces_of(std::string_view format) {
    std::vector<Piece> out;
    std::size_t at = format.find('%');
    while (at != std::string_view::npos) {
        if (at + 1 >= format.size() || (format[at + 1] != 'd' && format[at + 1] != 'x'))
            throw std::logic_error("a line's conversions are %d and %x alone");
        const std::size_t next = format.find('%', at + 2);
        out.push_back(
            {format[at + 1], format.substr(at + 2, next == std::string_view::npos ? next : next - at - 2)});
        at = next;
    }
    return out;
}

struct Node {
    std::size_t position = 0;                    // the byte looked at
    std::vector<std::pair<char, int>> children;  // by that byte
    int leaf = -1;                               // index into starts(), or -1
};

const std::vector<Start>& starts() {
    static const std::vector<Start> all = [] {
        std::vector<Start> out;
        for (const LineText& t : line_texts()) {
            const std::string_view format(t.format);
            out.push_back({format.substr(0, format.find('%')), &t, pieces_of(format)});
        }
        for (const Start& a : out) {
            for (const Start& b : out) {
                if (&a != &b && b.literal.substr(0, a.literal.size()) == a.literal) {
                    throw std::logic_error("one line's start is the start of another's");
                }
            }
        }
        return out;
    }();
    return all;
}

int build(std::vector<Node>& tree, const std::vector<int>& members) {
    const int at = static_cast<int>(tree.size());
    tree.emplace_back();
    if (members.size() == 1) {
        tree[static_cast<std::size_t>(at)].leaf = members.front();
        return at;
    }
    const std::vector<Start>& all = starts();
    std::size_t p = 0;  // the first byte where the starts differ: inside each, none being another's start
    for (;; ++p) {
        const char first = all[static_cast<std::size_t>(members.front())].literal[p];
        bool same = true;
        for (int m : members) same = same && all[static_cast<std::size_t>(m)].literal[p] == first;
        if (!same) break;
    }
    std::vector<std::pair<char, std::vector<int>>> groups;
    for (int m : members) {
        const char byte = all[static_cast<std::size_t>(m)].literal[p];
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == byte; });
        if (it == groups.end()) {
            groups.push_back({byte, {m}});
        } else {
            it->second.push_back(m);
        }
    }
    tree[static_cast<std::size_t>(at)].position = p;
    for (const auto& [byte, group] : groups) {
        const int child = build(tree, group);
        tree[static_cast<std::size_t>(at)].children.push_back({byte, child});
    }
    return at;
}

const std::vector<Node>& tree() {
    static const std::vector<Node> nodes = [] {
        std::vector<Node> out;
        std::vector<int> everyone;
        for (std::size_t i = 0; i < starts().size(); ++i) everyone.push_back(static_cast<int>(i));
        build(out, everyone);
        return out;
    }();
    return nodes;
}

// The one format whose start `text` may begin with, or NULL.
const Start* candidate_for(std::string_view text) {
    const std::vector<Node>& nodes = tree();
    const Node* node = &nodes.front();
    while (node->leaf < 0) {
        if (text.size() <= node->position) return nullptr;
        const char byte = text[node->position];
        const Node* next = nullptr;
        for (const auto& [b, child] : node->children) {
            if (b == byte) next = &nodes[static_cast<std::size_t>(child)];
        }
        if (next == nullptr) return nullptr;
        node = next;
    }
    const Start& s = starts()[static_cast<std::size_t>(node->leaf)];
    return text.substr(0, s.literal.size()) == s.literal ? &s : nullptr;
}

}  // namespace

void recognise(LogLine& line) {
    line.kind = Kind::Unknown;
    line.values.clear();
    if (line.text.empty() || line.bytes > line.text.size()) return;
    const Start* candidate = candidate_for(line.text);
    if (candidate == nullptr) return;
    if (match(candidate->pieces, line.text.data(), line.text.size(), candidate->literal.size(),
              line.values)) {
        line.kind = candidate->text->kind;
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
