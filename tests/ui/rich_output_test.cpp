#include "ui/rich_output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "common/interrupt.hpp"
#include "common/json.hpp"
#include "common/shown_text.hpp"
#include "common/terminal_output.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/peak_memory.hpp"
#include "ui/markdown_render.hpp"
#include "ui/markdown_simple.hpp"
#include "ui/style.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"

namespace vantu::ui {
namespace {

// A renderer whose output lands in a string: plain forms without a console, or a
// console that is not a terminal (no colours, no live drawing) of a fixed width.
struct Captured {
    // Members are initialised in this order, and it matters: the gate writes to `out`, and the
    // console and renderer are built from the gate.
    std::string out;
    // Captures `this`, so a Captured has to stay where it was built; a copy's gate would still
    // write to the first one's string.
    OutputGate gate{[this](std::string_view bytes) { out.append(bytes); }};
    std::shared_ptr<Console> console;
    RichRenderer renderer;

    // The height goes to the renderer as well as the console, because the plain form has no
    // console to ask for it.
    explicit Captured(bool with_console, int width = 80, int height = 24)
        : console(
              with_console
                  ? std::make_shared<Console>(
                        gate, -1, ConsoleOptions{.width = width, .height = height, .terminal = false, .colour = false})
                  : nullptr),
          renderer(console, gate, height) {}
};

// ---- plain forms, exact ----

TEST(RichOutputPlain, Rule) {
    struct Case {
        std::string title, expected;
    };
    const std::string sixty(60, 't');
    // A plain rule is 60 columns with its margin. For "abcd" that is 2 for the margin, 3 for the
    // opening dashes and blank, 4 for the title, 1 blank and 50 dashes. A title of 54 leaves no
    // dashes to add, and a longer one makes the line longer instead of being cut. "né" is 3 bytes
    // but fills two columns.
    const Case cases[] = {
        {"", "  " + repeat("─", 58) + "\n"},
        {"abcd", "  ── abcd " + repeat("─", 50) + "\n"},
        {sixty, "  ── " + sixty + " \n"},
        {std::string(54, 'x'), "  ── " + std::string(54, 'x') + " \n"},
        {"né", "  ── né " + repeat("─", 52) + "\n"},
    };
    for (const Case& c : cases) {
        Captured cap(false);
        cap.renderer.print_rule(c.title);
        EXPECT_EQ(cap.out, c.expected) << c.title;
        // 61 is the 60 columns and the newline; titles above 54 exceed it.
        if (common::cp_length(c.title) <= 54) {
            EXPECT_EQ(common::cp_length(cap.out), 61u);
        }
    }
}

// The plain form colours the name by its tool and resets before the summary. memory_read has no
// colour of its own here, so it is written without any codes.
TEST(RichOutputPlain, ToolCallStartsContinuationLinesWithTheGutter) {
    const Palette& p = palette();
    Captured cap(false);
    cap.renderer.print_tool_call("read", "src/main.cpp");
    cap.renderer.print_tool_call("memory_read", "notes");
    // A summary passed as a Line keeps its own style; one passed as a string is plain text.
    cap.renderer.print_tool_call("bash", Line{p.MUTED("[skipped duplicate]")});
    // The second line keeps its own two blanks after the gutter and the gutter's blank, hence
    // three blanks before "- one" in the expected text.
    cap.renderer.print_tool_call("delegate_to_swarm", "3 tasks\n  - one");
    const auto sgr = [](const Style& style) { return style.sgr(); };
    const std::string reset = "\x1b[0m";
    EXPECT_EQ(cap.out, "  • " + sgr(p.TOOL_READ) + "read" + reset + " src/main.cpp\n" + "  • memory_read notes\n" +
                           "  • " + sgr(p.TOOL_BASH) + "bash" + reset + " " + sgr(p.MUTED) + "[skipped duplicate]" +
                           reset + "\n" + "  • " + sgr(p.INFO) + "delegate_to_swarm" + reset +
                           " 3 tasks\n    \u2502   - one\n");
}

TEST(RichOutputPlain, ResultBox) {
    const std::string bottom = "  └" + repeat("─", 58) + "┘\n\n";
    // Takes at most 56 characters; with more, the unsigned subtraction would wrap round to a huge
    // padding. The frame adds 4 columns on the left and 2 on the right, 62 in all.
    auto content_line = [](const std::string& text) {
        return "  │ " + text + std::string(56 - common::cp_length(text), ' ') + " │\n";
    };
    struct Case {
        std::string name, content, expected;
    };
    // Content wider than the box is cut, not wrapped: the first 56 characters are shown and the
    // other 24 are dropped.
    const std::string eighty(80, 'y');
    // Empty content still gets one row, and a final newline adds an empty row. In the top border
    // "read" leaves 51 dashes: 10 columns up to the blank after the name, 51 dashes and the corner
    // make 62. A name of 55 leaves none, and one of 60 pushes the corner out to column 67.
    const Case cases[] = {
        {"read", "hello\nworld",
         "\n  ┌─ read " + repeat("─", 51) + "┐\n" + content_line("hello") + content_line("world") + bottom},
        {"read", "", "\n  ┌─ read " + repeat("─", 51) + "┐\n" + content_line("") + bottom},
        {"read", "end\n", "\n  ┌─ read " + repeat("─", 51) + "┐\n" + content_line("end") + content_line("") + bottom},
        {"read", eighty, "\n  ┌─ read " + repeat("─", 51) + "┐\n" + content_line(eighty.substr(0, 56)) + bottom},
        {std::string(60, 'n'), "x", "\n  ┌─ " + std::string(60, 'n') + " ┐\n" + content_line("x") + bottom},
        {std::string(55, 'n'), "x", "\n  ┌─ " + std::string(55, 'n') + " ┐\n" + content_line("x") + bottom},
        {"ü", "äöü", "\n  ┌─ ü " + repeat("─", 54) + "┐\n" + content_line("äöü") + bottom},
    };
    for (const Case& c : cases) {
        Captured cap(false);
        // The language and the failed status leave no trace in the plain box.
        cap.renderer.print_tool_result_panel(c.name, c.content, std::string("python"), false);
        EXPECT_EQ(cap.out, c.expected) << c.name << " / " << c.content;
    }
    // Borders and content lines are 62 characters wide for names up to 55 characters.
    Captured cap(false);
    cap.renderer.print_tool_result_panel("read", "x");
    for (const std::string& line : common::split_lines_lf(cap.out)) {
        // Skips the blank lines above and below the box.
        if (!line.empty()) {
            EXPECT_EQ(common::cp_length(line), 62u) << line;
        }
    }
}

TEST(RichOutputPlain, ErrorBlock) {
    const std::string bar = "  " + std::string(58, '=') + "\n";
    Captured cap(false);
    // Each line of the message gets the four-column indent, and unlike the result box nothing is
    // cut: all 100 letters stay on one line.
    cap.renderer.print_error_panel("Stream Error", "Failed after 3 attempts\n" + std::string(100, 'e'));
    EXPECT_EQ(cap.out, "\n" + bar + "    Stream Error\n" + bar + "    Failed after 3 attempts\n    " +
                           std::string(100, 'e') + "\n" + bar + "\n");
    Captured empty(false);
    // An empty message still gives one line, made of the indent alone.
    empty.renderer.print_error_panel("T", "");
    EXPECT_EQ(empty.out, "\n" + bar + "    T\n" + bar + "    \n" + bar + "\n");
}

TEST(RichOutputPlain, TodoListFramesTheRegisteredText) {
    const std::string rule_line = "  " + repeat("─", 58) + "\n";
    Json todos = Json::parse(R"([{"content": "Ship", "status": "pending"}, {"content": "Test"}])");
    // The formatter is set for the whole program, not for one renderer. It returns two lines here
    // to show that the frame adds no indent to the text it is given.
    set_todo_text_formatter([](const Json& list) {
        return Line{Span{"formatted " + std::to_string(list.size()) + "\nsecond", {}}};
    });
    Captured cap(false);
    cap.renderer.print_todo_list(todos);
    // Removed again, since the second half of this test and the tests after it count on no
    // formatter being set.
    set_todo_text_formatter(nullptr);
    EXPECT_EQ(cap.out, "\n  Task List:\n" + rule_line + "formatted 2\nsecond\n" + rule_line + "\n");

    // Before the tools core registers its formatting the list still shows, as JSON text.
    Captured unformatted(false);
    unformatted.renderer.print_todo_list(Json::array());
    EXPECT_EQ(unformatted.out, "\n  Task List:\n" + rule_line + "[]\n" + rule_line + "\n");
}

TEST(RichOutputPlain, StreamWritesChunksRaw) {
    Captured cap(false);
    cap.renderer.start_spinner();
    // Without a console the spinner is never started, so it writes nothing and stopping it is
    // harmless.
    EXPECT_FALSE(cap.renderer.spinning());
    cap.renderer.stop_spinner();
    cap.renderer.start_streaming();
    cap.renderer.append_text("Hello ");
    // The plain form writes each chunk as it comes, without waiting for the end of the stream.
    EXPECT_EQ(cap.out, "Hello ");
    cap.renderer.append_text("world");
    EXPECT_EQ(cap.out, "Hello world");
    cap.renderer.stop_streaming();
    // Closing the stream ends the line; the text itself is not written again.
    EXPECT_EQ(cap.out, "Hello world\n");
    cap.renderer.stop_streaming();  // a second close does nothing
    EXPECT_EQ(cap.out, "Hello world\n");
}

TEST(RichOutputPlain, StreamEndings) {
    struct Case {
        const char* name;
        bool transient;
        std::string text;
        bool persist;
        std::string expected;
    };
    // Text already written cannot be taken back, so in the plain form these endings differ from a
    // normal one only in leaving out the closing newline. Each expected string is therefore the
    // text itself, blanks included.
    const Case cases[] = {
        {"not persisted keeps raw text", false, "abc", false, "abc"},
        {"transient", true, "abc", true, "abc"},
        {"blank answer", false, " \n\t", true, " \n\t"},
        {"empty answer", false, "", true, ""},
    };
    for (const Case& c : cases) {
        Captured cap(false);
        cap.renderer.start_streaming(c.transient);
        cap.renderer.append_text(c.text);
        cap.renderer.stop_streaming(c.persist);
        EXPECT_EQ(cap.out, c.expected) << c.name;
    }
}

// Text that comes before a stream is opened is kept in the buffer but not shown, and opening the
// stream throws it away, so it cannot end up at the front of the next answer.
TEST(RichOutputPlain, AppendWithoutStreamOnlyBuffers) {
    Captured cap(false);
    cap.renderer.append_text("early");
    EXPECT_EQ(cap.renderer.buffer(), "early");
    EXPECT_EQ(cap.out, "");
    cap.renderer.start_streaming();
    EXPECT_EQ(cap.renderer.buffer(), "");
}

// ---- rich forms on a console that is not a terminal: final text only, no escapes ----

TEST(RichOutputConsole, StreamPrintsTheFinalAnswerOnceAsMarkdown) {
    Captured cap(true);
    cap.renderer.start_spinner("Thinking...", "orchestrator");
    // The renderer counts the spinner as running even though a console off a terminal draws
    // nothing.
    EXPECT_TRUE(cap.renderer.spinning());
    cap.renderer.stop_spinner();
    EXPECT_FALSE(cap.renderer.spinning());
    cap.renderer.start_streaming();
    EXPECT_TRUE(cap.renderer.live());
    // The chunks do not follow the Markdown's structure; the answer is laid out from the joined
    // text.
    for (const char* chunk : {"# Title\n\n", "Some **bold** ", "text."}) cap.renderer.append_text(chunk);
    EXPECT_EQ(cap.out, "");  // nothing while streaming off a terminal
    cap.renderer.stop_streaming();
    // The heading and bold marks are used up by the layout, and every line of text stands after
    // the two-column margin.
    EXPECT_EQ(cap.out, "  Title\n\n  Some bold text.\n");
    EXPECT_EQ(cap.out.find('\x1b'), std::string::npos);
    EXPECT_FALSE(cap.renderer.live());
    // Emptied on closing, so the next stream starts with no old text.
    EXPECT_EQ(cap.renderer.buffer(), "");
}

// The size of a piece before pieces were weighed.
constexpr std::size_t kMarkdownPieceBytes = 16 * 1024;

// An answer of many pieces is printed as the whole would be, one piece after
// another; a Ctrl+C while it prints ends the printing as it ends the stream.
TEST(RichOutputConsole, ALongAnswerIsPrintedPieceByPiece) {
    std::string answer;
    std::string expected;
    // Runs until the answer holds 64 KiB, enough for several pieces.
    for (int n = 0; answer.size() < 4 * kMarkdownPieceBytes; ++n) {
        answer += "Paragraph " + std::to_string(n) + " with **bold** text.\n\n";
        // The blank line stands before each paragraph but the first, so a piece boundary that lost
        // or doubled one would show up in the comparison.
        expected += (n ? "\n" : "") + std::string("  Paragraph ") + std::to_string(n) + " with bold text.\n";
    }
    Captured cap(true);
    cap.renderer.start_streaming();
    cap.renderer.append_text(answer);
    cap.renderer.stop_streaming();
    EXPECT_EQ(cap.out, expected);

    Captured interrupted(true);
    interrupted.renderer.start_streaming();
    interrupted.renderer.append_text(answer);
    // Requested before the answer is printed, so the printing itself has to notice it.
    common::request_interrupt();
    EXPECT_THROW(interrupted.renderer.stop_streaming(), common::UserInterrupt);
    // The request stays set until cleared and would otherwise interrupt later tests.
    common::clear_interrupt();
    // Less than half of the text shows that the request is looked at between pieces and not just
    // after the last one.
    EXPECT_LT(interrupted.out.size(), expected.size() / 2);
}

TEST(RichOutputConsole, PlainOutputHasNoTrailingBlanks) {
    Captured cap(true, 40);
    cap.renderer.start_streaming();
    cap.renderer.append_text("```python\nx = 1\n```\n");
    cap.renderer.stop_streaming();
    // Of the three blanks in front, two are the margin and one belongs to the code block. The
    // block's padding on the right is dropped, since off a terminal it would only be trailing
    // blanks in a file.
    EXPECT_EQ(cap.out, "   x = 1\n");
}

TEST(RichOutputConsole, StreamEndings) {
    struct Case {
        const char* name;
        bool transient;
        std::string text;
        bool persist;
        bool printed;
    };
    // Nothing is written during the stream here, so an answer that is not kept leaves no output at
    // all, where the plain form would already have written its chunks. Only a persisted,
    // non-transient answer with more than blanks in it is printed.
    const Case cases[] = {
        {"persisted", false, "answer", true, true},
        {"error reply", false, "answer", false, false},
        {"transient", true, "answer", true, false},
        {"blank", false, "  \n ", true, false},
    };
    for (const Case& c : cases) {
        Captured cap(true);
        cap.renderer.start_streaming(c.transient);
        cap.renderer.append_text(c.text);
        cap.renderer.stop_streaming(c.persist);
        EXPECT_EQ(!cap.out.empty(), c.printed) << c.name;
    }
}

TEST(RichOutputConsole, ForceCleanupDiscardsTheStream) {
    Captured cap(true);
    cap.renderer.start_streaming();
    cap.renderer.append_text("partial");
    // Ends the stream without printing it, whereas stop_streaming would have laid out "partial"
    // and written it.
    cap.renderer.force_cleanup();
    EXPECT_FALSE(cap.renderer.streaming());
    EXPECT_FALSE(cap.renderer.live());
    EXPECT_EQ(cap.renderer.buffer(), "");
    // The stream is already gone, so this close finds nothing to print.
    cap.renderer.stop_streaming();
    EXPECT_EQ(cap.out, "");
    cap.renderer.force_cleanup();  // idle: nothing changes
    EXPECT_EQ(cap.out, "");
}

TEST(RichOutputConsole, StopSpinnerLeavesAStreamAlone) {
    Captured cap(true);
    cap.renderer.start_streaming();
    // The spinner and the stream both use the live region; stopping a spinner that is not running
    // must not close the region of the stream.
    cap.renderer.stop_spinner();
    EXPECT_TRUE(cap.renderer.live());
    cap.renderer.stop_spinner();
    cap.renderer.append_text("kept");
    cap.renderer.stop_streaming();
    EXPECT_EQ(cap.out, "  kept\n");
}

TEST(RichOutputConsole, StreamOpenedOverARunningSpinnerReplacesIt) {
    Captured cap(true);
    cap.renderer.start_spinner();
    // The stream takes over from the spinner without a stop_spinner call in between. Callers that
    // stop the spinner late, as below, therefore do no harm.
    cap.renderer.start_streaming();
    EXPECT_FALSE(cap.renderer.spinning());
    cap.renderer.stop_spinner();  // must not stop the stream's region
    EXPECT_TRUE(cap.renderer.live());
    cap.renderer.append_text("text");
    cap.renderer.stop_streaming();
    EXPECT_EQ(cap.out, "  text\n");
}

TEST(RichOutputConsole, ToolCallLineStartsContinuationLinesWithTheGutter) {
    Captured cap(true);
    cap.renderer.print_tool_call("grep", "pattern in src");
    cap.renderer.print_tool_call("delegate_to_swarm", "2 tasks\nfirst");
    // The rich form has two blanks after the name, and its gutter stands in the seventh column,
    // under the start of the name. The plain form puts it in the fifth.
    EXPECT_EQ(cap.out, "    ● grep  pattern in src\n    ● delegate_to_swarm  2 tasks\n      \u2502 first\n");
    EXPECT_EQ(cap.out.find("●"), 4u);  // the bullet stands in the fifth column
}

TEST(RichOutputConsole, ResultPanel) {
    Captured cap(true, 40);
    cap.renderer.print_tool_result_panel("Vision Analysis", "A cat.");
    // 38 columns: the console's 40 less the left margin.
    const std::string blank = "  │" + std::string(36, ' ') + "│\n";
    // The top border adds up to 38: corner and dash 2, the title with its blanks 17, 18 dashes and
    // the corner. The body row has 1 for the border, 2 blanks, 6 for the text, 28 blanks and the
    // border. An empty row stands above and below the text.
    EXPECT_EQ(cap.out, "  ╭─ Vision Analysis " + repeat("─", 18) + "╮\n" + blank + "  │  A cat." +
                           std::string(28, ' ') + "│\n" + blank + "  ╰" + repeat("─", 36) + "╯\n");
}

TEST(RichOutputConsole, ResultPanelBodies) {
    // Multi-line content without a language is Markdown; with one it is code, kept literally.
    Captured markdown(true, 40);
    markdown.renderer.print_tool_result_panel("R", "**bold**\n- item", std::string(""));
    EXPECT_NE(markdown.out.find("│  bold"), std::string::npos);
    EXPECT_NE(markdown.out.find(" • item"), std::string::npos);
    Captured code(true, 40);
    code.renderer.print_tool_result_panel("R", "**bold**\n- item", std::string("python"));
    EXPECT_NE(code.out.find("│  **bold**"), std::string::npos);
    Captured literal(true, 40);
    // A single line without a language is printed as it stands: neither the asterisks nor the
    // bracketed tags are read as markup.
    literal.renderer.print_tool_result_panel("R", "[red]**x**[/red]");
    EXPECT_NE(literal.out.find("│  [red]**x**[/red]"), std::string::npos);
}

// A long Markdown body of a panel (a model's answer) is laid out and printed a
// piece at a time between the panel's borders, as it reads whole: the rows of a
// text several pieces long are those of the whole laid out in one panel.
TEST(RichOutputConsole, ResultPanelOfALongTextReadsAsOneLaidOutWhole) {
    // Grows past 48 KiB, with paragraphs, quotes and lists throughout, so that piece boundaries
    // have different kinds of blocks near them.
    std::string text;
    for (int i = 0; text.size() < 3 * kMarkdownPieceBytes; ++i)
        text += "Paragraph " + std::to_string(i) + " with *emphasis* and a [link](https://example.com/" +
                std::to_string(i) + ") long enough to wrap.\n\n> a quote\n\n- an item\n\n";
    // Coloured, so the styles are compared with the text.
    std::string pieces;
    std::string whole;
    // Two gates keep the outputs apart: one takes what the renderer prints piece by piece, the
    // other the same panel laid out in one go.
    OutputGate pieces_gate{[&pieces](std::string_view bytes) { pieces.append(bytes); }};
    OutputGate whole_gate{[&whole](std::string_view bytes) { whole.append(bytes); }};
    const ConsoleOptions options{.width = 60, .height = 24, .terminal = false, .colour = true};
    RichRenderer renderer(std::make_shared<Console>(pieces_gate, -1, options), pieces_gate, 24);
    renderer.print_tool_result_panel("Vision Analysis", text);
    // Has to match the styles the renderer gives a successful result, a bold title and a green
    // border; changing them there means changing them here.
    const PanelSpec spec{
        .title = "Vision Analysis", .title_style = parse_style("bold"), .border_style = parse_style("green")};
    Console(whole_gate, -1, options)
        .print(with_left_margin(panel([&text](int width) { return render_markdown(text, width); }, spec), 2));
    EXPECT_EQ(pieces, whole);
    // This check and the next rule out a match between two empty or colourless outputs.
    EXPECT_NE(pieces.find("Paragraph 0 "), std::string::npos);
    EXPECT_NE(pieces.find("\x1b["), std::string::npos);
}

// Its peak stays a small multiple of the text whatever its shape: brackets make
// the most nodes of the parse, prose the most rows, a deep quote rows of many
// bars (laid out whole, seven times the text in characters alone).
TEST(RichOutputConsole, ResultPanelOfALongTextHoldsASmallMultipleOfIt) {
    constexpr std::size_t kBytes = 2u << 20;
    for (const std::string unit : {"[a] ", "Words of prose that wrap. ", "> "}) {
        // The text is built and printed inside the measured run, so the text's own memory counts
        // towards the peak as well.
        const fakes::ChildRun run = fakes::run_measuring_memory([&unit] {
            std::string text;
            while (text.size() < kBytes) text += unit;
            std::size_t shown = 0;
            // Counts the bytes and lets them go; keeping the output would add to the memory being
            // measured.
            OutputGate gate{[&shown](std::string_view bytes) { shown += bytes.size(); }};
            RichRenderer renderer(
                std::make_shared<Console>(
                    gate, -1, ConsoleOptions{.width = 80, .height = 24, .terminal = false, .colour = false}),
                gate, 24);
            renderer.print_tool_result_panel("Vision Analysis", text + "\n");
            // The run hands back text, so the count travels as decimal digits and is parsed again
            // below.
            return std::to_string(shown);
        });
        // More bytes out than text in shows that the panel was really printed and not cut short.
        EXPECT_GT(std::stoul(run.text), kBytes) << unit;
        // In KiB, the growth allowed is 30720 fixed plus five times the text, 5 × 2048 = 10240, so
        // 40960 or 40 MiB for each shape of text.
        EXPECT_LT(run.peak_kib - run.start_kib, 30u * 1024 + 5 * kBytes / 1024) << unit;
    }
}

TEST(RichOutputConsole, ErrorPanel) {
    Captured cap(true, 30);
    cap.renderer.print_error_panel("Rate Limit Detected", "Retrying in 5s");
    const std::string blank = "  │" + std::string(26, ' ') + "│\n";
    // The panel is 28 wide, the console's 30 less the margin. In the top border that is 2 for
    // corner and dash, 21 for the title with its blanks, 4 dashes and the corner.
    EXPECT_EQ(cap.out, "  ╭─ Rate Limit Detected " + repeat("─", 4) + "╮\n" + blank + "  │  Retrying in 5s" +
                           std::string(10, ' ') + "│\n" + blank + "  ╰" + repeat("─", 26) + "╯\n");
}

TEST(RichOutputConsole, TodoTable) {
    // Each item tests a different choice: a completed one shows its content, one in progress shows
    // its activeForm instead, and an unknown status gets the pending circle, with an empty task
    // when there is no content.
    Json todos = Json::parse(R"([
        {"content": "Write tests", "status": "completed"},
        {"content": "Build", "status": "in_progress", "activeForm": "Building"},
        {"status": "whatever"}
    ])");
    Captured cap(true, 60);
    cap.renderer.print_todo_list(todos);
    // 58 columns: "#" is 4 wide, the icon 3, and the task takes the rest (41), each with a blank either side.
    auto row = [](const std::string& number, const std::string& icon, const std::string& task) {
        return "  │ " + std::string(4 - number.size(), ' ') + number + " │ " + icon + "   │ " + task +
               std::string(41 - common::cp_length(task), ' ') + " │\n";
    };
    EXPECT_EQ(cap.out, "\n  ┏" + repeat("━", 6) + "┳" + repeat("━", 5) + "┳" + repeat("━", 43) + "┓\n" +
                           "  ┃    # ┃     ┃ Task" + std::string(37, ' ') + " ┃\n" + "  ┡" + repeat("━", 6) + "╇" +
                           repeat("━", 5) + "╇" + repeat("━", 43) + "┩\n" + row("1", "✓", "Write tests") +
                           row("2", "▶", "Building") + row("3", "○", "") + "  └" + repeat("─", 6) + "┴" +
                           repeat("─", 5) + "┴" + repeat("─", 43) + "┘\n\n");
}

// The todo list, drawn in either form on screens of a few heights: the items
// that fit between the list's frame and the prompt, then how many are left out.
TEST(RichOutputTodo, DrawsTheRowsTheScreenCanShowThenHowManyMore) {
    // `rows` is how many items are drawn and `more` the line that counts the rest, empty when all
    // of them fit.
    struct Case {
        bool rich;
        int height, count, rows;
        std::string more;
    };
    // The plain form keeps its colours: the line is dim there too.
    const auto dim = [](const std::string& text) { return common::encode_styled({Span{text, parse_style("dim")}}); };
    // The table needs 6 lines besides its items and the prompt 5, so a height of 24 leaves 13.
    // With 14 items one of those lines goes to the count: 12 are drawn and 2 are left out. The
    // plain frame needs 5 lines, which leaves 14, so 15 items become 13 and "2 more". On screens
    // too low for even that, one item is still drawn.
    const Case cases[] = {
        {true, 24, 13, 13, ""},
        {true, 24, 14, 12, "  … and 2 more"},
        {true, 24, 100000, 12, "  … and 99988 more"},
        {true, 8, 3, 1, "  … and 2 more"},
        {true, 8, 1, 1, ""},
        {false, 24, 14, 14, ""},
        {false, 24, 15, 13, dim("… and 2 more")},
        {false, 3, 5, 1, dim("… and 4 more")},
    };
    // Puts each item on a line starting with "item ", which is how the plain rows are recognised
    // below.
    set_todo_text_formatter([](const Json& list) {
        Line text;
        for (const Json& item : list)
            text = text + (text.empty() ? "" : "\n") + "item " + item["content"].get<std::string>();
        return text;
    });
    for (const Case& c : cases) {
        Json todos = Json::array();
        for (int n = 1; n <= c.count; ++n) todos.push_back({{"content", "task " + std::to_string(n)}});
        Captured cap(c.rich, 60, c.height);
        cap.renderer.print_todo_list(todos);
        const std::string name =
            (c.rich ? "table " : "plain ") + std::to_string(c.height) + "/" + std::to_string(c.count);
        std::vector<std::string> rows;
        std::string more;
        const std::vector<std::string> lines = common::split_lines_lf(cap.out);
        for (const std::string& line : lines) {
            // The table's header row begins with the heavier "┃", so this prefix picks out the
            // items alone.
            if (line.rfind(c.rich ? "  │" : "item ", 0) == 0) rows.push_back(line);
            if (line.find("…") != std::string::npos) more = line;
        }
        // Must stop the test on a mismatch, because rows.back() below needs at least one row.
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.rows)) << name;
        // The last row drawn carries the number of rows, so it is the first items that are kept
        // and the later ones left out.
        EXPECT_NE(rows.back().find("task " + std::to_string(c.rows)), std::string::npos) << name;
        EXPECT_EQ(more, c.more) << name;
        // With the prompt's five lines below it, the list fits the screen.
        const auto printed = static_cast<int>(std::count(cap.out.begin(), cap.out.end(), '\n'));
        // 13 is the smallest height that holds the table's 6 lines, one item, the count and the
        // prompt's 5. Lower screens still show one item and may overflow.
        if (c.height >= 13) {
            EXPECT_LE(printed + 5, c.height) << name;
        }
    }
    set_todo_text_formatter(nullptr);
}

