/*
 * Draws one heap at one moment of the log as an SVG picture, built up as a string. The data region
 * is laid over a bar of fixed width: blocks and free stretches in the upper row, committed pages
 * in the strip below, both through the same scale. Pieces at least a pixel wide become shapes of
 * their own; narrower neighbours are gathered in a band, which has to be fed in ascending address
 * order and flushed at the end. Captions are wrapped first, because their number sets the
 * picture's height and how far the rest moves down.
 */
#include "svg.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "heap_rules.h"
#include "lines.h"

namespace vmlog {

namespace {

// The height with two caption lines, at y = 42 and 58; heap_svg adds 16 for each further line.
constexpr double kHeight = 214;
// The captions under the title, 12-pixel sans-serif from y = 42, a line
// every 16 pixels. They wrap at a blank so that no line is wider than the
// bar, at 7 pixels a character (wider than a digit or a lower-case letter
// in common faces); each line past the second moves the rest of the
// picture down by one line.
constexpr double kCaptionY = 42, kCaptionLine = 16, kCaptionCharWidth = 7;
constexpr double kLegend2Y = 184;
// A block, stretch or page run narrower than this is drawn within a band.
constexpr double kNarrowest = 1.0;
// The rows from the top, before any shift for captions: bar 68 to 112, pages 118 to 130, addresses
// on baseline 144, legends from 160 and 184. Making one taller means moving those under it.
constexpr double kBarY = 68, kBarHeight = 44;
constexpr double kPagesY = 118, kPagesHeight = 12;
constexpr double kAddressesY = 144, kLegendY = 160;
constexpr const char* kUsedColour = "#d1495b";
constexpr const char* kFreeColour = "#9bd4a4";
constexpr const char* kCommittedColour = "#2e5eaa";
constexpr const char* kUncommittedColour = "#dcdcdc";

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

// Escapes what text between tags needs. Quotes pass unchanged, so the result does not fit inside
// an attribute value.
std::string escaped(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch == '&') {
            out += "&amp;";
        } else if (ch == '<') {
            out += "&lt;";
        } else if (ch == '>') {
            out += "&gt;";
        } else {
            out += ch;
        }
    }
    return out;
}

// The colour `share` of the way from `from` to `to` (both "#rrggbb").
std::string mixed(const char* from, const char* to, double share) {
    // Skips the "#" and reads two hex digits for channel 0, 1 or 2.
    auto channel = [](const char* colour, int i) {
        return std::stoi(std::string(colour + 1 + 2 * i, 2), nullptr, 16);
    };
    char text[8];
    int rgb[3];
    for (int i = 0; i < 3; ++i) {
        // Each channel moves on its own: from d1 (209) to 9b (155) at a share of 0.5 gives 182,
        // written b6. A share from 0 to 1 keeps it within two hex digits, which is all that `text`
        // has room for.
        const double v = channel(from, i) + (channel(to, i) - channel(from, i)) * share;
        rgb[i] = static_cast<int>(v + 0.5);
    }
    std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
    return text;
}

std::string percent(double share) {
    char text[16];
    std::snprintf(text, sizeof text, "%.0f%%", share * 100);
    return text;
}

// Maps addresses to x, with `base` at the bar's left edge and `base + size` at its right. The size
// must not be 0, as it divides, and an address must not lie below `base`, as the difference is
// unsigned.
struct Scale {
    std::uint64_t base, size;
    double x(std::uint64_t address) const {
        return kSvgBarX + static_cast<double>(address - base) * kSvgBarWidth / static_cast<double>(size);
    }
};

// Draws one piece with its tooltip. `extra` goes into the tag as it stands and must be finished
// attributes; only `tip` is escaped.
void shape(std::string& out, const char* kind, const Scale& scale, std::uint64_t address, std::uint64_t end,
           double y, double height, const char* colour, const std::string& extra, const std::string& tip) {
    const double x = scale.x(address), width = scale.x(end) - x;
    out += "<rect class=\"" + std::string(kind) + "\" x=\"" + number(x) + "\" y=\"" + number(y) +
           "\" width=\"" + number(width) + "\" height=\"" + number(height) + "\" fill=\"" + colour + "\"";
    // A stroke straddles the edge and takes half a pixel from each side inside, so on a very
    // narrow piece the white would cover most of the colour.
    if (width >= 4) out += " stroke=\"#ffffff\" stroke-width=\"1\"";
    out +=
        " data-address=\"" + hex(address) + "\" " + extra + "><title>" + escaped(tip) + "</title></rect>\n";
}

