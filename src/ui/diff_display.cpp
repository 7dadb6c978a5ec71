#include "ui/diff_display.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>

#include "common/interrupt.hpp"
#include "common/shown_text.hpp"
#include "common/text_file.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "ui/line_counts.hpp"
#include "ui/myers_diff.hpp"
#include "ui/style.hpp"
#include "ui/terminal.hpp"
#include "ui/theme.hpp"

namespace vantu::ui {

using common::count_lines;
using common::starts_with;

Colors::Colors()
    : CYAN(palette().HIGHLIGHT),
      GREEN(palette().SUCCESS),
      RED(palette().ERROR),
      MAGENTA(palette().ACCENT),
      BOLD(palette().BOLD),
      DIM(palette().DIM) {}

const Colors& Colors::get() {
    static const Colors* colors = new Colors();
    return *colors;
}

std::string Colors::strip(std::string_view text) { return strip_ansi(text); }

namespace {

constexpr std::string_view kRuleChar = "─";
constexpr std::string_view kBar = "│";

// Hunk ranges: "@@ -a[,b] +c[,d] @@", a missing count meaning 1.
struct HunkRanges {
    long long old_start = 0, old_count = 1, new_start = 0, new_count = 1;
};

bool read_number(std::string_view text, std::size_t& pos, long long& value) {
    std::size_t begin = pos;
    value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (value > 1'000'000'000'000LL) return false;
        value = value * 10 + (text[pos++] - '0');
    }
    return pos > begin;
}

bool read_range(std::string_view text, std::size_t& pos, long long& start, long long& count) {
    if (!read_number(text, pos, start)) return false;
    count = 1;
    if (pos < text.size() && text[pos] == ',') {
        ++pos;
        if (!read_number(text, pos, count)) return false;
    }
    return true;
}

std::optional<HunkRanges> parse_hunk_header(std::string_view line) {
    if (!starts_with(line, "@@ -")) return std::nullopt;
    HunkRanges r;
    std::size_t pos = 4;
    if (!read_range(line, pos, r.old_start, r.old_count)) return std::nullopt;
    if (line.substr(pos, 2) != " +") return std::nullopt;
    pos += 2;
    if (!read_range(line, pos, r.new_start, r.new_count)) return std::nullopt;
    if (line.substr(pos, 3) != " @@") return std::nullopt;
    return r;
}

// Follows the line counts of the current hunk, so that a hunk line whose text
// starts with "--" or "++" is taken as content and never as a file header.
class HunkCounter {
public:
    void start(std::string_view header) {
        auto ranges = parse_hunk_header(header);
        old_left_ = ranges ? ranges->old_count : 0;
        new_left_ = ranges ? ranges->new_count : 0;
    }
    void reset() { old_left_ = new_left_ = 0; }
    bool open() const { return old_left_ > 0 || new_left_ > 0; }
    void consume(std::string_view line) {
        char sign = line.empty() ? ' ' : line.front();
        if (sign == '+') take(new_left_);
        else if (sign == '-') take(old_left_);
        else if (sign == ' ') take(old_left_), take(new_left_);
    }

private:
    static void take(long long& left) {
        if (left > 0) --left;
    }
    long long old_left_ = 0, new_left_ = 0;
};

std::string format_range(std::size_t start, std::size_t stop) {
    std::size_t beginning = start + 1;
    std::size_t length = stop - start;
    if (length == 1) return std::to_string(beginning);
    if (length == 0) --beginning;
    return std::to_string(beginning) + "," + std::to_string(length);
}

// Removes one line terminator of any kind the diff splits at.
std::string_view without_terminator(std::string_view line) {
    static constexpr std::string_view kMultiByte[] = {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};
    if (common::ends_with(line, "\r\n")) return line.substr(0, line.size() - 2);
    for (std::string_view end : kMultiByte)
        if (common::ends_with(line, end)) return line.substr(0, line.size() - end.size());
    if (!line.empty()) {
        char last = line.back();
        if (last == '\n' || last == '\r' || last == '\v' || last == '\f' || (last >= '\x1c' && last <= '\x1e'))
            return line.substr(0, line.size() - 1);
    }
    return line;
}

// A hunk line in the gutter layout; the caller knows it is not a header.
Line render_hunk_line(std::string_view line, std::optional<long long> line_num, int gutter_width) {
    const Colors& c = Colors::get();
    std::string_view sign, content = line;
    Style style;
    Line out;
    const std::size_t width = gutter_width > 0 ? static_cast<std::size_t>(gutter_width) : 0;
    if (starts_with(line, "+") || starts_with(line, "-")) {
        sign = line.substr(0, 1);
        content = line.substr(1);
        style = line.front() == '+' ? c.GREEN : c.RED;
        out.push_back(Span{std::string(width, ' '), {}});
    } else {
        sign = " ";
        if (starts_with(line, " ")) content = line.substr(1);
        if (line_num) {
            std::string number = std::to_string(*line_num);
            if (number.size() < width) number.insert(0, width - number.size(), ' ');
            out.push_back(c.DIM(number));
        } else {
            out.push_back(Span{std::string(width, ' '), {}});
        }
    }
    out.push_back(Span{" ", {}});
    out.push_back(c.DIM(std::string(kBar)));
    std::string text(sign);
    text += content;
    out.push_back(Span{std::move(text), style});
    return out;
}

Line change_summary(int additions, int deletions) {
    const Colors& c = Colors::get();
    return c.GREEN("+" + std::to_string(additions)) + " " + c.RED("-" + std::to_string(deletions));
}

Span rule_line() { return Colors::get().DIM(repeat(kRuleChar, 60)); }

// "• Edited path (+N -M)", the path's controls shown instead of acting.
Line preview_title(std::string_view filepath, std::size_t additions, std::size_t deletions) {
    return Colors::get().CYAN("• Edited") + " " + common::terminal_safe_line(filepath) + " (" +
           change_summary(static_cast<int>(additions), static_cast<int>(deletions)) + ")";
}

// The old-side start of "@@ -N...", searched anywhere in the line.
std::optional<long long> old_start_of(std::string_view line) {
    for (std::size_t at = line.find("@@ -"); at != std::string_view::npos; at = line.find("@@ -", at + 1)) {
        std::size_t pos = at + 4;
        long long value = 0;
        if (read_number(line, pos, value)) return value;
    }
    return std::nullopt;
}

Line hunk_line_colored(std::string_view line) {
    const Colors& c = Colors::get();
    const Line gutter = "     " + c.DIM(std::string(kBar));
    if (starts_with(line, "+")) return gutter + c.GREEN(std::string(line));
    if (starts_with(line, "-")) return gutter + c.RED(std::string(line));
    if (starts_with(line, " ")) return gutter + line;
    return Line{Span{std::string(line), {}}};
}

// Lines joined with "\n" spans.
Line joined_lines(const std::vector<Line>& lines) {
    Line out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back(Span{"\n", {}});
        out.insert(out.end(), lines[i].begin(), lines[i].end());
    }
    return out;
}

