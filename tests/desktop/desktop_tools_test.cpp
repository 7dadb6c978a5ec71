// The desktop tools through the dispatcher, against a real X server (Xvfb) and a
// window that records what it receives.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "common/json.hpp"
#include "common/json_text.hpp"
#include "desktop/desktop_control.hpp"
#include "desktop/desktop_tools.hpp"
#include "desktop/png_codec.hpp"
#include "fakes/temp_folders.hpp"
#include "fresh_controller.hpp"
#include "tools/tools.hpp"
#include "x11_fixture.hpp"

namespace vantu::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Block;
using testing::RecordingWindow;
using testing::Xvfb;

// Members are built top to bottom and destroyed in reverse, so the controller goes first and the
// server outlives both the window and the controller's connection. A new member that talks to the
// display belongs below the server. Each test gets its own home folder, so the screenshot folder
// starts out new too.
struct DesktopFixture : ::testing::Test {
    fakes::TempHome home;
    Xvfb server;
    RecordingWindow window;
    testing::FreshController controller;

    void SetUp() override {
        // This writes through to shared settings and nothing in the fixture puts the old value
        // back.
        portable_settings().pause_seconds = 0;
        // This runs before each test, so registering the same tools again in one process has to be
        // harmless.
        register_desktop_tools();
    }

    // Goes by tool name through the dispatcher instead of calling the controller, so argument
    // reading is covered too. Failures come back as records with success false, which is why the
    // tests compare records and do not expect exceptions.
    static Json run(const std::string& tool, const Json& arguments = Json::object()) {
        return tools::execute_tool(tool, arguments);
    }

    fs::path screenshots() const { return home.vantu() / "screenshots"; }
};

// Packs the first three bytes of a pixel into one number, the first byte highest, so that it
// compares directly with a block's rgb: bytes ff, 00, 00 give 0xff0000. Coordinates count from
// zero, so the last column is width - 1.
unsigned pixel_rgb(const RgbImage& image, int x, int y) {
    const unsigned char* p = image.at(x, y);
    return (unsigned{p[0]} << 16) | (unsigned{p[1]} << 8) | p[2];
}

// ---- screenshots ----

TEST_F(DesktopFixture, ScreenshotOfTheWholeScreenAndOfARegion) {
    const Json whole = run("desktop_screenshot");
    ASSERT_EQ(whole["success"], true) << whole.dump();
    const std::string path = whole["screenshot_path"];
    EXPECT_EQ(fs::path(path).parent_path(), screenshots());
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test.
    EXPECT_EQ(fs::path(path).filename().string().rfind("desktop_", 0), 0u);
    EXPECT_EQ(whole["message"], "Screenshot saved to " + path);
    const RgbImage screen = read_png(path);
    EXPECT_EQ(screen.width, testing::kScreenWidth);
    EXPECT_EQ(screen.height, testing::kScreenHeight);
    // Looks at the last pixel inside each block, not its middle: a block with left 100 and width
    // 50 is read at column 149. A capture shifted right or down by a single pixel would miss it at
    // that corner.
    for (const Block& b : testing::painted_blocks()) {
        EXPECT_EQ(pixel_rgb(screen, b.left + b.width - 1, b.top + b.height - 1), b.rgb) << b.left << "," << b.top;
    }

    // The spaces check that each number is trimmed. The order is left, top, width, height, and the
    // 300 by 50 result shows that the last two are extents, not a second corner.
    const Json part = run("desktop_screenshot", {{"region", " 100, 200 ,300,  50 "}});
    ASSERT_EQ(part["success"], true) << part.dump();
    const RgbImage region = read_png(part["screenshot_path"]);
    EXPECT_EQ(region.width, 300);
    EXPECT_EQ(region.height, 50);
    EXPECT_EQ(pixel_rgb(region, 0, 0), 0xff0000u);
    // The region's last pixel, which is (399, 249) on the screen: 100 + 299 and 200 + 49.
    EXPECT_EQ(pixel_rgb(region, 299, 49), 0x0000ffu);
}

