#pragma once
// The figures of a diff found in time linear in the lines and in memory that
// follows the count of distinct lines, never the count of lines: what the edit
// preview's title gives where aligning the lines would cost too much.
#include <cstddef>
#include <optional>
#include <string_view>

namespace vantu::ui {

// The lines added and removed.
struct ChangeCounts {
    std::size_t additions = 0, deletions = 0;
    bool operator==(const ChangeCounts&) const = default;
};

struct LinearCounts {
    // The lines of each text that no equal line of the other matches: changed in
    // every alignment, so no diff counts fewer.
    ChangeCounts floor;
    // The figures of one edit script that turns the old text into the new: a line
    // is kept where both texts go on with it, else removed or added. A line that
    // moved is counted as removed where it was and added where it went, so texts
    // that differ never count (+0 -0). Never below `floor`.
    ChangeCounts script;
};

// Lines end at every break common::next_line_break finds, their breaks included.
// Nothing when the table of distinct lines would take more than `max_bytes`. On
// the interrupt thread the user's interrupt ends the count (UserInterrupt).
std::optional<LinearCounts> linear_change_counts(std::string_view old_text, std::string_view new_text,
                                                 std::size_t max_bytes);

}  // namespace vantu::ui
