// The desktop controller over X11 directly: pointer operations, image search,
// and what happens when the display is missing or goes away.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/json.hpp"
#include "desktop/desktop_control.hpp"
#include "desktop/desktop_tools.hpp"
#include "desktop/png_codec.hpp"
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