// Consecutive pieces narrower than kNarrowest, gathered into one band at
// least that wide (or as wide as the run when the run is narrower), whose
// colour lies between the two kinds' colours by the share of the second.
struct Band {
    const char* kind;        // the band's class
    const char* colours[2];  // of the first kind and the second
    const char* names[2];    // of the pieces, plural, for the tip
    double y, height;
    std::uint64_t address = 0, end = 0;
    std::uint64_t bytes[2] = {0, 0};
    std::size_t count[2] = {0, 0};
    bool open = false;
};

// Draws the gathered band and empties it for the next; does nothing when none is open, so callers
// need not check.
void flush(std::string& out, const Scale& scale, Band& b) {
    if (!b.open) return;
    b.open = false;
    // The share is of bytes, not of pieces: 96 bytes in use beside 32 free give 32 / 128, or 25%,
    // however many blocks they are.
    const double share = static_cast<double>(b.bytes[1]) / static_cast<double>(b.end - b.address);
    const double x = scale.x(b.address), width = scale.x(b.end) - x;
    const std::string tip = std::to_string(b.count[0]) + " " + b.names[0] + " and " +
                            std::to_string(b.count[1]) + " " + b.names[1] + " from " + hex(b.address) +
                            " to " + hex(b.end) + ", " + percent(share) + " of the bytes " +
                            (std::string(b.kind) == "band" ? "free" : "committed");
    out += "<rect class=\"" + std::string(b.kind) + "\" x=\"" + number(x) + "\" y=\"" + number(b.y) +
           "\" width=\"" + number(width) + "\" height=\"" + number(b.height) + "\" fill=\"" +
           mixed(b.colours[0], b.colours[1], share) + "\" data-address=\"" + hex(b.address) +
           "\" data-size=\"" + std::to_string(b.end - b.address) + "\" data-share=\"" +
           std::to_string(b.bytes[1]) + "\" shape-rendering=\"crispEdges\"><title>" + escaped(tip) +
           "</title></rect>\n";
    // The same Band is used again, so its sums go back to zero; `address` and `end` are set anew
    // when add() opens it.
    b.bytes[0] = b.bytes[1] = 0;
    b.count[0] = b.count[1] = 0;
}

// Adds a narrow piece of kind 0 or 1; a band that reaches kNarrowest is
// drawn, and the next piece opens another.
void add(std::string& out, const Scale& scale, Band& b, std::uint64_t address, std::uint64_t end, int kind) {
    // A band must be without holes, since its share is measured against its whole span; a piece
    // that does not touch its end starts another.
    if (b.open && b.end != address) flush(out, scale, b);
    if (!b.open) {
        b.open = true;
        b.address = address;
    }
    b.end = end;
    b.bytes[kind] += end - address;
    ++b.count[kind];
    // Pieces of 0.4 pixel each are drawn with the third, at 1.2 pixels. A run that stops sooner
    // waits for the caller's flush.
    if (scale.x(b.end) - scale.x(b.address) >= kNarrowest) flush(out, scale, b);
}

// Decides between a shape and a band; heap_svg asks it in both of its passes over the blocks, so
// that each is drawn exactly once.
bool narrow(const Scale& scale, std::uint64_t address, std::uint64_t end) {
    return scale.x(end) - scale.x(address) < kNarrowest;
}

void label(std::string& out, const Scale& scale, const Block& b) {
    const std::string text = std::to_string(b.size);
    const double x = scale.x(b.address), width = scale.x(b.address + b.size) - x;
    // Allows 7 pixels a digit and 8 for margins: a block of 4096 bytes needs 36 pixels, and a
    // narrower one goes without its label.
    if (width < 7.0 * static_cast<double>(text.size()) + 8) return;
    // The y is the text's baseline; 4 pixels below the bar's middle puts the digits about in its
    // centre.
    out += "<text class=\"label\" x=\"" + number(x + width / 2) + "\" y=\"" +
           number(kBarY + kBarHeight / 2 + 4) + "\" text-anchor=\"middle\" fill=\"#ffffff\">" + text +
           "</text>\n";
}

void legend_entry(std::string& out, double x, const char* colour, const char* text) {
    out += "<rect x=\"" + number(x) + "\" y=\"" + number(kLegendY) + "\" width=\"14\" height=\"14\" fill=\"" +
           colour + "\"/>\n";
    out += "<text x=\"" + number(x + 20) + "\" y=\"" + number(kLegendY + 11) + "\">" + text + "</text>\n";
}