// A sign followed by the source line, built in one allocation.
std::string hunk_line(char sign, std::string_view line) {
    std::string out;
    out.reserve(line.size() + 1);
    out += sign;
    out += line;
    return out;
}

// ---- the lines both texts share at their head and tail ----

// The end of the line that starts at `pos`, its terminator included.
std::size_t line_end(std::string_view text, std::size_t pos) {
    const common::LineBreak found = common::next_line_break(text, pos);
    return found.pos == std::string_view::npos ? text.size() : found.pos + found.length;
}

// Whether a line starts at `pos` (0 < pos < size): the bytes before it end a line
// break, by the breaks common::next_line_break finds.
bool starts_line(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char before = byte(pos - 1);
    if (before == '\n' || before == 0x0B || before == 0x0C || (before >= 0x1C && before <= 0x1E)) return true;
    if (before == '\r') return byte(pos) != '\n';
    if (before == 0x85) return pos >= 2 && byte(pos - 2) == 0xC2;
    if (before == 0xA8 || before == 0xA9) return pos >= 3 && byte(pos - 2) == 0x80 && byte(pos - 3) == 0xE2;
    return false;
}

// The start of the line that ends at `end`, no earlier than `floor` (a line start).
std::size_t line_start(std::string_view text, std::size_t end, std::size_t floor) {
    std::size_t pos = end - 1;
    while (pos > floor && !starts_line(text, pos)) --pos;
    return pos;
}

