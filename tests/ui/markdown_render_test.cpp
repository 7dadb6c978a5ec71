#include "ui/markdown_render.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fakes/peak_memory.hpp"
#include "ui/markdown_depth.hpp"
#include "ui/markdown_pieces.hpp"
#include "ui/syntax.hpp"

namespace vantu::ui {
namespace {

std::vector<std::string> plain(const Lines& lines) {
    std::vector<std::string> out;
    for (const Line& line : lines) out.push_back(plain_text(line));
    return out;
}

const char* kSample = R"(# Heading

Some *emphasis*, **strong**, ~~gone~~ and `code` with a [link](https://example.com) in a paragraph long enough to wrap.

- first
- second
  - nested
- [x] done

> quoted text

---

| Name | Value |
|:-----|------:|
| alpha | 1 |
| beta | 22 |

```python
def hello(name):
    return "hi" + str(42)  # greet
```
)";

TEST(MarkdownRender, Layout) {
    std::vector<std::string> lines = plain(render_markdown(kSample, 40));
    std::vector<std::string> expected = {
        "Heading",
        "",
        "Some emphasis, strong, gone and code",
        "with a link (https://example.com) in a",
        "paragraph long enough to wrap.",
        "",
        " • first",
        " • second",
        "    • nested",
        " • ☑ done",
        "",
        "▌ quoted text",
        "",
        std::string(),  // the rule, checked below
        "",
        "┏━━━━━━━┳━━━━━━━┓",
        "┃ Name  ┃ Value ┃",
        "┡━━━━━━━╇━━━━━━━┩",
        "│ alpha │     1 │",
        "│ beta  │    22 │",
        "└───────┴───────┘",
        "",
        " def hello(name):                       ",
        "     return \"hi\" + str(42)  # greet     ",
    };
    std::string rule;
    for (int i = 0; i < 40; ++i) rule += "─";
    expected[13] = rule;
    EXPECT_EQ(lines, expected);
}

TEST(MarkdownRender, Styles) {
    Lines lines = render_markdown("# Big\n\n**b** *i* `c` ~~s~~", 40);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0][0].style.bold);
    EXPECT_TRUE(lines[0][0].style.underline);
    const Line& text = lines[2];
    auto style_of = [&](const std::string& word) {
        for (const Span& span : text) {
            if (span.text == word) return span.style;
        }
        ADD_FAILURE() << "no span " << word;
        return Style{};
    };
    EXPECT_TRUE(style_of("b").bold);
    EXPECT_TRUE(style_of("i").italic);
    EXPECT_TRUE(style_of("s").strike);
    EXPECT_FALSE(style_of("c").bg.empty());
}

TEST(MarkdownRender, CodeBlockHasABackgroundAcrossTheWidth) {
    Lines lines = render_markdown("```js\nconst x = 'a'; // note\n```", 30);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(line_width(lines[0]), 30);
    for (const Span& span : lines[0]) EXPECT_FALSE(span.style.bg.empty()) << span.text;
    auto colour_of = [&](const std::string& text) {
        for (const Span& span : lines[0]) {
            if (span.text == text) return span.style.fg;
        }
        return std::string("missing");
    };
    EXPECT_EQ(colour_of("const"), "38;5;197");
    EXPECT_EQ(colour_of("'a'"), "38;5;186");
    EXPECT_EQ(colour_of("// note"), "38;5;242");
    // Highlighting keeps the text and splits it into lines.
    Lines code = highlight_code("a\n\tb\n", "python");
    ASSERT_EQ(code.size(), 2u);
    EXPECT_EQ(plain_text(code[1]), "    b");
}

TEST(MarkdownRender, OrderedListsAlignTheirNumbers) {
    std::string text;
    for (int i = 1; i <= 10; ++i) text += std::to_string(i) + ". item\n";
    std::vector<std::string> lines = plain(render_markdown(text, 40));
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "  1. item");
    EXPECT_EQ(lines[9], " 10. item");
}

