#include "ui/markdown_depth.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <random>

#include "ui/markdown_render.hpp"

namespace vantu::ui {
namespace {

std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Runs `work` on a thread with a small stack, as the live view's redraws run on
// a thread of their own: a walk that recursed once per level would overflow it.
void on_small_stack(const std::function<void()>& work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 512 * 1024);
    pthread_t thread;
    auto call = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, call, const_cast<std::function<void()>*>(&work)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

std::string plain_of(const Lines& lines) {
    std::string out;
    for (const Line& line : lines) out += plain_text(line) + "\n";
    return out;
}

struct DeepCase {
    const char* name;
    std::string markdown;
};

std::vector<DeepCase> deep_cases() {
    const int n = 100000;
    return {
        {"quotes", repeated(">", n) + " end"},
        {"spaced quotes", repeated("> ", n) + "end"},
        {"bullets", repeated("- ", n) + "end"},
        {"numbers", repeated("1. ", n) + "end"},
        {"emphasis", repeated("*", n) + "end" + repeated("*", n)},
        {"strong and underscores", repeated("**__", n / 2) + "end" + repeated("__**", n / 2)},
        {"links", repeated("[", n) + "end" + repeated("](u)", n)},
        {"mixed", repeated("> - 1. *", n / 4) + "end" + repeated("*", n / 4)},
        {"mixed over lines", repeated("> - 1. " + repeated("*_", 50) + "x\n", 2000) + "end"},
        {"bullets after a fence in HTML", "<div>\n```\n\n" + repeated("- ", n) + "end"},
    };
}

TEST(MarkdownDepth, DeepAnswersAreLaidOutToAFixedDepthOnASmallStack) {
    for (const DeepCase& c : deep_cases()) {
        SCOPED_TRACE(c.name);
        Lines lines;
        on_small_stack([&] { lines = render_markdown(c.markdown, 100); });
        ASSERT_FALSE(lines.empty());
        const std::string shown = plain_of(lines);
        EXPECT_NE(shown.find("end"), std::string::npos);
        // Deeper than the cap the markers are text, folded a row at a time at no
        // less than the narrowest nested width, and a row's prefixes share spans.
        EXPECT_LE(lines.size(), c.markdown.size() / 10);
        std::size_t most_spans = 0;
        for (const Line& line : lines) most_spans = std::max(most_spans, line.size());
        EXPECT_LE(most_spans, 3u * kMaxMarkdownNesting);
    }
}

TEST(MarkdownDepth, QuotesDeeperThanTheCapShowTheirMarkersAsText) {
    const std::string deepest = repeated("> ", kMaxMarkdownNesting) + "x";
    EXPECT_EQ(plain_of(render_markdown(deepest, 200)), repeated("▌ ", kMaxMarkdownNesting) + "x\n");
    EXPECT_EQ(plain_of(render_markdown("> " + deepest, 200)), repeated("▌ ", kMaxMarkdownNesting) + "> x\n");
    // Emphasis past the cap keeps its text, without its marks.
    const std::string emphasis =
        repeated("*", 2 * kMaxMarkdownNesting + 10) + "x" + repeated("*", 2 * kMaxMarkdownNesting + 10);
    EXPECT_EQ(plain_of(render_markdown(emphasis, 80)), "x\n");
}

TEST(MarkdownDepth, OrdinaryMarkdownIsLeftAsWritten) {
    const std::string ordinary =
        "# Title\n\n> quoted\n> > twice\n\n- a\n  - b\n    1. c\n       - d\n\n```\n> > > code\n```\n"
        "1) x\n* y\n+ z\n-not a list\n\t- tabbed\r\n> crlf\r\n";
    EXPECT_EQ(bound_markdown_nesting(ordinary), ordinary);
    EXPECT_EQ(bound_markdown_nesting(""), "");
}

TEST(MarkdownDepth, MarkersPastTheCapAreEscaped) {
    const std::string at_cap = repeated("> ", kMaxMarkdownNesting);
    EXPECT_EQ(bound_markdown_nesting(at_cap + "> x"), at_cap + "\\> x");
    const std::string bullets = repeated("- ", kMaxMarkdownNesting);
    EXPECT_EQ(bound_markdown_nesting(bullets + "- x\n" + bullets + "* y"), bullets + "\\- x\n" + bullets + "\\* y");
    const std::string numbers = repeated("12. ", kMaxMarkdownNesting);
    EXPECT_EQ(bound_markdown_nesting(numbers + "3) x"), numbers + "3\\) x");
    std::string staircase;
    for (int line = 0; line < 200; ++line) staircase += std::string(2 * line, ' ') + "- x\n";
    Lines lines = render_markdown(staircase, 300);
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(plain_text(lines.back()).find('x'), static_cast<std::size_t>(3 * kMaxMarkdownNesting + 2 * 200));
}

// Items nested a level a line, each line indented to go on in the items above
// it, some of them continued lazily by a line of text that reaches none: the
// line that would open the level past the cap has its marker escaped, and every
// line before it is left as written.
TEST(MarkdownDepth, NestingBuiltLineByLineIsCutAtTheCap) {
    struct Case {
        const char* name;
        std::function<std::string(int level)> line;  // the line opening level `level + 1`
    };
    const std::vector<Case> cases = {
        {"bullets", [](int level) { return std::string(2 * level, ' ') + "- x"; }},
        {"numbers", [](int level) { return std::string(3 * level, ' ') + "1. x"; }},
        {"bullets continued lazily", [](int level) { return std::string(2 * level, ' ') + "- x\nlazy text"; }},
        {"quotes continued lazily", [](int level) { return repeated("> ", level + 1) + "x\nlazy text"; }},
        {"tabs", [](int level) { return std::string(level / 2, '\t') + (level % 2 ? "  - x" : "- x"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string within, beyond;
        for (int level = 0; level < kMaxMarkdownNesting; ++level) within += c.line(level) + "\n";
        beyond = c.line(kMaxMarkdownNesting);
        const std::string bounded = bound_markdown_nesting(within + beyond);
        EXPECT_EQ(bounded.substr(0, within.size()), within);
        EXPECT_NE(bounded.substr(within.size()), beyond);
        EXPECT_EQ(bounded.size(), within.size() + beyond.size() + 1);
    }
}

// Code blocks, fenced or indented, are shown as written however deep their
// lines would nest as Markdown, and a thematic break of many "- " or "* " is a
// rule, not bullets.
TEST(MarkdownDepth, CodeAndThematicBreaksAreLeftAsWritten) {
    const std::vector<std::string> code_lines = {std::string(80, ' ') + "- item in code", repeated("1. ", 40),
                                                 repeated("* ", 40) + "not a bullet", repeated(">", 40),
                                                 repeated("> - ", 40) + "x"};
    std::string fenced = "Some text\n\n```\n";
    std::string indented = "Some text\n\n";
    std::string nested_fence = "> - quoted item\n>\n>   ~~~~\n";
    for (const std::string& line : code_lines) {
        fenced += line + "\n";
        indented += "    " + line + "\n";
        nested_fence += ">   " + line + "\n";
    }
    fenced += "```\n";
    nested_fence += ">   ~~~~\n";
    const std::string breaks = repeated("- ", 40) + "\n\ntext\n\n" + repeated("* ", 40) + "\n\n" + repeated("_ ", 40);
    for (const std::string& markdown : {fenced, indented, nested_fence, breaks}) {
        SCOPED_TRACE(markdown);
        EXPECT_EQ(bound_markdown_nesting(markdown), markdown);
    }
    const std::string shown = plain_of(render_markdown(fenced, 300));
    for (const std::string& line : code_lines) EXPECT_NE(shown.find(line), std::string::npos) << line;
    const std::string rule = repeated("─", 60);
    EXPECT_EQ(plain_of(render_markdown(repeated("- ", 40), 60)), rule + "\n");
    EXPECT_EQ(plain_of(render_markdown(breaks, 60)), rule + "\n\ntext\n\n" + rule + "\n\n" + rule + "\n");
}

// Whatever the reading of the blocks makes of a line, no line nests past four
// times the cap: code that is not one, such as a fence left open in an HTML
// block, still has its markers escaped there.
TEST(MarkdownDepth, ABackstopHoldsWhereCodeIsNotCode) {
    const std::string deep = repeated("- ", 4 * kMaxMarkdownNesting);
    const std::string bounded = bound_markdown_nesting("<div>\n```\n\n" + deep + "- x\n");
    EXPECT_EQ(bounded, "<div>\n```\n\n" + deep + "\\- x\n");
}

// The deepest run of quotes and list items in `markdown` as the renderer's parser reads it.
int parsed_depth(const std::string& markdown) {
    cmark_gfm_core_extensions_ensure_registered();
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"})
        cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
    cmark_parser_feed(parser, markdown.data(), markdown.size());
    cmark_node* document = cmark_parser_finish(parser);
    int deepest = 0;
    int depth = 0;
    cmark_iter* iter = cmark_iter_new(document);
    for (cmark_event_type event = cmark_iter_next(iter); event != CMARK_EVENT_DONE; event = cmark_iter_next(iter)) {
        const cmark_node_type type = cmark_node_get_type(cmark_iter_get_node(iter));
        if (type != CMARK_NODE_BLOCK_QUOTE && type != CMARK_NODE_ITEM) continue;
        depth += event == CMARK_EVENT_ENTER ? 1 : -1;
        deepest = std::max(deepest, depth);
    }
    cmark_iter_free(iter);
    cmark_node_free(document);
    cmark_parser_free(parser);
    return deepest;
}

// Random documents of quotes, items, indentation, tabs, fences, indented code,
// rules, headings, tables and lazy lines, read against the parser with a cap of
// three: what comes out never nests deeper than the cap, and a document without a
// table that the parser nests within the cap comes out as it went in.
TEST(MarkdownDepth, TheBoundReadsContainersAsTheParserDoes) {
    const std::vector<std::string> indents = {"", "", "", " ", "  ", "   ", "    ", "\t", "  \t", "      ", "        "};
    const std::vector<std::string> markers = {"> ",   ">",   "- ",      "* ", "+ ",   "1. ", "2) ",
                                              "10. ", "-\t", "1.     ", "  ", "    ", "-",   "> "};
    const std::vector<std::string> ends = {"x",       "",      "```",   "~~~~", "- - -", "***", "# h",   "text",
                                           "``` a`b", "|a|b|", "|-|-|", "-|-",  "===",   "---", "  - y", "1. z"};
    std::mt19937 random(7);
    auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    constexpr int kCap = 3;
    int escaped = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string markdown;
        const int lines = 1 + static_cast<int>(random() % 8);
        for (int line = 0; line < lines; ++line) {
            if (random() % 6 == 0) {
                markdown += "\n";
                continue;
            }
            markdown += pick(indents);
            for (int count = static_cast<int>(random() % 6); count > 0; --count) markdown += pick(markers);
            markdown += pick(ends) + "\n";
        }
        const std::string bounded = bound_markdown_nesting(markdown, kCap);
        ASSERT_LE(parsed_depth(bounded), kCap) << markdown;
        // Where a table may have formed, the reading errs on the deep side.
        if (markdown.find('|') == std::string::npos && parsed_depth(markdown) <= kCap) {
            ASSERT_EQ(bounded, markdown);
        }
        if (bounded != markdown) ++escaped;
    }
    EXPECT_GT(escaped, 1000);
}

TEST(MarkdownDepth, DeepNestingInANarrowTerminalStaysWithinTheWidth) {
    const std::string text = repeated("- ", 40) + "a long enough item text to need folding at this width\n";
    for (int width : {24, 40, 80}) {
        Lines lines = render_markdown(text, width);
        EXPECT_LT(lines.size(), 60u) << width;
        for (const Line& line : lines) EXPECT_LE(line_width(line), width) << width << ": " << plain_text(line);
    }
}

}  // namespace
}  // namespace vantu::ui
