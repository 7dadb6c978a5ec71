/*
 * Puts styled text together from spans and turns it into bytes for a file descriptor. The
 * operator+ overloads build a list of spans, and encode walks that list in order, writing a style
 * sequence, the text and a reset. encode_styled passes each text through terminal_safe, while
 * encode_styled_record keeps the text as it came. write_terminal and write_styled convert first
 * and then hand the bytes to write_fully; write_terminal_control hands its bytes on unchanged.
 */
#include "common/terminal_output.hpp"

#include <utility>

#include "common/fd_write.hpp"
#include "common/shown_text.hpp"
#include "common/utf8.hpp"

namespace vantu::common {

bool Style::empty() const { return *this == Style{}; }

// Attributes are joined with OR, so `over` can switch one on but cannot switch off one that is
// already set. A colour changes only when `over` names one: bold with fg "94" under an `over` that
// has only fg "92" gives bold with fg "92".
Style Style::with(const Style& over) const {
    Style out = *this;
    out.bold |= over.bold;
    out.dim |= over.dim;
    out.italic |= over.italic;
    out.underline |= over.underline;
    out.strike |= over.strike;
    out.reverse |= over.reverse;
    if (!over.fg.empty()) out.fg = over.fg;
    if (!over.bg.empty()) out.bg = over.bg;
    return out;
}

// Parameters are joined by semicolons in a fixed order, attributes before colours: bold with fg
// "94" gives "\x1b[1;94m".
std::string Style::sgr() const {
    std::string params;
    auto add = [&params](std::string_view p) {
        if (!params.empty()) params.push_back(';');
        params.append(p);
    };
    if (bold) add("1");
    if (dim) add("2");
    if (italic) add("3");
    if (underline) add("4");
    if (reverse) add("7");
    if (strike) add("9");
    if (!fg.empty()) add(fg);
    if (!bg.empty()) add(bg);
    // A sequence without parameters would itself be a reset, so the empty style must give no bytes
    // at all.
    if (params.empty()) return "";
    return "\x1b[" + params + "m";
}

Style Style::foreground(std::string parameters) {
    Style style;
    style.fg = std::move(parameters);
    return style;
}

Span Style::operator()(std::string text) const { return Span{std::move(text), *this}; }

StyledText operator+(StyledText text, const Span& span) {
    text.push_back(span);
    return text;
}

// The plain text gets the empty Style, so encode puts no sequence around it.
StyledText operator+(StyledText text, std::string_view plain) {
    text.push_back(Span{std::string(plain), {}});
    return text;
}

StyledText operator+(StyledText text, const StyledText& more) {
    text.insert(text.end(), more.begin(), more.end());
    return text;
}

StyledText operator+(std::string_view plain, const Span& span) {
    return StyledText{Span{std::string(plain), {}}, span};
}

StyledText operator+(const Span& span, std::string_view plain) {
    return StyledText{span, Span{std::string(plain), {}}};
}

StyledText operator+(const Span& first, const Span& second) { return StyledText{first, second}; }

StyledText operator+(std::string_view plain, StyledText text) {
    text.insert(text.begin(), Span{std::string(plain), {}});
    return text;
}

namespace {

std::string encode(const StyledText& text, bool colour, bool safe) {
    std::string out;
    for (const Span& span : text) {
        const bool styled = colour && !span.style.empty();
        if (styled) out += span.style.sgr();
        out += safe ? terminal_safe(span.text) : span.text;
        // The reset closes each styled span, so its style cannot run on into the next span or into
        // whatever is written afterwards.
        if (styled) out += "\x1b[0m";
    }
    return out;
}

}  // namespace

std::string encode_styled(const StyledText& text, bool colour) { return encode(text, colour, true); }

std::string encode_styled_record(const StyledText& text) { return encode(text, true, false); }

std::string plain_text(const StyledText& text) {
    std::string out;
    for (const Span& span : text) out += span.text;
    return out;
}

std::string screen_text(std::string_view text) { return terminal_safe(text); }

void write_terminal(int fd, std::string_view text) { write_fully(fd, screen_text(text), WhenBusy::Retry); }

void write_styled(int fd, const StyledText& text) { write_fully(fd, encode_styled(text), WhenBusy::Retry); }

void write_terminal_control(int fd, std::string_view own) { write_fully(fd, own, WhenBusy::Retry); }

}  // namespace vantu::common
