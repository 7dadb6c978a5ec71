/*
 * Walks text line by line, holding only the current line's bounds and a running line count.
 * find_end() sets the end and the next start from start_, so it must run after each move to a
 * line. The count is brought up to date by number(), and the cursor only moves forward.
 */
#include "search/text_lines.hpp"

#include <cstdint>
#include <cstring>

#include "common/utf8.hpp"

namespace vantu::search {

namespace {

// LF bytes in [from, to), eight at a time.
std::size_t count_newlines(const char* data, std::size_t from, std::size_t to) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    constexpr std::uint64_t kNewlines = 0x0A0A0A0A0A0A0A0AULL;
    std::size_t count = 0;
    std::size_t i = from;
    for (; i + 8 <= to; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        const std::uint64_t x = word ^ kNewlines;  // a zero byte where an LF was
        // Adding 0x7F to a byte's low seven bits sets its high bit unless they are all zero, and
        // cannot carry into the next byte (at most 0xFE). OR-ing x covers bytes with only the high
        // bit set. One bit is left per byte that is no LF: "a\nb\ncdef" leaves 6, so 8 - 6 = 2 are
        // counted.
        const std::uint64_t nonzero = (((x & kLow7) + kLow7) | x) & kHigh;
        count += 8 - static_cast<std::size_t>(__builtin_popcountll(nonzero));
    }
    for (; i < to; ++i) count += data[i] == '\n';
    return count;
}

}  // namespace

LineCursor::LineCursor(std::string_view text, bool plain_breaks) : text_(text), plain_(plain_breaks) { find_end(); }

std::size_t LineCursor::number() const {
    // Scans only the stretch since the last count, so repeated calls on one line cost nothing
    // more.
    if (counted_to_ < start_) {
        counted_ += count_breaks(counted_to_, start_);
        counted_to_ = start_;
    }
    return counted_;
}

void LineCursor::next() {
    if (at_end()) return;
    // When the count is current, one step keeps it so without a scan. After a jump_to() it lags,
    // and stays behind until number() is asked.
    if (counted_to_ == start_) {
        ++counted_;
        counted_to_ = next_;
    }
    start_ = next_;
    find_end();
}

void LineCursor::jump_to(std::size_t pos) {
    // The second test matters for a last line without a break, where end_ and next_ both equal the
    // text's size: a `pos` there stays on that line.
    if (pos < next_ || pos <= end_) return;
    if (pos >= text_.size()) {
        start_ = end_ = next_ = text_.size();
        return;
    }
    std::size_t line_start = next_;
    if (plain_) {
        const void* last = memrchr(text_.data() + next_, '\n', pos - next_);
        if (last) line_start = static_cast<std::size_t>(static_cast<const char*>(last) - text_.data()) + 1;
    } else {
        for (common::LineBreak found;
             (found = common::next_line_break(text_, line_start)).pos != std::string_view::npos;) {
            if (found.pos + found.length > pos) break;
            line_start = found.pos + found.length;
        }
    }
    start_ = line_start;
    find_end();
}

void LineCursor::find_end() {
    const std::size_t size = text_.size();
    if (start_ >= size) {
        end_ = next_ = size;
        return;
    }
    if (plain_) {
        const void* nl = std::memchr(text_.data() + start_, '\n', size - start_);
        if (!nl) {
            end_ = next_ = size;
            return;
        }
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data());
        // In "a\r\nb" the LF is at 2, so the text ends at 1 and the next line starts at 3. The
        // test against start_ keeps an empty line from looking at the byte before it.
        end_ = (at > start_ && text_[at - 1] == '\r') ? at - 1 : at;
        next_ = at + 1;
        return;
    }
    const common::LineBreak found = common::next_line_break(text_, start_);
    if (found.pos == std::string_view::npos) {
        end_ = next_ = size;
    } else {
        end_ = found.pos;
        next_ = found.pos + found.length;
    }
}

// Both ends are line starts, so no CR LF is cut.
std::size_t LineCursor::count_breaks(std::size_t from, std::size_t to) const {
    if (plain_) return count_newlines(text_.data(), from, to);
    std::size_t count = 0;
    // With no break left, pos is npos, which is never below `to`, so the loop ends without a test
    // of its own.
    for (common::LineBreak found; (found = common::next_line_break(text_, from)).pos < to;) {
        ++count;
        from = found.pos + found.length;
    }
    return count;
}

}  // namespace vantu::search
