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
// may be empty) go in the title. `impliedError`, when 0 or more, is the
// heap error that the lines at `line` imply (a failed allocation's: 16 no
// fit, 32 list region full), shown where the replay cannot know the heap's.
//
// Blocks, stretches and page runs narrower than a pixel are drawn together
// as bands ("band", "page-band") with data-address, data-size (bytes) and
// data-share (free bytes, or committed bytes), shaded between the two
// colours by that share, so that a heap of many small blocks still shows
// where it is fragmented.
std::string heap_svg(const State& s, const Heap& heap, int line, const std::string& event = "",
                     int impliedError = -1);

}  // namespace vmlog
