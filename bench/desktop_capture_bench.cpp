// Full-screen capture to a PNG file under Xvfb at 1920x1080, and the PNG encoding
// of a screen-like picture at each compression level (time and file size).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "common/process.hpp"
#include "desktop/desktop_control.hpp"
#include "desktop/png_codec.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantu;

// An Xvfb of its own for the run; DISPLAY points at it.
struct BenchDisplay {
    std::unique_ptr<common::ChildProcess> server;
    BenchDisplay() {
        common::ProcessOptions options;
        // With -displayfd 1 the server picks a free display number itself and writes it, with a
        // newline, to its standard output once it is ready.
        options.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
        server = std::make_unique<common::ChildProcess>(options);
        std::string number;
        char c;
        // The number is read byte by byte up to the newline, waiting at most 30 seconds for each
        // byte: "99" and a newline give DISPLAY ":99".
        pollfd p{server->stdout_fd(), POLLIN, 0};
        while (::poll(&p, 1, 30000) > 0 && ::read(server->stdout_fd(), &c, 1) == 1 && c != '\n') number += c;
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    ~BenchDisplay() { server->signal_group(SIGKILL); }
};

// Flat areas, a few gradients and noise in small patches, like windows with text.
desktop::RgbImage screen_like_picture(int width, int height) {
    desktop::RgbImage image;
    image.width = width;
    image.height = height;
    // The cast comes first so the product is computed in size_t, not int; 1920x1080 takes
    // 6,220,800 bytes.
    image.pixels.resize(static_cast<size_t>(width) * height * 3);
    // The fixed seed gives the same picture on each run, so times and sizes can be compared
    // between levels.
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Rows follow each other without padding, three bytes a pixel: at width 1920, pixel
            // x=2, y=1 starts at byte (1920 + 2) * 3 = 5766.
            unsigned char* p = &image.pixels[(static_cast<size_t>(y) * width + x) * 3];
            // Text fills every third band of 14 rows (0 to 13, 42 to 55) in alternate columns 400
            // wide (0 to 399, 800 to 1199).
            const bool text_line = (y / 14) % 3 == 0 && (x / 400) % 2 == 0;
            const unsigned char base = static_cast<unsigned char>(x < width / 4 ? 40 : 235);
            p[0] = p[1] = p[2] = base;
            if (text_line && random() % 3 == 0) p[0] = p[1] = p[2] = static_cast<unsigned char>(random() % 90);
            // Written last, so in the top 40 rows the ramp replaces the third byte even of noisy
            // pixels; at width 1920 it runs from 0 to 254.
            if (y < 40) p[2] = static_cast<unsigned char>(x * 255 / width);
        }
    return image;
}

void BM_CaptureFullScreenToPng(benchmark::State& state) {
    // Static, as the library may call this function several times while settling the iteration
    // count: one server serves them all. It comes before the controller is fetched so that DISPLAY
    // is already set.
    static BenchDisplay display;
    const fs::path home = fs::temp_directory_path() / ("vantu-bench-" + std::to_string(::getpid()));
    ::setenv("HOME", home.c_str(), 1);
    desktop::DesktopController& controller = desktop::get_desktop_controller();
    std::uintmax_t size = 0;
    for (auto _ : state) {
        const std::string path = controller.screenshot();
        // Taken before the file is removed; the counter shows the last capture's size.
        size = fs::file_size(path);
        fs::remove(path);
    }
    state.counters["png_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_CaptureFullScreenToPng)->Unit(benchmark::kMillisecond);

void BM_EncodeScreenLikePng(benchmark::State& state) {
    const desktop::RgbImage picture = screen_like_picture(1920, 1080);
    const std::string path =
        (fs::temp_directory_path() / ("vantu-bench-" + std::to_string(::getpid()) + ".png")).string();
    // Each iteration writes the same path, so the file left for the size counter is from the level
    // being timed.
    for (auto _ : state) desktop::write_png(path, picture, static_cast<int>(state.range(0)));
    state.counters["png_bytes"] = static_cast<double>(fs::file_size(path));
    fs::remove(path);
}
BENCHMARK(BM_EncodeScreenLikePng)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace
