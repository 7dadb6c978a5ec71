/*
 * Shows a list of entries in raw mode, with an optional title, status bar and preview box, and
 * returns the index of the chosen one. TerminalMenu::show() waits for keys, resizes and
 * interrupts; key bytes pass through the decoder, move the highlight in MenuSession, and the whole
 * frame is drawn again over the last one. MenuSession keeps the number of lines it drew, which is
 * how drawing and erasing find the top. The screen, cursor and modes are put back before show()
 * returns a choice or throws for an interrupt.
 */
#include "ui/terminal_menu.hpp"

#include <poll.h>
#include <algorithm>
#include <cerrno>
#include <map>

#include "common/interrupt.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "ui/key_decoder.hpp"
#include "ui/style.hpp"
#include "ui/terminal.hpp"

namespace vantu::ui {
namespace {

// How long an unfinished key sequence may wait for more bytes before the decoder is flushed, which
// lets a lone Escape take effect.
constexpr int kEscapeWaitMs = 50;
// A preview that would get fewer columns beside the list goes below it: 40 columns at a size of
// 0.25 give 10, which is too few.
constexpr int kNarrowestPreview = 12;

// ---------------------------------------------------------------------------
// Text that fits a number of columns.

// Columns a row's text takes as the menu shows it: on one line, controls visible.
int shown_columns(std::string_view text) {
    return static_cast<int>(common::display_width(common::terminal_safe_line(text)));
}

std::string cut(std::string_view text, int width) {
    std::string out;
    int used = 0;
    for (char32_t cp : common::to_u32(common::terminal_safe_line(text))) {
        const int w = common::shown_width(cp);
        // Stops before a character that would cross the edge. Three characters of two columns
        // each, cut to 3, leave one character and 2 columns.
        if (used + w > width) break;
        common::append_utf8(out, cp);
        used += w;
    }
    return out;
}

std::string fit(std::string_view text, int width) {
    std::string out = cut(text, width);
    // Pads to the exact width, so the 2 columns left by such a cut become 3 and a box's right
    // border stays aligned.
    return out + std::string(static_cast<std::size_t>(std::max(0, width - shown_columns(out))), ' ');
}

Line plain(std::string text) { return Line{Span{std::move(text), {}}}; }

std::vector<std::string> lines_of(const std::string& text) {
    // Empty text gives no lines, so an empty title takes no row of the screen.
    return text.empty() ? std::vector<std::string>{} : common::split_lines_lf(text);
}

// ---------------------------------------------------------------------------
// One open menu: the highlight, the scrolled window and what is on the screen.

class MenuSession {
public:
    explicit MenuSession(const TerminalMenuOptions& options) : options_(options) {
        cursor_width_ = shown_columns(options_.cursor);
        cursor_style_ = menu_style(options_.cursor_style);
        highlight_style_ = menu_style(options_.highlight_style);
        status_style_ = menu_style(options_.status_bar_style);
    }

    std::size_t selected() const { return selected_; }

    // Moves the highlight one row, wrapping past either end.
    void move_up() { selected_ = (selected_ == 0 ? options_.entries.size() : selected_) - 1; }
    void move_down() { selected_ = (selected_ + 1) % options_.entries.size(); }

    // Draws the frame where the previous one was (or from the cursor, the first time).
    void draw(OutputGate& gate) {
        std::string bytes = back_to_top();  // before frame(), which records the new height
        bytes += kEraseDown;
        bytes += frame();
        // The frame moves the cursor over its own rows; their texts were made safe row by row.
        gate.write_control(bytes);
    }

    void erase(OutputGate& gate) {
        gate.write_control(back_to_top() + std::string(kEraseDown));
        // With no lines counted, a later draw() starts at the cursor instead of climbing over rows
        // that are gone.
        drawn_lines_ = 0;
    }

private:
    std::string back_to_top() const {
        // The cursor rests on the frame's last row, so 5 lines need a climb of 4. One line needs
        // none, and common terminals take a count of 0 as 1.
        if (drawn_lines_ <= 1) return "\r";
        return "\r\x1b[" + std::to_string(drawn_lines_ - 1) + "A";
    }

