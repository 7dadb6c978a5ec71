#pragma once
// The lines of a file's text as byte ranges, found once per searched file.
#include <cstddef>
#include <vector>

namespace vantu::search {

struct Line {
    std::size_t start;
    std::size_t end;  // the line's text ends here; its break follows
};

// Lines split at every line break (LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS,
// PS); a break at the very end opens no further line. `plain_breaks` (only LF
// and CR LF occur, as common::scan_utf8 tells) takes the fast path. `lines` is
// reused between files.
void index_lines(const char* data, std::size_t size, bool plain_breaks, std::vector<Line>& lines);

}  // namespace vantu::search
