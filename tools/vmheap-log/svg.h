// A picture of one heap: its data region as a bar drawn to scale, blocks in
// use and free stretches on it, the committed pages below it, a title with
// the line, and a legend. Plain SVG that any browser opens.
//
// Every shape of the heap carries its class ("used", "free", "committed")
// and its data-address and data-size (bytes; data-pages for page runs), so
// that the picture can be read back as well as looked at.
#pragma once

#include <string>

#include "state.h"

namespace vmlog {

constexpr double kSvgBarX = 20;       // left end of the bar
constexpr double kSvgBarWidth = 960;  // the whole data region

// `line` and `event` (what that line records, e.g. "allocation failed";
// may be empty) go in the title.
std::string heap_svg(const State& s, const Heap& heap, int line, const std::string& event = "");

}  // namespace vmlog