// The two texts with the whole lines they share at the head and at the tail set
// aside: the same bytes in both, so only the middles differ.
struct SharedEnds {
    std::size_t head_lines = 0, head_bytes = 0;
    std::size_t tail_lines = 0, tail_bytes = 0;
    std::string_view old_middle, new_middle;
};

SharedEnds shared_ends(std::string_view a, std::string_view b) {
    SharedEnds ends;
    std::size_t pos = 0;
    while (pos < a.size() && pos < b.size()) {
        const std::size_t end = line_end(a, pos);
        if (line_end(b, pos) != end || a.compare(pos, end - pos, b, pos, end - pos) != 0) break;
        ++ends.head_lines;
        pos = end;
    }
    ends.head_bytes = pos;
    std::size_t a_end = a.size(), b_end = b.size();
    while (a_end > pos && b_end > pos) {
        const std::size_t a_start = line_start(a, a_end, pos), b_start = line_start(b, b_end, pos);
        if (a_end - a_start != b_end - b_start || a.compare(a_start, a_end - a_start, b, b_start, b_end - b_start) != 0)
            break;
        ++ends.tail_lines;
        a_end = a_start;
        b_end = b_start;
    }
    ends.tail_bytes = a.size() - a_end;
    ends.old_middle = a.substr(pos, a_end - pos);
    ends.new_middle = b.substr(pos, b_end - pos);
    return ends;
}

// The lines a diff shows, and its hunks as blocks over them: the changed middles
// with at most `context` shared lines either side. Every line is a view into the
// texts compared.
struct LineDiff {
    std::vector<std::string_view> old_lines, new_lines;
    std::size_t first_line = 0;  // old lines before old_lines[0]
    std::vector<std::vector<Opcode>> hunks;
    std::size_t additions = 0, deletions = 0;
};

// The preview's budget: the lines it may show changed, both texts together, the
// steps the alignment of the lines outside the shared ends may take, and the
// memory it may hold for them. Myers' work grows with the lines times the
// changes, so a few changes in a million lines take a few million steps; the
// costliest alignments of 100,000 lines measured (lines drawn from a few dozen
// values on both sides) take under a billion, a few seconds, and the step budget
// stops any other past that. The memory follows the lines aligned, which are
// counted first: short lines cost the alignment many times their bytes.
constexpr std::size_t kPreviewLineBudget = 100'000;
constexpr std::size_t kPreviewStepBudget = 1'000'000'000;
// A fixed allowance, and on top of it as much as the larger of the texts compared
// holds: the run's memory goal grants a few times its largest text.
constexpr std::size_t kPreviewFixedBytes = 16u << 20;
// What a line of either text may cost at most while it is aligned: its view (16
// bytes), its id and the id table's share (up to 72 for a line unlike any
// other), the lines searched and their places (12), the search's two diagonals
// (16); and once aligned, the framed lines and the blocks over them (72 bytes).
constexpr std::size_t kAlignBytesPerLine = 128;

struct Budget {
    std::size_t lines = std::numeric_limits<std::size_t>::max();
    std::size_t steps = std::numeric_limits<std::size_t>::max();
    std::size_t bytes = std::numeric_limits<std::size_t>::max();
};

