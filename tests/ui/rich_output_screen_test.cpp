// What the renderer leaves on a real terminal, read back through libvterm.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <string>

#include "common/interrupt.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "pty_screen.hpp"
#include "ui/rich_output.hpp"
#include "ui/terminal.hpp"

namespace vantu::ui {
namespace {

using testing::PtyScreen;

const std::string kDots = "⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏";

bool is_spinner_line(const std::string& row, const std::string& label) {
    // "  <frame>  <label>": the frame, one blank, then the label with its leading blank.
    std::u32string line = common::to_u32(row);
    if (line.size() < 4 || line.substr(0, 2) != U"  ") return false;
    if (common::to_u32(kDots).find(line[2]) == std::u32string::npos) return false;
    return common::to_utf8(line.substr(3)) == "  " + label;
}

int count_rows(const std::vector<std::string>& lines, const std::string& needle) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

// A renderer drawing on the slave end of a pseudo-terminal of the given size.
struct Terminal {
    PtyScreen screen;
    OutputGate gate;
    std::shared_ptr<Console> console;
    RichRenderer renderer;

    Terminal(int rows, int cols)
        : screen(rows, cols),
          gate(OutputGate::for_fd(screen.slave())),
          console(std::make_shared<Console>(gate, screen.slave())),
          renderer(console, gate) {}
};

TEST(RichOutputScreen, SpinnerShowsAndLeavesNothing) {
    Terminal t(10, 60);
    t.renderer.start_spinner("Thinking...", "orchestrator");
    ASSERT_TRUE(t.screen.wait_until([&] { return is_spinner_line(t.screen.row(0), "Thinking...  orchestrator"); }))
        << t.screen.row(0);
    EXPECT_FALSE(t.screen.cursor_visible());
    int text_at = t.screen.column_of(0, "Thinking...");
    int model_at = t.screen.column_of(0, "orchestrator");
    EXPECT_EQ(text_at, 5);
    EXPECT_TRUE(t.screen.cell(0, text_at).attrs.bold);
    EXPECT_FALSE(t.screen.cell(0, model_at).attrs.bold);
    EXPECT_TRUE(t.screen.cell(0, model_at).attrs.italic);
    // The spinner turns on its own while the caller waits.
    const std::string first = t.screen.row(0);
    EXPECT_TRUE(t.screen.wait_until([&] { return t.screen.row(0) != first; }));

    t.renderer.stop_spinner();
    EXPECT_TRUE(t.screen.wait_until([&] { return t.screen.row(0).empty() && t.screen.cursor_visible(); }));
    t.renderer.stop_spinner();
    t.gate.write("after\n");
    ASSERT_TRUE(t.screen.wait_until([&] { return t.screen.row(0) == "after"; }));
    EXPECT_EQ(t.screen.row(1), "");
}

TEST(RichOutputScreen, DefaultSpinnerHasNoModelName) {
    Terminal t(5, 40);
    t.renderer.start_spinner();
    EXPECT_TRUE(t.screen.wait_until([&] { return is_spinner_line(t.screen.row(0), "Thinking..."); }))
        << t.screen.row(0);
    t.renderer.stop_spinner();
}

TEST(RichOutputScreen, LinesPrintedDuringALiveRegionAppearAboveIt) {
    Terminal t(10, 60);
    t.renderer.start_spinner("Running bash...");
    ASSERT_TRUE(t.screen.wait_until([&] { return is_spinner_line(t.screen.row(0), "Running bash..."); }));
    t.gate.write("tool output line\n");
    t.gate.write("no newline");
    t.renderer.print_tool_call("bash", "ls -la");
    EXPECT_TRUE(t.screen.wait_until([&] {
        return t.screen.row(0) == "tool output line" && t.screen.row(1) == "no newline" &&
               t.screen.row(2) == "    ● bash  ls -la" && is_spinner_line(t.screen.row(3), "Running bash...");
    })) << t.screen.row(0)
        << "|" << t.screen.row(1) << "|" << t.screen.row(2) << "|" << t.screen.row(3);
    t.renderer.stop_spinner();
    EXPECT_TRUE(t.screen.wait_until([&] { return t.screen.row(3).empty(); }));
    EXPECT_EQ(t.screen.row(2), "    ● bash  ls -la");
}

const char* kAnswer = R"(## Result

| Name | Value |
|------|------:|
| alpha | 1 |
| beta | 22 |

```python
def f(x):
    return x * 2
```

Done.)";

TEST(RichOutputScreen, StreamedAnswerIsLiveThenPrintedOnce) {
    Terminal t(30, 60);
    t.renderer.start_spinner("Thinking...", "orchestrator");
    ASSERT_TRUE(t.screen.wait_until([&] { return !t.screen.row(0).empty(); }));
    t.renderer.stop_spinner();
    t.renderer.start_streaming();
    const std::string answer = kAnswer;
    const std::size_t half = answer.find("```python");
    for (std::size_t i = 0; i < half; i += 5)
        t.renderer.append_text(answer.substr(i, std::min<std::size_t>(5, half - i)));
    // While streaming, the table received so far is drawn.
    ASSERT_TRUE(t.screen.wait_until([&] { return t.screen.row(3) == "  ┃ Name  ┃ Value ┃"; }))
        << t.screen.row(0) << "\n"
        << t.screen.row(3);
    EXPECT_FALSE(t.screen.cursor_visible());
    for (std::size_t i = half; i < answer.size(); i += 5) t.renderer.append_text(answer.substr(i, 5));
    ASSERT_TRUE(t.screen.wait_until([&] { return count_rows(t.screen.rows(), "return x * 2") == 1; }));
    t.renderer.stop_streaming();
    t.gate.write("-- end --\n");
    ASSERT_TRUE(t.screen.wait_until([&] { return count_rows(t.screen.rows(), "-- end --") == 1; }));
    std::vector<std::string> rows = t.screen.all_lines();
    const std::vector<std::string> expected = {
        "  Result",
        "",
        "  ┏━━━━━━━┳━━━━━━━┓",
        "  ┃ Name  ┃ Value ┃",
        "  ┡━━━━━━━╇━━━━━━━┩",
        "  │ alpha │     1 │",
        "  │ beta  │    22 │",
        "  └───────┴───────┘",
        "",
        "   def f(x):",
        "       return x * 2",
        "",
        "  Done.",
        "-- end --",
    };
    EXPECT_EQ(rows, expected);
    EXPECT_TRUE(t.screen.cursor_visible());
    // The code block carries a background across its lines.
    VTermScreenCell code = t.screen.cell(9, 4);
    EXPECT_FALSE(VTERM_COLOR_IS_DEFAULT_BG(&code.bg));
}

TEST(RichOutputScreen, TallAnswerIsCutWithAnEllipsisWhileStreaming) {
    Terminal t(8, 40);
    t.renderer.start_streaming();
    for (int i = 1; i <= 30; ++i) t.renderer.append_text("- line " + std::to_string(i) + "\n");
    ASSERT_TRUE(t.screen.wait_until([&] { return common::strip(t.screen.row(6)) == "..."; })) << t.screen.row(6);
    EXPECT_EQ(t.screen.row(0), "   • line 1");
    EXPECT_EQ(t.screen.row(5), "   • line 6");
    t.renderer.stop_streaming();
    t.gate.write("-- end --\n");
    ASSERT_TRUE(t.screen.wait_until([&] { return count_rows(t.screen.rows(), "-- end --") == 1; }));
    std::vector<std::string> all = t.screen.all_lines();
    ASSERT_EQ(all.size(), 31u);
    EXPECT_EQ(all.front(), "   • line 1");
    EXPECT_EQ(all[29], "   • line 30");
    EXPECT_EQ(count_rows(all, "..."), 0);
}

// The pieces of `shown` (the answer's visible form) in rows of `columns`,
// each after the two-column margin.
std::vector<std::string> margin_rows(const std::string& shown, std::size_t columns) {
    std::vector<std::string> rows;
    const std::u32string text = common::to_u32(shown);
    for (std::size_t at = 0; at < text.size(); at += columns)
        rows.push_back("  " + common::to_utf8(text.substr(at, columns)));
    return rows;
}

// The live region's rows are `expected`, with the cursor on the empty row below them.
bool shows_live_rows(const PtyScreen& screen, const std::vector<std::string>& expected) {
    std::vector<std::string> rows = screen.rows();
    rows.resize(expected.size() + 1);
    std::vector<std::string> live = expected;
    live.emplace_back();
    return rows == live;
}

// The stream ends and its answer, printed, takes the live region's place: the
// terminal holds `expected` and what comes next, nothing of the region left behind.
void expect_printed_in_place(Terminal& t, const std::vector<std::string>& expected) {
    t.renderer.stop_streaming();
    t.gate.write("-- end --\n");
    ASSERT_TRUE(t.screen.wait_until([&] { return count_rows(t.screen.rows(), "-- end --") == 1; }));
    std::vector<std::string> printed = expected;
    printed.push_back("-- end --");
    EXPECT_EQ(t.screen.all_lines(), printed);
}

// A long run without blanks holding colour codes: the live region wraps it by
// the columns the codes are shown in, so no row spills over the 40 columns
// (a spilled row would show as a row of its own), and when the region gives way
// to the printed answer nothing of it stays behind.
TEST(RichOutputScreen, EscapesInALongRunKeepEveryRowInsideTheWidth) {
    Terminal t(20, 40);
    std::string answer;
    for (int i = 0; i < 6; ++i) answer += "red\x1b[31mRED\x1b[0mplain" + std::to_string(i);
    const std::string shown = common::terminal_safe(answer);
    const std::vector<std::string> expected = margin_rows(shown, 38);
    ASSERT_GE(expected.size(), 4u);
    t.renderer.start_streaming();
    const std::size_t half = answer.size() / 2;
    // Chunks of seven bytes cut the codes apart.
    for (std::size_t i = 0; i < half; i += 7)
        t.renderer.append_text(answer.substr(i, std::min<std::size_t>(7, half - i)));
    ASSERT_TRUE(t.screen.wait_until([&] { return t.screen.row(0) == expected[0] && !t.screen.row(1).empty(); }))
        << common::join(t.screen.rows(), "\n");
    for (std::size_t i = half; i < answer.size(); i += 7) t.renderer.append_text(answer.substr(i, 7));
    ASSERT_TRUE(t.screen.wait_until([&] { return shows_live_rows(t.screen, expected); }))
        << common::join(t.screen.rows(), "\n");
    expect_printed_in_place(t, expected);
}

// An answer of accented letters, each an "e" and a combining accent, streamed in
// pieces that part letters from their accents: every row of the live region
// stays one row of the terminal, each accent on its letter's cell, and the
// printed answer takes the region's place with nothing of it left behind.
TEST(RichOutputScreen, AccentsStayWithTheirLettersAndLeaveNoRowsBehind) {
    Terminal t(20, 40);
    const std::string accented = "e\u0301";
    std::string answer;
    for (int i = 0; i < 200; ++i) answer += accented;
    // 38 columns after the margin; an accent may not follow the last one, so 37 a row.
    std::vector<std::string> expected;
    for (int left = 200; left > 0; left -= 37) {
        std::string row = "  ";
        for (int i = 0; i < std::min(left, 37); ++i) row += accented;
        expected.push_back(row);
    }
    t.renderer.start_streaming();
    // Three characters a piece: every other piece ends on a letter whose accent comes next.
    const std::u32string characters = common::to_u32(answer);
    for (std::size_t i = 0; i < characters.size(); i += 3)
        t.renderer.append_text(common::to_utf8(characters.substr(i, 3)));
    ASSERT_TRUE(t.screen.wait_until([&] { return shows_live_rows(t.screen, expected); }))
        << common::join(t.screen.rows(), "\n");
    for (int r = 0; r + 1 < static_cast<int>(expected.size()); ++r) {
        const VTermScreenCell last = t.screen.cell(r, 2 + 36);
        EXPECT_EQ(last.chars[0], U'e');
        EXPECT_EQ(last.chars[1], 0x301u) << "row " << r;
    }
    expect_printed_in_place(t, expected);
}

// Answers that are one cluster far wider than the terminal (Hangul leading
// jamo join one another, emoji joined by zero-width joiners), streamed in pieces
// at a width of 40: every row, live and printed, starts after the margin and
// stays within the 40 columns, and the printed answer takes the live region's
// place with nothing of it left behind.
TEST(RichOutputScreen, ClustersWiderThanTheTerminalAreCutIntoRowsOfItsWidth) {
    struct Case {
        const char* name;
        std::string glyph;
        std::string joiner;
        int count;
        std::size_t rows;  // 19 glyphs of two columns a row after the margin
    };
    for (const Case& c :
         {Case{"leading jamo", "\u1100", "", 100, 6}, Case{"joined emoji", "\U0001F468", "\u200D", 60, 4}}) {
        SCOPED_TRACE(c.name);
        Terminal t(20, 40);
        std::string answer;
        for (int i = 0; i < c.count; ++i) answer += (i ? c.joiner : "") + c.glyph;
        const auto answer_rows = [&](const std::vector<std::string>& lines) {
            std::size_t rows = 0;
            for (const std::string& line : lines) {
                if (line.find(c.glyph) == std::string::npos) continue;
                ++rows;
                EXPECT_EQ(line.rfind("  " + c.glyph, 0), 0u) << line;
                EXPECT_LE(common::display_width(line), 40u) << line;
            }
            return rows;
        };
        t.renderer.start_streaming();
        const std::u32string characters = common::to_u32(answer);
        for (std::size_t i = 0; i < characters.size(); i += 3)
            t.renderer.append_text(common::to_utf8(characters.substr(i, 3)));
        ASSERT_TRUE(t.screen.wait_until([&] {
            const std::vector<std::string> rows = t.screen.rows();
            return std::count_if(rows.begin(), rows.end(), [&](const std::string& row) {
                       return row.rfind("  " + c.glyph, 0) == 0;
                   }) == static_cast<long>(c.rows);
        })) << common::join(t.screen.rows(), "\n");
        EXPECT_EQ(answer_rows(t.screen.rows()), c.rows);
        t.renderer.stop_streaming();
        t.gate.write("-- end --\n");
        ASSERT_TRUE(t.screen.wait_until([&] { return count_rows(t.screen.rows(), "-- end --") == 1; }));
        const std::vector<std::string> all = t.screen.all_lines();
        EXPECT_EQ(answer_rows(all), c.rows);
        ASSERT_EQ(all.size(), c.rows + 1) << common::join(all, "\n");
        EXPECT_EQ(all.back(), "-- end --");
    }
}

TEST(RichOutputScreen, AnswerNotPersistedLeavesNothing) {
    Terminal t(10, 40);
    t.renderer.start_streaming();
    t.renderer.append_text("partial answer");
    ASSERT_TRUE(t.screen.wait_until([&] { return t.screen.row(0) == "  partial answer"; }));
    t.renderer.stop_streaming(false);
    t.gate.write("next\n");
    ASSERT_TRUE(t.screen.wait_until([&] { return t.screen.row(0) == "next"; }));
    EXPECT_EQ(t.screen.all_lines(), std::vector<std::string>{"next"});
}

TEST(RichOutputScreen, PanelAndToolLine) {
    Terminal t(12, 40);
    t.renderer.print_tool_call("read", "notes.txt");
    t.renderer.print_tool_result_panel("Vision Analysis", "A cat on a mat.", std::nullopt, false);
    t.renderer.print_error_panel("Stream Error", "Failed after 3 attempts");
    ASSERT_TRUE(t.screen.wait_until([&] { return t.screen.row(10).find("╰") != std::string::npos; }));
    EXPECT_EQ(t.screen.row(0), "    ● read  notes.txt");
    EXPECT_EQ(t.screen.column_of(0, "●"), 4);
    EXPECT_EQ(t.screen.row(1), "  ╭─ Vision Analysis ──────────────────╮");
    EXPECT_EQ(t.screen.row(3), "  │  A cat on a mat.                   │");
    EXPECT_EQ(t.screen.row(6), "  ╭─ Stream Error ─────────────────────╮");
    VTermScreenCell border = t.screen.cell(1, 2);
    EXPECT_FALSE(VTERM_COLOR_IS_DEFAULT_FG(&border.fg));  // the red border of a failure
    EXPECT_TRUE(t.screen.cell(1, 5).attrs.bold);          // the title
}

// ---- the terminal is given back after Ctrl+C ----

void spin_until_interrupted(bool handle_interrupt) {
    if (handle_interrupt) common::install_signal_handlers();
    RichRenderer& r = renderer();
    r.start_spinner("Thinking...", "swarm");
    try {
        while (true) {
            pollfd p{common::interrupt_fd(), POLLIN, 0};
            ::poll(&p, 1, 1000);
            common::check_interrupt();
        }
    } catch (const common::UserInterrupt&) {
        r.force_cleanup();
        print_out("interrupted\n");
    }
}

TEST(RichOutputScreen, CtrlCDuringTheSpinnerRestoresTheTerminal) {
    PtyScreen screen(10, 60, [] { spin_until_interrupted(true); });
    ASSERT_TRUE(screen.wait_until([&] { return is_spinner_line(screen.row(0), "Thinking...  swarm"); }))
        << screen.row(0);
    EXPECT_FALSE(screen.cursor_visible());
    screen.type("\x03");
    EXPECT_TRUE(screen.wait_until([&] { return screen.row(0) == "interrupted" && screen.cursor_visible(); }))
        << screen.row(0) << "|" << screen.row(1);
    EXPECT_EQ(screen.row(1), "");
    EXPECT_EQ(screen.exit_status(), 0);
}

TEST(RichOutputScreen, UnhandledCtrlCStillShowsTheCursor) {
    PtyScreen screen(10, 60, [] { spin_until_interrupted(false); });
    ASSERT_TRUE(screen.wait_until([&] { return is_spinner_line(screen.row(0), "Thinking...  swarm"); }));
    EXPECT_FALSE(screen.cursor_visible());
    screen.type("\x03");
    EXPECT_TRUE(screen.wait_until([&] { return screen.cursor_visible(); }));
    int status = screen.exit_status();
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
}

}  // namespace
}  // namespace vantu::ui
