/*
 * Compares the progress, results and time-out boxes of the swarm display with expected lines,
 * character by character. The small helpers build those lines from the palette's colours, with the
 * filler of each row written out by hand, while shown() encodes what the renderer returns and
 * visible() strips the colours where only text and width matter. The usual box line is 52 columns:
 * an indent of two, two borders and 48 columns between them.
 */
#include "swarm/swarm_display.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/shown_text.hpp"
#include "common/utf8.hpp"

namespace vantu::swarm {
namespace {

const ui::Palette& dark() {
    static const ui::Palette palette = ui::make_palette("dark");
    return palette;
}

// Each piece closes its own colour with a reset, so pieces can be joined in any order without one
// colouring the next.
std::string in(const ui::Style& colour, const std::string& piece) { return colour.sgr() + piece + "\x1b[0m"; }
// The box's lines as the terminal gets them.
std::vector<std::string> shown(const std::vector<ui::Line>& lines) {
    std::vector<std::string> out;
    for (const ui::Line& line : lines) out.push_back(common::encode_styled(line));
    return out;
}
// Box characters take several bytes in UTF-8, so the std::string constructor that repeats a single
// char can't be used for them. A count of zero or less gives empty text.
std::string repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}
std::string border() { return in(dark().MUTED, "│"); }
// The caller passes the filler as a number because content holds colour codes that take no
// columns. What is visible of content plus filler must come to 48.
std::string row(const std::string& content, int filler) {
    return "  " + border() + content + std::string(filler, ' ') + border();
}
std::string empty_row() { return row("", 48); }
std::string bottom() { return "  " + in(dark().MUTED, "└" + repeat("─", 48) + "┘"); }
// A filled bar cell in 24-bit colour; the unfilled one below uses a fixed entry of the 256-colour
// table.
std::string cell(int r, int g, int b) {
    return "\x1b[38;2;" + std::to_string(r) + ";" + std::to_string(g) + ";" + std::to_string(b) + "m━\x1b[0m";
}
std::string grey() { return "\x1b[38;5;238m─\x1b[0m"; }
// Counts code points after the colour codes are gone, since bytes would overstate lines made of
// box characters.
std::size_t width(const std::string& line) { return common::cp_length(ui::strip_ansi(line)); }
std::vector<std::string> visible(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(ui::strip_ansi(line));
    return out;
}

TEST(SwarmDisplay, ProgressWorkedExample) {
    const ui::Palette& p = dark();
    const auto lines = shown(render_progress(1, 5, 4, 3, 4.3, {{"bash", "npm test"}, {"read", "app.ts"}}, p));
    // One of five tasks fills 4 of the 20 cells and leaves 16 grey. The filled cells differ in
    // colour because a wave runs along the bar.
    const std::string bar =
        cell(100, 60, 30) + cell(100, 60, 30) + cell(180, 80, 20) + cell(235, 110, 25) + repeat(grey(), 16);
    // Five tasks less one done and two running leave two pending rows. The status row shows 42
    // columns, so its filler is 6; 4.3 seconds appear as "4s".
    const std::vector<std::string> expected = {
        "  " + in(p.MUTED, "┌─") + " " + in(p.ACCENT, "swarm") + " " + in(p.MUTED, repeat("─", 40) + "┐"),
        empty_row(),
        row(in(p.COMPACT_ACCENT, "⠸") + " " + in(p.BOLD, "1/5") + " " + in(p.MUTED, "tasks") + "  " + bar + "  " +
                in(p.MUTED, "20%") + "  " + in(p.MUTED, "4s"),
            6),
        empty_row(),
        row("  " + in(p.TOOL_BASH, "●") + " " + in(p.TOOL_BASH, "bash    ") + " " + in(p.MUTED, "npm test"), 27),
        row("  " + in(p.TOOL_READ, "●") + " " + in(p.TOOL_READ, "read    ") + " " + in(p.MUTED, "app.ts"), 29),
        row("  " + in(p.DIM, "○ pending"), 37),
        row("  " + in(p.DIM, "○ pending"), 37),
        empty_row(),
        bottom(),
    };
    EXPECT_EQ(lines, expected);
    for (const auto& line : lines) EXPECT_EQ(width(line), 52u) << line;
}

TEST(SwarmDisplay, ResultsWorkedExample) {
    const ui::Palette& p = dark();
    const Json tasks = Json::array({{{"task_id", "t1"}, {"tool", "bash"}, {"args", {{"command", "npm test"}}}},
                                    {{"task_id", "t2"}, {"tool", "read"}, {"args", {{"file_path", "src/app.ts"}}}},
                                    {{"task_id", "t3"}, {"description", "Summarise the README"}, {"prompt", "x"}}});
    // t3 has no entry here, and a task without a result is what the box counts as timed out.
    const Json results = {{"t1", {{"success", true}}}, {"t2", {{"success", false}}}};
    const auto lines = shown(render_results(results, tasks, 12.34, p));
    // The title names the time-out although a task failed too, so time-outs take precedence there;
    // the summary line lists the three outcomes. The path src/app.ts is cut to its last part, and
    // 12.34 seconds become "12.3s".
    const std::vector<std::string> expected = {
        "  " + in(p.MUTED, "┌─") + " " + in(p.ACCENT, "swarm") + " " + in(p.MUTED, "──") + " " +
            in(p.WARNING, "1 timed out") + " " + in(p.MUTED, repeat("─", 25) + "┐"),
        empty_row(),
        row("  " + in(p.SUCCESS, "✓") + " " + in(p.TOOL_BASH, "bash    ") + " " + in(p.MUTED, "npm test"), 27),
        row("  " + in(p.ERROR, "✗") + " " + in(p.TOOL_READ, "read    ") + " " + in(p.MUTED, "app.ts"), 29),
        row("  " + in(p.WARNING, "⏱") + " " + in(p.MUTED, "prompt  ") + " " + in(p.MUTED, "Summarise the README"), 15),
        empty_row(),
        row("  " + in(p.SUCCESS, "1 completed") + " · " + in(p.ERROR, "1 failed") + " · " +
                in(p.WARNING, "1 timed out") + " · " + in(p.MUTED, "12.3s"),
            2),
        empty_row(),
        bottom(),
    };
    EXPECT_EQ(lines, expected);
    for (const auto& line : lines) EXPECT_EQ(width(line), 52u) << line;
}

TEST(SwarmDisplay, TimeoutBox) {
    // The filler shrinks by one when the count gains a digit: 12 leaves 24 spaces, 5 leaves 25.
    // The word "tasks" stays the same for a count of 1.
    for (const auto& [count, filler] : std::vector<std::pair<int, int>>{{12, 24}, {5, 25}, {1, 25}}) {
        const auto lines = shown(render_timeout_box(count, dark()));
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(ui::strip_ansi(lines[1]),
                  "  │  " + std::to_string(count) + " tasks still pending" + std::string(filler, ' ') + "│");
        for (const auto& line : lines) EXPECT_EQ(width(line), 52u) << line;
    }
}

TEST(SwarmDisplay, ProgressEdges) {
    const ui::Palette& p = dark();
    struct Case {
        int completed, total;
        long long frame;
        std::string spinner, pct;
        int filled;
    };
    // Percentages and cells are cut off, not rounded: 2 of 3 gives 66% and 13 cells. 29 of 50
    // shows 57% because 0.58 times 100 falls just below 58 in floating point. Frames repeat after
    // ten, so 10 looks like 0 and 13 like 3. No tasks at all gives 0%, and 7 of 5 shows 140% while
    // the bar stops at 20 cells.
    for (const Case& c : std::vector<Case>{{1, 3, 1, "⠙", "33%", 6},
                                           {2, 3, 10, "⠋", "66%", 13},
                                           {29, 50, 13, "⠸", "57%", 11},
                                           {5, 5, 2, "⠹", "100%", 20},
                                           {0, 0, 3, "⠸", "0%", 0},
                                           {7, 5, 4, "⠼", "140%", 20}}) {
        const auto lines = shown(render_progress(c.completed, c.total, 0, c.frame, 0.7, {}, p));
        const std::string text = ui::strip_ansi(lines[2]);
        EXPECT_NE(text.find(c.spinner + " " + std::to_string(c.completed) + "/" + std::to_string(c.total) + " tasks"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(repeat("━", c.filled) + repeat("─", 20 - c.filled) + "  " + c.pct + "  0s"),
                  std::string::npos)
            << text;
        // Six fixed lines, up to two pending rows and one more for the rest: 29 of 50 leaves 21
        // pending and makes nine lines. More done than expected adds no row.
        EXPECT_EQ(lines.size(),
                  6u + (c.total > c.completed ? std::min(c.total - c.completed, 2) + (c.total - c.completed > 2) : 0));
    }
    // At t 0 with every cell filled the wave runs through these gradient entries.
    const int expected_indices[] = {4, 2, 0, 0, 0, 1, 3, 6, 7, 8, 8, 7, 5, 3, 1, 0, 0, 0, 2, 4};
    // One RGB triple per index above: the first cell has index 4 and must be drawn in (235, 110,
    // 25).
    const int gradient[10][3] = {{100, 60, 30},  {140, 70, 25},  {180, 80, 20},  {210, 95, 20},  {235, 110, 25},
                                 {255, 130, 35}, {255, 150, 50}, {255, 170, 65}, {255, 190, 80}, {255, 200, 100}};
    std::string bar;
    for (int index : expected_indices) bar += cell(gradient[index][0], gradient[index][1], gradient[index][2]);
    EXPECT_NE(shown(render_progress(4, 4, 0, 1, 0.0, {}, p))[2].find(bar), std::string::npos);

    // Waiting rows: 1 and 2 plain, 3 and 7 with a "+n more" row.
    for (const auto& [pending, tail] : std::vector<std::pair<int, std::string>>{
             {1, "○ pending"}, {2, "○ pending"}, {3, "  +1 more"}, {7, "  +5 more"}}) {
        const auto lines = visible(shown(render_progress(0, pending, 0, 1, 0, {}, p)));
        // The last two lines are a blank row and the bottom edge, so the third from the end is the
        // last task row.
        EXPECT_EQ(lines[lines.size() - 3], "  │  " + tail + std::string(48 - 2 - common::cp_length(tail), ' ') + "│");
    }
    // A long description shows its first 30 characters; a long tool name its first 8.
    const auto rows =
        visible(shown(render_progress(0, 2, 0, 1, 0, {{"web_search", std::string(45, 'd')}, {"prompt", "x"}}, p)));
    // The name "web_search" loses its last two letters and the 45 characters lose 15, which leaves
    // 43 visible columns and five spaces.
    EXPECT_EQ(rows[4], "  │  ● web_sear " + std::string(30, 'd') + std::string(5, ' ') + "│");
    EXPECT_EQ(rows[5], "  │  ● prompt   x" + std::string(34, ' ') + "│");
    // A prompt has no tool colour of its own, so dot and name are muted.
    EXPECT_NE(shown(render_progress(0, 2, 0, 1, 0, {{"prompt", "x"}}, p))[4].find(in(p.MUTED, "●") + " " +
                                                                                  in(p.MUTED, "prompt  ")),
              std::string::npos);
}

TEST(SwarmDisplay, ResultsEdges) {
    const ui::Palette& p = dark();
    const Json ok = {{"success", true}};
    const Json bad = {{"success", false}};
    // Every task succeeded: "done", a 52-column top edge and only the count and time.
    auto lines = visible(shown(render_results(
        {{"a", ok}}, Json::array({{{"task_id", "a"}, {"tool", "glob"}, {"args", {{"pattern", "**/*.rs"}}}}}), 119.96,
        p)));
    EXPECT_EQ(lines[0], "  ┌─ swarm ── done " + repeat("─", 32) + "┐");
    // A glob pattern stands in quotes, which count towards the width.
    EXPECT_EQ(lines[2], "  │  ✓ glob     '**/*.rs'" + std::string(26, ' ') + "│");
    // 119.96 rounds up to 120.0, and long times stay in seconds instead of turning into minutes.
    EXPECT_EQ(lines[4], "  │  1 completed · 120.0s" + std::string(26, ' ') + "│");
    // Failures only: the label in WARNING, the summary count in ERROR.
    const auto failed = shown(render_results(
        {{"a", bad}}, Json::array({{{"task_id", "a"}, {"tool", "bash"}, {"args", Json::object()}}}), 0.05, p));
    EXPECT_NE(failed[0].find(in(p.WARNING, "1 failed")), std::string::npos);
    EXPECT_NE(failed[4].find(in(p.ERROR, "1 failed") + " · " + in(p.MUTED, "0.1s")), std::string::npos);
    // An empty batch: six lines.
    lines = visible(shown(render_results(Json::object(), Json::array(), 0.25, p)));
    ASSERT_EQ(lines.size(), 6u);
    // 0.25 is exact in binary, so the tie goes to the even digit and shows 0.2. The 0.05 above is
    // stored slightly larger than written and becomes 0.1.
    EXPECT_EQ(lines[3], "  │  0.2s" + std::string(42, ' ') + "│");
    // More results than tasks: no time-out part; every result counts.
    lines = visible(
        shown(render_results({{"a", ok}, {"b", bad}}, Json::array({{{"task_id", "a"}, {"tool", "read"}}}), 1.0, p)));
    // The failed result belongs to "b", which is no task of this batch: it counts in title and
    // summary but gets no row of its own.
    EXPECT_EQ(lines[0], "  ┌─ swarm ── 1 failed " + repeat("─", 28) + "┐");
    EXPECT_EQ(lines[4], "  │  1 completed · 1 failed · 1.0s" + std::string(17, ' ') + "│");
    // A long file name pushes the border out instead of being cut.
    lines = visible(shown(render_results(
        {{"a", ok}},
        Json::array({{{"task_id", "a"}, {"tool", "read"}, {"args", {{"file_path", "/x/" + std::string(40, 'f')}}}}}),
        1.0, p)));
    // The row needs 53 columns for its text, five more than fit, so the filler drops to nothing
    // and the line grows from 52 to 57.
    EXPECT_EQ(common::cp_length(lines[2]), 57u);
    // Control characters and non-text values never break a row.
    lines = visible(
        shown(render_results({{"a", ok}},
                             Json::array({{{"task_id", "a"}, {"tool", "bash"}, {"args", {{"command", "echo a\nb\tc"}}}},
                                          {{"task_id", "b"}, {"tool", 7}, {"description", Json::array({1})}}}),
                             1.0, p)));
    // The newline and the tab each become one space, which keeps the command on a single row.
    EXPECT_EQ(lines[2], "  │  ✓ bash     echo a b c" + std::string(25, ' ') + "│");
    // A number as tool and an array as description are shown as their JSON text. Task "b" has no
    // result, hence the clock sign.
    EXPECT_EQ(lines[3], "  │  ⏱ 7        [1]" + std::string(32, ' ') + "│");
}

// A row's filler counts each character of what the row shows: an escape by its
// visible form, a wide character as one column.
TEST(SwarmDisplay, RowsCountEscapesByTheirVisibleForm) {
    const ui::Palette& p = dark();
    const auto rows = visible(
        shown(render_progress(0, 2, 0, 1, 0, {{"bash", "\x1b[31mred\x1b[0m"}, {"read", "\u4e2d\u6587.txt"}}, p)));
    // Each escape byte turns into the two characters "^[", so 12 characters of input show as 14.
    // Had a raw escape been left in, visible() would have stripped it and the row would not match.
    EXPECT_EQ(rows[4], "  │  ● bash     ^[[31mred^[[0m" + std::string(21, ' ') + "│");
    EXPECT_EQ(rows[5], "  │  ● read     \u4e2d\u6587.txt" + std::string(29, ' ') + "│");
    const auto lines = visible(shown(render_results(
        {{"a", {{"success", true}}}},
        Json::array({{{"task_id", "a"}, {"tool", "bash"}, {"args", {{"command", "echo \x1b[31mred\x1b[0m"}}}}}), 1.0,
        p)));
    EXPECT_EQ(lines[2], "  │  ✓ bash     echo ^[[31mred^[[0m" + std::string(16, ' ') + "│");
    for (const std::string& line : lines) EXPECT_EQ(common::cp_length(line), 52u) << line;
}

TEST(SwarmDisplay, TaskDescriptions) {
    // A path shows what follows its last slash, so "a/b/" shows nothing. Commands, descriptions
    // and ids stop at 30 characters, a grep pattern at 20 inside its quotes, and a glob pattern is
    // not cut. Without a description the id is used, but a read task lacking its path stays blank
    // instead of falling back to the id. The command with control characters is split into two
    // literals because "\x9b6" would be read as one longer hex escape.
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"tool", "read"}, {"args", {{"file_path", "a/b/"}}}}, ""},
        {{{"tool", "edit"}, {"args", {{"file_path", "plain.txt"}}}}, "plain.txt"},
        {{{"tool", "bash"}, {"args", {{"command", std::string(40, 'c')}}}}, std::string(30, 'c')},
        {{{"tool", "grep"}, {"args", {{"pattern", std::string(25, 'p')}}}}, "'" + std::string(20, 'p') + "'"},
        {{{"tool", "grep"}, {"args", Json::object()}}, "''"},
        {{{"tool", "glob"}, {"args", {{"pattern", std::string(60, 'g')}}}}, "'" + std::string(60, 'g') + "'"},
        {{{"task_id", std::string(35, 'i')}, {"prompt", "x"}}, std::string(30, 'i')},
        {{{"tool", "web_search"}, {"description", "find docs"}, {"args", {{"query", "q"}}}}, "find docs"},
        {{{"task_id", "n"}, {"tool", "read"}}, ""},
        // The model's controls show on the row instead of acting on the terminal.
        {{{"tool", "bash"},
          {"args",
           {{"command",
             "a\x1b]0;t\x07\xc2\x9b"
             "6n"}}}},
         "a^[]0;t^G^[[6n"},
        {{{"description", "d\x1b[2J"}}, "d^[[2J"},
    };
    for (const auto& [task, expected] : cases) EXPECT_EQ(task_description(task), expected) << task.dump();
}

}  // namespace
}  // namespace vantu::swarm
