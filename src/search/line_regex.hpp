#pragma once
// The regular expression of one grep call, matched line by line: found with
// memmem when it is a plain literal, else by a search over the whole text (in
// windows of whole lines) that finds where a matching line may be, each
// candidate line then tested alone.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/regex.hpp"
#include "common/search_budget.hpp"
#include "common/utf8.hpp"
#include "search/text_lines.hpp"

namespace vantu::search {

class LineRegex {
public:
    // Null with the engine's description of the fault when the pattern does not compile.
    static std::unique_ptr<LineRegex> compile(const std::string& pattern, bool caseless, std::string* error);

    static constexpr std::size_t kNone = std::string::npos;

    // A byte-level test, before the text is decoded: NONE when no line can match,
    // else the offset from which to look for matches.
    std::size_t prefilter(const char* data, std::size_t size) const;

private:
    friend class LineSearch;
    explicit LineRegex(common::Regex line) : line_(std::move(line)) {}

    // Line anchors differ in the whole text where FS, GS or RS end lines.
    bool searches_whole_text(const common::Utf8Scan& scan) const {
        return text_ && !(anchors_ && scan.record_separators);
    }

    common::Regex line_;
    std::optional<common::Regex> text_;  // the same pattern over the whole text, lines broken anywhere
    bool anchors_ = false;
    std::optional<unsigned char> required_byte_;
    std::string literal_;
};

// The lines of one valid UTF-8 text that match, found one at a time, in order.
// The user's interrupt and the search's time budget are checked between lines,
// between windows and inside the engine's calls (see Regex::scan_valid); the
// budget counts the time spent finding the next line.
class LineSearch {
public:
    // Looks from the offset `from` on (what LineRegex::prefilter gave).
    LineSearch(const LineRegex& regex, std::string_view text, const common::Utf8Scan& scan, std::size_t from,
               common::SearchBudget& budget);

    enum class Step {
        Match,      // line() matches
        GivenUp,    // the engine gave up on line(): the pattern costs too much there
        OutOfTime,  // the budget is spent; line() and those after it were not searched
        End,
    };
    // From the line after the one last handed out.
    Step next();
    const LineCursor& line() const { return cursor_; }

private:
    Step next_literal();
    Step next_in_whole_text();
    Step next_line_by_line(std::size_t until);
    Step test_line();
    std::size_t window_end() const;
    // Asked from inside the engine's calls: false when the budget is spent.
    bool keep_going();

    const LineRegex& regex_;
    std::string_view text_;
    common::SearchBudget& budget_;
    LineCursor cursor_;
    bool whole_text_;
    std::size_t line_by_line_until_ = 0;  // the rest of a window the whole-text search gave up on
    bool handed_out_ = false;             // the cursor's line was the last answer
};

}  // namespace vantu::search
