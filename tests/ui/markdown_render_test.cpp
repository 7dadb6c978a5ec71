#include "ui/markdown_render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/markdown_depth.hpp"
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
    std::size_t pieces = 0;
    render_markdown_pieces(text, 50, [&](Lines) { ++pieces; });
    EXPECT_GE(pieces, 5u);
    // Laid out to a number of rows, the rest of the text is left.
    EXPECT_LT(render_markdown(text, 50, 10).size(), expected.size() / 2);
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
