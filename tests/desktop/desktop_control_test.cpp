// The desktop controller over X11 directly: pointer operations, image search,
// and what happens when the display is missing or goes away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/clock.hpp"
#include "common/interrupt.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "desktop/desktop_control.hpp"
#include "desktop/desktop_tools.hpp"
#include "desktop/png_codec.hpp"
#include "desktop/spare_key_typing.hpp"
#include "desktop/x11_desktop.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "fresh_controller.hpp"
#include "tools/tools.hpp"
#include "x11_fixture.hpp"

namespace vantu::desktop {
namespace {

namespace fs = std::filesystem;
using testing::RecordingWindow;
using testing::Xvfb;

struct ControllerFixture : ::testing::Test {
    fakes::TempHome home;
    Xvfb server;
    RecordingWindow window;
    testing::FreshController fresh;
    void SetUp() override { portable_settings().pause_seconds = 0; }
};

TEST_F(ControllerFixture, MoveDragPositionAndSize) {
    DesktopController& controller = get_desktop_controller();
    EXPECT_EQ(&controller, &get_desktop_controller());
    EXPECT_EQ(controller.backend, "portable");
    EXPECT_EQ(controller.controller, nullptr);

    const Json moved = controller.mouse_move(500, 300, 0.05);
    EXPECT_EQ(
        moved.dump(),
        Json({{"success", true}, {"position", {{"x", 500}, {"y", 300}}}, {"message", "Moved to (500, 300)"}}).dump());

    const Json dragged = controller.mouse_drag(400, 250, 0.05);
    EXPECT_EQ(dragged.dump(), Json({{"success", true}, {"message", "Dragged to (400, 250)"}}).dump());
    ASSERT_TRUE(window.wait_for([&] { return window.buttons().size() >= 2; }));
    const auto events = window.buttons();
    EXPECT_TRUE(events[0].press);
    EXPECT_EQ(events[0].x, 500);
    EXPECT_EQ(events[0].y, 300);
    EXPECT_FALSE(events[1].press);
    EXPECT_EQ(events[1].x, 400);
    EXPECT_EQ(events[1].y, 250);

    EXPECT_EQ(controller.get_mouse_position().dump(),
              Json({{"success", true}, {"position", {{"x", 400}, {"y", 250}}}}).dump());
    EXPECT_EQ(controller.get_screen_size().dump(),
              Json({{"success", true}, {"width", testing::kScreenWidth}, {"height", testing::kScreenHeight}}).dump());
}

// Ctrl+C during the pause after a click: the click is done, so it is answered as
// done at once, and the interrupt is left pending for the turn to end on.
TEST_F(ControllerFixture, CtrlCDuringThePauseAfterAClickLeavesTheClickAnsweredAsDone) {
    portable_settings().pause_seconds = 60;
    DesktopController& controller = get_desktop_controller();
    std::thread presser([&] {
        if (window.wait_for([&] { return window.buttons().size() >= 2; })) common::request_interrupt();
    });
    const auto started = std::chrono::steady_clock::now();
    const Json clicked = controller.mouse_click(500, 300);
    presser.join();
    EXPECT_EQ(clicked["success"], true) << clicked.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_TRUE(common::interrupt_pending());
    common::clear_interrupt();
}

TEST_F(ControllerFixture, LocateOnScreenFindsACutOutBlock) {
    DesktopController& controller = get_desktop_controller();
    const RgbImage screen = read_png(controller.screenshot());
    // A piece of the green block with its yellow mark, cut from the capture.
    RgbImage piece;
    piece.width = 30;
    piece.height = 20;
    for (int y = 0; y < piece.height; ++y)
        for (int x = 0; x < piece.width; ++x) {
            const unsigned char* p = screen.at(705 + x, 502 + y);
            piece.pixels.insert(piece.pixels.end(), p, p + 3);
        }
    const fs::path file = home.path() / "piece.png";
    write_png(file.string(), piece);
    EXPECT_EQ(controller.locate_on_screen(file.string(), 0.99).dump(),
              Json({{"success", true},
                    {"found", true},
                    {"location", {{"left", 705}, {"top", 502}, {"width", 30}, {"height", 20}}},
                    {"center", {{"x", 720}, {"y", 512}}}})
                  .dump());

    RgbImage absent;
    absent.width = absent.height = 8;
    for (int i = 0; i < 64; ++i) absent.pixels.insert(absent.pixels.end(), {12, 34, 56});
    write_png((home.path() / "absent.png").string(), absent);
    EXPECT_EQ(controller.locate_on_screen((home.path() / "absent.png").string()).dump(),
              Json({{"success", true}, {"found", false}, {"message", "Image not found on screen"}}).dump());

    std::ofstream(home.path() / "broken.png") << "not a png";
    const Json broken = controller.locate_on_screen((home.path() / "broken.png").string());
    EXPECT_EQ(broken["success"], false);
    EXPECT_EQ(broken.size(), 2u);
}

// The image to search for is read through the one reader: a real PNG comes back
// pixel for pixel, while a FIFO without a writer, a device and a file past the
// bound are refused at once, naming the file.
TEST(PngFiles, ARealPngIsReadAndAFifoIsRefusedAtOnce) {
    if (!png_library_available()) GTEST_SKIP() << "libpng is not available";
    fakes::TempDir dir;
    RgbImage image;
    image.width = 5;
    image.height = 3;
    for (int i = 0; i < image.width * image.height * 3; ++i) image.pixels.push_back(static_cast<unsigned char>(i * 7));
    const std::string real = (dir.path() / "real.png").string();
    write_png(real, image);
    const RgbImage back = read_png(real);
    EXPECT_EQ(back.width, 5);
    EXPECT_EQ(back.height, 3);
    EXPECT_EQ(back.pixels, image.pixels);

    const std::string fifo = (dir.path() / "fifo.png").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string large = (dir.path() / "large.png").string();
    std::ofstream(large) << "";
    ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(kPngFileBytes) + 1), 0);
    const struct {
        std::string path;
        std::string reason;
    } refused[] = {
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {large, "it holds more than 64 MiB"},
    };
    for (const auto& c : refused) {
        auto reading = std::async(std::launch::async, [&] {
            try {
                read_png(c.path);
                return std::string("read");
            } catch (const std::runtime_error& e) {
                return std::string(e.what());
            }
        });
        if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // A reader blocked on the FIFO is let go, so the test ends.
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
            ADD_FAILURE() << c.path << " was still being read after 10 s";
        }
        EXPECT_EQ(reading.get(), "Cannot read image " + c.path + ": " + c.reason);
    }
}

