#include "search/line_regex.hpp"

#include <cstring>
#include <string_view>

namespace vantu::search {

namespace {

using Status = common::Regex::Scan::Status;

// A pattern that holds no regex syntax and no line break is found with memmem.
bool is_plain_literal(std::string_view pattern) {
    if (pattern.empty()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(pattern[i]);
        if (c < 0x20 || std::strchr("\\^$.|?*+()[]{}", c) != nullptr) return false;
        if (c == 0xC2 || c == 0xE2) {
            std::string_view rest = pattern.substr(i);
            if (rest.starts_with("\xC2\x85") || rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9"))
                return false;
        }
    }
    return true;
}

// Whether searching the whole text at once can stand in for searching line by
// line: true when every construct's meaning inside one line is the same in the
// whole text. Lookaround, atomic groups, possessive repeats, verbs, inline
// options and subject anchors can see or eat past a line's end, so patterns
// with them (or anything that looks like them) are searched line by line.
bool whole_text_search_is_exact(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        if (c == '\\') {
            if (next != '\0' && std::strchr("AzZGKQEgk", next) != nullptr) return false;
            ++i;
            continue;
        }
        if (c == '(' && (next == '?' || next == '*')) return false;
        if ((c == '*' || c == '+' || c == '?' || c == '}') && next == '+') return false;
    }
    return true;
}

bool uses_line_anchors(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            ++i;
            continue;
        }
        if (pattern[i] == '^' || pattern[i] == '$') return true;
    }
    return false;
}

// First line whose end is at or after `pos`, from `from` on.
std::size_t line_at(const std::vector<Line>& lines, std::size_t from, std::size_t pos) {
    while (from < lines.size() && lines[from].end < pos) ++from;
    return from;
}

}  // namespace

std::unique_ptr<LineRegex> LineRegex::compile(const std::string& pattern, bool caseless, std::string* error) {
    std::optional<common::Regex> line =
        common::Regex::compile(pattern, common::Regex::Options{.case_insensitive = caseless}, error);
    if (!line) return nullptr;
    auto regex = std::unique_ptr<LineRegex>(new LineRegex(std::move(*line)));
    if (!caseless && is_plain_literal(pattern)) regex->literal_ = pattern;
    if (regex->literal_.empty() && whole_text_search_is_exact(pattern)) {
        common::Regex::Options whole_text{.case_insensitive = caseless, .multiline = true, .any_newline = true};
        regex->text_ = common::Regex::compile(pattern, whole_text);
        regex->anchors_ = uses_line_anchors(pattern);
        if (regex->text_) regex->required_byte_ = regex->text_->required_byte();
    }
    return regex;
}

std::size_t LineRegex::prefilter(const char* data, std::size_t size) const {
    if (!literal_.empty()) {
        const void* hit = memmem(data, size, literal_.data(), literal_.size());
        return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data) : kNone;
    }
    if (required_byte_ && std::memchr(data, *required_byte_, size) == nullptr) return kNone;
    return 0;
}

std::size_t LineRegex::first_match(const char* data, std::size_t size, const common::Utf8Scan& scan,
                                   std::size_t from) const {
    if (!literal_.empty() || !searches_whole_text(scan)) return from;
    const common::Regex::Scan found = text_->scan_valid(std::string_view(data, size), from);
    if (found.status == Status::NoMatch) return kNone;
    if (found.status == Status::Failed) return from;  // a resource limit: the line-by-line pass decides
    return found.match.start;
}

void LineRegex::matching_lines(const char* data, std::size_t size, const std::vector<Line>& lines,
                               const common::Utf8Scan& scan, std::size_t from, std::vector<std::size_t>& out) const {
    out.clear();
    std::size_t first_line = line_at(lines, 0, from);
    if (!literal_.empty()) return literal_lines(data, size, lines, first_line, out);
    if (searches_whole_text(scan)) return whole_text_lines(data, size, lines, first_line, out);
    for (std::size_t i = first_line; i < lines.size(); ++i) {
        if (line_matches(data, lines[i])) out.push_back(i);
    }
}

bool LineRegex::line_matches(const char* data, const Line& line) const {
    return line_.scan_valid(std::string_view(data + line.start, line.end - line.start)).status == Status::Found;
}

void LineRegex::literal_lines(const char* data, std::size_t size, const std::vector<Line>& lines, std::size_t line,
                              std::vector<std::size_t>& out) const {
    std::size_t pos = line < lines.size() ? lines[line].start : size;
    while (pos < size) {
        const void* hit = memmem(data + pos, size - pos, literal_.data(), literal_.size());
        if (!hit) break;
        line = line_at(lines, line, static_cast<std::size_t>(static_cast<const char*>(hit) - data));
        if (line >= lines.size()) break;
        out.push_back(line);
        pos = lines[line].end;
        ++line;
    }
}

// The whole-text expression finds where a match may start; the line it starts
// in is then tested alone, since a match in the whole text may span lines.
void LineRegex::whole_text_lines(const char* data, std::size_t size, const std::vector<Line>& lines, std::size_t line,
                                 std::vector<std::size_t>& out) const {
    const std::string_view text(data, size);
    while (line < lines.size()) {
        const common::Regex::Scan found = text_->scan_valid(text, lines[line].start);
        if (found.status == Status::NoMatch) break;
        if (found.status == Status::Failed) {
            // A resource limit of the whole-text search: test the rest line by line.
            for (; line < lines.size(); ++line) {
                if (line_matches(data, lines[line])) out.push_back(line);
            }
            break;
        }
        line = line_at(lines, line, found.match.start);
        if (line >= lines.size()) break;
        if (line_matches(data, lines[line])) out.push_back(line);
        ++line;
    }
}

}  // namespace vantu::search