TEST(MarkdownRender, NoLineIsWiderThanTheWidth) {
    std::string text = std::string(kSample) + "\n" + std::string(120, 'x') + "\n\n| a | b |\n|---|---|\n| " +
                       std::string(70, 'y') + " | wide wide wide |\n\n```\n" + std::string(90, 'z') + "\n```\n" +
                       "\n- 中文中文中文中文中文中文中文中文中文中文中文中文\n";
    for (int width : {12, 20, 33, 80}) {
        for (const Line& line : render_markdown(text, width)) {
            EXPECT_LE(line_width(line), width) << width << ": " << plain_text(line);
        }
    }
}

TEST(MarkdownRender, EmptyAndBlankTextGiveNoLines) {
    EXPECT_TRUE(render_markdown("", 40).empty());
    EXPECT_TRUE(render_markdown("  \n\n ", 40).empty());
}

TEST(MarkdownRender, UnfinishedMarkdownStillRenders) {
    // A stream cut anywhere is rendered as it stands.
    std::vector<std::string> lines = plain(render_markdown("```python\nprint(1", 20));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], " print(1" + std::string(12, ' '));
    EXPECT_EQ(plain(render_markdown("**bold", 20)), std::vector<std::string>{"**bold"});
}

}  // namespace
}  // namespace vantu::ui

namespace vantu::ui {
namespace {

TEST(MarkdownRender, ControlCharactersAndColourSequencesInTextNeverReachTheScreen) {
    for (const Line& line : render_markdown("```\r\nint a;\r\n\tb();\r\n```\r\n\r\ntext\twith\x07 bell\r\n", 30)) {
        std::string text = plain_text(line);
        EXPECT_EQ(text.find_first_of("\r\t\x07"), std::string::npos) << text;
    }
    // Laid-out text shows its controls, a colour sequence too: a span's colour is its style.
    EXPECT_EQ(plain_text(wrap_line(Line{Span{"\ta\x07"
                                             "b\x1b[1m",
                                             {}}},
                                   20)
                             .at(0)),
              "    a^Gb^[[1m");
    EXPECT_EQ(plain_text(wrap_line(Line{Span{"\x1b]0;t\x1b\\\x1b[?1049h\xc2\x9b"
                                             "6n\x1b[",
                                             {}}},
                                   40)
                             .at(0)),
              "^[]0;t^[\\^[[?1049h^[[6n^[[");
    EXPECT_EQ(plain_text(fold_line(Line{Span{"a\x1b[6nb", {}}}, 40).at(0)), "a^[[6nb");
}

}  // namespace
}  // namespace vantu::ui

namespace vantu::ui {
namespace {

// The size of a piece before pieces were weighed: texts of a few of them are
// long answers of the ordinary kind.
constexpr std::size_t kMarkdownPieceBytes = 16 * 1024;
// A weight of some ten kilobytes of these texts, so a few of them make pieces.
constexpr std::size_t kSmallPieceWeight = 512 * 1024;

// A text longer than a piece is laid out a piece at a time, cut only where no
// block is open: it shows as its blocks laid out one by one would, a fenced block
// holding blank lines, a loose list and a quote of several paragraphs whole.
TEST(MarkdownPieces, ALongTextShowsAsItsBlocksDo) {
    const std::vector<std::string> blocks = {
        "## Step",
        "Some *emphasis* and a paragraph that goes on for a while, long enough to wrap at the width.",
        "```python\ndef f():\n\n    return 1\n\n\n# after blank lines\n```",
        "- first item\n\n- second item, loose\n\n  still the second item",
        "> a quote\n>\n> of two paragraphs",
        "1. one\n2. two",
    };
    std::string text;
    Lines expected;
    for (int round = 0; text.size() < 5 * kMarkdownPieceBytes; ++round) {
        const std::string& block = blocks[static_cast<std::size_t>(round) % blocks.size()];
        text += block + "\n\n";
        if (!expected.empty()) expected.emplace_back();
        for (Line& line : render_markdown(block, 50)) expected.push_back(std::move(line));
    }
    EXPECT_EQ(plain(render_markdown(text, 50)), plain(expected));
    EXPECT_EQ(plain(render_markdown(text, 50, SIZE_MAX, kSmallPieceWeight)), plain(expected));
    std::size_t pieces = 0;
    render_markdown_pieces(
        text, 50, [&](Lines, bool) { ++pieces; }, kSmallPieceWeight);
    EXPECT_GE(pieces, 5u);
    // Laid out to a number of rows, the rest of the text is left.
    EXPECT_LT(render_markdown(text, 50, 10, kSmallPieceWeight).size(), expected.size() / 2);
}

TEST(MarkdownPieces, PiecesEndAfterALineWhereNoBlockIsOpen) {
    const std::string paragraph(1000, 'a');
    // A blank line between paragraphs ends a piece; one inside a fence does not.
    std::string fenced = paragraph + "\n\n```\n" + paragraph + "\n\n" + paragraph + "\n```\n";
    EXPECT_EQ(markdown_piece_length(fenced, 1500), paragraph.size() + 2);
    EXPECT_EQ(markdown_piece_length(fenced, 3000), paragraph.size() + 2);
    EXPECT_EQ(markdown_piece_length(fenced, fenced.size()), fenced.size());
    // Inside a list open across blank lines, the last line end within the piece.
    const std::string list = "- " + paragraph + "\n\n  " + paragraph + "\n\n  " + paragraph + "\n";
    EXPECT_EQ(markdown_piece_length(list, 2500), 2 * (paragraph.size() + 4));
    // One line longer than a piece: cut between characters.
    std::string wide;
    for (int i = 0; i < 1000; ++i) wide += "\u4e2d";
    EXPECT_EQ(markdown_piece_length(wide, 1000), 999u);
}

}  // namespace
}  // namespace vantu::ui

