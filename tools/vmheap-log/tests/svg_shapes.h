// Reads back the shapes of a heap picture: kind, place, address and size.
#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace vmlog::test {

struct Shape {
    std::string kind;  // used, free or committed
    double x, width;
    std::uint64_t address, size;  // size: bytes, or pages for "committed"
};

inline std::vector<Shape> shapes(const std::string& svg) {
    static const std::regex rect(
        "<rect class=\"(used|free|committed)\" x=\"([0-9.]+)\" y=\"[0-9.]+\" width=\"([0-9.]+)\"[^>]*"
        "data-address=\"0x([0-9a-f]+)\" data-(size|pages)=\"([0-9]+)\"");
    std::vector<Shape> out;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), rect); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        out.push_back(
            {m[1], std::stod(m[2]), std::stod(m[3]), std::stoull(m[4], nullptr, 16), std::stoull(m[6])});
    }
    return out;
}

// A band of pieces narrower than a pixel: its span, the bytes of its
// second kind (free, or committed), and its fill.
struct Band {
    std::string kind;  // band or page-band
    double x, width;
    std::uint64_t address, size, share;
    std::string fill;
};

inline std::vector<Band> bands(const std::string& svg) {
    static const std::regex rect(
        "<rect class=\"(band|page-band)\" x=\"([0-9.]+)\" y=\"[0-9.]+\" width=\"([0-9.]+)\" "
        "height=\"[0-9.]+\" fill=\"(#[0-9a-f]{6})\" data-address=\"0x([0-9a-f]+)\" data-size=\"([0-9]+)\" "
        "data-share=\"([0-9]+)\"");
    std::vector<Band> out;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), rect); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        out.push_back({m[1], std::stod(m[2]), std::stod(m[3]), std::stoull(m[5], nullptr, 16),
                       std::stoull(m[6]), std::stoull(m[7]), m[4]});
    }
    return out;
}

}  // namespace vmlog::test
