#pragma once
// Text as a terminal shows it: columns, escape sequences, and outside text made
// safe to show.
#include <cstddef>
#include <string>
#include <string_view>

namespace vantu::common {

// Columns a code point takes in a terminal: 0 for combining marks, 2 for wide ones.
int cp_width(char32_t cp);
// Columns a character of a plain text takes as the screen shows it, in the form
// terminal_safe gives it: a C0 control and DEL two ("^[", "^?"), a C1 control
// three ("^[["), line feed and tab none (the layout places them), any other
// character its cp_width.
int shown_width(char32_t cp);
// One character of a plain text, read as terminal_safe reads it: its bytes and
// the columns it is shown in. An invalid sequence is read a byte at a time: a
// lone byte 0x80-0x9F is the C1 control it stands for, any other counts one
// column, the most a terminal gives it (one replacement mark; some draw a single
// mark for a whole sequence cut short).
struct ShownChar {
    std::size_t length = 0;
    int width = 0;
};
ShownChar shown_char_at(std::string_view text, std::size_t pos);
// Columns of a plain text as the screen shows it: the sum of its characters'
// shown columns, so an escape sequence counts the columns of its visible form
// ("\x1b[31m" shows as "^[[31m", six columns). Styles are never text: vantu's own
// colours take no column because they are not in the text at all.
std::size_t display_width(std::string_view utf8);
std::string strip_ansi(std::string_view text);
// Text from outside (a reply, a tool's argument or output, a stored title, a
// service's error) as the terminal may show it: ESC, every other C0 control but
// line feed and tab, DEL and the C1 controls become visible text, so nothing in it
// can move the cursor, set the title, write the clipboard or make the terminal
// type an answer. C0 and DEL take caret notation ("^[", "^M", "^?"); a C1 control
// shows as the ESC form it stands for ("^[[" for U+009B), also as a lone byte of
// text not yet decoded. Other bytes stay as they are. Each character is replaced
// on its own, so a sequence split across stream chunks is as safe as a whole one.
std::string terminal_safe(std::string_view text);
// Whether terminal_safe gives `text` back as it is, so a caller can keep the text
// in place of a copy.
bool is_terminal_safe(std::string_view text);
// The same for text shown on one line (a picker row, a one-line notice): line
// feeds, tabs and the Unicode line and paragraph separators become blanks.
std::string terminal_safe_line(std::string_view text);
// The same for one value shown inside a line someone may read as a structure of
// ours (a path or pattern in a tool line): line feeds and the Unicode line and
// paragraph separators show as the mark "\u21b5", so the value can never start a
// line of its own; tabs become blanks.
std::string terminal_safe_marked(std::string_view text);

}  // namespace vantu::common