Budget preview_budget(const SharedEnds& ends) {
    return {.lines = kPreviewLineBudget,
            .steps = kPreviewStepBudget,
            .bytes = kPreviewFixedBytes + std::max(ends.old_middle.size(), ends.new_middle.size())};
}

// A diff within its budget, or the figures of one that is not.
struct BudgetedDiff {
    std::optional<LineDiff> diff;
    ChangeCounts over;  // when there is no diff
};

// The figures of the middles past the budget: one pass's edit script, or, when
// their distinct lines are too many to table, the middles replaced whole.
ChangeCounts figures_past_budget(const std::optional<LinearCounts>& linear, std::size_t old_lines,
                                 std::size_t new_lines) {
    return linear ? linear->script : ChangeCounts{new_lines, old_lines};
}

// The diff of `a` and the text `ends` was found for, or its figures alone when it
// would show more changed lines than `budget` allows, or its alignment would take
// more steps or memory. The lines are counted before any is split out, so a text
// of many short lines costs nothing past the budget. The shared lines are read
// from `a`.
BudgetedDiff line_diff(std::string_view a, const SharedEnds& ends, std::size_t context, const Budget& budget) {
    LineDiff diff;
    if (ends.old_middle.empty() && ends.new_middle.empty()) return {std::move(diff), {}};
    const std::size_t old_lines = count_lines(ends.old_middle), new_lines = count_lines(ends.new_middle);
    common::check_own_interrupt();
    const bool costly = old_lines + new_lines > budget.bytes / kAlignBytesPerLine;
    if (costly || old_lines + new_lines > budget.lines) {
        // Lines that no line of the other side matches are changed in any
        // alignment: past the budget already, the lines are neither split nor aligned.
        const std::optional<LinearCounts> linear = linear_change_counts(ends.old_middle, ends.new_middle, budget.bytes);
        if (costly || !linear || linear->floor.additions + linear->floor.deletions > budget.lines)
            return {std::nullopt, figures_past_budget(linear, old_lines, new_lines)};
    }
    const std::vector<std::string_view> old_middle = common::split_lines_all_views(ends.old_middle, true);
    const std::vector<std::string_view> new_middle = common::split_lines_all_views(ends.new_middle, true);
    // The middles share no first and no last line, so their alignment is the
    // whole texts' alignment of those lines.
    std::optional<std::vector<Opcode>> middle = diff_opcodes_within(old_middle, new_middle, budget.steps);
    if (!middle) {
        const auto linear = linear_change_counts(ends.old_middle, ends.new_middle, budget.bytes);
        return {std::nullopt, figures_past_budget(linear, old_lines, new_lines)};
    }
    for (const Opcode& op : *middle) {
        if (op.tag == OpTag::Equal) continue;
        diff.deletions += op.i2 - op.i1;
        diff.additions += op.j2 - op.j1;
    }
    if (diff.additions + diff.deletions > budget.lines) return {std::nullopt, {diff.additions, diff.deletions}};

    std::vector<std::string_view> before;
    for (std::size_t end = ends.head_bytes; before.size() < std::min(context, ends.head_lines);) {
        const std::size_t start = line_start(a, end, 0);
        before.insert(before.begin(), a.substr(start, end - start));
        end = start;
    }
    std::vector<std::string_view> after;
    for (std::size_t pos = a.size() - ends.tail_bytes; after.size() < std::min(context, ends.tail_lines);) {
        const std::size_t end = line_end(a, pos);
        after.push_back(a.substr(pos, end - pos));
        pos = end;
    }
    const std::size_t shift = before.size();
    diff.first_line = ends.head_lines - shift;
    const auto framed = [&](const std::vector<std::string_view>& middle_lines) {
        std::vector<std::string_view> lines;
        lines.reserve(before.size() + middle_lines.size() + after.size());
        lines.insert(lines.end(), before.begin(), before.end());
        lines.insert(lines.end(), middle_lines.begin(), middle_lines.end());
        lines.insert(lines.end(), after.begin(), after.end());
        return lines;
    };
    diff.old_lines = framed(old_middle);
    diff.new_lines = framed(new_middle);

    std::vector<Opcode> codes;
    if (shift > 0) codes.push_back({OpTag::Equal, 0, shift, 0, shift});
    for (const Opcode& op : *middle)
        codes.push_back({op.tag, op.i1 + shift, op.i2 + shift, op.j1 + shift, op.j2 + shift});
    if (!after.empty()) {
        const std::size_t i = shift + old_middle.size(), j = shift + new_middle.size();
        codes.push_back({OpTag::Equal, i, i + after.size(), j, j + after.size()});
    }
    diff.hunks = group_opcodes(std::move(codes), context);
    return {std::move(diff), {}};
}

