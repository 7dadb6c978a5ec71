/*
 * Walks text a character at a time to measure its columns, make its controls visible or drop its
 * escape sequences. Measuring, rewriting and checking share one decoder and the same two control
 * tests, so a control counts as many columns as its visible form takes. Stripping looks at raw
 * bytes instead and acts only on ESC.
 */
#include "common/shown_text.hpp"

#include <algorithm>

#include <utf8proc.h>

#include "common/utf8.hpp"

namespace vantu::common {

namespace {

std::size_t skip_escape_sequence(std::string_view s, std::size_t pos) {
    // `pos` is at ESC. CSI: ESC [ params final; OSC/DCS/...: up to BEL or ESC \.
    std::size_t i = pos + 1;
    if (i >= s.size()) return i;
    const char kind = s[i];
    if (kind == '[') {
        ++i;
        while (i < s.size() && !utf8_byte_in(static_cast<unsigned char>(s[i]), 0x40, 0x7E)) ++i;
        // `i` is at the final byte, or at the end of a sequence cut short, which the minimum keeps
        // in range. "\x1b[31m" at 0 stops at 4 and gives 5.
        return std::min(i + 1, s.size());
    }
    if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        ++i;
        while (i < s.size()) {
            if (s[i] == '\a') return i + 1;
            // An ESC without a backslash after it does not end the string.
            if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
            ++i;
        }
        // Without a terminator the string takes all the remaining text, which strip_ansi then
        // drops.
        return i;
    }
    // Intermediate bytes, then one final byte (e.g. ESC ( B, ESC 7).
    while (i < s.size() && utf8_byte_in(static_cast<unsigned char>(s[i]), 0x20, 0x2F)) ++i;
    return std::min(i + 1, s.size());
}

}  // namespace

int cp_width(char32_t cp) { return utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)); }

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        if (text[pos] == '\x1b') {
            // The result is at least one past `pos`, so the loop always advances.
            pos = skip_escape_sequence(text, pos);
        } else {
            out += text[pos++];
        }
    }
    return out;
}

namespace {

// A character as terminal_safe reads it: an invalid sequence is passed on byte by
// byte, so a lone byte 0x80-0x9F still counts as the C1 control an 8-bit
// terminal reads.
Utf8Step decode_shown(std::string_view text, std::size_t pos) {
    const Utf8Step d = utf8_step(text, pos);
    if (d.valid) return d;
    return {static_cast<unsigned char>(text[pos]), 1, false};
}

bool is_c0_or_del(char32_t cp) { return (cp < 0x20 && cp != U'\n' && cp != U'\t') || cp == 0x7f; }
bool is_c1(char32_t cp) { return cp >= 0x80 && cp < 0xa0; }

}  // namespace

int shown_width(char32_t cp) {
    if (is_c0_or_del(cp)) return 2;
    if (is_c1(cp)) return 3;
    if (cp == U'\n' || cp == U'\t') return 0;
    // display_width casts this to an unsigned type, where a negative width would become a huge
    // one.
    return std::max(0, cp_width(cp));
}

ShownChar shown_char_at(std::string_view text, std::size_t pos) {
    const Utf8Step d = decode_shown(text, pos);
    // The value is a raw byte, not a code point: 0xC3 from a broken sequence must not be measured
    // as U+00C3.
    if (!d.valid && !is_c1(d.cp)) return {1, 1};
    return {d.length, shown_width(d.cp)};
}

std::size_t display_width(std::string_view utf8) {
    std::size_t width = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const ShownChar shown = shown_char_at(utf8, pos);
        width += static_cast<std::size_t>(shown.width);
        pos += shown.length;
    }
    return width;
}

namespace {

enum class Breaks { Kept, Blanked, Marked };

std::string terminal_safe_text(std::string_view text, Breaks breaks) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step d = decode_shown(text, pos);
        const std::size_t length = d.length;
        const char32_t cp = d.cp;
        const bool line_break = cp == U'\n' || cp == 0x2028 || cp == 0x2029;
        // Under Kept, line feed and tab fail every test here, as is_c0_or_del leaves them out, and
        // are appended unchanged. Under Marked, only tabs reach the blank below.
        if (breaks == Breaks::Marked && line_break) {
            out += "\u21b5";
        } else if (breaks != Breaks::Kept && (line_break || cp == U'\t')) {
            out += ' ';
        } else if (is_c0_or_del(cp)) {
            out += '^';
            // ESC, 0x1B, gives 0x5B, '['. DEL would land outside ASCII, so it has its own sign.
            out += static_cast<char>(cp == 0x7f ? '?' : cp + 0x40);
        } else if (is_c1(cp)) {
            out += "^[";
            // U+009B gives 0x5B, so it shows as "^[[".
            out += static_cast<char>(cp - 0x40);
        } else {
            out.append(text.substr(pos, length));
        }
        pos += length;
    }
    return out;
}

}  // namespace

std::string terminal_safe(std::string_view text) { return terminal_safe_text(text, Breaks::Kept); }

bool is_terminal_safe(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step d = decode_shown(text, pos);
        // These must stay the same tests by which terminal_safe_text replaces characters under
        // Kept.
        if (is_c0_or_del(d.cp) || is_c1(d.cp)) return false;
        pos += d.length;
    }
    return true;
}

std::string terminal_safe_line(std::string_view text) { return terminal_safe_text(text, Breaks::Blanked); }

std::string terminal_safe_marked(std::string_view text) { return terminal_safe_text(text, Breaks::Marked); }

}  // namespace vantu::common
