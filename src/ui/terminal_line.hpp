#pragma once
// One plain line typed at the terminal, for yes/no questions outside the input field.
#include <optional>
#include <string>

namespace vantu::ui {

// Writes `prompt` through standard output's gate, then reads one line from
// standard input (terminal answers that arrived in it are dropped). Wakes for
// the user's interrupt and throws common::UserInterrupt "User interrupted":
// Ctrl+C reaches it through whatever SIGINT handler marks the interrupt (the
// process-wide one, or a guard the caller holds). None at the end of input.
std::optional<std::string> read_terminal_line(const std::string& prompt);

}  // namespace vantu::ui
