#include "ui/live_region.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pty_screen.hpp"

namespace vantu::ui {
namespace {

using testing::PtyScreen;

Renderable lines_of(std::vector<std::string> texts) {
    Lines lines;
    for (std::string& text : texts) lines.push_back(Line{Span{std::move(text), {}}});
    return lines_renderable(std::move(lines));
}

struct Region {
    PtyScreen screen;
    OutputGate gate;
    Console console;

    Region(int rows, int cols)
        : screen(rows, cols), gate(OutputGate::for_fd(screen.slave())), console(gate, screen.slave()) {}

    bool shows(const std::vector<std::string>& expected) {
        return screen.wait_until([&] {
            std::vector<std::string> rows = screen.rows();
            rows.resize(expected.size());
            return rows == expected;
        });
    }
};

TEST(LiveRegion, GrowsShrinksAndVanishesInPlace) {
    Region r(8, 30);
    r.gate.write("above\n");
    LiveRegion live(r.console, lines_of({"one", "two", "three"}), {.refresh_per_second = 50.0});
    live.start();
    EXPECT_TRUE(r.shows({"above", "one", "two", "three", ""}));
    live.update(lines_of({"only"}));
    EXPECT_TRUE(r.shows({"above", "only", "", "", ""}));
    live.update(lines_of({}));
    EXPECT_TRUE(r.shows({"above", "", "", "", ""}));
    live.update(lines_of({"a", "b"}));
    EXPECT_TRUE(r.shows({"above", "a", "b", ""}));
    live.stop();
    EXPECT_TRUE(r.shows({"above", "", ""}));
    r.gate.write("below\n");
    EXPECT_TRUE(r.shows({"above", "below", ""}));
    EXPECT_TRUE(r.screen.cursor_visible());
}

TEST(LiveRegion, FullWidthLinesDoNotWrap) {
    Region r(6, 10);
    LiveRegion live(r.console, lines_of({"0123456789", "abcdefghijKLM"}), {.refresh_per_second = 50.0});
    live.start();
    EXPECT_TRUE(r.shows({"0123456789", "abcdefghij", ""}));
    r.gate.write("printed\n");
    EXPECT_TRUE(r.shows({"printed", "0123456789", "abcdefghij", ""}));
    live.update(lines_of({"x"}));
    EXPECT_TRUE(r.shows({"printed", "x", "", ""}));
    live.stop();
    EXPECT_TRUE(r.shows({"printed", "", ""}));
}

// Outside text holding escapes is cropped by the columns its visible form takes,
// so each line keeps to one row and a redraw leaves no row behind.
TEST(LiveRegion, EscapesInTheTextAreCroppedByTheirVisibleColumns) {
    Region r(6, 20);
    r.gate.write("above\n");
    LiveRegion live(r.console,
                    lines_of({"\x1b[31m0123456789abcdefghij",
                              "ok\x1b]0;t\x07"
                              "ABCDEFGHIJKLMNOPQRST"}),
                    {.refresh_per_second = 50.0});
    live.start();
    EXPECT_TRUE(r.shows({"above", "^[[31m0123456789abcd", "ok^[]0;t^GABCDEFGHIJ", ""}));
    live.update(lines_of({"x"}));
    EXPECT_TRUE(r.shows({"above", "x", "", "", ""}));
    live.stop();
    EXPECT_TRUE(r.shows({"above", "", "", "", ""}));
}

// A box of fixed lines, erased line by line the way the swarm's progress box is.
class Box : public OutputGate::Overlay {
public:
    std::string erase_sequence() override {
        std::string out;
        for (; drawn_ > 0; --drawn_) out += "\x1b[F\x1b[K";
        return out;
    }
    std::string draw_sequence() override {
        drawn_ = 2;
        return "box 1\nbox 2\n";
    }

private:
    int drawn_ = 0;
};

// A box attached while a region is shown (the swarm's progress box over the
// tool's spinner) takes the region's place; when it leaves, the region comes back
// where it was, and nothing of either stays when both are gone.
TEST(LiveRegion, AnOverlayAttachedOverItLeavesNoRowsBehind) {
    Region r(10, 30);
    r.gate.write("above\n");
    LiveRegion live(r.console, lines_of({"spinner"}), {.refresh_per_second = 50.0});
    live.start();
    EXPECT_TRUE(r.shows({"above", "spinner", ""}));
    Box box;
    r.gate.attach(&box);
    EXPECT_TRUE(r.shows({"above", "box 1", "box 2", ""}));
    r.gate.write("printed\n");
    EXPECT_TRUE(r.shows({"above", "printed", "box 1", "box 2", ""}));
    r.gate.detach(&box, true);
    EXPECT_TRUE(r.shows({"above", "printed", "spinner", "", ""}));
    live.stop();
    EXPECT_TRUE(r.shows({"above", "printed", "", "", ""}));

    // The covered region may leave first: the box alone is then erased.
    LiveRegion again(r.console, lines_of({"spinner"}), {.refresh_per_second = 50.0});
    again.start();
    r.gate.attach(&box);
    EXPECT_TRUE(r.shows({"above", "printed", "box 1", "box 2", ""}));
    again.stop();
    r.gate.detach(&box, true);
    EXPECT_TRUE(r.shows({"above", "printed", "", "", ""}));
    EXPECT_FALSE(r.gate.has_overlay());
}

// One row shorter than the screen, so growing never scrolls the region's own
// first line into the terminal's scrollback.
TEST(LiveRegion, TallContentIsCroppedToOneRowLessThanTheScreen) {
    Region r(4, 20);
    std::vector<std::string> many;
    for (int i = 0; i < 10; ++i) many.push_back("row " + std::to_string(i));
    LiveRegion cropped(r.console, lines_of(many), {.refresh_per_second = 50.0});
    cropped.start();
    EXPECT_TRUE(r.shows({"row 0", "row 1", "row 2", ""}));
    cropped.stop();
    EXPECT_TRUE(r.shows({"", "", "", ""}));
    LiveRegion marked(r.console, lines_of(many), {.refresh_per_second = 50.0, .ellipsis_overflow = true});
    marked.start();
    EXPECT_TRUE(r.shows({"row 0", "row 1", "        ...", ""}));
    marked.stop();
}

TEST(LiveRegion, DrawsNothingOffATerminal) {
    std::string out;
    OutputGate gate([&](std::string_view bytes) { out.append(bytes); });
    Console console(gate, -1, ConsoleOptions{.width = 40, .height = 10, .terminal = false, .colour = std::nullopt});
    LiveRegion live(console, lines_of({"spinner"}), {.refresh_per_second = 50.0, .animated = true});
    live.start();
    gate.write("plain\n");
    live.stop();
    EXPECT_EQ(out, "plain\n");
}

}  // namespace
}  // namespace vantu::ui
