/*
 * Holds the process-wide desktop settings and searches a screen image for a smaller one. The
 * search tries each position where the template fits, in reading order, and leaves a position once
 * too many pixels differ.
 */
#include "desktop/portable_desktop.hpp"

#include <cmath>
#include <cstdlib>

namespace vantu::desktop {

// Never destroyed, so the reference stays valid until exit, and a change made through it is seen
// by every later caller.
PortableSettings& portable_settings() {
    static PortableSettings* settings = new PortableSettings();
    return *settings;
}

namespace {

// Screens pass through colour conversions and scaling; a few steps of difference
// per channel still count as the same pixel.
constexpr int kChannelTolerance = 8;

bool same_pixel(const unsigned char* a, const unsigned char* b) {
    for (int c = 0; c < 3; ++c) {
        if (std::abs(static_cast<int>(a[c]) - static_cast<int>(b[c])) > kChannelTolerance) return false;
    }
    return true;
}

// The caller must make sure that the whole box lies on the screen; no bounds are checked here.
bool matches_at(const RgbImage& screen, const RgbImage& image, int left, int top, long allowed_misses) {
    long misses = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (!same_pixel(screen.at(left + x, top + y), image.at(x, y)) && ++misses > allowed_misses) return false;
        }
    }
    return true;
}

}  // namespace

std::optional<ScreenRect> find_template(const RgbImage& screen, const RgbImage& image, double confidence) {
    if (image.width <= 0 || image.height <= 0) return std::nullopt;
    if (image.width > screen.width || image.height > screen.height) return std::nullopt;
    const long total = static_cast<long>(image.width) * image.height;
    const double share = confidence < 0 ? 0 : (confidence > 1 ? 1 : confidence);
    // The needed matches are rounded up: 100 pixels at confidence 0.955 need 96, which leaves 4
    // misses.
    const long allowed_misses = total - static_cast<long>(std::ceil(share * static_cast<double>(total)));
    for (int top = 0; top + image.height <= screen.height; ++top) {
        for (int left = 0; left + image.width <= screen.width; ++left) {
            if (matches_at(screen, image, left, top, allowed_misses)) {
                return ScreenRect{left, top, image.width, image.height};
            }
        }
    }
    return std::nullopt;
}

}  // namespace vantu::desktop
