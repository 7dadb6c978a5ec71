#include "search/html_nesting.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(HtmlNesting, OrdinaryPagesAreLeftAsWritten) {
    const std::string page = fakes::duckduckgo_page({{"A <b>title</b>", "https://a.example/?x=1&y=2", "snip"}}, 10);
    EXPECT_EQ(bound_html_nesting(page), page);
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
        {"bold in bold", repeated("<b>", n) + "deep" + repeated("</b>", n), "<b>", "</b>"},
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
    const std::string html = repeated("<div>", 3) + "<<div>x</<div>y";
    const std::string bounded = bound_html_nesting(html, 3);
    EXPECT_EQ(bounded, repeated("<div>", 3) + "&lt;x&lt;/y");
}

}  // namespace
}  // namespace vantu::search