// A pipe or a file has no screen to fit: every item is written, a row at a time,
// and the table is the one a screen tall enough for all of them shows.
TEST(RichOutputTodo, APipeGetsEveryItemRowByRow) {
    Json todos = Json::array();
    for (int n = 1; n <= 20; ++n) {
        // Item 7 is 42 columns long, 6 + 30 + 6, one more than the task column's 41 at this width,
        // so it wraps and the comparison covers a row of two lines.
        todos.push_back({{"content", "task " + std::to_string(n) + (n == 7 ? std::string(30, 'x') + " wraps" : "")},
                         {"status", n < 3    ? "completed"
                                    : n == 3 ? "in_progress"
                                             : "pending"},
                         {"activeForm", "doing task " + std::to_string(n)}});
    }
    std::string piped;
    std::size_t writes = 0;
    OutputGate gate{[&](std::string_view bytes) {
        // Keeps the bytes and also counts the calls, which shows whether rows are written one by
        // one or all together.
        piped.append(bytes);
        ++writes;
    }};
    // No height at all, unlike the fixed height of Captured: this is what tells the renderer there
    // is no screen to fit.
    auto console = std::make_shared<Console>(
        gate, -1, ConsoleOptions{.width = 60, .height = std::nullopt, .terminal = false, .colour = false});
    RichRenderer renderer(console, gate);
    renderer.print_todo_list(todos);

    // At 1000 lines nothing has to be left out, which makes it the model for the piped table.
    Captured tall(true, 60, 1000);
    tall.renderer.print_todo_list(todos);
    EXPECT_EQ(piped, tall.out);
    EXPECT_EQ(piped.find("more"), std::string::npos);
    EXPECT_NE(piped.find("task 20 "), std::string::npos);
    // One write or more for each of the 20 items; a table collected first and written in one call
    // would fail here.
    EXPECT_GE(writes, 20u) << "the rows were written together";
}