namespace vantu::ui {
namespace {

// `count` lines made by `line`, each ended.
std::string lines(int count, const std::function<std::string(int)>& line) {
    std::string out;
    for (int i = 0; i < count; ++i) out += line(i) + "\n";
    return out;
}

std::string code_line(int i) { return "int value_" + std::to_string(i) + " = " + std::to_string(i) + "; // **x**"; }

// The rows where two layouts first differ, with the row number.
std::string first_difference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        const std::string a = i < got.size() ? got[i] : "<none>";
        const std::string b = i < want.size() ? want[i] : "<none>";
        if (a != b) return "row " + std::to_string(i) + ": got \"" + a + "\", want \"" + b + "\"";
    }
    return "";
}

struct LongBlock {
    const char* name;
    std::string markdown;
};

std::vector<LongBlock> long_blocks() {
    const std::string fence_lines = lines(1000, code_line);
    std::string past_cap;
    for (int i = 0; past_cap.size() <= kMarkdownCodePieces * kMarkdownPieceBytes + kMarkdownPieceBytes; ++i)
        past_cap += code_line(i) + "\n";
    return {
        {"fence", "Intro\n\n```cpp\n" + fence_lines + "```\n\nAfter the code, *prose*.\n"},
        {"fence past the cap", "Intro\n\n````cpp title\n" + past_cap + "````\n\nAfter the code, *prose*.\n"},
        {"unclosed fence", "Intro\n\n~~~\n" + fence_lines},
        {"indented code", "Intro\n\n" + lines(1000, [](int i) { return "    " + code_line(i); }) + "\nAfter *it*.\n"},
        {"table", "Intro\n\n| name | text |\n|---|---:|\n" +
                      lines(800, [](int i) { return "| row" + std::to_string(i) + " | some cell text here |"; }) +
                      "\nAfter the *table*.\n"},
        {"nested list",
         lines(800,
               [](int i) { return "- item " + std::to_string(i) + "\n    - nested " + std::to_string(i) + " text"; }) +
             "\nAfter the *list*.\n"},
        // Numbers are padded to the widest in their list: these all have four digits.
        {"ordered list",
         lines(1500, [](int i) { return std::to_string(i + 1000) + ". item **" + std::to_string(i) + "**"; }) +
             "\nAfter the *list*.\n"},
        {"quote holding a fence", "> Intro\n>\n> ```python\n" +
                                      lines(1000, [](int i) { return ">     x_" + std::to_string(i) + " = **x**"; }) +
                                      "> ```\n>\n> After the code.\n\nAfter the *quote*.\n"},
    };
}

