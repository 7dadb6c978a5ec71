/*
 * Keeps a block of styled lines on the terminal and rewrites it in place from a thread of its own.
 * An update only swaps the content and marks it dirty; the thread lays it out at its next tick and
 * passes the bytes through the console's gate. Every draw leaves the cursor on the block's last
 * row, and the next move or erase counts up from there. The content and the loop's flags are
 * guarded by content_mutex_, while started_ and drawing_ have no lock, so start() and stop() must
 * not run at the same time.
 */
#include "ui/live_region.hpp"

#include <algorithm>
#include <chrono>

#include "ui/terminal_controls.hpp"

namespace vantu::ui {

LiveRegion::LiveRegion(Console& console, Renderable content, Settings settings)
    : console_(console), settings_(settings), content_(std::move(content)) {}

LiveRegion::~LiveRegion() { stop(); }

Lines LiveRegion::frame() const {
    Renderable content;
    {
        // Only the copy is made under the lock, so a slow layout does not hold up update().
        std::lock_guard lock(content_mutex_);
        content = content_;
    }
    const int width = console_.width();
    // One row shorter than the screen: growing at the bottom then scrolls only
    // text above the region into the scrollback, never the region's own first line.
    const int rows = std::max(1, console_.height() - 1);
    Lines lines = content ? content(width) : Lines{};
    for (Line& line : lines) line = crop_line(line, width);
    if (static_cast<int>(lines.size()) > rows) {
        // With a screen 24 high, 23 lines stay; the "..." takes the place of the 23rd, leaving 22
        // of content.
        lines.resize(static_cast<std::size_t>(rows));
        if (settings_.ellipsis_overflow) {
            lines.back() = align_line(Line{Span{"...", parse_style("dim")}}, width, Justify::Center);
        }
    }
    return lines;
}

void LiveRegion::start() {
    if (started_) return;
    started_ = true;
    if (!console_.is_terminal()) return;
    drawing_ = true;
    std::vector<std::string> first;
    std::vector<int> widths;
    for (const Line& line : frame()) {
        first.push_back(common::encode_styled(line, console_.colour()));
        widths.push_back(line_width(line));
    }
    // Must come before attach(): from then on the gate may ask for draw_sequence(), which reads
    // these lines.
    remember(std::move(first), std::move(widths));
    hide_cursor(console_.gate());
    console_.gate().attach(this);
    thread_ = std::thread([this] { redraw_loop(); });
}

void LiveRegion::update(Renderable content) {
    std::lock_guard lock(content_mutex_);
    content_ = std::move(content);
    dirty_ = true;
}

void LiveRegion::stop() {
    if (!started_) return;
    started_ = false;
    if (!drawing_) return;
    drawing_ = false;
    {
        std::lock_guard lock(content_mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined without holding content_mutex_, which the loop needs to finish; after it, the last
    // draw_frame() has no rival.
    if (thread_.joinable()) thread_.join();
    // A region that stays on the screen shows its latest content, not the last tick's.
    if (!settings_.transient) draw_frame();
    console_.gate().detach(this, settings_.transient);
    show_cursor(console_.gate());
}

void LiveRegion::redraw_loop() {
    const auto interval = std::chrono::duration<double>(1.0 / settings_.refresh_per_second);
    std::unique_lock lock(content_mutex_);
    while (!stopping_) {
        // update() does not notify, so only stop() cuts the wait short; at 4 refreshes a second it
        // lasts 0.25 s.
        wake_.wait_for(lock, interval, [this] { return stopping_; });
        if (stopping_) break;
        if (!dirty_ && !settings_.animated) continue;
        // Cleared before the unlock, so an update that arrives during the drawing sets it again
        // and is shown at the next tick. The unlock is needed because frame() takes the same
        // mutex.
        dirty_ = false;
        lock.unlock();
        draw_frame();
        lock.lock();
    }
}

void LiveRegion::draw_frame() {
    std::vector<std::string> next;
    std::vector<int> widths;
    for (const Line& line : frame()) {
        next.push_back(common::encode_styled(line, console_.colour()));
        widths.push_back(line_width(line));
    }
    console_.gate().redraw(this, [&] {
        // The move and the old height are worked out from the lines still on the screen, so both
        // must precede remember().
        std::string bytes = move_to_top();
        const std::size_t old_height = static_cast<std::size_t>(rows_taken());
        remember(std::move(next), std::move(widths));
        for (std::size_t i = 0; i < shown_.size(); ++i) {
            if (i > 0) bytes += "\r\n";
            bytes += std::string(kEraseLine);
            bytes += shown_[i];
        }
        if (shown_.size() < old_height) {
            // Clear the lines the region no longer uses, then come back to its last line.
            std::size_t extra = old_height - shown_.size();
            for (std::size_t i = 0; i < extra; ++i)
                bytes += shown_.empty() && i == 0 ? std::string(kEraseLine) : "\r\n" + std::string(kEraseLine);
            // From 5 rows to 3, two rows are cleared below and the cursor goes back up 2. From 5
            // to none, the first erase is on the top row itself, so only 4 moves lead back.
            std::size_t back = shown_.empty() ? extra - 1 : extra;
            if (back > 0) bytes += "\x1b[" + std::to_string(back) + "A";
            bytes += "\r";
        }
        return bytes;
    });
}

void LiveRegion::remember(std::vector<std::string> lines, std::vector<int> widths) {
    shown_ = std::move(lines);
    shown_widths_ = std::move(widths);
    shown_at_width_ = console_.width();
}

int LiveRegion::rows_taken() const {
    const int width = std::max(1, console_.width());
    if (width >= shown_at_width_) return static_cast<int>(shown_.size());
    int rows = 0;
    for (int line_width : shown_widths_) rows += std::max(1, (line_width + width - 1) / width);
    return rows;
}

std::string LiveRegion::move_to_top() const {
    std::string bytes = "\r";
    const int rows = rows_taken();
    // Terminals read a count of 0 as 1, so a single row must send no move at all.
    if (rows > 1) bytes += "\x1b[" + std::to_string(rows - 1) + "A";
    return bytes;
}

// Line by line rather than "erase below" from the top: terminals such as tmux
// keep a screen erased from its first row in their scrollback, which would
// leave a copy of a screen-tall region above the answer.
std::string LiveRegion::erase_sequence() {
    if (shown_.empty()) return "";
    const int rows = rows_taken();
    std::string bytes = move_to_top();
    for (int row = 0; row < rows; ++row) {
        // Cursor down, unlike a newline, never scrolls the screen.
        if (row > 0) bytes += "\x1b[B";
        bytes += std::string(kEraseLine);
    }
    if (rows > 1) bytes += "\x1b[" + std::to_string(rows - 1) + "A";
    return bytes;
}

// Starts at the cursor's row without moving up, so the cursor must already be where the first line
// belongs.
std::string LiveRegion::draw_sequence() {
    std::string bytes;
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        if (i > 0) bytes += "\r\n";
        bytes += std::string(kEraseLine);
        bytes += shown_[i];
    }
    return bytes;
}

}  // namespace vantu::ui