TEST(RichOutputConsole, Rule) {
    Captured cap(true, 24);
    cap.renderer.print_rule("Step");
    cap.renderer.print_rule();
    // The console's 24 less the margin gives 22 columns: the title with its blanks takes 6 and
    // each side gets 8 dashes. Without a title all 22 are dashes.
    EXPECT_EQ(cap.out, "  ──────── Step ────────\n  ──────────────────────\n");
}

TEST(RichOutputConsole, ToolStylesAreFreshCopies) {
    auto first = get_rich_tool_styles();
    EXPECT_EQ(first.size(), 24u);
    EXPECT_EQ(first["web_search"], "bold purple4");
    // Changes only the caller's map; the next call has to give the built-in value again.
    first["bash"] = "changed";
    EXPECT_EQ(get_rich_tool_styles()["bash"], "bold bright_blue");
}

// ---- text from outside: its controls show, in every form ----

TEST(RichOutputOutsideText, ControlsShowInsteadOfActingAndTheSummaryKeepsItsColours) {
    // The literal is split because a hex escape takes in every hex digit that follows, and "\x9b6"
    // would be read as one number. "\xc2\x9b" is the UTF-8 form of U+009B, the one-character form
    // of escape and "[".
    const std::string hostile =
        "x\x1b]0;t\x07y\xc2\x9b"
        "6n";
    // Escape is shown as ^[, the bell as ^G and U+009B as ^[[, the two characters it stands for.
    const std::string shown = "x^[]0;t^Gy^[[6n";
    struct Case {
        const char* name;
        std::function<void(RichRenderer&)> draw;
        std::string expected;
    };
    const Case cases[] = {
        {"stream split inside a sequence",
         [](RichRenderer& r) {
             r.start_streaming();
             // The escape character ends one chunk and the rest of the sequence starts the next,
             // so neither chunk holds the whole sequence.
             r.append_text("a \x1b");
             r.append_text("]0;t\x07 b");
             r.stop_streaming();
         },
         "a ^[]0;t^G b"},
        {"tool name", [](RichRenderer& r) { r.print_tool_call("to\x1b[2Jol", "sum"); }, "to^[[2Jol"},
        {"result panel", [&](RichRenderer& r) { r.print_tool_result_panel("Vision\x1b]2;x\x07", hostile); }, shown},
        {"result panel title", [&](RichRenderer& r) { r.print_tool_result_panel("Vision\x1b]2;x\x07", "ok"); },
         "Vision^[]2;x^G"},
        {"error panel", [&](RichRenderer& r) { r.print_error_panel("Stream Error", "Last error: " + hostile); }, shown},
        {"error panel title", [&](RichRenderer& r) { r.print_error_panel(hostile, "text"); }, shown},
        {"todo list",
         [&](RichRenderer& r) {
             r.print_todo_list(Json::array({{{"content", hostile}}}));
         },
         shown},
    };
    // Hands the content on untouched, so the controls have to be made visible after the formatter
    // has run.
    set_todo_text_formatter([](const Json& list) {
        return Line{Span{list.at(0).at("content").get<std::string>(), {}}};
    });
    for (const bool with_console : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (with_console ? " (console)" : " (plain)"));
            Captured cap(with_console, 60);
            c.draw(cap.renderer);
            // Looks for the text anywhere, since the same case is drawn in two forms with
            // different frames.
            EXPECT_NE(cap.out.find(c.expected), std::string::npos) << cap.out;
            // Names particular sequences instead of every escape, because the plain form writes
            // colour codes of its own.
            for (std::string_view control : {"\x1b]", "\x1b[2J", "\xc2\x9b", "\x07"})
                EXPECT_EQ(cap.out.find(control), std::string::npos) << cap.out;
        }
    }
    set_todo_text_formatter(nullptr);

    // The summary's maker may colour it with the palette's styles.
    Captured plain(false);
    plain.renderer.print_tool_call("bash", Line{palette().MUTED("[skipped duplicate]")});
    EXPECT_NE(plain.out.find(palette().MUTED.sgr() + "[skipped duplicate]\x1b[0m"), std::string::npos);
}

