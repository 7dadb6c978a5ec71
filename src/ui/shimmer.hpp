#pragma once
// The "Thinking..." shimmer: one frame of a text in 24-bit colour with a soft
// band sweeping across it every 2 seconds, computed afresh from the clock.
#include <string>
#include <string_view>

#include "ui/theme.hpp"

namespace vantu::ui::shimmer {

std::string rgb(int r, int g, int b);
std::string reset();
std::string bold();
std::string dim();

// Each channel color1 * (1 - t) + color2 * t, truncated toward zero.
Rgb blend(const Rgb& color1, const Rgb& color2, double t);

// The frame for now, in the palette's shimmer colours.
std::string shimmer_text(std::string_view text);
// "\r", the frame, then erase to the end of the line.
std::string shimmer_line(std::string_view text);

// The frame `elapsed` seconds after the sweep's start, in the given colours.
std::string shimmer_frame(std::string_view text, double elapsed, const Rgb& highlight, const Rgb& base);
// Wall-clock seconds since the epoch at which the sweep started (program start).
double start_time();

}  // namespace vantu::ui::shimmer
