#include "svg.h"

#include <cstdio>

#include "heap_rules.h"
#include "lines.h"

namespace vmlog {

namespace {

constexpr double kHeight = 200;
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

struct Scale {
    std::uint64_t base, size;
    double x(std::uint64_t address) const {
        return kSvgBarX + static_cast<double>(address - base) * kSvgBarWidth / static_cast<double>(size);
    }
};

void shape(std::string& out, const char* kind, const Scale& scale, std::uint64_t address, std::uint64_t end,
           double y, double height, const char* colour, const std::string& extra, const std::string& tip) {
    const double x = scale.x(address), width = scale.x(end) - x;
    out += "<rect class=\"" + std::string(kind) + "\" x=\"" + number(x) + "\" y=\"" + number(y) +
           "\" width=\"" + number(width) + "\" height=\"" + number(height) + "\" fill=\"" + colour + "\"";
    if (width >= 4) out += " stroke=\"#ffffff\" stroke-width=\"1\"";
    out +=
        " data-address=\"" + hex(address) + "\" " + extra + "><title>" + escaped(tip) + "</title></rect>\n";
}

void label(std::string& out, const Scale& scale, const Block& b) {
    const std::string text = std::to_string(b.size);
    const double x = scale.x(b.address), width = scale.x(b.address + b.size) - x;
    if (width < 7.0 * static_cast<double>(text.size()) + 8) return;
    out += "<text class=\"label\" x=\"" + number(x + width / 2) + "\" y=\"" +
           number(kBarY + kBarHeight / 2 + 4) + "\" text-anchor=\"middle\" fill=\"#ffffff\">" + text +
           "</text>\n";
}

void legend_entry(std::string& out, double x, const char* colour, const char* text) {
    out += "<rect x=\"" + number(x) + "\" y=\"" + number(kLegendY) + "\" width=\"14\" height=\"14\" fill=\"" +
           colour + "\"/>\n";
    out += "<text x=\"" + number(x + 20) + "\" y=\"" + number(kLegendY + 11) + "\">" + text + "</text>\n";
}

}  // namespace

std::string heap_svg(const State& s, const Heap& heap, int line, const std::string& event) {
    const Scale scale{heap.dataBase, heap.dataSize == 0 ? 1 : heap.dataSize};
    const std::uint64_t end = heap.dataBase + heap.dataSize;
    const Region* data = region_at(s, heap.dataHandle);
    std::size_t committed = 0;
    if (data != nullptr) {
        for (std::uint64_t p : data->pages) committed += p < end ? 1 : 0;
    }
    const std::uint64_t pages = (heap.dataSize + s.pageSize - 1) / s.pageSize;
    const std::string error = heap.lastErrorKnown ? std::to_string(heap.lastError) : "unknown";
    const std::string title = "heap " + std::to_string(heap.handle) + " at line " + std::to_string(line) +
                              (event.empty() ? "" : ": " + event);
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

    std::string out;
    const std::string height = number(kHeight);
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"" + height +
           "\" viewBox=\"0 0 1000 " + height + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    out += "<title>" + escaped(title) + "</title>\n";
    out += "<rect width=\"1000\" height=\"" + height + "\" fill=\"#ffffff\"/>\n";
    out += "<text x=\"20\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" + escaped(title) + "</text>\n";
    out += "<text x=\"20\" y=\"42\">" + escaped(regions) + "</text>\n";
    out += "<text x=\"20\" y=\"58\">" + escaped(facts) + "</text>\n";

    out += "<g id=\"blocks\">\n";
    for (const Block& b : heap.free) {
        shape(out, "free", scale, b.address, b.address + b.size, kBarY, kBarHeight, kFreeColour,
              "data-size=\"" + std::to_string(b.size) + "\"",
              "free stretch at " + hex(b.address) + ", " + std::to_string(b.size) + " bytes");
    }
    for (const Block& b : heap.used) {
        shape(out, "used", scale, b.address, b.address + b.size, kBarY, kBarHeight, kUsedColour,
              "data-size=\"" + std::to_string(b.size) + "\"",
              "block in use at " + hex(b.address) + ", " + std::to_string(b.size) +
                  " bytes, allocated at line " + std::to_string(b.line));
        label(out, scale, b);
    }
    out += "</g>\n<g id=\"pages\">\n";
    out += "<rect class=\"uncommitted\" x=\"" + number(kSvgBarX) + "\" y=\"" + number(kPagesY) +
           "\" width=\"" + number(kSvgBarWidth) + "\" height=\"" + number(kPagesHeight) + "\" fill=\"" +
           kUncommittedColour + "\"/>\n";
    if (data != nullptr) {
        // Runs of consecutive committed pages, cut at the region's recorded end.
        auto it = data->pages.begin();
        while (it != data->pages.end() && *it < end) {
            const std::uint64_t first = *it;
            std::uint64_t last = first, count = 1;
            for (++it; it != data->pages.end() && *it == last + s.pageSize && *it < end; ++it) {
                last = *it;
                ++count;
            }
            const std::uint64_t stop = last + s.pageSize < end ? last + s.pageSize : end;
            shape(out, "committed", scale, first, stop, kPagesY, kPagesHeight, kCommittedColour,
                  "data-pages=\"" + std::to_string(count) + "\"",
                  std::to_string(count) + " committed pages from " + hex(first));
        }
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
    out += "</svg>\n";
    return out;
}

}  // namespace vmlog
