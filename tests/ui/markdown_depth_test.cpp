#include "ui/markdown_depth.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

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
    // Indentation that could continue the lines above counts as levels too, so
    // lines each opening a few levels more cannot build one deep list.
    const std::string indent(2 * kMaxMarkdownNesting, ' ');
    EXPECT_EQ(bound_markdown_nesting(indent + "- x"), indent + "\\- x");
    EXPECT_EQ(bound_markdown_nesting(std::string(kMaxMarkdownNesting / 2, '\t') + "> x"),
              std::string(kMaxMarkdownNesting / 2, '\t') + "\\> x");
    std::string staircase;
    for (int line = 0; line < 200; ++line) staircase += std::string(2 * line, ' ') + "- x\n";
    Lines lines = render_markdown(staircase, 300);
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(plain_text(lines.back()).find('x'), static_cast<std::size_t>(3 * kMaxMarkdownNesting + 2 * 200));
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
