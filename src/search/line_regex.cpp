#include "search/line_regex.hpp"

#include <cstring>
#include <string_view>

#include "common/interrupt.hpp"
#include "search/directory_walk.hpp"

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

// The whole-text search runs over windows of whole lines of about this size, so
// the user's interrupt is seen between them even when a costly pattern takes
// its time at every position.
constexpr std::size_t kWindowBytes = 16u << 10;

void check_interrupt_between_lines() {
    if (common::interrupt_pending()) check_search_interrupt();
}

}  // namespace

std::unique_ptr<LineRegex> LineRegex::compile(const std::string& pattern, bool caseless, std::string* error) {
    std::optional<common::Regex> line =
        common::Regex::compile(pattern, common::Regex::Options{.case_insensitive = caseless}, error);
    if (!line) return nullptr;
    auto regex = std::unique_ptr<LineRegex>(new LineRegex(std::move(*line)));
    if (!caseless && is_plain_literal(pattern)) regex->literal_ = pattern;
    if (regex->literal_.empty() && whole_text_search_is_exact(pattern)) {
        common::Regex::Options whole_text{
            .case_insensitive = caseless, .multiline = true, .any_newline = true, .finder = true};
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

LineSearch::LineSearch(const LineRegex& regex, std::string_view text, const common::Utf8Scan& scan, std::size_t from,
                       common::SearchBudget& budget)
    : regex_(regex),
      text_(text),
      budget_(budget),
      cursor_(text, scan.plain_breaks),
      whole_text_(regex.literal_.empty() && regex.searches_whole_text(scan)) {
    cursor_.jump_to(from);
}

LineSearch::Step LineSearch::next() {
    check_interrupt_between_lines();
    const common::SearchBudget::Counting counting(budget_);
    if (handed_out_) cursor_.next();
    handed_out_ = false;
    const Step step = !regex_.literal_.empty() ? next_literal()
                      : whole_text_            ? next_in_whole_text()
                                               : next_line_by_line(text_.size());
    handed_out_ = step == Step::Match || step == Step::GivenUp;
    return step;
}

bool LineSearch::keep_going() {
    check_interrupt_between_lines();
    return !budget_.spent();
}

LineSearch::Step LineSearch::next_literal() {
    if (cursor_.at_end()) return Step::End;
    const std::size_t from = cursor_.line().start;
    const void* hit = memmem(text_.data() + from, text_.size() - from, regex_.literal_.data(), regex_.literal_.size());
    if (!hit) return Step::End;
    cursor_.jump_to(static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data()));
    return Step::Match;
}

// The whole-text expression finds where a match may start; the line it starts
// in is then tested alone, since a match in the whole text may span lines. A
// window ends after a line break, so a line inside it reads as in the whole text.
LineSearch::Step LineSearch::next_in_whole_text() {
    while (!cursor_.at_end()) {
        if (cursor_.line().start < line_by_line_until_) {
            const Step step = next_line_by_line(line_by_line_until_);
            if (step != Step::End) return step;
            continue;
        }
        check_interrupt_between_lines();
        if (budget_.spent()) return Step::OutOfTime;
        const std::size_t end = window_end();
        const common::Regex::Scan found =
            regex_.text_->scan_valid(text_.substr(0, end), cursor_.line().start, [this] { return keep_going(); });
        if (found.status == Status::Stopped) {
            // Every start before the stretch it stopped at was tried; the line
            // holding that start was searched in part only.
            cursor_.jump_to(found.match.start);
            return cursor_.at_end() ? Step::End : Step::OutOfTime;
        }
        if (found.status == Status::Failed) {
            // A resource limit of the whole-text search: this window is tested line by line.
            line_by_line_until_ = end;
        } else if (found.status == Status::NoMatch) {
            if (end == text_.size()) break;
            cursor_.jump_to(end);
        } else {
            cursor_.jump_to(found.match.start);
            if (cursor_.at_end()) break;
            const Step step = test_line();
            if (step != Step::End) return step;
            cursor_.next();
        }
    }
    return Step::End;
}

// Lines that start before `until`, each tested alone.
LineSearch::Step LineSearch::next_line_by_line(std::size_t until) {
    for (; !cursor_.at_end() && cursor_.line().start < until; cursor_.next()) {
        check_interrupt_between_lines();
        if (budget_.spent_before_line(cursor_.line().end - cursor_.line().start)) return Step::OutOfTime;
        const Step step = test_line();
        if (step != Step::End) return step;
    }
    return Step::End;
}

// Match, GivenUp or OutOfTime for the cursor's line, End when it does not match.
LineSearch::Step LineSearch::test_line() {
    const Line line = cursor_.line();
    switch (regex_.line_.scan_valid(text_.substr(line.start, line.end - line.start), 0, [this] { return keep_going(); })
                .status) {
        case Status::Found:
            return Step::Match;
        case Status::Failed:
            return Step::GivenUp;
        case Status::Stopped:
            return Step::OutOfTime;
        case Status::NoMatch:
            break;
    }
    return Step::End;
}

// Just past the line break that ends the line holding the window's last byte.
std::size_t LineSearch::window_end() const {
    const std::size_t target = cursor_.line().start + kWindowBytes;
    if (target >= text_.size()) return text_.size();
    const common::LineBreak found = common::next_line_break(text_, target);
    return found.pos == std::string_view::npos ? text_.size() : found.pos + found.length;
}

}  // namespace vantu::search