// `text` cut into lines of at most `width` characters: at the clauses'
// "; " where it can, so that each fact stays on one line, else at blanks;
// a word longer than that stands alone on its line.
std::vector<std::string> wrapped(const std::string& text, std::size_t width) {
    // Starts with one empty line, so the result holds at least one line even for empty text;
    // heap_svg relies on that.
    std::vector<std::string> lines(1);
    // Adds a piece to the last line if it fits with its gap, else starts a new line with it. With
    // a width of 10, "aa; bbbbbb; c" gives "aa;" and then "bbbbbb; c", as the first two would need
    // 11.
    auto place = [&](const std::string& piece, const char* gap) {
        std::string& line = lines.back();
        if (line.empty()) {
            line = piece;
        } else if (line.size() + std::char_traits<char>::length(gap) + piece.size() <= width) {
            line += gap + piece;
        } else {
            lines.push_back(piece);
        }
    };
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find("; ", at);
        if (end == std::string::npos) end = text.size();
        // The semicolon stays with its clause; the blank after it is dropped, and place() puts one
        // back only within a line.
        const std::string clause = text.substr(at, end - at) + (end < text.size() ? ";" : "");
        if (clause.size() <= width) {
            place(clause, " ");
        } else {
            // A clause too long for any line is placed word by word, beginning on the current line
            // if there is room.
            for (std::size_t w = 0; w < clause.size();) {
                std::size_t blank = clause.find(' ', w);
                if (blank == std::string::npos) blank = clause.size();
                place(clause.substr(w, blank - w), " ");
                w = blank + 1;
            }
        }
        // Steps over "; "; after the last clause this passes the end of the text and ends the
        // loop.
        at = end + 2;
    }
    return lines;
}

// A code without a name here is shown as its bare number.
std::string error_name(int code) {
    switch (code) {
        case 0: return "0 (none)";
        case 16: return "16 (no fit)";
        case 32: return "32 (list region full)";
    }
    return std::to_string(code);
}

}  // namespace