std::string hunk_header(const LineDiff& diff, const std::vector<Opcode>& hunk) {
    const std::size_t shift = diff.first_line;
    return "@@ -" + format_range(hunk.front().i1 + shift, hunk.back().i2 + shift) + " +" +
           format_range(hunk.front().j1 + shift, hunk.back().j2 + shift) + " @@";
}

// Each hunk line in order, as its sign and its source line.
template <typename Visit>
void each_hunk_line(const LineDiff& diff, const std::vector<Opcode>& hunk, const Visit& visit) {
    for (const Opcode& op : hunk) {
        if (op.tag == OpTag::Equal) {
            for (std::size_t i = op.i1; i < op.i2; ++i) visit(' ', diff.old_lines[i]);
            continue;
        }
        for (std::size_t i = op.i1; i < op.i2; ++i) visit('-', diff.old_lines[i]);
        for (std::size_t j = op.j1; j < op.j2; ++j) visit('+', diff.new_lines[j]);
    }
}

std::size_t context_of(int context_lines) { return context_lines > 0 ? static_cast<std::size_t>(context_lines) : 0; }

// Hunk lines drawn between two looks at the user's interrupt.
constexpr std::size_t kLinesPerCheck = 1024;

// The lines of the coloured block of one file's diff, in order, each handed to
// `emit` (render_file_diff's block, one line at a time).
void each_block_line(std::string_view old_content, std::string_view new_content, std::string_view filepath,
                     int context_lines, bool show_header, const std::function<void(const Line&)>& emit) {
    const Colors& c = Colors::get();
    const SharedEnds ends = shared_ends(old_content, new_content);
    const BudgetedDiff budgeted = line_diff(old_content, ends, context_of(context_lines), preview_budget(ends));
    const std::optional<LineDiff>& diff = budgeted.diff;
    if (diff && diff->hunks.empty()) {
        emit(Line{c.DIM("No changes")});
        return;
    }
    if (!diff) {
        if (show_header) emit(preview_title(filepath, budgeted.over.additions, budgeted.over.deletions));
        emit(Line{c.DIM("diff too large to show")});
        return;
    }
    if (show_header) {
        emit(preview_title(filepath, diff->additions, diff->deletions));
        emit(Line{rule_line()});
    }
    std::size_t drawn = 0;
    for (const auto& hunk : diff->hunks) {
        const std::string header = hunk_header(*diff, hunk);
        std::optional<long long> current_line_num = old_start_of(header);
        emit(format_diff_line(header));
        each_hunk_line(*diff, hunk, [&](char sign, std::string_view source) {
            if (++drawn % kLinesPerCheck == 0) common::check_own_interrupt();
            // The lines are a file's and the model's text, shown on the terminal:
            // their controls show instead of acting.
            emit(render_hunk_line(common::terminal_safe(without_terminator(hunk_line(sign, source))), current_line_num,
                                  4));
            if (current_line_num && sign != '+') ++*current_line_num;
        });
    }
    if (show_header) emit(Line{rule_line()});
}

}  // namespace

