/*
 * Checks the escape strings, colour blending and moving highlight band of the shimmer functions by
 * comparing exact bytes. Expected frames are joined from single characters with greys worked out
 * beforehand, so a change in rounding, band shape or escape order shows as a mismatch. Frame tests
 * pass the elapsed time as a number, which keeps them independent of a clock.
 */
#include "ui/shimmer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantu::ui::shimmer {
namespace {

const Rgb kDarkHighlight{255, 255, 255};
const Rgb kDarkBase{128, 128, 128};
const Rgb kLightHighlight{40, 40, 40};
const Rgb kLightBase{140, 140, 140};

// Bold comes before the colour and one reset ends both, as the compared frames must have it. It
// takes a single byte, so a multi-byte character has to be spelled out by the test.
std::string piece(char c, int grey, bool is_bold) {
    return (is_bold ? std::string("\x1b[1m") : std::string()) + rgb(grey, grey, grey) + c + "\x1b[0m";
}

TEST(Shimmer, EscapeStrings) {
    EXPECT_EQ(rgb(151, 151, 151), "\x1b[38;2;151;151;151m");
    EXPECT_EQ(rgb(0, 7, 255), "\x1b[38;2;0;7;255m");
    EXPECT_EQ(reset(), "\x1b[0m");
    EXPECT_EQ(bold(), "\x1b[1m");
    EXPECT_EQ(dim(), "\x1b[2m");
}

TEST(Shimmer, BlendTruncatesTowardZero) {
    // 255 + (128 - 255) * 0.814 is about 151.6, cut to 151.
    EXPECT_EQ(blend(kDarkHighlight, kDarkBase, 0.8140576474687263), (Rgb{151, 151, 151}));
    EXPECT_EQ(blend(kDarkHighlight, kDarkBase, 0.9), (Rgb{140, 140, 140}));
    EXPECT_EQ(blend(Rgb{0, 0, 0}, Rgb{10, 20, 30}, 2.0), (Rgb{20, 40, 60}));  // not limited
    // -1.5 becomes -1; rounding down would give -2.
    EXPECT_EQ(blend(Rgb{0, 0, 0}, Rgb{10, 10, 10}, -0.15), (Rgb{-1, -1, -1}));
}

TEST(Shimmer, WorkedFrames) {
    struct Case {
        double elapsed;
        Rgb highlight, base;
        std::string expected;
    };
    // Three characters make a sweep of 23 positions, with 'a' at position 10. At 0.9 seconds the
    // centre is 0.9 / 2 * 23 = 10.35, cut to 10: 'a' gets the strongest blend, 140, while 'b' and
    // 'c', one and two away, get 151 and 180. At 0.0 the centre is ten positions before 'a', so
    // the highlight colour stays unblended.
    const Case cases[] = {
        {1.0, kDarkHighlight, kDarkBase, piece('a', 151, true) + piece('b', 140, true) + piece('c', 151, true)},
        {1.0, kLightHighlight, kLightBase, piece('a', 121, true) + piece('b', 130, true) + piece('c', 121, true)},
        {0.0, kDarkHighlight, kDarkBase, piece('a', 255, false) + piece('b', 255, false) + piece('c', 255, false)},
        {0.9, kDarkHighlight, kDarkBase, piece('a', 140, true) + piece('b', 151, true) + piece('c', 180, true)},
        {1.2, kDarkHighlight, kDarkBase, piece('a', 215, true) + piece('b', 180, true) + piece('c', 151, true)},
        // The sweep repeats every 2 seconds, also for a clock set back.
        {3.0, kDarkHighlight, kDarkBase, piece('a', 151, true) + piece('b', 140, true) + piece('c', 151, true)},
        {-1.0, kDarkHighlight, kDarkBase, piece('a', 151, true) + piece('b', 140, true) + piece('c', 151, true)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shimmer_frame("abc", c.elapsed, c.highlight, c.base), c.expected) << c.elapsed;
}

TEST(Shimmer, BandEdges) {
    // "abcdefghij" has a period of 30; at elapsed 1.0 the centre is at 15, i.e. on 'f'.
    std::string frame = shimmer_frame("abcdefghij", 1.0, kDarkHighlight, kDarkBase);
    EXPECT_NE(frame.find(piece('b', 244, false)), std::string::npos);  // distance 4: coloured, not bold
    EXPECT_NE(frame.find(piece('a', 255, false)), std::string::npos);  // distance 5: untouched
    EXPECT_NE(frame.find(piece('c', 215, true)), std::string::npos);   // distance 3: bold
}

TEST(Shimmer, EveryCharacterIsWrapped) {
    EXPECT_EQ(shimmer_frame("", 1.0, kDarkHighlight, kDarkBase), "");
    EXPECT_EQ(shimmer_text(""), "");
    // Empty text still yields the return and the erase, which clear the row.
    EXPECT_EQ(shimmer_line(""), "\r\x1b[K");
    // A one-character text sits at position 10 of a 21-position sweep.
    EXPECT_EQ(shimmer_frame("x", 1.0, kDarkHighlight, kDarkBase), piece('x', 140, true));
    // A blank and an escape character are wrapped like any other.
    std::string frame = shimmer_frame(" \x1b", 0.0, kDarkHighlight, kDarkBase);
    EXPECT_EQ(frame, piece(' ', 255, false) + piece('\x1b', 255, false));
    // Multi-byte characters stay whole.
    EXPECT_EQ(shimmer_frame("é", 0.0, kDarkHighlight, kDarkBase), rgb(255, 255, 255) + "é" + "\x1b[0m");
}

TEST(Shimmer, LineWrapsTheFrame) {
    std::string line = shimmer_line("Thinking...");
    // No elapsed time is passed here, so only the parts that hold at any moment are compared.
    EXPECT_EQ(line.substr(0, 1), "\r");
    EXPECT_EQ(line.substr(line.size() - 3), "\x1b[K");
    EXPECT_NE(line.find("\x1b[0m"), std::string::npos);
}

}  // namespace
}  // namespace vantu::ui::shimmer
