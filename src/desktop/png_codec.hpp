#pragma once
// PNG files of 8-bit RGB images, through libpng opened on first use.
#include <cstddef>
#include <string>
#include <vector>

namespace vantu::desktop {

// Rows top to bottom, three bytes (red, green, blue) per pixel.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;

    const unsigned char* at(int x, int y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 3]; }
};

// Whether libpng could be opened (decided once per process).
bool png_library_available();

// Throws std::runtime_error naming the file when it cannot be written.
// Level 1 compresses a screen nearly as well as the default, several times faster.
void write_png(const std::string& path, const RgbImage& image, int compression_level = 1);
// The most of a PNG file read_png reads: a screenshot or a template cut from one.
inline constexpr std::size_t kPngFileBytes = 64u << 20;

// Any PNG, converted to 8-bit RGB (alpha dropped). Throws std::runtime_error
// naming the file, also when it is no regular file or larger than kPngFileBytes.
RgbImage read_png(const std::string& path);

}  // namespace vantu::desktop
