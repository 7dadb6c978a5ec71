#pragma once
// The one place where vantu's bytes meet its standard output and error output,
// whatever they are connected to (a terminal, a pipe, a file).
//
// What reaches the terminal is either plain text or styled text: spans of text,
// each in a style vantu chose. Styling comes only from a Style, never from the
// form of the text: every escape in a text, a colour sequence too, shows in its
// visible form ("^["), so nothing from outside can colour, hide or move anything.
// encode_styled is the one encoding of styled text to bytes. Cursor work and
// terminal modes (the live region, bracketed paste, cursor visibility, the
// background query) are never text: they go out through write_terminal_control.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::common {

struct Span;

// Attributes and colours of a piece of vantu's own text.
struct Style {
    bool bold = false;
    bool dim = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
    bool reverse = false;
    std::string fg;  // SGR parameters of the foreground, e.g. "94" or "38;5;55"; empty for none
    std::string bg;  // SGR parameters of the background, e.g. "48;5;235"

    bool empty() const;
    // `over` drawn on top of this style: attributes add up, colours are replaced.
    Style with(const Style& over) const;
    // "\x1b[...m" selecting exactly this style, or "" for the empty style.
    std::string sgr() const;
    bool operator==(const Style&) const = default;
    // Only a foreground colour, by its SGR parameters ("92", "38;5;208").
    static Style foreground(std::string parameters);
    // `text` in this style: palette.SUCCESS("done").
    Span operator()(std::string text) const;
};

// Text in one style; the text is only ever text.
struct Span {
    std::string text;
    Style style;
    bool operator==(const Span&) const = default;
};

using StyledText = std::vector<Span>;

// Styled text is put together from spans and plain text (which takes no style),
// never from a style and a string: "  " + palette.MUTED("(none)") + "\n".
StyledText operator+(StyledText text, const Span& span);
StyledText operator+(StyledText text, std::string_view plain);
StyledText operator+(StyledText text, const StyledText& more);
StyledText operator+(std::string_view plain, const Span& span);
StyledText operator+(const Span& span, std::string_view plain);
StyledText operator+(const Span& first, const Span& second);
StyledText operator+(std::string_view plain, StyledText text);

// The styled text as terminal bytes: each span's text in its visible form, and
// around it, when `colour` is true and the span has a style, that style's
// sequence and a reset.
std::string encode_styled(const StyledText& text, bool colour = true);
// The same encoding with each span's text kept as it came: for a record that
// carries vantu's colours to a reader other than the terminal (a tool's output
// for the model), which must keep the bytes it was given.
std::string encode_styled_record(const StyledText& text);
// The span's text without styles, as it came.
std::string plain_text(const StyledText& text);

// Plain text as it may reach the terminal: every control but line feed and tab
// in its visible form (common::terminal_safe).
std::string screen_text(std::string_view text);

// Writes plain text to `fd` made safe as screen_text does (retrying a busy terminal).
void write_terminal(int fd, std::string_view text);
// Writes styled text to `fd`, encoded by encode_styled with colours.
void write_styled(int fd, const StyledText& text);
// Writes vantu's own terminal control as it is. Only for sequences built by
// vantu, never for text that holds anything from outside.
void write_terminal_control(int fd, std::string_view own);

}  // namespace vantu::common