// `impliedError` is negative when the event implies none. It is used for the last error only where
// the heap's own is not known, but 16 and 32 also add their reason to the title.
std::string heap_svg(const State& s, const Heap& heap, int line, const std::string& event, int impliedError) {
    // A size of 1 for an empty heap keeps the scale from dividing by zero.
    const Scale scale{heap.dataBase, heap.dataSize == 0 ? 1 : heap.dataSize};
    const std::uint64_t end = heap.dataBase + heap.dataSize;
    const Region* data = region_at(s, heap.dataHandle);
    std::size_t committed = 0;
    if (data != nullptr) {
        // Pages that start at or past the recorded end are not counted, in step with the total
        // below, which covers the recorded size only.
        for (std::uint64_t p : data->pages) committed += p < end ? 1 : 0;
    }
    // Rounds up: 5000 bytes in pages of 4096 make 2 pages.
    const std::uint64_t pages = (heap.dataSize + s.pageSize - 1) / s.pageSize;
    const std::string error = heap.lastErrorKnown ? error_name(heap.lastError)
                              : impliedError >= 0 ? error_name(impliedError) + ", as the failure line implies"
                                                  : "unknown";
    std::string happened = event;
    if (impliedError == 16) happened += " (no fit)";
    if (impliedError == 32) happened += " (list region full)";
    const std::string title = "heap " + std::to_string(heap.handle) + " at line " + std::to_string(line) +
                              (happened.empty() ? "" : ": " + happened);
    auto counted = [](std::size_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    const std::string regions =
        "data region " + std::to_string(heap.dataHandle) + " at " + hex(heap.dataBase) + ", " +
        std::to_string(heap.dataSize) + " bytes; list region " + std::to_string(heap.listHandle) + ", " +
        std::to_string(heap.listUsed) + " of " + std::to_string(heap.listSize) + " bytes in records, " +
        counted(static_cast<std::size_t>(heap.spare), "spare record", "spare records") + "; last error " +
        error;
    const std::string facts =
        counted(heap.used.size(), "block", "blocks") + " in use (" + std::to_string(heap.inUse) +
        " bytes); " + counted(heap.free.size(), "free stretch", "free stretches") + " (largest " +
        std::to_string(largest_free(heap)) + " bytes); " + std::to_string(committed) + " of " +
        counted(static_cast<std::size_t>(pages), "page", "pages") + " committed";

    std::vector<std::string> captions;
    for (const std::string* caption : {&regions, &facts}) {
        // Each caption is wrapped by itself, so the facts start on a new line even if the regions'
        // last line has room.
        for (std::string& text :
             wrapped(*caption, static_cast<std::size_t>(kSvgBarWidth / kCaptionCharWidth)))
            captions.push_back(std::move(text));
    }
    // Each of the two captions gives at least one line, so the unsigned subtraction cannot wrap;
    // three lines give 16 pixels.
    const double below = kCaptionLine * static_cast<double>(captions.size() - 2);  // the rest moves down

    std::string out;
    const std::string height = number(kHeight + below);
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"" + height +
           "\" viewBox=\"0 0 1000 " + height + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    out += "<title>" + escaped(title) + "</title>\n";
    out += "<rect width=\"1000\" height=\"" + height + "\" fill=\"#ffffff\"/>\n";
    out += "<text x=\"20\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" + escaped(title) + "</text>\n";
    for (std::size_t i = 0; i < captions.size(); ++i) {
        out += "<text x=\"20\" y=\"" +
               std::to_string(static_cast<int>(kCaptionY + kCaptionLine * static_cast<double>(i))) + "\">" +
               escaped(captions[i]) + "</text>\n";
    }
    // The shift is done by one group around all that follows, so the y constants hold as they are.
    // The closing tag at the end is written under the same condition.
    if (below > 0) out += "<g transform=\"translate(0 " + number(below) + ")\">\n";

    // Blocks and stretches by address; those narrower than a pixel go into
    // bands shaded by their free share.
    struct Piece {
        // Points into the heap's own lists, which must stay unchanged while the pieces are in use.
        const Block* block;
        bool free;
    };
    std::vector<Piece> pieces;
    pieces.reserve(heap.used.size() + heap.free.size());
    for (const Block& b : heap.free) pieces.push_back({&b, true});
    for (const Block& b : heap.used) pieces.push_back({&b, false});
    // Blocks in use are kept by age, while a band needs neighbours by address, so both lists are
    // merged and sorted.
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece& a, const Piece& b) { return a.block->address < b.block->address; });
    out += "<g id=\"blocks\">\n";
    // The wide pieces are drawn here and in the next loop; the narrow ones are left for the bands.
    for (const Block& b : heap.free) {
        if (narrow(scale, b.address, b.address + b.size)) continue;
        shape(out, "free", scale, b.address, b.address + b.size, kBarY, kBarHeight, kFreeColour,
              "data-size=\"" + std::to_string(b.size) + "\"",
              "free stretch at " + hex(b.address) + ", " + std::to_string(b.size) + " bytes");
    }
    for (const Block& b : heap.used) {
        if (narrow(scale, b.address, b.address + b.size)) continue;
        shape(out, "used", scale, b.address, b.address + b.size, kBarY, kBarHeight, kUsedColour,
              "data-size=\"" + std::to_string(b.size) + "\"",
              "block in use at " + hex(b.address) + ", " + std::to_string(b.size) +
                  " bytes, allocated at line " + std::to_string(b.line));
        label(out, scale, b);
    }
    Band blocks{"band", {kUsedColour, kFreeColour}, {"blocks in use", "free stretches"}, kBarY, kBarHeight};
    for (const Piece& p : pieces) {
        const Block& b = *p.block;
        if (narrow(scale, b.address, b.address + b.size)) {
            add(out, scale, blocks, b.address, b.address + b.size, p.free ? 1 : 0);
        } else {
            // A wide piece ends the run of narrow ones before it, so a band is closed here even if
            // it is under a pixel.
            flush(out, scale, blocks);
        }
    }
    flush(out, scale, blocks);
    out += "</g>\n<g id=\"pages\">\n";
    // The whole strip is first painted as not committed; wide gaps need no shape of their own, as
    // this shows through.
    out += "<rect class=\"uncommitted\" x=\"" + number(kSvgBarX) + "\" y=\"" + number(kPagesY) +
           "\" width=\"" + number(kSvgBarWidth) + "\" height=\"" + number(kPagesHeight) + "\" fill=\"" +
           kUncommittedColour + "\"/>\n";
    if (data != nullptr) {
        // Runs of consecutive committed pages, cut at the region's recorded
        // end; runs and the gaps between them narrower than a pixel go into
        // bands shaded by their committed share.
        Band pagesBand{"page-band",
                       {kUncommittedColour, kCommittedColour},
                       {"pages not committed", "committed pages"},
                       kPagesY,
                       kPagesHeight};
        std::uint64_t covered = heap.dataBase;  // the end of the last run or gap drawn
        auto it = data->pages.begin();
        while (it != data->pages.end() && *it < end) {
            const std::uint64_t first = *it;
            std::uint64_t last = first, count = 1;
            // A run grows while the next page starts exactly one page after the last; the set's
            // ascending order makes one pass enough.
            for (++it; it != data->pages.end() && *it == last + s.pageSize && *it < end; ++it) {
                last = *it;
                ++count;
            }
            // With base 0x10000, 5000 bytes and both 4096-byte pages committed, the run would
            // reach 0x12000 and is cut at 0x11388, so it stays within the bar.
            const std::uint64_t stop = last + s.pageSize < end ? last + s.pageSize : end;
            if (first > covered) {  // the gap before the run
                if (narrow(scale, covered, first)) {
                    add(out, scale, pagesBand, covered, first, 0);
                } else {
                    // A wide gap is left to the background, but it still ends the band before it.
                    flush(out, scale, pagesBand);
                }
            }
            // Set before the narrow case leaves the loop body, since the next gap is measured from
            // here on either path.
            covered = stop;
            if (narrow(scale, first, stop)) {
                add(out, scale, pagesBand, first, stop, 1);
                continue;
            }
            flush(out, scale, pagesBand);
            shape(out, "committed", scale, first, stop, kPagesY, kPagesHeight, kCommittedColour,
                  "data-pages=\"" + std::to_string(count) + "\"",
                  std::to_string(count) + " committed pages from " + hex(first));
        }
        // The rest after the last run matters only to a band still open, whose share it lowers;
        // otherwise the background already shows it.
        if (pagesBand.open && covered < end && narrow(scale, covered, end)) {
            add(out, scale, pagesBand, covered, end, 0);
        }
        flush(out, scale, pagesBand);
    }
    out += "</g>\n";
    const std::string addresses = number(kAddressesY);
    out += "<text x=\"" + number(kSvgBarX) + "\" y=\"" + addresses + "\" fill=\"#555555\">" +
           hex(heap.dataBase) + "</text>\n";
    out += "<text x=\"" + number(kSvgBarX + kSvgBarWidth) + "\" y=\"" + addresses +
           "\" text-anchor=\"end\" fill=\"#555555\">" + hex(end) + "</text>\n";
    legend_entry(out, 20, kUsedColour, "block in use");
    legend_entry(out, 150, kFreeColour, "free stretch");
    legend_entry(out, 280, kCommittedColour, "committed page");
    legend_entry(out, 430, kUncommittedColour, "page not committed");
    out += "<text x=\"980\" y=\"" + number(kLegendY + 11) +
           "\" text-anchor=\"end\" fill=\"#555555\">block labels: bytes</text>\n";
    // The bands' scale: from all in use (or none committed) to all free (or
    // all committed).
    out += "<defs><linearGradient id=\"share\"><stop offset=\"0\" stop-color=\"" + std::string(kUsedColour) +
           "\"/><stop offset=\"1\" stop-color=\"" + kFreeColour +
           "\"/></linearGradient><linearGradient id=\"committed-share\"><stop offset=\"0\" stop-color=\"" +
           kUncommittedColour + "\"/><stop offset=\"1\" stop-color=\"" + kCommittedColour +
           "\"/></linearGradient></defs>\n";
    // Filled by the gradient defined just above under the id `share`; it runs between the same two
    // colours that the bands mix.
    out +=
        "<rect x=\"20\" y=\"" + number(kLegend2Y) + "\" width=\"60\" height=\"14\" fill=\"url(#share)\"/>\n";
    out += "<text x=\"86\" y=\"" + number(kLegend2Y + 11) +
           "\">narrower than a pixel: in use to free, shaded by the free share</text>\n";
    out += "<rect x=\"480\" y=\"" + number(kLegend2Y) +
           "\" width=\"60\" height=\"14\" fill=\"url(#committed-share)\"/>\n";
    out +=
        "<text x=\"546\" y=\"" + number(kLegend2Y + 11) + "\">pages: shaded by the committed share</text>\n";
    if (below > 0) out += "</g>\n";
    out += "</svg>\n";
    return out;
}

}  // namespace vmlog
