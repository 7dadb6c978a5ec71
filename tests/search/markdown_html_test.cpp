#include "search/markdown_html.hpp"

#include "ui/markdown_depth.hpp"
#include "ui/markdown_pieces.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/interrupt.hpp"
#include "fakes/peak_memory.hpp"

namespace vantu::search {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(MarkdownHtml, TablesBecomeHtmlTables) {
    const std::string html = markdown_to_html("| Name | Size |\n|---|---:|\n| a | 1 |\n| b | 22 |\n");
    EXPECT_THAT(html, HasSubstr("<table>"));
    EXPECT_THAT(html, HasSubstr("<th>Name</th>"));
    EXPECT_THAT(html, HasSubstr("<td align=\"right\">22</td>"));
}

TEST(MarkdownHtml, FencedCodeNamesItsLanguageAndColoursTokensInline) {
    const std::string html = markdown_to_html("```python\ndef f(x):\n    return \"<s>\"  # note\n```\n");
    EXPECT_THAT(html, HasSubstr("<pre><code class=\"language-python\">"));
    // Keywords, strings and comments each get a colour of their own, readable on the dark block.
    EXPECT_THAT(html, HasSubstr("<span style=\"color: #ff005f\">def</span>"));
    EXPECT_THAT(html, HasSubstr("&quot;&lt;s&gt;&quot;</span>"));
    EXPECT_THAT(html, HasSubstr("># note</span>"));
    EXPECT_THAT(html, HasSubstr("</code></pre>"));
    EXPECT_THAT(html, Not(HasSubstr("<s>")));
}

TEST(MarkdownHtml, CodeWithoutLanguageHasNoClassAndIsEscaped) {
    const std::string html = markdown_to_html("```\na < b && c\n```\n");
    EXPECT_THAT(html, HasSubstr("<pre><code>"));
    EXPECT_THAT(html, HasSubstr("a &lt; b &amp;&amp; c"));
}

TEST(MarkdownHtml, HeadingsGetUniqueIdsFromTheirText) {
    const std::string html =
        markdown_to_html("# Hello, World!\n## Über *große* Dinge\n# Hello, World!\n# Hello, World!\n");
    EXPECT_THAT(html, HasSubstr("<h1 id=\"hello-world\">Hello, World!</h1>"));
    EXPECT_THAT(html, HasSubstr("<h2 id=\"uber-groe-dinge\">Über <em>große</em> Dinge</h2>"));
    EXPECT_THAT(html, HasSubstr("<h1 id=\"hello-world_1\">"));
    EXPECT_THAT(html, HasSubstr("<h1 id=\"hello-world_2\">"));
}

// The ids of the headings of `html`, in order.
std::vector<std::string> heading_ids(const std::string& html) {
    std::vector<std::string> ids;
    for (std::size_t at = html.find("<h"); at != std::string::npos; at = html.find("<h", at + 1)) {
        const std::size_t id = html.find(" id=\"", at);
        if (id != at + 3) continue;
        const std::size_t end = html.find('"', id + 5);
        ids.push_back(html.substr(id + 5, end - id - 5));
    }
    return ids;
}

// The ids as they were first given, trying every suffix from 1 for each heading.
std::vector<std::string> ids_tried_from_one(const std::vector<std::string>& slugs) {
    std::vector<std::string> ids;
    for (const std::string& slug : slugs) {
        const std::string base = slug.empty() ? "section" : slug;
        std::string id = base;
        for (int n = 1; std::find(ids.begin(), ids.end(), id) != ids.end(); ++n) id = base + "_" + std::to_string(n);
        ids.push_back(id);
    }
    return ids;
}

// Each name keeps the next suffix to try, and suffixes in use by other headings
// are passed over: the ids are those given before, when every heading tried
// every suffix from 1.
TEST(MarkdownHtml, RepeatedHeadingsTakeTheNextFreeSuffix) {
    const std::vector<std::vector<std::string>> cases = {
        {"a", "a_1", "a"},
        {"a", "a", "a_1", "a"},
        {"a_1", "a", "a", "a"},
        {"a", "a_2", "a", "a", "a", "a_2"},
        {"a", "a", "a", "a_1", "a_1", "a_1_1", "a"},
        {"", "", "section_2", "section", "", "section_1"},
        {"x_0", "x", "x", "x_01", "x_1"},
    };
    for (const std::vector<std::string>& slugs : cases) {
        std::string markdown;
        for (const std::string& slug : slugs) markdown += "# " + slug + "\n\n";
        EXPECT_EQ(heading_ids(markdown_to_html(markdown)), ids_tried_from_one(slugs)) << markdown;
    }
    std::string many;
    for (int i = 0; i < 40000; ++i) many += "# a\n\n";
    const std::vector<std::string> ids = heading_ids(markdown_to_html(many));
    ASSERT_EQ(ids.size(), 40000u);
    EXPECT_EQ(ids[0], "a");
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_EQ(ids[i], "a_" + std::to_string(i));
}

TEST(MarkdownHtml, AConversionPastItsDeadlineOrInterruptedEnds) {
    const std::string markdown = "# a\n\ntext\n\n# b\n";
    EXPECT_THROW(markdown_to_html(markdown, std::chrono::steady_clock::now()), DeadlinePassed);
    EXPECT_EQ(markdown_to_html(markdown, std::chrono::steady_clock::now() + std::chrono::hours(1)),
              markdown_to_html(markdown));
    common::request_interrupt();
    EXPECT_THROW(markdown_to_html(markdown), common::UserInterrupt);
    EXPECT_FALSE(common::interrupt_pending());
}

TEST(MarkdownHtml, SlugsOfHeadingTexts) {
    struct Case {
        const char* text;
        const char* slug;
    };
    const std::vector<Case> cases = {
        {"Hello, World!", "hello-world"},
        {"  many   blanks -- and-dashes ", "many-blanks-and-dashes"},
        {"snake_case stays", "snake_case-stays"},
        {"Café crème", "cafe-creme"},
        {"日本語", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(heading_slug(c.text), c.slug) << c.text;
}

TEST(MarkdownHtml, TocParagraphBecomesNestedListOfLinks) {
    const std::string html = markdown_to_html("[TOC]\n\n# One\n## One A\n### Deep\n## One B\n# Two\n");
    const std::string expected_toc =
        "<div class=\"toc\">\n"
        "<ul>\n"
        "<li><a href=\"#one\">One</a>\n"
        "<ul>\n"
        "<li><a href=\"#one-a\">One A</a>\n"
        "<ul>\n"
        "<li><a href=\"#deep\">Deep</a></li>\n"
        "</ul>\n"
        "</li>\n"
        "<li><a href=\"#one-b\">One B</a></li>\n"
        "</ul>\n"
        "</li>\n"
        "<li><a href=\"#two\">Two</a></li>\n"
        "</ul>\n"
        "</div>\n";
    EXPECT_EQ(html.substr(0, expected_toc.size()), expected_toc);
    EXPECT_THAT(html, Not(HasSubstr("[TOC]")));
}

TEST(MarkdownHtml, TocMarkerOnlyAsAWholeParagraph) {
    EXPECT_THAT(markdown_to_html("See [TOC] here\n\n# A\n"), HasSubstr("See [TOC] here"));
    EXPECT_THAT(markdown_to_html("`[TOC]`\n\n# A\n"), HasSubstr("<code>[TOC]</code>"));
}

TEST(MarkdownHtml, RawHtmlIsKept) {
    const std::string html =
        markdown_to_html("<div class=\"note\">kept</div>\n\nText with <b>bold</b> and <script>x()</script>.\n");
    EXPECT_THAT(html, HasSubstr("<div class=\"note\">kept</div>"));
    EXPECT_THAT(html, HasSubstr("<b>bold</b>"));
    EXPECT_THAT(html, HasSubstr("<script>x()</script>"));
}

TEST(MarkdownHtml, TerminalColoursAsCss) {
    EXPECT_EQ(css_colour_of_sgr("38;5;197"), "#ff005f");
    EXPECT_EQ(css_colour_of_sgr("38;5;242"), "#6c6c6c");
    EXPECT_EQ(css_colour_of_sgr("38;5;9"), "#ff0000");
    EXPECT_EQ(css_colour_of_sgr("38;2;1;2;255"), "#0102ff");
    EXPECT_EQ(css_colour_of_sgr("31"), "#800000");
    EXPECT_EQ(css_colour_of_sgr("94"), "#0000ff");
    EXPECT_EQ(css_colour_of_sgr(""), "");
    EXPECT_EQ(css_colour_of_sgr("1;x"), "");
}

std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(MarkdownHtml, DeepNestingStopsAtTheCapAndKeepsTheText) {
    const int n = 100000;
    const std::size_t page_cap = 10;
    const std::size_t cap = static_cast<std::size_t>(ui::kMaxMarkdownNesting);
    struct Case {
        std::string markdown;
        std::string element;
        std::size_t at_least;
        std::size_t at_most;
    };
    const std::vector<Case> cases = {
        {repeated("> ", n) + "end", "<blockquote>", page_cap, page_cap},
        {repeated("- ", n) + "end", "<li>", page_cap, page_cap},
        {repeated("1. ", n) + "end", "<li>", page_cap, page_cap},
        {repeated("*", n) + "end" + repeated("*", n), "<strong>", cap / 2, cap},
        {repeated("**", n) + "end" + repeated("**", n), "<strong>", cap, cap},
        {repeated("> - 1. ", n / 3) + "end", "<blockquote>", page_cap / 3, page_cap / 3 + 1},
    };
    for (const Case& c : cases) {
        const std::string html = markdown_to_html(c.markdown);
        EXPECT_THAT(html, HasSubstr("end")) << c.element;
        // A marker past the cap shows as written, without the escape that kept it text.
        EXPECT_THAT(html, Not(HasSubstr("\\&gt;"))) << c.element;
        EXPECT_LE(count_of(html, c.element), c.at_most) << c.element << c.markdown.substr(0, 8);
        EXPECT_GE(count_of(html, c.element), c.at_least) << c.element;
    }
}

// One part of a long document: a block of each kind, its link defined in the
// same block as it is used, as no cut falls within a block.
std::string document_part(int index) {
    const std::string n = std::to_string(index);
    return "# Part " + n + "\n\n[r" + n + "]: https://example.com/" + n + "\nSome *text* with a [link][r" + n +
           "] and `code`.\n\n- one\n- two\n  - nested\n\n> quoted\n> more\n\n"
           "```python\nx = " +
           n + "\n```\n\n| a | b |\n|---|---|\n| " + n +
           " | <b>raw</b> |\n\n"
           "1. first\n2. second\n\n---\n\n";
}

// Where two long texts first differ, with a little of each around it; a diff of
// the whole would take memory the square of their size.
std::string first_difference(const std::string& got, const std::string& want) {
    const std::size_t at =
        static_cast<std::size_t>(std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
    if (at == got.size() && at == want.size()) return "";
    const std::size_t from = at < 80 ? 0 : at - 80;
    return "at " + std::to_string(at) + ": got \"" + got.substr(from, 160) + "\", want \"" + want.substr(from, 160) +
           "\"";
}

TEST(MarkdownHtml, ALongDocumentConvertsPieceByPieceAsItsPartsDo) {
    std::string markdown;
    std::string parts_html;
    std::string toc_of_parts = "[TOC]\n\n";
    for (int index = 0; markdown.size() < 3 * 1024 * 1024; ++index) {
        const std::string part = document_part(index);
        markdown += part;
        parts_html += markdown_to_html(part);
        toc_of_parts += "# Part " + std::to_string(index) + "\n";
    }
    EXPECT_EQ(first_difference(markdown_to_html(markdown), parts_html), "");

    // A table of contents early on lists the headings of every later piece.
    const std::string toc = markdown_to_html(toc_of_parts);
    const std::string toc_html = toc.substr(0, toc.find("</div>\n") + 7);
    const std::string html = markdown_to_html("[TOC]\n\n" + markdown + "[TOC]\n");
    EXPECT_EQ(first_difference(html, toc_html + parts_html + toc_html), "");
}

std::string numbered(int count, const std::string& before, const std::string& after) {
    std::string out;
    for (int i = 0; i < count; ++i) out += before + std::to_string(i) + after + "\n";
    return out;
}

// The HTML with a list that ends and a list of the same kind that starts right
// after it joined into one: a list cut between two pieces is two lists in HTML.
std::string joined_lists(std::string html) {
    for (const std::string& seam : {std::string("</ul>\n<ul>\n"), std::string("</ol>\n<ol start=\"")}) {
        std::string out;
        std::size_t done = 0;
        for (std::size_t at = html.find(seam); at != std::string::npos; at = html.find(seam, done)) {
            out.append(html, done, at - done);
            done = at + seam.size();
            if (seam[2] == 'o') done = html.find(">\n", done) + 2;
        }
        out.append(html, done);
        html = std::move(out);
    }
    return html;
}

// A block longer than a piece, in a document converted a piece at a time,
// converts as it does alone, and so does what comes after it; a list cut
// between items goes on as a list of the same kind from the next item's number.
TEST(MarkdownHtml, ABlockLongerThanAPieceConvertsAsItDoesAlone) {
    std::string paragraphs;
    while (paragraphs.size() < 1024 * 1024) paragraphs += "Some *text* of a long paragraph.\n\n";
    const std::string prose = "After the block, *prose*.\n";
    const std::vector<std::string> blocks = {
        "```cpp\n" + numbered(3000, "int value_", " = 1; // **x**") + "```\n\n",
        "| name | text |\n|---|---|\n" + numbered(3000, "| row", " | some *cell* text |") + "\n",
        numbered(3000, "- item ", "\n    - nested *text*") + "\n",
        numbered(3000, "", ". item *text*") + "\n",
        "> ```python\n" + numbered(5000, ">     x_", " = **x**") + "> ```\n\n",
    };
    for (const std::string& block : blocks) {
        const std::string want = markdown_to_html(paragraphs) + markdown_to_html(block) + markdown_to_html(prose);
        const std::string html = markdown_to_html(paragraphs + block + prose);
        EXPECT_EQ(first_difference(joined_lists(html), want), "") << block.substr(0, 12);
    }
}

// Code longer than the cap of a piece goes on in a second code block: none of
// it is read as text, nor is the text after it read as code.
TEST(MarkdownHtml, CodePastTheCapOfAPieceStaysCode) {
    const std::string code = numbered(60000, "int value_", " = 1; // **x**");
    ASSERT_GT(code.size(), ui::kMarkdownCodePieces * 64 * 1024);  // the pieces of a document are of 64 KiB
    const std::string html = markdown_to_html("```cpp\n" + code + "```\n\nAfter the code, *prose*.\n");
    EXPECT_THAT(html, Not(HasSubstr("<em>x</em>")));
    EXPECT_THAT(html, Not(HasSubstr("<p>int")));
    EXPECT_THAT(html, HasSubstr("value_59999"));
    const std::string tail = "<p>After the code, <em>prose</em>.</p>\n";
    EXPECT_EQ(html.substr(html.size() - tail.size()), tail);
}

TEST(MarkdownHtml, RepeatedHeadingsAcrossPiecesKeepCounting) {
    std::string markdown;
    const int count = 300000;  // past the size converted whole
    for (int i = 0; i < count; ++i) markdown += "# a\n\n";
    const std::vector<std::string> ids = heading_ids(markdown_to_html(markdown));
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(ids[0], "a");
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_EQ(ids[i], "a_" + std::to_string(i));
}

std::string prose(std::size_t bytes) {
    std::string text;
    for (int i = 0; text.size() < bytes; ++i)
        text += std::string("The quick brown fox jumps over the lazy dog near the river bank. ") +
                (i % 6 == 5 ? "\n\n" : "");
    return text;
}

// The parser's tree takes up to some hundreds of bytes for each bracket, line,
// emphasis or table cell, whatever the document's size; the goal is 30 MiB plus
// five times the text held (the Markdown or its HTML, the larger).
TEST(MarkdownHtml, ADocumentHoldsASmallMultipleOfItsText) {
    const std::size_t mb = 1000 * 1000, eight_mib = 8 * 1024 * 1024;
    const int quarter_mb = 250 * 1000;
    const std::vector<std::string> documents = {
        repeated("# a\n\n", static_cast<int>(eight_mib / 5)),
        std::string(eight_mib, '['),
        std::string(mb, '['),
        repeated("[a] ", quarter_mb),
        repeated("**a ", quarter_mb),
        repeated("> ", 2 * quarter_mb),
        repeated("# a\n", quarter_mb),
        prose(mb),
        // Every short row of a wide table is given a cell for each column.
        repeated("|a", 2000) + "|\n" + repeated("|-", 2000) + "|\n" + repeated("x\n", 2 * quarter_mb),
    };
    for (const std::string& markdown : documents) {
        const vantu::fakes::ChildRun run =
            vantu::fakes::run_measuring_memory([&] { return std::to_string(markdown_to_html(markdown).size()); });
        const std::size_t html_kib = std::stoul(run.text) / 1024;
        const std::size_t goal_kib = 30 * 1024 + 5 * std::max(html_kib, markdown.size() / 1024);
        EXPECT_LT(run.peak_kib - run.start_kib, goal_kib) << markdown.substr(0, 8) << " of " << markdown.size();
    }
}

// Half a megabyte of sections whose links are all defined at the end, as a long
// README's often are: it converts whole, so every link finds its definition.
TEST(MarkdownHtml, AnOrdinaryDocumentBelowAMegabyteConvertsWhole) {
    std::string body;
    std::string definitions;
    int sections = 0;
    for (; body.size() + definitions.size() < 500 * 1000; ++sections) {
        const std::string k = std::to_string(sections);
        body += "## Section " + k +
                "\n\nSome prose about the project, which goes on for a while as such documents do, with a [link "
                "to it][r" +
                k + "] in the middle of a sentence.\nA second line follows with `code` and more words in it.\n\n" +
                "- a first point\n- a second point\n\n";
        definitions += "[r" + k + "]: https://example.com/" + k + "\n";
    }
    const std::string html = markdown_to_html(body + "\n" + definitions);
    EXPECT_EQ(count_of(html, "<a href=\"https://example.com/"), static_cast<std::size_t>(sections));
    EXPECT_THAT(html, HasSubstr("<a href=\"https://example.com/0\">link to it</a>"));
    EXPECT_THAT(html, Not(HasSubstr("][r")));
    EXPECT_EQ(heading_ids(html).size(), static_cast<std::size_t>(sections));
}

// Two megabytes, converted in pieces: every link finds its definition, which
// stands at the end of the document, and a numbered list cut across pieces
// goes on counting where the whole list would.
TEST(MarkdownHtml, ADocumentInPiecesResolvesEveryLinkFromItsDefinitions) {
    std::string body;
    std::string definitions;
    int sections = 0;
    for (; body.size() < 2 * 1000 * 1000; ++sections) {
        const std::string k = std::to_string(sections);
        body += "## Part " + k + "\n\nProse with a [link to it][r" + k + "] and [the home page][home], then " + "[r" +
                k + "] alone.\n\n";
        definitions += "[r" + k + "]: https://example.com/" + k + "\n";
    }
    definitions += "[Home]: <https://example.com/home> \"The home\"\n";
    const std::string html = markdown_to_html(body + "\n" + definitions);
    EXPECT_EQ(count_of(html, "<a href=\"https://example.com/home\" title=\"The home\">"),
              static_cast<std::size_t>(sections));
    EXPECT_EQ(count_of(html, "<a href=\"https://example.com/"), static_cast<std::size_t>(3 * sections));
    EXPECT_THAT(html, Not(HasSubstr("][")));
    EXPECT_THAT(html, Not(HasSubstr("]: https")));
}

}  // namespace
}  // namespace vantu::search
