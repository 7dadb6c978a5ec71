#pragma once
// The one place where vantu's bytes meet its standard output and error output,
// whatever they are connected to (a terminal, a pipe, a file).
//
// What reaches a write is vantu's own styling mixed with text. The styling is
// the colour vocabulary vantu's palette and styles are made of: SGR sequences
// ("ESC [ params m") whose parameters are only the attributes and colours vantu
// sets. Everything else is text and goes through terminal_safe at the write, so a
// control or an escape sequence of any other kind (a title, the clipboard, a
// cursor report, concealed text) shows in its visible form. Cursor work and
// terminal modes (the live region, bracketed paste, cursor visibility, the
// background query) are never text: they go out through write_terminal_control.
#include <cstddef>
#include <string>
#include <string_view>

namespace vantu::common {

// Length of the styling sequence vantu itself writes at the start of `text`
// (e.g. "\x1b[1;38;5;208m"); 0 when `text` does not start with one.
std::size_t own_styling_length(std::string_view text);

// `mixed` as it may reach the terminal: vantu's styling kept, the rest made safe.
std::string screen_text(std::string_view mixed);

// Writes `mixed` to `fd` made safe as screen_text does (retrying a busy terminal).
void write_terminal(int fd, std::string_view mixed);
// Writes vantu's own terminal control as it is. Only for sequences built by
// vantu, never for text that holds anything from outside.
void write_terminal_control(int fd, std::string_view own);

}  // namespace vantu::common