TEST_F(ControllerFixture, LostServerFailsTheCallAndTheProcessLives) {
    register_desktop_tools();
    ASSERT_EQ(tools::execute_tool("desktop_screenshot", Json::object())["success"], true);
    window.disconnect();
    server.kill_server();
    const Json after = tools::execute_tool("desktop_screenshot", Json::object());
    EXPECT_EQ(after["success"], false) << after.dump();
    const Json again = tools::execute_tool("desktop_click", Json::object());
    EXPECT_EQ(again["success"], false) << again.dump();
}

// A line break written "\r\n" is one Enter, as a lone "\r" or "\n" is; the
// message counts the characters given.
TEST_F(ControllerFixture, EveryFormOfALineBreakIsOneEnter) {
    DesktopController& controller = get_desktop_controller();
    const std::string text = "line1\r\nline2\rline3\nline4\r\n\r\nend\n\r";
    EXPECT_EQ(controller.type_text(text, 0).dump(),
              Json({{"success", true}, {"message", "Typed 33 characters"}}).dump());
    const std::u32string expected = U"line1\nline2\nline3\nline4\n\nend\n\n";
    ASSERT_TRUE(window.wait_for([&] { return window.typed().size() >= expected.size(); }));
    EXPECT_EQ(common::to_utf8(window.typed()), common::to_utf8(expected));
}

// `count` CJK ideographs from U+4E00 on: no key of the test server carries
// them, so every one needs a spare key, and there are far fewer spare keys.
std::string distinct_rare_characters(int count) {
    std::u32string text;
    for (int i = 0; i < count; ++i) text += static_cast<char32_t>(U'\u4e00' + i);
    return common::to_utf8(text);
}

