#include "common/terminal_output.hpp"

#include <algorithm>
#include <vector>

#include "common/fd_write.hpp"
#include "common/utf8.hpp"

namespace vantu::common {

namespace {

// One number of a parameter list; -1 when the field is empty or too long to be ours.
int field_value(std::string_view field) {
    if (field.empty() || field.size() > 3) return -1;
    int value = 0;
    for (char c : field) value = value * 10 + (c - '0');
    return value;
}

// Whether the parameters are attributes and colours vantu sets: reset, bold, dim,
// italic, underline, reverse, strike and their ends, the sixteen colours and the
// 256-colour and true-colour forms. Blinking, concealed text and fonts are not ours.
bool own_parameters(const std::vector<int>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int v = values[i];
        if (v < 0) return false;
        if (v <= 4 || v == 7 || v == 9 || (v >= 21 && v <= 24) || v == 27 || v == 29 || v == 39 || v == 49) continue;
        if ((v >= 30 && v <= 37) || (v >= 40 && v <= 47) || (v >= 90 && v <= 97) || (v >= 100 && v <= 107)) continue;
        if (v == 38 || v == 48) {
            if (i + 2 < values.size() && values[i + 1] == 5 && values[i + 2] <= 255) {
                i += 2;
                continue;
            }
            if (i + 4 < values.size() && values[i + 1] == 2 && values[i + 2] <= 255 && values[i + 3] <= 255 &&
                values[i + 4] <= 255) {
                i += 4;
                continue;
            }
        }
        return false;
    }
    return true;
}

}  // namespace

std::size_t own_styling_length(std::string_view text) {
    if (text.size() < 3 || text[0] != '\x1b' || text[1] != '[') return 0;
    std::size_t end = 2;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
    if (end >= text.size() || text[end] != 'm') return 0;
    std::vector<int> values;
    const std::string_view parameters = text.substr(2, end - 2);
    if (!parameters.empty()) {
        std::size_t start = 0;
        while (true) {
            const std::size_t semicolon = parameters.find(';', start);
            values.push_back(field_value(parameters.substr(start, semicolon - start)));
            if (semicolon == std::string_view::npos) break;
            start = semicolon + 1;
        }
    }
    return own_parameters(values) ? end + 1 : 0;
}

std::string screen_text(std::string_view mixed) {
    std::string out;
    out.reserve(mixed.size());
    std::size_t pos = 0;
    while (pos < mixed.size()) {
        // ESC is one byte, so the text between two stays whole characters.
        const std::size_t escape = std::min(mixed.find('\x1b', pos), mixed.size());
        out += terminal_safe(mixed.substr(pos, escape - pos));
        if (escape == mixed.size()) break;
        if (const std::size_t own = own_styling_length(mixed.substr(escape)); own > 0) {
            out.append(mixed.substr(escape, own));
            pos = escape + own;
        } else {
            out += "^[";
            pos = escape + 1;
        }
    }
    return out;
}

void write_terminal(int fd, std::string_view mixed) { write_fully(fd, screen_text(mixed), WhenBusy::Retry); }

void write_terminal_control(int fd, std::string_view own) { write_fully(fd, own, WhenBusy::Retry); }

}  // namespace vantu::common
