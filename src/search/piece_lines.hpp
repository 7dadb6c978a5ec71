#pragma once
// The lines of a file too large to hold whole: read in pieces and handed on as
// runs of whole lines, strictly decoded, so memory does not grow with the file.
#include <cstddef>
#include <functional>
#include <string_view>

#include "common/search_budget.hpp"

namespace vantu::search {

// The most of one piece, and of a line that is searched: of a longer line only
// its first kLongLineBytes (cut at a character) are handed on, and the rest of it
// is only checked.
inline constexpr std::size_t kPieceBytes = 4u << 20;
inline constexpr std::size_t kLongLineBytes = 8u << 20;

// Takes a run of whole lines (`first_line`: the number of its first line, from
// 0; `count`: its lines). False ends the walk.
using LinesTaker = std::function<bool(std::string_view lines, std::size_t first_line, std::size_t count)>;

struct PieceWalk {
    enum class End {
        Done,       // at the end of the file or of `limit`, or the taker ended it
        Failed,     // the file could not be read, or a byte of it does not decode
        OutOfTime,  // the budget was spent before a read past the size the file reports
    };
    End end = End::Done;
    std::size_t bytes = 0;  // read from the file's start
    std::size_t line = 0;   // the line (from 0) being read when the walk ended
};

// Walks the open file `fd` from its start, reading no more than `limit` bytes.
// Up to `reported` (the size the file tells) reading is left to Ctrl+C; past it
// (a /proc file reports 0 and may hold gigabytes of zeros) each read counts as
// work of `budget` and is made only while the budget lasts.
PieceWalk walk_lines(int fd, std::size_t reported, std::size_t limit, common::SearchBudget& budget,
                     const LinesTaker& take);

}  // namespace vantu::search
