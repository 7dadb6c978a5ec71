#include "search/markdown_html.hpp"

#include "ui/markdown_depth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/interrupt.hpp"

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
        EXPECT_LE(count_of(html, c.element), c.at_most) << c.element;
        EXPECT_GE(count_of(html, c.element), c.at_least) << c.element;
    }
}

}  // namespace
}  // namespace vantu::search
