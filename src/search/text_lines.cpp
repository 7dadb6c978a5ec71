#include "search/text_lines.hpp"

#include <cstring>

namespace vantu::search {

namespace {

// Length of the line break starting at i, or 0 when none starts there.
std::size_t break_length(const unsigned char* s, std::size_t i, std::size_t size) {
    unsigned char c = s[i];
    if (c == '\r') return (i + 1 < size && s[i + 1] == '\n') ? 2 : 1;
    if (c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) return 1;
    if (c == 0xC2 && i + 1 < size && s[i + 1] == 0x85) return 2;
    if (c == 0xE2 && i + 2 < size && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) return 3;
    return 0;
}

}  // namespace

void index_lines(const char* data, std::size_t size, bool plain_breaks, std::vector<Line>& lines) {
    lines.clear();
    if (plain_breaks) {
        std::size_t pos = 0;
        while (pos < size) {
            const void* nl = std::memchr(data + pos, '\n', size - pos);
            std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : size;
            std::size_t text_end = (end > pos && data[end - 1] == '\r' && nl) ? end - 1 : end;
            lines.push_back({pos, text_end});
            pos = end + 1;
        }
        return;
    }
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    std::size_t start = 0;
    for (std::size_t i = 0; i < size;) {
        std::size_t len = break_length(s, i, size);
        if (len == 0) {
            ++i;
            continue;
        }
        lines.push_back({start, i});
        i += len;
        start = i;
    }
    if (start < size) lines.push_back({start, size});
}

}  // namespace vantu::search
