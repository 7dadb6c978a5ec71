#pragma once
// A region at the bottom of the output that redraws itself in place on a
// timer of its own: cursor up, erase, draw. Its content is laid out only when
// it is drawn, so a burst of updates costs at most one layout per refresh.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/console.hpp"

namespace vantu::ui {

class LiveRegion : private OutputGate::Overlay {
public:
    struct Settings {
        double refresh_per_second = 4.0;
        bool transient = true;           // stopping removes it from the screen
        bool ellipsis_overflow = false;  // taller than the screen: cut, and mark the cut with "..."
        bool animated = false;           // redraw at every tick even without an update
    };

    LiveRegion(Console& console, Renderable content, Settings settings);
    ~LiveRegion() override;
    LiveRegion(const LiveRegion&) = delete;
    LiveRegion& operator=(const LiveRegion&) = delete;

    // Hides the cursor, draws the first frame and starts redrawing. On a console
    // that is not a terminal nothing is drawn at all.
    void start();
    // Replaces the content; shown at the next redraw.
    void update(Renderable content);
    // Stops redrawing, removes the region when transient and shows the cursor. Idempotent.
    void stop();
    bool started() const { return started_; }

    // The lines a frame would show at the console's size now.
    Lines frame() const;

private:
    std::string erase_sequence() override;
    std::string draw_sequence() override;
    std::string move_to_top() const;
    // Rows the shown lines take now: after a resize the terminal may have
    // re-wrapped them to the new width.
    int rows_taken() const;
    void remember(std::vector<std::string> lines, std::vector<int> widths);
    void redraw_loop();
    void draw_frame();

    Console& console_;
    Settings settings_;

    mutable std::mutex content_mutex_;
    std::condition_variable wake_;
    Renderable content_;
    bool dirty_ = false;
    bool stopping_ = false;

    // Screen state, touched only under the gate's lock.
    std::vector<std::string> shown_;
    std::vector<int> shown_widths_;  // display width of each shown line
    int shown_at_width_ = 0;         // the screen width they were drawn at

    bool started_ = false;
    bool drawing_ = false;
    std::thread thread_;
};

}  // namespace vantu::ui