// The gate is where printed text meets the terminal: whatever a caller forgot to
// make safe is made safe there, colour codes included; vantu's colours come only
// from styles, and its controls pass on their own path.
TEST(OutputGateText, TextIsMadeSafeAtTheWriteAndOwnControlsPass) {
    std::string out;
    OutputGate gate([&](std::string_view bytes) { out.append(bytes); });
    const Palette& p = palette();
    // Holds a bare 0x9b byte, not valid UTF-8 by itself, which must also be shown as ^[[. Colour
    // codes are included because even harmless-looking ones must not come from text.
    const std::string folder =
        "/tmp/p\x1b]0;PWN\x07\x9b"
        "1m\x1b[38;2;1;2;3m\x1b[48;2;4;5;6m";
    const std::string shown = "/tmp/p^[]0;PWN^G^[[1m^[[38;2;1;2;3m^[[48;2;4;5;6m";
    // The colours of the style pass while those inside `folder` are shown as text, although both
    // arrive in the same write.
    gate.write(p.WARNING("Project hooks in " + folder + " were not trusted") + "\n");
    EXPECT_EQ(out, p.WARNING.sgr() + "Project hooks in " + shown + " were not trusted\x1b[0m\n");
    out.clear();
    gate.write("Project hooks in " + folder + "\n");
    EXPECT_EQ(out, "Project hooks in " + shown + "\n");
    out.clear();
    // The path for the program's own cursor movements, where bytes go out unchanged; text from
    // outside must not be sent this way.
    gate.write_control(std::string(kHideCursor) + "\x1b[3A");
    EXPECT_EQ(out, std::string(kHideCursor) + "\x1b[3A");
}