// At full speed the spare keys are rebound many times over while a window that
// takes its time over each key still has presses to handle: typing waits for
// them instead of guessing.
TEST(X11Typing, DistinctRareCharactersAtIntervalZeroArriveWholeInABusyWindow) {
    fakes::TempHome home;
    Xvfb server;
    RecordingWindow window(std::chrono::milliseconds(3));
    testing::FreshController fresh;
    portable_settings().pause_seconds = 0;
    const std::vector<unsigned long> before = testing::server_keymap();
    constexpr int kCount = 200;
    const std::string text = distinct_rare_characters(kCount);
    DesktopController& controller = get_desktop_controller();
    const auto started = std::chrono::steady_clock::now();
    const Json typed = controller.type_text(text, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(typed.dump(), Json({{"success", true}, {"message", "Typed 200 characters"}}).dump());
    ASSERT_TRUE(window.wait_for([&] { return window.typed().size() >= kCount; }, std::chrono::seconds(60)))
        << window.typed().size();
    const std::u32string sent = common::to_u32(text);
    const std::u32string received = window.typed();
    int wrong = 0;
    for (size_t i = 0; i < sent.size(); ++i) wrong += (i >= received.size() || received[i] != sent[i]) ? 1 : 0;
    std::cout << "typed " << kCount << " characters at interval 0: " << wrong << " wrong, " << seconds << " s\n";
    RecordProperty("wrong_characters", wrong);
    RecordProperty("seconds", std::to_string(seconds));
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(received == sent) << common::to_utf8(received);
    // The next keyboard action empties the spare keys: the keymap is as it was.
    EXPECT_EQ(controller.press_key("a")["success"], true);
    EXPECT_EQ(testing::server_keymap(), before);
}

// The waits, seen through a clock that only moves when slept on: a batch of
// characters is bound, then pressed 0.2 s later; a spare key changes its
// character only once its last press is 0.2 s old, and the next action empties
// the keys only once the last presses are that old. A text that needs a spare
// key is pressed a gap apart; one on the keymap at once.
TEST(X11Typing, ABatchIsPressedOnlyOnceItsBindingsHaveSettled) {
    fakes::TempHome home;
    Xvfb server;
    portable_settings().pause_seconds = 0;
    const int spare = testing::empty_key_count();
    ASSERT_GT(spare, 2);
    common::FakeClock clock;
    const std::unique_ptr<PortableDesktop> desktop = make_x11_desktop(clock);
    constexpr double kSettle = 0.2, kGap = SpareKeyTyping::kSparePressGapSeconds;
    // The waits since the last call, the gaps between presses counted apart.
    size_t seen = 0;
    int gaps = 0;
    auto waits = [&] {
        std::vector<double> settling;
        gaps = 0;
        for (; seen < clock.sleeps.size(); ++seen) {
            if (std::abs(clock.sleeps[seen] - kGap) < 1e-9) ++gaps;
            else settling.push_back(clock.sleeps[seen]);
        }
        return settling;
    };
    auto expect_near = [](const std::vector<double>& got, const std::vector<double>& expected) {
        ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(got);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-9) << "wait " << i;
    };
    // Three batches: every key bound, then every key again, then three more.
    // Each batch waits once after binding. The second waits first for the last
    // press of the first; the third rebinds the three keys pressed first in the
    // second, the last of them `spare - 3` gaps before the second's last press.
    desktop->write(distinct_rare_characters(2 * spare + 3), 0);
    std::vector<double> expected = {kSettle, kSettle, kSettle};
    if (kSettle - (spare - 3) * kGap > 1e-9) expected.push_back(kSettle - (spare - 3) * kGap);
    expected.push_back(kSettle);
    expect_near(waits(), expected);
    EXPECT_EQ(gaps, 2 * spare + 3 - 3);  // none before the first press of a batch
    // The next write first waits for the last presses of the one before; a
    // character typed twice keeps its key and waits once.
    desktop->write(distinct_rare_characters(1) + distinct_rare_characters(1), 0);
    expect_near(waits(), {kSettle, kSettle});
    EXPECT_EQ(gaps, 1);
    // 0.05 s later, what is left of the settling time; a key the keymap has
    // binds nothing and waits for nothing more.
    clock.advance(0.05);
    desktop->write("ab", 0);
    expect_near(waits(), {kSettle - 0.05});
    EXPECT_EQ(gaps, 0);
    // Old presses hold nothing up: binding a batch waits only once.
    clock.advance(1.0);
    desktop->write(distinct_rare_characters(spare), 0);
    expect_near(waits(), {kSettle});
    EXPECT_EQ(gaps, spare - 1);
    clock.advance(1.0);
    desktop->write("b", 0);
    expect_near(waits(), {});
}

TEST(ControllerWithoutDisplay, FailsUntilADisplayIsSetThenWorks) {
    fakes::TempHome home;
    // Before the server, so the server's DISPLAY is undone first.
    fakes::ScopedEnv no_display("DISPLAY", std::nullopt);
    std::optional<Xvfb> server;
    testing::FreshController fresh;
    portable_settings().pause_seconds = 0;
    register_desktop_tools();
    const Json none = tools::execute_tool("desktop_screenshot", Json::object());
    EXPECT_EQ(none.dump(), Json({{"success", false}, {"error", "Cannot open display: DISPLAY is not set"}}).dump());
    EXPECT_EQ(tools::execute_tool("desktop_click", Json::object())["error"], "Cannot open display: DISPLAY is not set");

    server.emplace();  // sets DISPLAY
    const Json now = tools::execute_tool("desktop_screenshot", Json::object());
    EXPECT_EQ(now["success"], true) << now.dump();
}

}  // namespace
}  // namespace vantu::desktop