TEST_F(DesktopFixture, RegionTextsThatAreNotFourNumbers) {
    struct Case {
        std::string region;
        bool whole_screen;  // else a failure and no file
    };
    // The number of comma-separated pieces decides first. Any count but four means no region at
    // all and a whole-screen capture. Exactly four pieces must all be numbers, so "1,,2,3" and
    // "1,2,3," fail: each has four pieces, one of them empty.
    const Case cases[] = {{"1,2,3", true},    {"1,2,3,4,5", true}, {"", true},
                          {"1,x,2,3", false}, {"1,,2,3", false},   {"1,2,3,", false}};
    for (const Case& c : cases) {
        // Empties the folder so that the check below sees this case's file and not one from an
        // earlier capture. The folder may not exist yet, and iterating over a missing one would
        // throw.
        if (fs::exists(screenshots()))
            for (const auto& entry : fs::directory_iterator(screenshots())) fs::remove(entry.path());
        const Json result = run("desktop_screenshot", {{"region", c.region}});
        if (c.whole_screen) {
            ASSERT_EQ(result["success"], true) << c.region << " " << result.dump();
            EXPECT_EQ(read_png(result["screenshot_path"]).width, testing::kScreenWidth) << c.region;
        } else {
            EXPECT_EQ(result["success"], false) << c.region;
            // Two fields only, so a failed capture cannot carry a screenshot path beside its
            // error.
            EXPECT_EQ(result.size(), 2u) << result.dump();
            EXPECT_TRUE(!fs::exists(screenshots()) || fs::is_empty(screenshots())) << c.region;
        }
    }
}

TEST_F(DesktopFixture, ScreenshotOfAnApplicationIsTheWholeScreenHere) {
    const Json result = run("desktop_screenshot", {{"app_name", "Terminal"}, {"region", "bad"}});
    ASSERT_EQ(result["success"], true) << result.dump();
    // The message names the application that was asked for. The unusable region text given next to
    // it does not make the call fail.
    EXPECT_EQ(result["message"], "Screenshot of Terminal saved to " + result["screenshot_path"].get<std::string>());
}

// ---- pointer ----

