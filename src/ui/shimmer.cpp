/*
 * Colours text for a terminal with a band that sweeps across it, one frame per call. Nothing is
 * stored between frames: the band's place follows from the elapsed time alone, so a caller
 * animates by drawing again.
 */
#include "ui/shimmer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "common/utf8.hpp"

namespace vantu::ui::shimmer {

namespace {

constexpr int kPadding = 10;
constexpr double kSweepSeconds = 2.0;
constexpr double kBandHalfWidth = 5.0;
constexpr double kMaxBlend = 0.9;
constexpr double kBoldThreshold = 0.1;

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Taken when the program loads, so the band runs on across animations.
const double g_start_time = wall_seconds();

// Keeps the result from going negative, as when the wall clock is set back: -0.5 modulo 2 gives
// 1.5.
double floored_mod(double value, double divisor) {
    double result = std::fmod(value, divisor);
    if (result < 0) result += divisor;
    return result;
}

}  // namespace

std::string rgb(int r, int g, int b) {
    return "\x1b[38;2;" + std::to_string(r) + ";" + std::to_string(g) + ";" + std::to_string(b) + "m";
}
std::string reset() { return "\x1b[0m"; }
std::string bold() { return "\x1b[1m"; }
std::string dim() { return "\x1b[2m"; }

// At t 0 this gives color1, at t 1 color2; fractions are cut off, so 0 and 255 at 0.5 give 127.
Rgb blend(const Rgb& color1, const Rgb& color2, double t) {
    auto channel = [t](int a, int b) { return static_cast<int>(a * (1 - t) + b * t); };
    return Rgb{channel(color1.r, color2.r), channel(color1.g, color2.g), channel(color1.b, color2.b)};
}

double start_time() { return g_start_time; }

std::string shimmer_frame(std::string_view text, double elapsed, const Rgb& highlight, const Rgb& base) {
    if (text.empty()) return std::string();
    std::u32string characters = common::to_u32(text);
    // The padding lets the band start and end a sweep outside the text. Ten characters make a
    // period of 30; at 1.0 seconds pos is 15, which is index 5.
    const auto period = static_cast<double>(characters.size() + 2 * kPadding);
    const double pos_f = (floored_mod(elapsed, kSweepSeconds) / kSweepSeconds) * period;
    const auto pos = static_cast<long long>(pos_f);
    std::string out;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const long long dist = std::llabs(static_cast<long long>(i) + kPadding - pos);
        double t = 0.0;
        if (static_cast<double>(dist) <= kBandHalfWidth) {
            // A raised cosine: 1 at the centre, falling to 0 at distance 5.
            t = 0.5 * (1.0 + std::cos(std::numbers::pi * (static_cast<double>(dist) / kBandHalfWidth)));
        }
        const double highlight_amount = std::max(0.0, std::min(1.0, t));
        const Rgb colour = blend(highlight, base, highlight_amount * kMaxBlend);
        // Distance 3 gives about 0.35 and is bold; distance 4 gives about 0.095 and is not.
        if (t > kBoldThreshold) out += bold();
        out += rgb(colour.r, colour.g, colour.b);
        common::append_utf8(out, characters[i]);
        // Resetting after each character keeps bold from running into the next.
        out += reset();
    }
    return out;
}

std::string shimmer_text(std::string_view text) {
    if (text.empty()) return std::string();
    const Palette& p = palette();
    return shimmer_frame(text, wall_seconds() - g_start_time, p.SHIMMER_HIGHLIGHT, p.SHIMMER_BASE);
}

std::string shimmer_line(std::string_view text) {
    // Returns to the line's start and, after the text, erases what a longer earlier frame left; no
    // newline is added.
    std::string line = "\r";
    line += shimmer_text(text);
    line += "\x1b[K";
    return line;
}

}  // namespace vantu::ui::shimmer