std::vector<std::string> create_unified_diff(std::string_view old_content, std::string_view new_content,
                                             std::string_view filepath, int context_lines) {
    const std::size_t context = context_of(context_lines);
    const LineDiff diff = *line_diff(old_content, shared_ends(old_content, new_content), context, {}).diff;
    std::vector<std::string> out;
    for (const auto& hunk : diff.hunks) {
        if (out.empty()) {
            out.push_back("--- a/" + std::string(filepath));
            out.push_back("+++ b/" + std::string(filepath));
        }
        out.push_back(hunk_header(diff, hunk));
        each_hunk_line(diff, hunk, [&](char sign, std::string_view line) { out.push_back(hunk_line(sign, line)); });
    }
    return out;
}

std::pair<int, int> count_changes(const std::vector<std::string>& diff_lines) {
    int additions = 0, deletions = 0;
    HunkCounter hunk;
    for (const std::string& line : diff_lines) {
        if (starts_with(line, "@@")) {
            hunk.start(line);
        } else if (hunk.open()) {
            if (starts_with(line, "+")) ++additions;
            else if (starts_with(line, "-")) ++deletions;
            hunk.consume(line);
        } else if (starts_with(line, "+") && !starts_with(line, "+++")) {
            ++additions;
        } else if (starts_with(line, "-") && !starts_with(line, "---")) {
            ++deletions;
        }
    }
    return {additions, deletions};
}

Line format_diff_line(std::string_view line, std::optional<long long> line_num, int gutter_width) {
    line = without_terminator(line);
    if (starts_with(line, "---") || starts_with(line, "+++")) return {};
    if (starts_with(line, "@@")) return Line{Colors::get().DIM(std::string(line))};
    return render_hunk_line(line, line_num, gutter_width);
}

Line render_file_diff(std::string_view old_content, std::string_view new_content, std::string_view filepath,
                      int context_lines, bool show_header) {
    // The lines are built into one text as they come, each after a line break.
    Line output;
    each_block_line(old_content, new_content, filepath, context_lines, show_header, [&output](const Line& line) {
        if (!output.empty()) output.push_back(Span{"\n", {}});
        output.insert(output.end(), line.begin(), line.end());
    });
    return output;
}

ChangeCounts preview_change_counts(std::string_view old_content, std::string_view new_content) {
    const SharedEnds ends = shared_ends(old_content, new_content);
    const BudgetedDiff budgeted = line_diff(old_content, ends, 3, preview_budget(ends));
    return budgeted.diff ? ChangeCounts{budgeted.diff->additions, budgeted.diff->deletions} : budgeted.over;
}

Line render_multiple_file_diffs(const std::vector<FileChange>& file_changes) {
    const Colors& c = Colors::get();
    if (file_changes.empty()) return Line{c.DIM("No files changed")};
    int total_additions = 0, total_deletions = 0;
    for (const FileChange& change : file_changes) {
        auto [additions, deletions] =
            count_changes(create_unified_diff(change.old_content, change.new_content, change.path));
        total_additions += additions;
        total_deletions += deletions;
    }
    const std::size_t file_count = file_changes.size();
    std::vector<Line> output;
    output.push_back("\n" +
                     c.BOLD("Edited " + std::to_string(file_count) + " " + (file_count == 1 ? "file" : "files")) +
                     " (" + change_summary(total_additions, total_deletions) + ")\n");
    for (const FileChange& change : file_changes) {
        output.push_back(render_file_diff(change.old_content, change.new_content, change.path));
        output.push_back({});
    }
    return joined_lines(output);
}