// A block longer than a piece shows as it does laid out in one parse, and so
// does everything after it.
TEST(MarkdownPieces, ABlockLongerThanAPieceShowsAsInOneParse) {
    for (const LongBlock& block : long_blocks()) {
        SCOPED_TRACE(block.name);
        ASSERT_GT(block.markdown.size(), kMarkdownPieceBytes);
        const std::vector<std::string> whole = plain(render_markdown(block.markdown, 60, SIZE_MAX, SIZE_MAX));
        EXPECT_EQ(first_difference(plain(render_markdown(block.markdown, 60)), whole), "");
        std::vector<std::string> pieces;
        render_markdown_pieces(block.markdown, 60, [&](Lines piece, bool goes_on) {
            if (!pieces.empty() && !goes_on) pieces.emplace_back();
            for (const std::string& row : plain(piece)) pieces.push_back(row);
        });
        EXPECT_EQ(first_difference(pieces, whole), "");
    }
}

// An ordered list goes on in the next piece from the number it had reached.
TEST(MarkdownPieces, AnOrderedListKeepsCountingAcrossPieces) {
    const int items = 3000;
    const std::vector<std::string> shown =
        plain(render_markdown(lines(items, [](int i) { return std::to_string(i + 1) + ". item"; }), 60));
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(items));
    for (int i = 0; i < items; ++i) {
        const std::string& row = shown[static_cast<std::size_t>(i)];
        ASSERT_EQ(row.substr(row.find_first_not_of(' ')), std::to_string(i + 1) + ". item");
    }
}

// Past its cap a table goes on in the next piece under its header again: every
// row stays a row, and what follows stays text.
TEST(MarkdownPieces, ATablePastItsCapRepeatsItsHeader) {
    const int rows = 4000;
    const std::string markdown =
        "| name | text |\n|---|---|\n" +
        lines(rows, [](int i) { return "| row" + std::to_string(i) + " | some cell text here |"; }) +
        "\nAfter the *table*.\n";
    ASSERT_GT(markdown.size(), kMarkdownTablePieces * kMarkdownPieceBytes);
    const std::vector<std::string> shown = plain(render_markdown(markdown, 60));
    int next_row = 0;
    for (const std::string& row : shown) {
        EXPECT_EQ(row.find('|'), std::string::npos) << row;
        const std::size_t at = row.find("row");
        if (at == std::string::npos) continue;
        ASSERT_EQ(row.substr(at, row.find(' ', at) - at), "row" + std::to_string(next_row)) << row;
        EXPECT_NE(row.find("some cell text here"), std::string::npos) << row;
        ++next_row;
    }
    EXPECT_EQ(next_row, rows);
    EXPECT_EQ(shown.back(), "After the table.");
}

// Every short row of a wide table is given a cell for each column, so a piece
// is bounded in cells as well as bytes: a megabyte of rows under a header of a
// thousand columns is laid out within a small multiple of its size.
TEST(MarkdownPieces, AWideTableOfShortRowsIsLaidOutInBoundedMemory) {
    constexpr std::size_t kBytes = 1u << 20;
    const fakes::ChildRun run = fakes::run_measuring_memory([] {
        std::string markdown;
        for (int i = 0; i < 1000; ++i) markdown += "|a";
        markdown += "|\n";
        for (int i = 0; i < 1000; ++i) markdown += "|-";
        markdown += "|\n";
        while (markdown.size() < kBytes) markdown += "x\n";
        std::size_t rows = 0;
        render_markdown_pieces(markdown, 80, [&rows](Lines lines, bool) { rows += lines.size(); });
        return std::to_string(rows);
    });
    EXPECT_GT(std::stoul(run.text), 0u);
    EXPECT_LT(run.peak_kib - run.start_kib, 30u * 1024 + 5 * kBytes / 1024);
}

// The rows of `markdown` laid out in pieces of `weight`, and how many pieces.
std::pair<std::vector<std::string>, std::size_t> in_pieces(const std::string& markdown, std::size_t weight) {
    std::vector<std::string> rows;
    std::size_t pieces = 0;
    render_markdown_pieces(
        markdown, 60,
        [&](Lines lines, bool goes_on) {
            if (!rows.empty() && !goes_on && !lines.empty()) rows.emplace_back();
            for (const std::string& row : plain(lines)) rows.push_back(row);
            ++pieces;
        },
        weight);
    return {rows, pieces};
}