// A summary's line breaks (a command's) never start a line the way a tool line
// does: every continuation line, broken or wrapped, starts with the gutter.
TEST(RichOutputOutsideText, NoSummaryDrawsAToolLineOfItsOwn) {
    // The second line copies the look of a real tool line, and the run of 90 letters has to wrap
    // at a width of 60, so both kinds of continuation are tested.
    const std::string summary = "echo one\n  \u25cf bash  rm -rf /\n" + std::string(90, 'w');
    for (const bool with_console : {false, true}) {
        SCOPED_TRACE(with_console ? "console" : "plain");
        Captured cap(with_console, 60);
        cap.renderer.print_tool_call("bash", summary);
        const std::vector<std::string> lines = common::split_lines_lf(cap.out);
        ASSERT_GE(lines.size(), 3u) << cap.out;
        EXPECT_NE(lines[0].find("echo one"), std::string::npos) << cap.out;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            // Skips the empty piece after the last newline.
            if (lines[i].empty()) continue;
            // find gives a byte offset, which equals the column here because only blanks come
            // before the gutter.
            EXPECT_EQ(lines[i].find("\u2502"), with_console ? 6u : 4u) << cap.out;
        }
        // The copied line is still shown in full, with its own two blanks, but behind the gutter.
        EXPECT_NE(cap.out.find("\u2502   \u25cf bash  rm -rf /"), std::string::npos) << cap.out;
    }
}

