#pragma once
// The animated start-up line: a 20-cell bar that fills by a quarter per step
// with a colour wave running through it, and one label per step (finished,
// under way with a pulsing spinner, or pending). A background thread redraws
// it every 0.04 s; stop() erases it, so nothing of it stays on the screen.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantu::cli {

struct Rgb8 {
    int r, g, b;
};

// What one frame shows; a copy taken under the loader's lock.
struct LoaderFrame {
    std::string current;  // empty: no step under way
    int current_idx = -1;
    std::vector<std::string> done_steps;
};

class StartupLoader {
public:
    using Writer = std::function<void(std::string_view)>;

    // STEPS, SPINNER and BAR_WIDTH take no leading underscore: C++ reserves one before a capital.
    static constexpr std::array<std::pair<const char*, const char*>, 4> STEPS{
        {{"config", "config"}, {"telemetry", "telemetry"}, {"auth", "auth"}, {"tools", "tools"}}};
    static constexpr const char* SPINNER[10] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
    static constexpr int BAR_WIDTH = 20;
    static constexpr std::array<Rgb8, 10> gradient{{{100, 60, 30},
                                                    {140, 70, 25},
                                                    {180, 80, 20},
                                                    {210, 95, 20},
                                                    {235, 110, 25},
                                                    {255, 130, 35},
                                                    {255, 150, 50},
                                                    {255, 170, 65},
                                                    {255, 190, 80},
                                                    {255, 200, 100}}};

    // Draws to standard output unless given a writer of its own.
    explicit StartupLoader(Writer writer = {});
    ~StartupLoader();
    StartupLoader(const StartupLoader&) = delete;
    StartupLoader& operator=(const StartupLoader&) = delete;

    void start();
    void step(const std::string& key);
    void fail(const std::string& key);
    // Counts the step under way as finished, ends the animation (waiting at most
    // 1 s for its thread) and erases the line. Safe without start() and twice.
    void stop();

    LoaderFrame snapshot() const;
    std::vector<std::string> failed() const;
    int frames_drawn() const;

    // One frame's bytes for `frame` (counted from 1) at `t` seconds after start().
    static std::string render_frame(const LoaderFrame& state, int frame, double t);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace vantu::cli
