#pragma once
// The lines of a file's text as byte ranges, walked one at a time: nothing is
// held per line, and line numbers are counted only when asked for.
#include <cstddef>
#include <string_view>

namespace vantu::search {

struct Line {
    std::size_t start;
    std::size_t end;  // the line's text ends here; its break follows
};

// Lines split at every line break (LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS,
// PS); a break at the very end opens no further line. `plain_breaks` (only LF
// and CR LF occur, as common::scan_utf8 tells) takes the fast path.
class LineCursor {
public:
    LineCursor(std::string_view text, bool plain_breaks);

    bool at_end() const { return start_ >= text_.size(); }
    Line line() const { return {start_, end_}; }
    std::size_t next_start() const { return next_; }  // where the following line starts
    // The current line's number, from 0.
    std::size_t number() const;

    void next();
    // Forward to the line whose text or break holds `pos` (at the end past the text).
    void jump_to(std::size_t pos);

private:
    void find_end();
    std::size_t count_breaks(std::size_t from, std::size_t to) const;

    std::string_view text_;
    bool plain_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t next_ = 0;
    // Lines are counted lazily: `counted_` lines start before `counted_to_`.
    mutable std::size_t counted_to_ = 0;
    mutable std::size_t counted_ = 0;
};

}  // namespace vantu::search