void show_edit_preview(std::string_view filepath, std::string_view old_content, std::string_view new_content) {
    // Printed in pieces of whole lines as they are drawn, so a block of many lines
    // is never held whole.
    constexpr std::size_t kLinesPerPiece = 256;
    Line piece;
    std::size_t lines = 0;
    each_block_line(old_content, new_content, filepath, 3, true, [&](const Line& line) {
        piece.insert(piece.end(), line.begin(), line.end());
        piece.push_back(Span{"\n", {}});
        if (++lines % kLinesPerPiece == 0) {
            print_out(piece);
            piece.clear();
        }
    });
    if (!piece.empty()) print_out(piece);
}

void show_replacement_summary(std::string_view filepath, std::size_t old_lines, std::size_t new_lines,
                              std::string_view why) {
    print_out(preview_title(filepath, new_lines, old_lines) + "\n" + Colors::get().DIM(std::string(why)) + "\n");
}

void show_edit_summary(std::string_view filepath, std::string_view old_content, std::string_view new_content) {
    const Colors& c = Colors::get();
    auto [additions, deletions] = count_changes(create_unified_diff(old_content, new_content, filepath));
    print_out(c.CYAN("✓ Edited") + " " + common::terminal_safe_line(filepath) + " (" +
              change_summary(additions, deletions) + ")\n");
}

bool is_git_diff(std::string_view text) {
    if (text.empty()) return false;
    std::size_t pos = 0;
    for (int n = 0; n < 10 && pos <= text.size(); ++n) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (starts_with(line, "diff --git") || starts_with(line, "@@")) return true;
        if (starts_with(line, "---") && line.find("a/") != std::string_view::npos) return true;
        if (starts_with(line, "+++") && line.find("b/") != std::string_view::npos) return true;
        pos = end + 1;
    }
    return false;
}

std::string format_git_diff(std::string_view raw_diff) {
    const Colors& c = Colors::get();
    if (common::strip(raw_diff).empty()) return common::encode_styled_record(Line{c.DIM("No changes")});

    std::vector<Line> output;
    bool in_hunk = false;
    HunkCounter hunk;
    for (const std::string& line : common::split_lines_lf(raw_diff)) {
        if (starts_with(line, "diff --git")) {
            in_hunk = false;
            hunk.reset();
        } else if (starts_with(line, "@@")) {
            in_hunk = true;
            hunk.start(line);
            output.push_back(Line{c.DIM(line)});
        } else if (hunk.open()) {
            output.push_back(hunk_line_colored(line));
            hunk.consume(line);
        } else if (starts_with(line, "--- a/")) {
            // the old-side path is already known from the new-side line
        } else if (starts_with(line, "+++ b/")) {
            std::string path = line.substr(6);
            if (path.empty()) continue;
            if (!output.empty()) output.push_back({});
            output.push_back(Line{c.CYAN.with(c.BOLD)("• " + path)});
            output.push_back(Line{rule_line()});
        } else if (in_hunk) {
            output.push_back(hunk_line_colored(line));
        }
    }
    if (output.empty()) return std::string(raw_diff);
    return common::encode_styled_record(joined_lines(output));
}

std::vector<GitFileSection> parse_git_diff(std::string_view raw_diff) {
    std::vector<GitFileSection> result;
    GitFileSection current;
    HunkCounter hunk;
    auto flush = [&] {
        if (!current.path.empty() && !current.lines.empty()) result.push_back(std::move(current));
        current = GitFileSection{};
    };
    for (std::string& line : common::split_lines_lf(raw_diff)) {
        if (starts_with(line, "diff --git")) {
            flush();
            hunk.reset();
        } else if (starts_with(line, "@@")) {
            hunk.start(line);
            current.lines.push_back(std::move(line));
        } else if (hunk.open()) {
            hunk.consume(line);
            current.lines.push_back(std::move(line));
        } else if (starts_with(line, "--- a/")) {
        } else if (starts_with(line, "+++ b/")) {
            current.path = line.substr(6);
        } else {
            current.lines.push_back(std::move(line));
        }
    }
    flush();
    return result;
}

}  // namespace vantu::ui
