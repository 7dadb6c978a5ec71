#pragma once
// The console the renderer prints through: lays renderables out at the
// terminal's width and writes them through the output gate, in colour only on
// a terminal, so pipes and logs get plain text.
#include <optional>

#include "ui/terminal.hpp"
#include "ui/widgets.hpp"

namespace vantu::ui {

struct ConsoleOptions {
    // Each left unset is read from the descriptor at every use.
    std::optional<int> width;
    std::optional<int> height;
    std::optional<bool> terminal;
    std::optional<bool> colour;  // defaults to whether it is a terminal
};

class Console {
public:
    Console(OutputGate& gate, int fd, ConsoleOptions options = {});

    int width() const;
    int height() const;
    // The rows of the screen printed on: the height given, else the terminal's;
    // none for a pipe or a file.
    std::optional<int> screen_height() const;
    bool is_terminal() const;
    bool colour() const;
    OutputGate& gate() const { return gate_; }

    // Every line followed by "\n", written in one piece.
    void print(const Renderable& renderable) const;
    void print_empty_line() const;
    // The lines joined with "\n", no final one; without colour, each line's trailing blanks dropped.
    common::StyledText joined(const Lines& lines) const;

private:
    OutputGate& gate_;
    int fd_;
    ConsoleOptions options_;
};

// The console on standard output.
Console& stdout_console();

}  // namespace vantu::ui
