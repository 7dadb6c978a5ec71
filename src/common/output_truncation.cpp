/*
 * Shortens long output to a header, its first lines, a note of how many were left out and its last
 * lines, cutting the middle out of kept lines that are too long. truncate_output does this on a
 * whole text; StreamingTruncator builds the same form from pieces, holding the whole text only
 * until a limit is passed and after that just the head, the tail and the open line. DecodedCut
 * feeds it from raw bytes, through an OutputDecoder that joins split UTF-8 sequences and turns
 * line ends into LF. What the names and the header call bytes is counted in code points.
 */
#include "common/output_truncation.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/utf8.hpp"

namespace vantu::common {
namespace {

// One more than the line feeds, so "a\n" counts as two lines, the second empty; first_lines and
// last_lines split the same way.
std::size_t line_count(std::string_view content) {
    return static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')) + 1;
}

}  // namespace

bool should_truncate(std::string_view content, std::size_t max_bytes, std::size_t max_lines) {
    if (content.empty()) return false;
    return cp_length(content) > max_bytes || line_count(content) > max_lines;
}

namespace {

constexpr std::size_t kHalfLine = kMaxLineChars / 2;

std::string cut_form_of_line(std::string_view start, std::size_t omitted, std::string_view end) {
    std::string out(start);
    out += " \u2026 [" + std::to_string(omitted) + " characters omitted] \u2026 ";
    out += end;
    return out;
}

// The line itself, or its first and last kMaxLineChars / 2 characters around a
// note of the rest.
std::string cut_line(std::string_view line) {
    // A line of no more bytes than the limit has no more characters either.
    if (line.size() <= kMaxLineChars) return std::string(line);
    const std::size_t length = cp_length(line);
    if (length <= kMaxLineChars) return std::string(line);
    // Were the limit 1000, a line of 1200 characters would keep 500 at each end and report 200
    // omitted.
    return cut_form_of_line(cp_prefix(line, kHalfLine), length - 2 * kHalfLine, cp_suffix(line, kHalfLine));
}

std::string header(std::size_t total_lines, std::size_t total_bytes) {
    return "[Output: " + std::to_string(total_lines) + " lines, " + std::to_string(total_bytes) +
           " bytes - truncated for context]\n";
}

std::string omission(std::size_t omitted) { return "\n\n... +" + std::to_string(omitted) + " lines omitted ...\n"; }

// The first `count` lines, walked forward without splitting the rest.
std::vector<std::string_view> first_lines(std::string_view content, std::size_t count) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (lines.size() < count) {
        const std::size_t end = content.find('\n', start);
        lines.push_back(content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// The last `count` lines in order, walked backward.
std::vector<std::string_view> last_lines(std::string_view content, std::size_t count) {
    std::vector<std::string_view> lines;
    std::size_t end = content.size();
    while (lines.size() < count) {
        // `end` is 0 when the text begins with a line feed; end - 1 would then wrap around and
        // search the whole text again. The line before that feed is empty and ends the walk.
        const std::size_t newline = end == 0 ? std::string_view::npos : content.rfind('\n', end - 1);
        const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
        lines.push_back(content.substr(start, end - start));
        if (newline == std::string_view::npos) break;
        end = newline;
    }
    std::reverse(lines.begin(), lines.end());
    return lines;
}

}  // namespace

std::string truncate_output(std::string_view content, std::size_t max_bytes, std::size_t max_lines) {
    if (content.empty()) return std::string(content);
    const std::size_t total_bytes = cp_length(content);
    const std::size_t total_lines = line_count(content);
    if (total_bytes <= max_bytes && total_lines <= max_lines) return std::string(content);

    const std::size_t head = std::min(HEAD_LINES, total_lines);
    // The tail is taken from what the head leaves, so no line appears twice. A text of few lines
    // that is over the size limit alone may omit 0 lines and still have its long lines cut.
    const std::size_t tail = std::min(TAIL_LINES, total_lines - head);
    const std::size_t omitted = total_lines - head - tail;

    std::string out = header(total_lines, total_bytes);
    for (std::string_view line : first_lines(content, head)) out += "\n" + cut_line(line);
    out += omission(omitted);
    if (tail > 0) {
        for (std::string_view line : last_lines(content, tail)) out += "\n" + cut_line(line);
    }
    return out;
}

// Changes `result` in place and returns the same reference. Only strings directly under these
// names are cut; nested values and other types stay as they are.
Json& truncate_tool_result(Json& result) {
    static const char* const output_fields[] = {"output", "stdout", "stderr", "content", "error", "result"};
    if (!result.is_object()) return result;
    for (const char* field : output_fields) {
        auto it = result.find(field);
        if (it != result.end() && it->is_string()) *it = truncate_output(it->get_ref<const std::string&>());
    }
    return result;
}

std::string format_large_output_summary(std::string_view content) {
    std::size_t lines = line_count(content);
    std::size_t bytes_count = cp_length(content);
    char size[64];
    if (bytes_count >= 1048576) {
        std::snprintf(size, sizeof size, "%.1fMB", static_cast<double>(bytes_count) / 1048576.0);
    } else if (bytes_count >= 1024) {
        std::snprintf(size, sizeof size, "%.1fKB", static_cast<double>(bytes_count) / 1024.0);
    } else {
        std::snprintf(size, sizeof size, "%zuB", bytes_count);
    }
    return std::to_string(lines) + " lines, " + size;
}

// ---- Reading and cutting while the text arrives ----

void OutputDecoder::feed(std::string_view bytes, std::string& out) {
    std::string joined;
    if (!held_.empty()) {
        // Rare: a sequence was cut at the end of the last piece.
        joined = std::move(held_);
        joined.append(bytes);
        bytes = joined;
    }
    // An unfinished sequence at the end waits for the next piece: of the two bytes C3 A9 a lone C3
    // is held and decoded together with A9 instead of being lost as invalid.
    const std::size_t cut = bytes.size() - incomplete_utf8_tail(bytes);
    std::string rest(bytes.substr(cut));
    append_text(decode_lossy(bytes.substr(0, cut)), out);
    held_ = std::move(rest);
}

void OutputDecoder::finish(std::string& out) {
    if (!held_.empty()) append_text(decode_lossy(held_), out);
    held_.clear();
}

void OutputDecoder::append_text(std::string_view text, std::string& out) {
    if (text.empty()) return;
    // The CR at the end of the last piece was already written as a line feed, so "a\r" then "\nb"
    // gives "a\nb". An empty piece returns before the flag is cleared, as the next character is
    // still to come.
    if (after_cr_ && text.front() == '\n') text.remove_prefix(1);
    after_cr_ = false;
    if (text.empty()) return;
    if (text.find('\r') == std::string_view::npos) {
        out.append(text);
        return;
    }
    // CR LF and a lone CR both become one LF.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out.push_back(text[i]);
            continue;
        }
        out.push_back('\n');
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        else if (i + 1 == text.size()) after_cr_ = true;
    }
}

namespace {
// The recent part of a long line is trimmed back to its last characters once it
// holds this many bytes, so trimming is rare and the part stays small.
constexpr std::size_t kLineCompactBytes = 64 * 1024;
}  // namespace

void LineCutter::append(std::string_view text) {
    chars_ += cp_count_valid(text);
    text_.append(text);
    // Both tests matter: with more characters than the limit, the first half and the last half
    // cannot overlap, and a shorter line stays whole for cut().
    if (text_.size() > kLineCompactBytes && chars_ > kMaxLineChars) compact();
}

void LineCutter::compact() {
    // The start is taken once, at the first trimming; later ones shorten only the recent part.
    // chars_ still counts what was dropped.
    if (start_.empty()) {
        start_ = cp_prefix(text_, kHalfLine);
        text_.erase(0, start_.size());
    }
    text_ = cp_suffix(text_, kHalfLine);
}

std::string LineCutter::cut() const {
    if (chars_ <= kMaxLineChars) return text_;  // never compacted
    const std::string start = start_.empty() ? cp_prefix(text_, kHalfLine) : start_;
    return cut_form_of_line(start, chars_ - 2 * kHalfLine, cp_suffix(text_, kHalfLine));
}

KeptParts kept_parts(std::string_view line) {
    if (line.size() <= kMaxLineChars || cp_length(line) <= kMaxLineChars) return KeptParts{line, {}, false};
    return KeptParts{cp_slice_view(line, 0, kHalfLine), cp_slice_view(line, -static_cast<long long>(kHalfLine)), true};
}

void LineCutter::clear() {
    text_.clear();
    start_.clear();
    chars_ = 0;
}

StreamingTruncator::StreamingTruncator(std::size_t max_bytes, std::size_t max_lines)
    : max_bytes_(max_bytes), max_lines_(max_lines) {}

void StreamingTruncator::feed(std::string_view text) {
    total_chars_ += cp_count_valid(text);
    if (!over_) {
        whole_.append(text);
        // total_lines_ is raised only in the loop below, so this piece's line feeds are added
        // here.
        if (total_chars_ > max_bytes_ ||
            total_lines_ + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) > max_lines_) {
            over_ = true;
            // Swapping with an empty string gives the memory back, where clear() would usually
            // keep it.
            std::string().swap(whole_);
        }
    }
    // Lines are gathered even while the whole text is kept, since the head is needed if a limit is
    // passed later.
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            line_.append(text.substr(start));
            break;
        }
        line_.append(text.substr(start, end - start));
        end_line();
        ++total_lines_;
        start = end + 1;
    }
}