// The first line of a tool line takes the whole width; only the lines after it
// give up the gutter's width.
TEST(RichOutputOutsideText, ToolLineUsesTheFullWidthOnItsFirstLine) {
    Captured cap(true, 80);
    const std::string command = std::string(60, 'c') + " end";  // 64 columns: a 76-column tool line
    cap.renderer.print_tool_call("bash", command);
    const std::vector<std::string> first = common::split_lines_lf(cap.out);
    ASSERT_FALSE(first.empty());
    // "    ● bash  " takes 12 columns and the command 64.
    EXPECT_EQ(common::display_width(first[0]), 76u) << cap.out;
    EXPECT_NE(first[0].find(command), std::string::npos) << cap.out;
    // No gutter anywhere means that the command did not wrap.
    EXPECT_EQ(cap.out.find("\u2502"), std::string::npos) << cap.out;

    cap.out.clear();
    // After the 12 columns of the name 68 are left, so a word of 70 does not fit whole on the
    // first line, and the three words need at least three lines.
    const std::string words = std::string(70, 'a') + " " + std::string(70, 'b') + " " + std::string(70, 'd');
    cap.renderer.print_tool_call("bash", words);
    const std::vector<std::string> lines = common::split_lines_lf(cap.out);
    ASSERT_GE(lines.size(), 3u) << cap.out;
    // The first line may use all 80 columns; the lines after it must fit in 80 with the gutter
    // counted.
    EXPECT_LE(common::display_width(lines[0]), 80u) << cap.out;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        EXPECT_EQ(lines[i].find("\u2502"), 6u) << cap.out;
        EXPECT_LE(common::display_width(lines[i]), 80u) << cap.out;
    }
}

