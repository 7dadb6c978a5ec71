#include "ui/graphemes.hpp"

#include <utf8proc.h>

#include "common/shown_text.hpp"
#include "common/utf8.hpp"

namespace vantu::ui {

namespace {

// The code point at `pos`, or -1 for a character that joins nothing: a control
// (its visible form is several characters of its own) or a byte that is not valid UTF-8.
utf8proc_int32_t joinable_at(std::string_view text, std::size_t pos) {
    utf8proc_int32_t cp = -1;
    const utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                                     static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (length < 1 || cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return -1;
    return cp;
}

}  // namespace

Cluster cluster_at(std::string_view text, std::size_t pos, int max_width) {
    // Printable ASCII followed by ASCII (or the end) is a cluster of its own: no
    // mark, joiner or selector follows it. This is nearly every character shown.
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x20 && byte < 0x7F && (pos + 1 == text.size() || static_cast<unsigned char>(text[pos + 1]) < 0x80)) {
        return Cluster{1, 1};
    }
    const common::ShownChar first = common::shown_char_at(text, pos);
    Cluster cluster{first.length, first.width};
    utf8proc_int32_t previous = joinable_at(text, pos);
    utf8proc_int32_t state = 0;
    for (std::size_t at = pos + first.length; previous >= 0 && at < text.size() && cluster.width <= max_width;) {
        const utf8proc_int32_t next = joinable_at(text, at);
        if (next < 0 || utf8proc_grapheme_break_stateful(previous, next, &state)) break;
        const common::ShownChar shown = common::shown_char_at(text, at);
        cluster.length += shown.length;
        cluster.width += shown.width;
        cluster.ends_without_width = shown.width == 0;
        at += shown.length;
        previous = next;
    }
    return cluster;
}

}  // namespace vantu::ui