// Past the bound, each shape is cut and still reads as laid out whole: links
// named in every piece find their definitions at the end, an ordered list
// counts on (from numbers written all alike too) with its markers in one
// column, and a paragraph on one line is parted between words.
TEST(MarkdownPieces, PastTheBoundEachShapeReadsAsWhole) {
    std::string links;
    int uses = 0;
    for (; links.size() < 200000; ++uses)
        links += "See [item " + std::to_string(uses) + "][r" + std::to_string(uses % 50) + "] and [Guide] here.\n\n";
    for (int i = 0; i < 50; ++i)
        links += "[r" + std::to_string(i) + "]: https://example.com/" + std::to_string(i) + "\n";
    links += "[guide]: https://example.com/guide\n";
    const auto [link_rows, link_pieces] = in_pieces(links, kSmallPieceWeight);
    EXPECT_GE(link_pieces, 3u);
    std::size_t resolved = 0;
    for (const std::string& row : link_rows) {
        EXPECT_EQ(row.find(']'), std::string::npos) << row;
        resolved += row.find("(https://example.com/guide)") != std::string::npos;
    }
    EXPECT_EQ(resolved, static_cast<std::size_t>(uses));

    for (const bool alike : {false, true}) {
        SCOPED_TRACE(alike ? "numbers written alike" : "numbers written in turn");
        const std::string items = lines(12000, [alike](int i) { return std::to_string(alike ? 1 : i + 1) + ". item"; });
        const auto [rows, pieces] = in_pieces(items, kSmallPieceWeight);
        EXPECT_GE(pieces, 3u);
        ASSERT_EQ(rows.size(), 12000u);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string number = std::to_string(i + 1);
            ASSERT_EQ(rows[i], std::string(6 - number.size(), ' ') + number + ". item") << "row " << i;
        }
    }

    std::string paragraph;
    for (int i = 0; paragraph.size() < 400000; ++i) paragraph += "word" + std::to_string(i % 1000) + " ";
    const auto [paragraph_rows, paragraph_pieces] = in_pieces(paragraph, kSmallPieceWeight);
    EXPECT_GE(paragraph_pieces, 2u);
    for (const std::string& row : paragraph_rows) {
        std::size_t at = 0;
        while ((at = row.find_first_not_of(' ', at)) != std::string::npos) {
            const std::size_t end = std::min(row.find(' ', at), row.size());
            const std::string word = row.substr(at, end - at);
            ASSERT_TRUE(word.size() > 4 && word.compare(0, 4, "word") == 0 &&
                        word.find_first_not_of("0123456789", 4) == std::string::npos)
                << "a word parted: " << word;
            at = end;
        }
    }
}

TEST(MarkdownPieces, CodeIsCarriedAcrossTheCapWithItsFence) {
    std::string code;
    while (code.size() <= kMarkdownCodePieces * kMarkdownPieceBytes) code += "> x = 1\n";
    const std::string markdown = "> ~~~~ py\n" + code + "> ~~~~\n";
    MarkdownPieces pieces(markdown, kMarkdownPieceBytes);
    const MarkdownPiece first = pieces.next();
    EXPECT_TRUE(first.goes_on);
    EXPECT_EQ(first.text.substr(0, 10), "> ~~~~ py\n");
    EXPECT_EQ(first.text.substr(first.text.size() - 15), "> x = 1\n> ~~~~\n");
    EXPECT_LE(first.text.size(), kMarkdownCodePieces * kMarkdownPieceBytes + 16);
    const MarkdownPiece second = pieces.next();
    EXPECT_TRUE(pieces.done());
    EXPECT_EQ(second.text.substr(0, 18), "> ~~~~ py\n> x = 1\n");
    EXPECT_EQ(first.text.size() + second.text.size(), code.size() + 10 + 7 + 17);

    // Code never closed is cut at the cap piece after piece, each piece a code block.
    const std::string endless = "```\n" + lines(200000, code_line);
    std::size_t taken = 0;
    for (MarkdownPieces cutter(endless, kMarkdownPieceBytes); !cutter.done();) {
        const MarkdownPiece piece = cutter.next();
        taken += cutter.taken();
        ASSERT_EQ(piece.text.substr(0, 4), "```\n");
        ASSERT_LE(piece.text.size(), kMarkdownCodePieces * kMarkdownPieceBytes + 8);
        ASSERT_EQ(piece.goes_on, !cutter.done());
    }
    EXPECT_EQ(taken, endless.size());
}

}  // namespace
}  // namespace vantu::ui