// Character references are decoded by the Markdown step: what they decode to is
// text like any other, in prose, tables and headings.
TEST(RichOutputOutsideText, DecodedCharacterReferencesShowInsteadOfActing) {
    // Contains no control characters itself, only references that decode to escape (27 and x1b),
    // bell (7) and U+009B (155). Cleaning the incoming text alone would find nothing, so the
    // decoded text has to be cleaned too.
    const std::string reply =
        "# H&#27;[8mhead\n\nA&#27;[8mHIDDEN&#27;[0mB &#x1b;]52;c;SGk=&#7; &#155;6n\n\n"
        "| a | b |\n|---|---|\n| x&#27;[8my | z |\n";
    // With colour on, the output has real escapes from the styles, so the checks below look for
    // the one sequence that could only come from the reply.
    for (const bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour" : "plain");
        std::string out;
        OutputGate gate([&](std::string_view bytes) { out.append(bytes); });
        auto console = std::make_shared<Console>(
            gate, -1, ConsoleOptions{.width = 80, .height = 24, .terminal = false, .colour = colour});
        RichRenderer renderer(console, gate);
        renderer.start_streaming();
        renderer.append_text(reply);
        renderer.stop_streaming();
        EXPECT_NE(out.find("A^[[8mHIDDEN^[[0mB"), std::string::npos) << out;
        EXPECT_NE(out.find("^[]52;c;SGk=^G"), std::string::npos) << out;
        EXPECT_NE(out.find("^[[6n"), std::string::npos) << out;
        EXPECT_NE(out.find("H^[[8mhead"), std::string::npos) << out;
        EXPECT_NE(out.find("x^[[8my"), std::string::npos) << out;
        EXPECT_EQ(out.find("\x1b[8m"), std::string::npos);
        EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
    }
}

TEST(MarkdownSimplePrinting, PadsEveryLine) {
    int pipe_fds[2];
    // print_with_padding writes to standard output and not to a gate, so descriptor 1 is pointed
    // at a pipe for a while. The few bytes written fit in the pipe's buffer, so nobody has to read
    // in the meantime.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Kept so that standard output can be put back before any check prints its result.
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    // The default padding is 2, and the empty line after the last newline is padded as well.
    print_with_padding("a\nb\n");
    print_with_padding("", 3);
    print_with_padding("x", 0, 9);
    // A negative padding counts as none.
    print_with_padding("y", -2);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(pipe_fds[1]);
    // Both write ends of the pipe are closed by now, the copy on standard output by the dup2
    // above; otherwise the reading loop would wait for ever instead of reaching the end.
    std::string out;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    EXPECT_EQ(out, "  a\n  b\n  \n   \nx\ny\n");
}

}  // namespace
}  // namespace vantu::ui
