#pragma once
// Grapheme clusters: the characters a terminal shows together, such as a letter
// and its combining marks, emoji joined by zero-width joiners, or a character
// and its variation selector. Rows are cut between clusters, never inside one.
#include <cstddef>
#include <limits>
#include <string_view>

namespace vantu::ui {

struct Cluster {
    std::size_t length = 0;           // bytes
    int width = 0;                    // columns: its characters' as the screen shows them
    bool ends_without_width = false;  // a mark, joiner or selector of no width comes last
};

// The cluster that begins at byte `pos` of `text`. A control, shown in its
// visible form, and a byte that is not valid UTF-8 each stand alone. The walk
// stops once the cluster is wider than `max_width`: it does not fit then, and a
// cluster can run as long as the text (Hangul leading jamo, joined emoji).
Cluster cluster_at(std::string_view text, std::size_t pos, int max_width = std::numeric_limits<int>::max());

}  // namespace vantu::ui