    std::string frame() {
        // Asked anew for each frame, which is how a resize takes effect.
        const TerminalSize size = terminal_size(STDOUT_FILENO);
        // The lower limits keep the width and height sums below workable on a tiny or oddly
        // reported window.
        const int columns = std::max(size.columns, 10);
        const int rows = std::max(size.rows, 3);
        const std::string& item = options_.entries[selected_];

        const std::vector<std::string> title = lines_of(options_.title);
        std::vector<std::string> status;
        if (options_.status_bar) {
            status = lines_of(options_.status_bar(item));
            // An empty status still takes its row, so the layout does not shift as the highlight
            // moves.
            if (status.empty()) status.emplace_back();
        }
        const std::vector<std::string> preview =
            options_.preview ? lines_of(options_.preview(item)) : std::vector<std::string>{};

        // One row of the screen is kept free: 24 rows with 2 title lines and 1 status line leave
        // 20 for the body.
        const int available = std::max(1, rows - 1 - static_cast<int>(title.size() + status.size()));
        const int entries = static_cast<int>(options_.entries.size());
        // The two extra rows are the box's top and bottom borders.
        const int preview_rows = options_.preview ? static_cast<int>(preview.size()) + 2 : 0;
        // 80 columns at a size of 0.5 give the box 40. After the one-column gap, the longest row
        // may take up to 39 for the box to stand beside the list.
        int preview_width = options_.preview ? static_cast<int>(columns * options_.preview_size) : 0;
        if (preview_width < kNarrowestPreview) preview_width = 0;
        // Beside the list only while the longest row still shows whole; else below it.
        const bool beside = preview_width > 0 && widest_row() + 1 + preview_width <= columns;

        std::vector<Line> lines;
        for (const std::string& line : title) lines.push_back(plain(cut(line, columns)));
        if (beside || !options_.preview) {
            // The body only grows while the menu is open, so the status bar does not jump about.
            body_height_ = std::min(available, std::max(body_height_, std::max(entries, preview_rows)));
            // The body may be taller than the list when the preview is long; the rows past the
            // last entry are then filled with blanks.
            const int visible = std::min(body_height_, entries);
            scroll_to_selected(visible);
            // Both borders need a row each, so a body of one row shows the list alone at full
            // width.
            const bool boxed = beside && body_height_ >= 2;
            const int list_width = boxed ? columns - preview_width - 1 : columns;
            for (int row = 0; row < body_height_; ++row) {
                Line line = row < visible ? entry_line(top_ + static_cast<std::size_t>(row), list_width)
                                          : plain(std::string(static_cast<std::size_t>(list_width), ' '));
                if (boxed) line = line + " " + box_line(preview, row, preview_width, body_height_);
                lines.push_back(std::move(line));
            }
        } else {
            // At least one row stays for the list. With 20 available and a preview of 5 lines, the
            // box takes 7 and the list up to 13.
            box_height_ = std::min(available - 1, std::max(box_height_, preview_rows));
            // Under 3 rows there is no room for text between the borders, so the box is left out
            // and the list gets its rows.
            if (box_height_ < 3) box_height_ = 0;
            body_height_ = std::max(1, std::min(entries, available - box_height_));
            scroll_to_selected(body_height_);
            for (int row = 0; row < body_height_; ++row)
                lines.push_back(entry_line(top_ + static_cast<std::size_t>(row), columns));
            for (int row = 0; row < box_height_; ++row)
                lines.push_back(plain(box_line(preview, row, columns, box_height_)));
        }
        for (const std::string& line : status) lines.push_back(Line{status_style_(cut(line, columns))});
        drawn_lines_ = static_cast<int>(lines.size());
        std::vector<std::string> encoded;
        for (const Line& line : lines) encoded.push_back(common::encode_styled(line));
        // Raw mode turns output processing off, so a bare "\n" would not return to column 0. No
        // line end follows the last row, which back_to_top() relies on.
        return common::join(encoded, "\r\n");
    }

