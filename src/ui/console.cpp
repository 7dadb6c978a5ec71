/*
 * Resolves each console setting from its option first and the descriptor second, then turns a
 * renderable into one styled text and hands it to the gate in a single write.
 */
#include "ui/console.hpp"

namespace vantu::ui {

Console::Console(OutputGate& gate, int fd, ConsoleOptions options) : gate_(gate), fd_(fd), options_(options) {}

bool Console::is_terminal() const { return options_.terminal.value_or(ui::is_terminal(fd_)); }

// A forced `terminal` option decides this too, unless `colour` is set itself.
bool Console::colour() const { return options_.colour.value_or(is_terminal()); }

int Console::width() const {
    if (options_.width) return *options_.width;
    return terminal_size(fd_).columns;
}

int Console::height() const {
    if (options_.height) return *options_.height;
    return terminal_size(fd_).rows;
}

std::optional<int> Console::screen_height() const {
    if (options_.height) return options_.height;
    // Forced to be a terminal without a height, it still answers rows, through height().
    if (options_.terminal) return *options_.terminal ? std::optional<int>(height()) : std::nullopt;
    return screen_rows(fd_);
}

common::StyledText Console::joined(const Lines& lines) const {
    common::StyledText out;
    const bool with_colour = colour();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back(Span{"\n", {}});
        // Taken after the "\n" span, so trimming stops short of the line break.
        const std::size_t start = out.size();
        out.insert(out.end(), lines[i].begin(), lines[i].end());
        if (with_colour) continue;
        // Without colours, blanks that only carried a background are noise in a pipe or log.
        while (out.size() > start) {
            std::string& text = out.back().text;
            // For an all-blank span npos + 1 wraps to 0 and everything goes: "ab " then "  " drops
            // the second span and leaves "ab".
            text.erase(text.find_last_not_of(' ') + 1);
            if (!text.empty()) break;
            out.pop_back();
        }
    }
    return out;
}

void Console::print(const Renderable& renderable) const {
    Lines lines = renderable(width());
    if (lines.empty()) return;
    gate_.write(joined(lines) + "\n", colour());
}

void Console::print_empty_line() const { gate_.write("\n"); }

Console& stdout_console() {
    // Never deleted, so the reference stays valid during static destruction.
    static Console* console = new Console(stdout_gate(), STDOUT_FILENO);
    return *console;
}

}  // namespace vantu::ui