TEST_F(DesktopFixture, ClickRecords) {
    // Gives the first case, which passes no coordinates, a known place to report.
    window.warp_pointer(640, 480);
    struct Case {
        Json arguments;
        std::string message;  // empty: a failure
        unsigned button;
        int x, y;
    };
    // The cases share one pointer and depend on their order. The third gives only x, which is
    // ignored, so it clicks at (100, 200) where the second left the pointer. The fourth shows that
    // x = 0 counts as given. X numbers the buttons 1 left, 2 middle and 3 right, and the names are
    // matched in any letter case.
    const Case cases[] = {
        {Json::object(), "Left clicked 1x at (640, 480)", 1, 640, 480},
        {{{"x", 100}, {"y", 200}, {"button", "right"}, {"clicks", 2}}, "Right clicked 2x at (100, 200)", 3, 100, 200},
        {{{"x", 333}}, "Left clicked 1x at (100, 200)", 1, 100, 200},
        {{{"x", 0}, {"y", 15}}, "Left clicked 1x at (0, 15)", 1, 0, 15},
        {{{"x", 50}, {"y", 60}, {"button", "RIGHT"}}, "Right clicked 1x at (50, 60)", 3, 50, 60},
        {{{"x", 70}, {"y", 80}, {"button", "middle"}}, "Middle clicked 1x at (70, 80)", 2, 70, 80},
        {{{"x", 90}, {"y", 90}, {"button", "foo"}}, "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The window keeps the events of earlier cases, so the wait below counts from here.
        const size_t before = window.buttons().size();
        const Json result = run("desktop_click", c.arguments);
        if (c.message.empty()) {
            EXPECT_EQ(result["success"], false) << result.dump();
            EXPECT_NE(result["error"].get<std::string>().find("foo"), std::string::npos) << result.dump();
            continue;
        }
        EXPECT_EQ(result.dump(), Json({{"success", true}, {"message", c.message}}).dump());
        // Each click is a press and a release, two recorded events, so two clicks wait for four. A
        // case without "clicks" relies on the tool's default of one.
        const size_t clicks = c.arguments.value("clicks", 1);
        // Events reach the window some time after the tool has answered, hence the wait. It must
        // be an ASSERT, because back() on an empty list is undefined.
        ASSERT_TRUE(window.wait_for([&] { return window.buttons().size() >= before + 2 * clicks; })) << c.message;
        const testing::ButtonEvent last = window.buttons().back();
        EXPECT_EQ(last.button, c.button) << c.message;
        EXPECT_EQ(last.x, c.x) << c.message;
        EXPECT_EQ(last.y, c.y) << c.message;
    }
}

TEST_F(DesktopFixture, ScrollSendsOneWheelClickPerStep) {
    struct Case {
        Json arguments;
        std::string message;
        unsigned button;
        size_t clicks;
    };
    // X reports the wheel as buttons: 4 is up and 5 is down. The sign picks the button and the
    // size gives the number of clicks, so -5 means five clicks of button 5, or ten events. Zero is
    // worded as down but sends nothing, so its button is never compared.
    const Case cases[] = {
        {{{"amount", 3}}, "Scrolled up by 3", 4, 3},
        {{{"amount", -5}, {"x", 300}, {"y", 400}}, "Scrolled down by 5", 5, 5},
        {{{"amount", 0}}, "Scrolled down by 0", 0, 0},
        {{{"amount", 2}, {"x", 10}}, "Scrolled up by 2", 4, 2},
    };
    for (const Case& c : cases) {
        const size_t before = window.buttons().size();
        const Json result = run("desktop_scroll", c.arguments);
        EXPECT_EQ(result.dump(), Json({{"success", true}, {"message", c.message}}).dump());
        ASSERT_TRUE(window.wait_for([&] { return window.buttons().size() >= before + 2 * c.clicks; }));
        const auto events = window.buttons();
        // Starts at the old count so that only this case's events are compared.
        for (size_t i = before; i < events.size(); ++i) EXPECT_EQ(events[i].button, c.button) << c.message;
    }
    EXPECT_EQ(window.buttons().back().x, 300);  // the lone x moved nothing
}

// The server would clamp such a point to the screen's edge; the action is refused
// instead, and the pointer stays out of the fail-safe corner.
TEST_F(DesktopFixture, PointsOffTheScreenAreRefusedAndNothingMoves) {
    window.warp_pointer(640, 480);
    // Holds a call rather than tool arguments because moving and dragging are tested on the
    // controller itself, while clicking and scrolling go through the dispatcher.
    struct Case {
        std::function<Json()> call;
        std::string point;
    };
    // Valid points run from (0, 0) to (1279, 1023), so x = 1280 and y = 1024 are the first values
    // outside. One bad coordinate is enough to refuse the point.
    const Case cases[] = {
        {[] {
             return run("desktop_click", {{"x", -50}, {"y", -50}});
         },
         "(-50, -50)"},
        {[] {
             return run("desktop_click", {{"x", 1280}, {"y", 10}});
         },
         "(1280, 10)"},
        {[] {
             return run("desktop_scroll", {{"amount", 2}, {"x", 10}, {"y", 1024}});
         },
         "(10, 1024)"},
        {[] { return get_desktop_controller().mouse_move(-1, 5, 0); }, "(-1, 5)"},
        {[] { return get_desktop_controller().mouse_drag(5000, 5, 0); }, "(5000, 5)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            c.call().dump(),
            Json({{"success", false}, {"error", "Point " + c.point + " is outside the 1280x1024 screen"}}).dump());
        EXPECT_EQ(get_desktop_controller().get_mouse_position()["position"].dump(),
                  Json({{"x", 640}, {"y", 480}}).dump())
            << c.point;
    }
    EXPECT_TRUE(window.buttons().empty());
    // A valid click still works afterwards, so the refusals left nothing behind that blocks later
    // actions.
    EXPECT_EQ(run("desktop_click", {{"x", 10}, {"y", 10}})["success"], true);
}

// ---- keyboard ----

TEST_F(DesktopFixture, TypingGivesBackTheTextIncludingCharactersTheKeymapLacks) {
    // The count is in characters, not bytes: this text is ten bytes of UTF-8 but seven characters,
    // as é takes two bytes and ✓ three.
    const Json result = run("desktop_type", {{"text", "héllo ✓"}, {"interval", 0}});
    EXPECT_EQ(result.dump(), Json({{"success", true}, {"message", "Typed 7 characters"}}).dump());
    ASSERT_TRUE(window.wait_for([&] { return window.key_presses().size() >= 7; }));
    EXPECT_EQ(window.typed(), U"héllo ✓");

    const Json capitals = run("desktop_type", {{"text", "A!"}, {"interval", 0}});
    EXPECT_EQ(capitals["success"], true);
    // Waits on decoded characters, not key presses, because a Shift press would count as a key
    // press without adding a character. Seven characters are already there, so two more make nine.
    ASSERT_TRUE(window.wait_for([&] { return window.typed().size() >= 9; }));
    EXPECT_EQ(window.typed().substr(7), U"A!");
}

TEST_F(DesktopFixture, PressKeyAndHotkey) {
    EXPECT_EQ(run("desktop_press_key", {{"key", "enter"}}).dump(),
              Json({{"success", true}, {"message", "Pressed 'enter' 1x"}}).dump());
    EXPECT_EQ(run("desktop_press_key", {{"key", "tab"}, {"presses", 3}}).dump(),
              Json({{"success", true}, {"message", "Pressed 'tab' 3x"}}).dump());
    ASSERT_TRUE(window.wait_for([&] { return window.key_presses().size() >= 4; }));
    // One enter and three tabs, decoded by the window as a newline and tab characters.
    EXPECT_EQ(window.typed(), U"\n\t\t\t");

    const Json unknown = run("desktop_press_key", {{"key", "hyperdrive"}});
    EXPECT_EQ(unknown["success"], false);
    EXPECT_NE(unknown["error"].get<std::string>().find("hyperdrive"), std::string::npos);

    EXPECT_EQ(run("desktop_hotkey", {{"keys", {"ctrl", "shift", "a"}}}).dump(),
              Json({{"success", true}, {"message", "Pressed hotkey: ctrl+shift+a"}}).dump());
    // Four presses came before, and the hotkey adds one each for ctrl, shift and a.
    ASSERT_TRUE(window.wait_for([&] { return window.key_presses().size() >= 7; }));
    const auto states = window.key_press_states();
    constexpr unsigned kShiftMask = 1u, kControlMask = 1u << 2;  // X11's state bits
    // X reports the modifiers held just before an event, so only the last press, the letter, is
    // sure to show both. Masking leaves out other bits, such as a lock key's.
    EXPECT_EQ(states.back() & (kShiftMask | kControlMask), kShiftMask | kControlMask) << states.back();
    // An empty list is accepted as a hotkey that presses nothing, and the message ends after the
    // colon.
    EXPECT_EQ(run("desktop_hotkey", {{"keys", Json::array()}}).dump(),
              Json({{"success", true}, {"message", "Pressed hotkey: "}}).dump());
}

// ---- the rest ----

TEST_F(DesktopFixture, MacOnlyToolsAnswerTheirRecords) {
    EXPECT_EQ(run("focus_app", {{"app_name", "Safari"}}).dump(),
              Json({{"success", false}, {"error", "focus_app only supported on macOS"}}).dump());
    // The inspector is built everywhere; off macOS it cannot start osascript.
    const std::string no_osascript = "[Errno 2] No such file or directory: 'osascript'";
    EXPECT_EQ(run("get_ui_summary").dump(), Json({{"success", false}, {"error", no_osascript}}).dump());
    EXPECT_EQ(run("click_ui_element", {{"element_name", "OK"}}).dump(),
              Json({{"success", false}, {"error", no_osascript}}).dump());
    // Both recording tools answer with the text that the macOS driver's constructor throws on
    // other systems, here turned into a record.
    EXPECT_EQ(run("record_screen").dump(),
              Json({{"success", false}, {"error", "MacOSComputerUse only works on macOS"}}).dump());
    EXPECT_EQ(run("record_and_analyze").dump(),
              Json({{"success", false}, {"error", "MacOSComputerUse only works on macOS"}}).dump());
}

TEST_F(DesktopFixture, CornerFailSafeStopsActionsButNotCaptures) {
    window.warp_pointer(0, 0);
    // The check looks at where the pointer is now, not at the target: (10, 10) would be an
    // acceptable point to click.
    const Json click = run("desktop_click", {{"x", 10}, {"y", 10}});
    EXPECT_EQ(click.dump(), Json({{"success", false}, {"error", kFailSafeMessage}}).dump());
    EXPECT_EQ(run("desktop_screenshot")["success"], true);
    window.warp_pointer(testing::kScreenWidth - 1, testing::kScreenHeight - 1);
    EXPECT_EQ(run("desktop_type", {{"text", "x"}})["error"], kFailSafeMessage);
    // On the top edge but five pixels from the corner, which is far enough for actions to run
    // again.
    window.warp_pointer(5, 0);
    EXPECT_EQ(run("desktop_click")["success"], true);
}

}  // namespace
}  // namespace vantu::desktop