    int widest_row() const {
        int widest = 0;
        // Measures all entries, not just the visible ones, so scrolling cannot move the preview
        // from one place to the other.
        for (const std::string& entry : options_.entries) widest = std::max(widest, shown_columns(entry));
        return cursor_width_ + widest;
    }

    void scroll_to_selected(int visible) {
        const std::size_t window = static_cast<std::size_t>(std::max(visible, 1));
        if (selected_ < top_) top_ = selected_;
        // Scrolls just far enough: with a window of 5 and entry 7 selected, top_ becomes 3 and
        // rows 3 to 7 show.
        if (selected_ >= top_ + window) top_ = selected_ + 1 - window;
        // Pulls the window back when it has grown, so no rows stay empty at the end: 10 entries, a
        // window of 5 and top_ at 8 give 5.
        top_ = std::min(top_, options_.entries.size() - std::min(window, options_.entries.size()));
    }

    Line entry_line(std::size_t index, int width) const {
        const int text_width = std::max(0, width - cursor_width_);
        // Other rows are indented by the cursor's width, so the entries line up with the
        // highlighted one.
        if (index != selected_)
            return plain(std::string(static_cast<std::size_t>(std::min(cursor_width_, width)), ' ') +
                         fit(options_.entries[index], text_width));
        return cursor_style_(cut(options_.cursor, width)) + highlight_style_(fit(options_.entries[index], text_width));
    }

    std::string box_line(const std::vector<std::string>& preview, int row, int width, int height) const {
        const int inner = width - 2;
        if (row == 0) {
            std::string heading = options_.preview_title.empty() ? "" : " " + options_.preview_title + " ";
            heading = cut(heading, std::max(0, inner - 1));
            // The row's columns add up to `width`: at 20, inner is 18, and a 6-column heading
            // leaves 11 dashes, so 2 + 6 + 11 + 1 = 20.
            const int rest = inner - 1 - shown_columns(heading);
            return "┌─" + heading + repeat("─", rest) + "┐";
        }
        if (row == height - 1) return "└" + repeat("─", inner) + "┘";
        // Row 1 shows the first preview line. Rows past the preview's end are blank, and lines
        // beyond the box's height are not shown.
        const std::size_t at = static_cast<std::size_t>(row - 1);
        return "│" + fit(at < preview.size() ? preview[at] : "", inner) + "│";
    }

