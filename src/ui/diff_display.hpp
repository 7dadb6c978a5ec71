#pragma once
// Coloured diffs: unified diffs of two texts, the file diff block shown before an
// edit, a one-line edit summary, and the re-layout of git's diff output.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ui/line_counts.hpp"
#include "ui/style.hpp"

namespace vantu::ui {

// The diff display's colours, copied from the theme palette on first use and never
// changed afterwards. The diff functions take their colours only from here.
class Colors {
public:
    Style CYAN;     // palette HIGHLIGHT
    Style GREEN;    // palette SUCCESS
    Style RED;      // palette ERROR
    Style MAGENTA;  // palette ACCENT
    Style BOLD;
    Style DIM;

    static const Colors& get();
    static std::string strip(std::string_view text);

private:
    Colors();
};

// Unified diff lines turning old_content into new_content: the two file header
// lines, then hunk headers and hunk lines (prefix + source line with its own line
// terminator). Empty when the texts are equal.
std::vector<std::string> create_unified_diff(std::string_view old_content, std::string_view new_content,
                                             std::string_view filepath, int context_lines = 3);

// (additions, deletions). Inside a hunk every line counts by its sign, so a removed
// "--x" or an added "++x" is counted; outside hunks "---" and "+++" lines are headers.
std::pair<int, int> count_changes(const std::vector<std::string>& diff_lines);

// One diff line in the gutter layout; empty for a file header line.
Line format_diff_line(std::string_view line, std::optional<long long> line_num = std::nullopt, int gutter_width = 4);

// The coloured block of one file's diff, numbered by the old text. The lines both
// texts share at the head and tail are set aside first. Past the preview's budget
// the block is the title and one dim line "diff too large to show": more than
// 100,000 lines added and removed, an alignment of the rest costing more than a
// billion search steps, or more memory than 16 MB and the size of the larger of
// the two texts' parts between the shared lines (a line costs the alignment up to
// 128 bytes, so the lines are counted before any is split out). The title then counts the diff's lines where they were aligned, else
// the lines of one edit script found in a single pass (ui/line_counts.hpp), where
// a line that moved counts as removed and added. On the interrupt thread the
// user's interrupt ends the work (UserInterrupt).
Line render_file_diff(std::string_view old_content, std::string_view new_content, std::string_view filepath,
                      int context_lines = 3, bool show_header = true);

struct FileChange {
    std::string path;
    std::string old_content;
    std::string new_content;
};
Line render_multiple_file_diffs(const std::vector<FileChange>& file_changes);

// The figures the preview's title gives for the two texts ((+0 -0) when they are
// equal): the aligned diff's within the budget, the single pass's past it.
ChangeCounts preview_change_counts(std::string_view old_content, std::string_view new_content);

// Printed to standard output before a file tool changes an existing file. The
// preview is printed in pieces of whole lines as they are drawn.
void show_edit_preview(std::string_view filepath, std::string_view old_content, std::string_view new_content);
// In place of the preview, where the old text is too large to hold: the title
// counts every old line removed and every new line added, and one dim line says
// why no diff is shown.
void show_replacement_summary(std::string_view filepath, std::size_t old_lines, std::size_t new_lines,
                              std::string_view why);
void show_edit_summary(std::string_view filepath, std::string_view old_content, std::string_view new_content);

// git diff output: recognition, coloured re-layout and the split into files. The
// re-layout is a record for the model: its text keeps its bytes, with vantu's colours.
bool is_git_diff(std::string_view text);
std::string format_git_diff(std::string_view raw_diff);

struct GitFileSection {
    std::string path;
    std::vector<std::string> lines;
    bool operator==(const GitFileSection&) const = default;
};
std::vector<GitFileSection> parse_git_diff(std::string_view raw_diff);

}  // namespace vantu::ui
