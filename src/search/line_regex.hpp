#pragma once
// The regular expression of one grep call, matched line by line: found with
// memmem when it is a plain literal, else by one search over the whole text that
// finds where a matching line may be, each candidate line then tested alone.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/regex.hpp"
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

    // On valid UTF-8, before the lines are indexed: NONE when the whole-text search
    // finds nothing from `from` on, else where to start.
    std::size_t first_match(const char* data, std::size_t size, const common::Utf8Scan& scan, std::size_t from) const;

    // Indexes (into `lines`) of the lines that match, in order, looking from the
    // offset `from` on. `data` is valid UTF-8.
    void matching_lines(const char* data, std::size_t size, const std::vector<Line>& lines,
                        const common::Utf8Scan& scan, std::size_t from, std::vector<std::size_t>& out) const;

private:
    explicit LineRegex(common::Regex line) : line_(std::move(line)) {}

    // Line anchors differ in the whole text where FS, GS or RS end lines.
    bool searches_whole_text(const common::Utf8Scan& scan) const {
        return text_ && !(anchors_ && scan.record_separators);
    }
    bool line_matches(const char* data, const Line& line) const;
    void literal_lines(const char* data, std::size_t size, const std::vector<Line>& lines, std::size_t line,
                       std::vector<std::size_t>& out) const;
    void whole_text_lines(const char* data, std::size_t size, const std::vector<Line>& lines, std::size_t line,
                          std::vector<std::size_t>& out) const;

    common::Regex line_;
    std::optional<common::Regex> text_;  // the same pattern over the whole text, lines broken anywhere
    bool anchors_ = false;
    std::optional<unsigned char> required_byte_;
    std::string literal_;
};

}  // namespace vantu::search