    // A reference, so the options must outlive the session. The entries must not be empty, since
    // moving and drawing index into them; show() checks that first.
    const TerminalMenuOptions& options_;
    int cursor_width_ = 0;
    Style cursor_style_, highlight_style_, status_style_;
    std::size_t selected_ = 0;
    std::size_t top_ = 0;
    int body_height_ = 0;
    int box_height_ = 0;  // the preview's rows when it stands below the list
    int drawn_lines_ = 0;
};

enum class Outcome { Chosen, Left, Interrupted };

}  // namespace

Style menu_style(const std::vector<std::string>& names) {
    static const std::map<std::string, std::string> kColours = {
        {"fg_black", "30"}, {"fg_red", "31"},    {"fg_green", "32"}, {"fg_yellow", "33"},
        {"fg_blue", "34"},  {"fg_purple", "35"}, {"fg_cyan", "36"},  {"fg_gray", "37"},
    };
    Style style;
    // Names add up, a later colour replaces an earlier one, and unknown names are ignored.
    for (const std::string& name : names) {
        if (name == "bold") style.bold = true;
        else if (name == "italics") style.italic = true;
        else if (name == "underline") style.underline = true;
        else if (name == "standout") style.reverse = true;
        else if (const auto found = kColours.find(name); found != kColours.end()) style.fg = found->second;
    }
    return style;
}

TerminalMenu::TerminalMenu(TerminalMenuOptions options) : options_(std::move(options)) {}

std::optional<std::size_t> TerminalMenu::show(int in_fd) {
    if (options_.entries.empty()) return std::nullopt;
    // A fatal signal while the menu is open leaves the terminal as it was, cursor shown.
    TerminalSignalGuard signals(in_fd, kShowCursor);
    // Comes after the signal guard, which must save the attributes from before raw mode. TCSADRAIN
    // keeps keys typed ahead, where the default would discard them.
    RawMode raw(in_fd, TerminalMode::Raw, TCSADRAIN);
    // Nothing has been drawn or hidden yet, so there is nothing more to undo.
    if (!raw.active()) return std::nullopt;

    OutputGate& gate = stdout_gate();
    hide_cursor(gate);
    MenuSession menu(options_);
    KeyDecoder decoder;
    std::optional<Outcome> outcome;

    auto apply = [&](const std::vector<Key>& keys) {
        // Keys read together are applied in order and drawn once at the end. The first deciding
        // key returns at once: later keys are dropped, and the frame, about to be erased, is not
        // drawn again.
        for (const Key& key : keys) {
            switch (key.kind) {
                case KeyKind::Up:
                    menu.move_up();
                    break;
                case KeyKind::Down:
                    menu.move_down();
                    break;
                case KeyKind::Enter:
                    outcome = Outcome::Chosen;
                    return;
                case KeyKind::Escape:
                case KeyKind::EndOfInput:
                    outcome = Outcome::Left;
                    return;
                // Raw mode turns signal keys off, so Ctrl+C arrives as input here instead of
                // raising SIGINT.
                case KeyKind::Interrupt:
                    outcome = Outcome::Interrupted;
                    return;
                case KeyKind::Character:
                    if (key.text == "q") {
                        outcome = Outcome::Left;
                        return;
                    }
                    break;
                default:
                    break;
            }
        }
        if (!keys.empty()) menu.draw(gate);
    };

    menu.draw(gate);
    const int resize_fd = signals.resize_fd();
    while (!outcome) {
        pollfd fds[3] = {{in_fd, POLLIN, 0}, {resize_fd, POLLIN, 0}, {common::interrupt_fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 3, decoder.pending() ? kEscapeWaitMs : -1);
        if (ready < 0) {
            // A resize signal also interrupts poll; the next round finds its byte in the pipe.
            if (errno == EINTR) continue;
            outcome = Outcome::Left;
            break;
        }
        if (ready == 0) {
            // No more bytes came in time, so what the decoder holds is taken as it stands.
            apply(decoder.flush());
            continue;
        }
        if (common::interrupt_pending()) {
            // The interrupt becomes this menu's outcome; left pending, it would be seen again by
            // the next check.
            common::clear_interrupt();
            outcome = Outcome::Interrupted;
            break;
        }
        if (fds[1].revents & POLLIN) {
            // Emptied before drawing, so a resize that arrives during the draw leaves a new byte
            // and causes another one.
            TerminalSignalGuard::drain(resize_fd);
            menu.draw(gate);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[1024];
            const ssize_t got = ::read(in_fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                outcome = Outcome::Left;  // the terminal went away
                break;
            }
            apply(decoder.feed(std::string_view(buffer, static_cast<std::size_t>(got))));
        }
    }

    menu.erase(gate);
    show_cursor(gate);
    // Done here rather than left to the destructor, so the modes are back before the throw or
    // return below.
    raw.restore();
    if (*outcome == Outcome::Interrupted) throw common::UserInterrupt{};
    if (*outcome == Outcome::Left) return std::nullopt;
    return menu.selected();
}

}  // namespace vantu::ui
