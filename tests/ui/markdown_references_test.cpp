#include "ui/markdown_references.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/markdown_render.hpp"

namespace vantu::ui {
namespace {

std::string first_row(const std::string& markdown) {
    const Lines lines = render_markdown(markdown, 400, SIZE_MAX, SIZE_MAX);
    return lines.empty() ? "" : plain_text(lines.front());
}

// The links of a paragraph naming labels read as they do with the definitions
// after them in one text: the definitions gathered from the text and put
// before the paragraph alone give the same row, whatever form they take.
TEST(LinkDefinitions, GivenToAPieceTheyResolveItsLinksAsTheWholeTextDoes) {
    const std::string uses = "[one][a] [a] [a][] [b] [Ä] [q] [l] [t] [x] [y] [z] [m] [n] [in text]";
    const std::vector<std::string> definitions = {
        "[a]: /plain",
        "[a]: /first\n\n[a]: /second",
        "[a]:\n/next-line\n'a title'",
        "[a]: <with space> \"t\"",
        "[A  \n b]: /folded",
        "[b]: /b \"title\" junk",
        "[b]: /b\n\"title\" junk",
        "[b]: /b (a (title))",
        "[ä]: /unicode",
        "> [q]: /in-a-quote\n> more quote",
        "- [l]: /in-an-item\n- next",
        "[t]: /t\n\"a title\non two lines\"",
        "[x]: /x\n[y]: /y 'y'\n[z]: <z>\nthen text",
        "Text first\n[in text]: /not-a-definition",
        "[m]: /m(1)(2) \"title\"\n\n[n]:",
        "    [a]: /indented-code",
        "```\n[a]: /in-code\n```",
    };
    for (const std::string& defined : definitions) {
        SCOPED_TRACE(defined);
        const LinkDefinitions gathered(defined);
        EXPECT_EQ(first_row(gathered.used_by(uses) + uses), first_row(uses + "\n\n" + defined));
    }
}

TEST(LinkDefinitions, APieceGetsOnlyTheDefinitionsItsBracketsName) {
    const LinkDefinitions gathered("[a]: /a\n[b]: /b\n[c]: /c\n");
    EXPECT_EQ(gathered.size(), 3u);
    EXPECT_EQ(gathered.used_by("no brackets"), "");
    EXPECT_EQ(gathered.used_by("[x][B] and [b] and [A]"), "[b]: /b\n[a]: /a\n\n");
    EXPECT_EQ(gathered.used_by("\\[a] escaped"), "");
}

// An answer made of definitions: what is gathered stops at a bound, whole
// definitions only, the first of each label kept; and a short piece naming many
// long definitions is given no more of them than its own size allows.
TEST(LinkDefinitions, WhatIsGatheredAndGivenToAPieceIsBounded) {
    std::string many;
    for (int i = 0; i < 200000; ++i) many += "[l" + std::to_string(i) + "]: /u" + std::to_string(i) + "\n";
    many += "[l0]: /later\n";
    const LinkDefinitions gathered(many);
    EXPECT_GT(gathered.size(), 1000u);
    EXPECT_LT(gathered.size(), 200000u);
    EXPECT_EQ(gathered.used_by("[l0]"), "[l0]: /u0\n\n");
    EXPECT_EQ(gathered.used_by("[l199999]"), "");

    std::string long_ones;
    std::string names;
    for (int i = 0; i < 20; ++i) {
        long_ones += "[d" + std::to_string(i) + "]: /" + std::string(30000, 'x') + "\n";
        names += "[d" + std::to_string(i) + "] ";
    }
    const LinkDefinitions held(long_ones);
    EXPECT_EQ(held.size(), 20u);
    const std::string given = held.used_by(names);
    EXPECT_GT(given.size(), 30000u);
    EXPECT_LE(given.size(), 64u * 1024 + 1);
}

}  // namespace
}  // namespace vantu::ui
