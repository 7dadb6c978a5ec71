#include "ui/diff_display.hpp"

#include <cstdio>

#include "common/utf8.hpp"
#include "ui/myers_diff.hpp"
#include "ui/style.hpp"
#include "ui/terminal.hpp"
#include "ui/theme.hpp"

namespace vantu::ui {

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

}  // namespace

std::vector<std::string> create_unified_diff(std::string_view old_content, std::string_view new_content,
                                             std::string_view filepath, int context_lines) {
    const std::vector<std::string_view> old_lines = common::split_lines_all_views(old_content, true);
    const std::vector<std::string_view> new_lines = common::split_lines_all_views(new_content, true);
    const std::vector<std::string_view>& a = old_lines;
    const std::vector<std::string_view>& b = new_lines;

    const std::size_t context = context_lines > 0 ? static_cast<std::size_t>(context_lines) : 0;
    std::vector<std::string> out;
    for (const auto& group : group_opcodes(diff_opcodes(a, b), context)) {
        if (out.empty()) {
            out.push_back("--- a/" + std::string(filepath));
            out.push_back("+++ b/" + std::string(filepath));
        }
        out.push_back("@@ -" + format_range(group.front().i1, group.back().i2) + " +" +
                      format_range(group.front().j1, group.back().j2) + " @@");
        for (const Opcode& op : group) {
            if (op.tag == OpTag::Equal) {
                for (std::size_t i = op.i1; i < op.i2; ++i) out.push_back(hunk_line(' ', old_lines[i]));
                continue;
            }
            for (std::size_t i = op.i1; i < op.i2; ++i) out.push_back(hunk_line('-', old_lines[i]));
            for (std::size_t j = op.j1; j < op.j2; ++j) out.push_back(hunk_line('+', new_lines[j]));
        }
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
    const Colors& c = Colors::get();
    const std::vector<std::string> diff_lines = create_unified_diff(old_content, new_content, filepath, context_lines);
    if (diff_lines.empty()) return Line{c.DIM("No changes")};

    auto [additions, deletions] = count_changes(diff_lines);
    std::vector<Line> output;
    if (show_header) {
        output.push_back(c.CYAN("• Edited") + " " + common::terminal_safe_line(filepath) + " (" +
                         change_summary(additions, deletions) + ")");
        output.push_back(Line{rule_line()});
    }
    // Every entry after the two file headers is a hunk header or a hunk line, so a
    // hunk line is rendered by its sign even when its text looks like a header.
    std::optional<long long> current_line_num;
    for (std::size_t i = 2; i < diff_lines.size(); ++i) {
        const std::string& line = diff_lines[i];
        if (starts_with(line, "@@")) {
            if (auto start = old_start_of(line)) current_line_num = start;
            output.push_back(format_diff_line(line));
            continue;
        }
        // The lines are a file's and the model's text, shown on the terminal: their
        // controls show instead of acting.
        output.push_back(render_hunk_line(common::terminal_safe(without_terminator(line)), current_line_num, 4));
        if (current_line_num && !starts_with(line, "+")) ++*current_line_num;
    }
    if (show_header) output.push_back(Line{rule_line()});
    return joined_lines(output);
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
    print_out(render_file_diff(old_content, new_content, filepath) + "\n");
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
