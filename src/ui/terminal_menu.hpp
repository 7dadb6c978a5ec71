#pragma once
// A menu drawn in place below the current output: arrow keys move a highlighted
// row, Enter chooses it, q or Escape leave; optionally a status bar under the list
// and a boxed preview pane beside it, both filled from the highlighted row's text.
#include <unistd.h>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/style.hpp"

namespace vantu::ui {

struct TerminalMenuOptions {
    using TextFor = std::function<std::string(const std::string& selected_item)>;

    std::vector<std::string> entries;
    std::string title;                      // lines above the list ("\n" separates them)
    std::string cursor = "> ";              // in front of the highlighted row
    std::vector<std::string> cursor_style;  // style names: "fg_cyan", "bold", ...
    std::vector<std::string> highlight_style;
    TextFor status_bar;  // none: no status bar
    std::vector<std::string> status_bar_style;
    TextFor preview;             // none: no preview pane
    double preview_size = 0.25;  // share of the screen width
    std::string preview_title;
};

// The style of names such as {"fg_cyan", "bold"}; unknown names are ignored.
Style menu_style(const std::vector<std::string>& names);

class TerminalMenu {
public:
    explicit TerminalMenu(TerminalMenuOptions options);

    // Shows the menu on the terminal of `in_fd` (raw mode) and standard output and
    // returns the chosen entry's position, or nothing when the user leaves or the
    // terminal cannot be put in raw mode. The menu is erased before it returns.
    // Ctrl+C throws common::UserInterrupt once the terminal is restored.
    std::optional<std::size_t> show(int in_fd = STDIN_FILENO);

private:
    TerminalMenuOptions options_;
};

}  // namespace vantu::ui