void StreamingTruncator::end_line() {
    std::string line = line_.cut();
    line_.clear();
    if (head_.size() < HEAD_LINES) {
        head_.push_back(std::move(line));
        return;
    }
    // The head fills first; after that the tail holds the latest lines, and the oldest falls out
    // as omitted.
    tail_.push_back(std::move(line));
    if (tail_.size() > TAIL_LINES) tail_.pop_front();
}

// Call it once, after the last feed: it moves the kept text out, or closes the open line, and a
// second call would then add another one.
std::string StreamingTruncator::result() {
    if (!over_) return std::move(whole_);
    end_line();  // the last line, empty after a final line feed
    const std::size_t omitted = total_lines_ - head_.size() - tail_.size();
    std::string out = header(total_lines_, total_chars_);
    for (const std::string& line : head_) out += "\n" + line;
    out += omission(omitted);
    for (const std::string& line : tail_) out += "\n" + line;
    return out;
}

void DecodedCut::take(std::string_view bytes) {
    text_.clear();
    decoder_.feed(bytes, text_);
    cutter_.feed(text_);
}

std::string DecodedCut::finish() {
    text_.clear();
    // Bytes still held must reach the cutter before result() closes the last line.
    decoder_.finish(text_);
    cutter_.feed(text_);
    return cutter_.result();
}

}  // namespace vantu::common
