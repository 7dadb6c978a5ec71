#include "search/html_nesting.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/interrupt.hpp"
#include "common/text_forms.hpp"
#include "fakes/duckduckgo_pages.hpp"

namespace vantu::search {
namespace {

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

TEST(HtmlNesting, OrdinaryPagesAreLeftAsWrittenBarTheirFormatting) {
    const std::string page = fakes::duckduckgo_page({{"A <b>title</b>", "https://a.example/?x=1&y=2", "snip"}}, 10);
    EXPECT_EQ(bound_html_nesting(page), common::replace_all(common::replace_all(page, "<b>", ""), "</b>", ""));
    // Elements that close themselves, void ones, comments, scripts and quoted
    // attribute values open nothing, however many there are.
    const std::string flat = repeated("<p>para<li>item<br><img src=\"a>b\"><!-- <div> --><td>", 2000) +
                             "<script>if (a<b) x = '<div><div>';</script><style>div > p {}</style>" +
                             repeated("<div title='>'>x</div>", 2000) + "<div>last</div>";
    EXPECT_EQ(bound_html_nesting(flat, 8), flat);
}

TEST(HtmlNesting, ElementsPastTheDepthAreCutAndTheirTextKept) {
    struct Case {
        std::string name;
        std::string html;
        std::string open_tag;
        std::string close_tag;
    };
    const std::size_t n = 20000;
    const std::vector<Case> cases = {
        {"closed divs", repeated("<div>", n) + "deep" + repeated("</div>", n), "<div>", "</div>"},
        {"unclosed spans", repeated("<SPAN class=\"s\">t", n) + "deep", "<SPAN class=\"s\">", "</span>"},
        {"stray end tags between", repeated("<div></i>", n) + "deep", "<div>", "</div>"},
        {"sections in sections", repeated("<section>", n) + "deep" + repeated("</section>", n), "<section>",
         "</section>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bounded = bound_html_nesting(c.html, 100);
        EXPECT_LE(count_of(bounded, c.open_tag), 100u);
        EXPECT_GE(count_of(bounded, c.open_tag), 50u);
        EXPECT_LE(count_of(bounded, c.close_tag), 100u);
        EXPECT_NE(bounded.find("deep"), std::string::npos);
    }
    // Once the nesting is closed again, what follows is kept whole.
    const std::string closed = bound_html_nesting(cases[0].html + "<div>after</div>", 100);
    EXPECT_NE(closed.find("deep" + repeated("</div>", 100) + "<div>after</div>"), std::string::npos);
}

TEST(HtmlNesting, ACutNeverJoinsTextIntoANewTag) {
    // "</<" opens a comment for the parser, up to the next ">": it stays as written.
    const std::string html = repeated("<div>", 3) + "<<div>x</<div>y<<b>z";
    const std::string bounded = bound_html_nesting(html, 3);
    EXPECT_EQ(bounded, repeated("<div>", 3) + "&lt;x</<div>y&lt;z");
}

// Every formatting element but the link is reopened by the parser for each run
// of text after another element closed it; none changes a page's text or links.
TEST(HtmlNesting, FormattingElementsOtherThanLinksAreLeftOut) {
    std::string reopened;
    for (int k = 0; k < 600; ++k) reopened += "<p><b id=b" + std::to_string(k) + ">";
    const std::string html = reopened + repeated("<p>x", 20000);
    EXPECT_EQ(bound_html_nesting(html), repeated("<p>", 600) + repeated("<p>x", 20000));
    EXPECT_EQ(bound_html_nesting("<A HREF='/x'><I>t</I><STRONG class=s>u</strong><font color=red>v</font></A>"),
              "<A HREF='/x'>tuv</A>");
}

// A tag that the text's end cuts (no ">", or a quoted value never closed) is
// dropped by the parser with all the text after it: the cut ends there too, and
// reads each byte once, where it read the rest of the text again for every "<".
TEST(HtmlNesting, ATagTheEndCutsEndsTheText) {
    const struct {
        std::string html;
        std::string bounded;
    } cases[] = {
        {"<p>x<a href=y", "<p>x"},
        {"<p>x<a href='y>z</a>w", "<p>x"},
        {"<p>x</p  <b z", "<p>x"},
        {"<p>x</p  <b>z", "<p>x</p  <b>z"},  // "<b" is an attribute of the end tag
        {"<p>x<a b=\"1\" c='>' d", "<p>x"},
        {"<p>x<", "<p>x<"},
        {"<p>x</", "<p>x</"},
        {"<p>x<!-- <a", "<p>x<!-- <a"},
        {"<p>x<!-->y<!--->z<!-- a --!>w", "<p>x<!-->y<!--->z<!-- a --!>w"},
        {"<p>x<?pi <div>>y<!x <div>>z", "<p>x<?pi <div>>y<!x <div>>z"},
    };
    for (const auto& c : cases) EXPECT_EQ(bound_html_nesting(c.html), c.bounded) << c.html;
    const std::size_t mib = 1024 * 1024;
    for (const std::string& piece : {std::string("<a "), std::string("<a b='>' "), std::string("</a \"")}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(bound_html_nesting("<p>x" + repeated(piece, 4 * mib / piece.size())), "<p>x");
    }
}

// Past its limit of tags (an attribute counts as one more, comments and the
// like as tags, and tags deep in the page more) the text ends; within it
// nothing is left out.
TEST(HtmlNesting, TextPastTheTagLimitIsLeftOut) {
    HtmlBounds bounds;
    bounds.max_tags = 100;
    const struct {
        std::string piece;
        std::size_t fit;
    } cases[] = {{"<p>x", 100}, {"<!---->x", 100}, {"</p>x", 100}, {"<p class=a id=b>x", 33}, {"<b title=t>x", 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.piece);
        const BoundedHtml within = bound_html(repeated(c.piece, c.fit), bounds);
        EXPECT_EQ(within.html, c.piece.find("<b") == 0 ? repeated("x", c.fit) : repeated(c.piece, c.fit));
        EXPECT_FALSE(within.tag_limit_reached);
        const BoundedHtml past = bound_html(repeated(c.piece, c.fit + 1), bounds);
        EXPECT_EQ(past.html, within.html);
        EXPECT_TRUE(past.tag_limit_reached);
    }
    // A tag counts one more for every 32 elements open around it: 64 elements
    // take 64 + 32, and each line break within them 3.
    const std::string deep = repeated("<div>", 64);
    const BoundedHtml within = bound_html(deep + repeated("<br>", 301), {.max_tags = 1000});
    EXPECT_EQ(within.html, deep + repeated("<br>", 301));
    EXPECT_FALSE(within.tag_limit_reached);
    EXPECT_TRUE(bound_html(deep + repeated("<br>", 302), {.max_tags = 1000}).tag_limit_reached);
    // Without a limit given, it grows with the page from 50,000 to 100,000.
    EXPECT_EQ(html_tag_budget(0), 50000u);
    EXPECT_EQ(html_tag_budget(4u * 1024 * 1024), 50000u + 4u * 1024 * 1024 / 160);
    EXPECT_EQ(html_tag_budget(10u * 1024 * 1024), 100000u);
    EXPECT_EQ(html_tag_budget(1u << 30), 100000u);
    EXPECT_TRUE(bound_html(repeated("<p>x", 60000)).tag_limit_reached);
    EXPECT_FALSE(bound_html(repeated("<p>" + std::string(160, 'x'), 60000)).tag_limit_reached);
    // Text with "<" that starts no tag counts nothing.
    EXPECT_FALSE(bound_html(repeated("a < b <3 ", 1000), bounds).tag_limit_reached);
}

// The parser compares each attribute with every one before it in its tag.
TEST(HtmlNesting, ATagKeepsItsFirstAttributes) {
    std::string attributes;
    for (std::size_t k = 0; k < kMaxHtmlAttributes; ++k) attributes += " a" + std::to_string(k) + "='v>'";
    EXPECT_EQ(bound_html_nesting("<div" + attributes + " class=late b>x</div>"), "<div" + attributes + ">x</div>");
    EXPECT_EQ(bound_html_nesting("<div" + attributes + ">x"), "<div" + attributes + ">x");
}

// Inside SVG and MathML a <style> or <title> holds markup, whose tags count.
TEST(HtmlNesting, RawTextOnlyAmongHtmlElements) {
    const std::string deep = repeated("<g>", 1000);
    EXPECT_EQ(count_of(bound_html_nesting("<svg><style>" + deep, 100), "<g>"), 98u);
    EXPECT_EQ(count_of(bound_html_nesting("<math><mi><style>" + deep, 100), "<g>"), 1000u);
    EXPECT_EQ(count_of(bound_html_nesting("<svg><title>" + deep, 100), "<g>"), 98u);
    EXPECT_EQ(count_of(bound_html_nesting("<title>" + deep, 100), "<g>"), 1000u);
}

TEST(HtmlNesting, TheUsersInterruptEndsTheCut) {
    common::request_interrupt();
    EXPECT_THROW(bound_html_nesting(repeated("<div>", 1000)), common::UserInterrupt);
    EXPECT_FALSE(common::interrupt_pending());
}

}  // namespace
}  // namespace vantu::search
