// The native macOS driver, monitor and inspector through a recording command
// runner: exact command lines and records. No macOS program runs here.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/process.hpp"
#include "desktop/macos_accessibility.hpp"
#include "desktop/macos_computer_use.hpp"
#include "fake_command_runner.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::desktop {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;
using testing::FakeCommandRunner;

// Builds on the faked Mac, where commands are recorded and answered by the runner. The helper
// hands a test a driver that is ready to act and an empty call list, so what the test then finds
// in the list comes from its own actions.
struct OnMac : testing::MacTest {
    // A driver whose monitor holds the baseline (100, 100) in Finder.
    std::unique_ptr<MacOSComputerUse> driver_with_baseline() {
        // Must run in the test body, after SetUp has set the system name, because the constructor
        // throws on any other system.
        auto driver = std::make_unique<MacOSComputerUse>();
        driver->monitor_.snapshot();
        // Drops the commands of the construction and of the snapshot, which would otherwise shift
        // the indexes the tests use.
        runner.calls.clear();
        return driver;
    }
};

// ---- the monitor ----

TEST_F(OnMac, MonitorTellsATakeOverByDistanceAndApplication) {
    struct Case {
        std::string base_pos, base_app, now_pos, now_app;
        bool interfered;
    };
    // A move counts only beyond 20 pixels in a straight line: (12, 16) is exactly 20 and passes,
    // while 21 does not. Application names compare with letter case, but an empty name on either
    // side means unknown and raises nothing. Negative coordinates and stray spaces are read
    // normally, whereas text that is not two whole numbers ends as a take-over.
    const Case cases[] = {
        {"100,100", "Finder", "112,116", "Finder", false},  // exactly 20
        {"100,100", "Finder", "121,100", "Finder", true},
        {"100,100", "Finder", "100,100", "Safari", true},
        {"100,100", "Finder", "100,100", "finder", true},
        {"100,100", "", "100,100", "Safari", false},
        {"100,100", "Finder", "100,100", "", false},
        {"500,400", "Finder", "FAIL", "Finder", true},  // a failed read fails closed
        {"10,10", "Finder", "FAIL", "Finder", true},    // also near the corner
        {"FAIL", "Finder", "100,100", "Finder", true},
        {"-5,7", "Finder", " -5 , 7 ", "Finder", false},
        {"100,100", "Finder", "1,2,3", "Finder", true},
        {"100,100", "Finder", "1.5,2", "Finder", true},
    };
    for (const Case& c : cases) {
        UserInputMonitor monitor;
        // Without a snapshot there is nothing to compare with, so the monitor answers false and
        // does not even read the pointer.
        EXPECT_FALSE(monitor.human_interfered());
        EXPECT_TRUE(runner.calls.empty());
        // The snapshot takes the first entry of each queue and the check takes the second.
        // Assigning whole queues also discards entries left over from the case before.
        runner.positions = {c.base_pos, c.now_pos};
        runner.apps = {c.base_app, c.now_app};
        monitor.snapshot();
        EXPECT_EQ(monitor.human_interfered(), c.interfered) << c.base_pos << " -> " << c.now_pos << " " << c.now_app;
        runner.calls.clear();
    }
}

// ---- construction ----

TEST(MacDriverConstruction, OffMacNothingRuns) {
    // This test does without the Mac fixture, since it needs another system name, and so it
    // installs its own runner.
    FakeCommandRunner runner;
    common::set_system_name_for_test("Linux");
    // The inner catch checks the message and throws again, because EXPECT_THROW on its own sees
    // only the type.
    EXPECT_THROW(
        {
            try {
                MacOSComputerUse driver;
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "MacOSComputerUse only works on macOS");
                throw;
            }
        },
        std::runtime_error);
    // The system name is checked before the first command, so no program is looked for on another
    // system.
    EXPECT_TRUE(runner.calls.empty());
    // No fixture undoes the override here, and it would carry over into later tests.
    common::set_system_name_for_test(std::nullopt);
}

TEST_F(OnMac, MissingCliclickFailsAndTheNextCallTriesAgain) {
    // Only the version query fails. pass() returns a marker exit code that sends the fake runner
    // on to its default answers for everything else.
    runner.answer = [](const Argv& argv) {
        return argv == Argv{"cliclick", "-V"} ? FakeCommandRunner::not_found("cliclick") : FakeCommandRunner::pass();
    };
    // Two rounds show that a failure is not remembered: the second call has to query again and
    // fail in the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            get_macos_controller();
            FAIL() << "expected a failure";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "cliclick not installed. Run: brew install cliclick");
        }
    }
    // Now the program starts but exits with an error, which is refused just like a missing one.
    runner.answer = [](const Argv& argv) {
        return argv == Argv{"cliclick", "-V"} ? FakeCommandRunner::exit_status(1) : FakeCommandRunner::pass();
    };
    EXPECT_THROW(get_macos_controller(), std::runtime_error);
    runner.answer = nullptr;
    NativeDriver& driver = get_macos_controller();
    // Once construction succeeds the driver is kept, and later calls return the same object.
    EXPECT_EQ(&driver, &get_macos_controller());
}

TEST_F(OnMac, DisplaySizeFromTheReport) {
    struct Case {
        std::string report;
        int width, height;
    };
    // A resolution line is used only if the letter x cuts it into exactly two pieces. "1440 x 900
    // (x2)" gives three, so it is skipped and, with no other line, the size falls back to 1920 by
    // 1080. In the third case the search goes on to the next line.
    const Case cases[] = {
        {"Graphics:\n      Resolution: 2560 x 1600 Retina\n", 2560, 1600},
        {"Resolution: 1440 x 900 (x2) :\n", 1920, 1080},  // three pieces, no other line
        {"Resolution: 1 x 2 x 3\nResolution: 800 x 600\n", 800, 600},
        {"Resolution: 2560 x 1600 Retina60Hz\n", 2560, 160060},  // digits in the tail join the height
        {"no displays\n", 1920, 1080},
    };
    for (const Case& c : cases) {
        runner.display_report = c.report;
        // The report is read during construction, so each case needs a new driver.
        MacOSComputerUse driver;
        EXPECT_EQ(driver.get_screen_size().dump(),
                  Json({{"success", true}, {"width", c.width}, {"height", c.height}}).dump())
            << c.report;
    }
    // A failing report does not stop construction: the driver prints a warning and keeps the
    // default size. The output capture therefore has to begin before the driver is made.
    runner.answer = [](const Argv& argv) {
        return argv[0] == "system_profiler" ? FakeCommandRunner::exit_status(1) : FakeCommandRunner::pass();
    };
    ::testing::internal::CaptureStdout();
    MacOSComputerUse driver;
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(driver.screen_width, 1920);
    EXPECT_NE(printed.find("Warning: Could not detect screen size: "), std::string::npos) << printed;
}

// ---- captures and recordings ----

TEST_F(OnMac, CaptureAndRecordingCommandLines) {
    MacOSComputerUse driver;
    // Drops the construction commands so that calls[0] is the first capture.
    runner.calls.clear();
    const std::string whole = driver.screenshot(std::nullopt);
    const std::string part = driver.screenshot(ScreenRect{10, 20, 300, 400});
    EXPECT_EQ(fs::path(whole).parent_path(), home.vantu() / "screenshots");
    EXPECT_EQ(fs::path(whole).filename().string().rfind("screen_", 0), 0u);
    EXPECT_EQ(runner.calls[0], (Argv{"screencapture", "-x", whole}));
    // The rectangle is passed as left, top, width, height in one argument, and the file path comes
    // last, where the fake runner expects it when it writes its small file.
    EXPECT_EQ(runner.calls[1], (Argv{"screencapture", "-x", "-R", "10,20,300,400", part}));

    // The length is held between 1 and 60 seconds: 0 is raised to 1, 90 is cut to 60 and 5 stays
    // as it is.
    const struct {
        Json asked;
        std::string seconds;
    } recordings[] = {{0, "1"}, {90, "60"}, {5, "5"}};
    for (const auto& r : recordings) {
        runner.calls.clear();
        const std::string path = driver.record_screen(r.asked, std::nullopt);
        EXPECT_EQ(fs::path(path).extension(), ".mov");
        EXPECT_EQ(runner.calls[0], (Argv{"screencapture", "-v", "-V", r.seconds, path}));
    }
    runner.answer = [](const Argv& argv) {
        return argv[0] == "screencapture" ? FakeCommandRunner::exit_status(1) : FakeCommandRunner::pass();
    };
    // The driver's capture reports a failed command by throwing, unlike its pointer and keyboard
    // methods, which answer with a record.
    EXPECT_THROW(driver.screenshot(std::nullopt), std::runtime_error);
}

TEST_F(OnMac, FocusAndApplicationCaptureEscapeTheName) {
    MacOSComputerUse driver;
    runner.calls.clear();
    EXPECT_EQ(driver.focus_app("My \"App\\").dump(),
              Json({{"success", true}, {"message", "Focused application: My \"App\\"}}).dump());
    // Inside the script the quote and the backslash are each escaped with a backslash, as a bare
    // quote would end the AppleScript string early. The message above keeps the name as it was
    // given.
    EXPECT_EQ(runner.calls[0], (Argv{"osascript", "-e", "tell application \"My \\\"App\\\\\" to activate"}));

    runner.answer = [](const Argv& argv) {
        return argv[0] == "osascript" ? FakeCommandRunner::exit_status(1, "execution error: no such app\n")
                                      : FakeCommandRunner::pass();
    };
    // The error text is passed on as the command printed it, line break included.
    EXPECT_EQ(driver.focus_app("Nope")["error"], "Failed to focus Nope: execution error: no such app\n");

    // Picks out the window query by a word in its script, so other osascript calls still get the
    // default answer.
    runner.answer = [](const Argv& argv) {
        if (argv[0] == "osascript" && argv[2].find("frontWindow") != std::string::npos)
            return FakeCommandRunner::output("10, 20, 300, 400\n");
        return FakeCommandRunner::pass();
    };
    runner.calls.clear();
    const std::string path = driver.screenshot_app("Google Chrome/Beta");
    // The name is lowered, and both the space and the slash become underscores. A slash left in
    // place would be read as a folder separator.
    EXPECT_EQ(fs::path(path).filename().string().rfind("google_chrome_beta_", 0), 0u) << path;
    // The order matters: the rectangle in the last command comes from the output of the one before
    // it.
    ASSERT_EQ(runner.calls.size(), 3u);
    const std::string expected_script =
        "\n            tell application \"System Events\"\n                tell process \"Google Chrome/Beta\"\n"
        "                    set frontWindow to window 1\n                    set {x, y} to position of frontWindow\n"
        "                    set {w, h} to size of frontWindow\n                    return {x, y, w, h}\n"
        "                end tell\n            end tell\n            ";
    EXPECT_EQ(runner.calls[1], (Argv{"osascript", "-e", expected_script}));
    EXPECT_EQ(runner.calls[2], (Argv{"screencapture", "-x", "-R", "10,20,300,400", path}));

    // An answer that is not four numbers must not fail the capture. The driver prints the reason
    // and takes the whole screen instead, as the "screen_" prefix of the file shows.
    runner.answer = [](const Argv& argv) {
        if (argv[0] == "osascript" && argv[2].find("frontWindow") != std::string::npos)
            return FakeCommandRunner::output("missing value\n");
        return FakeCommandRunner::pass();
    };
    ::testing::internal::CaptureStdout();
    const std::string fallback = driver.screenshot_app("Finder");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(fs::path(fallback).filename().string().rfind("screen_", 0), 0u);
    EXPECT_NE(printed.find("App-specific screenshot failed ("), std::string::npos);
    EXPECT_NE(printed.find("), taking full screen..."), std::string::npos);
}

// ---- pointer ----

TEST_F(OnMac, PointerCommandLines) {
    auto driver = driver_with_baseline();
    struct Case {
        std::function<Json(MacOSComputerUse&)> call;
        std::vector<Argv> commands;
        std::string message;
    };
    // Move and clicks travel in one command line, with one "c:." or "rc:." per click, so zero
    // clicks leave only the move. A lone x is ignored, and the message then says "current
    // position". A drag presses, moves and releases in a single command. Scrolling by zero runs
    // nothing at all.
    const Case cases[] = {
        {[](auto& d) { return d.mouse_click(300, 200, "left", 2); },
         {{"cliclick", "m:300,200", "c:.", "c:."}},
         "Left clicked 2x at (300, 200)"},
        {[](auto& d) { return d.mouse_click(std::nullopt, std::nullopt, "RIGHT", 1); },
         {{"cliclick", "rc:."}},
         "Right clicked 1x at current position"},
        {[](auto& d) { return d.mouse_click(5, std::nullopt, "left", 1); },
         {{"cliclick", "c:."}},
         "Left clicked 1x at current position"},
        {[](auto& d) { return d.mouse_click(7, 8, "left", 0); }, {{"cliclick", "m:7,8"}}, "Left clicked 0x at (7, 8)"},
        {[](auto& d) { return d.mouse_drag(400, 250, 0.5, "left"); },
         {{"cliclick", "dd:.", "dm:400,250", "du:400,250"}},
         "Dragged to (400, 250)"},
        {[](auto& d) { return d.scroll(0, std::nullopt, std::nullopt); }, {}, "Scrolled down by 0"},
    };
    for (const Case& c : cases) {
        runner.calls.clear();
        // With the queue empty the pointer reads as (100, 100), the same as the baseline, so no
        // case is taken for a take-over.
        runner.positions.clear();
        const Json result = c.call(*driver);
        EXPECT_EQ(result.dump(), Json({{"success", true}, {"message", c.message}}).dump());
        EXPECT_EQ(runner.actions(), c.commands) << c.message;
    }

    runner.calls.clear();
    EXPECT_EQ(driver->mouse_click(10, 20, "middle", 2)["message"], "Middle clicked 2x at (10, 20)");
    // The middle button goes through a JavaScript script run by osascript, after a separate
    // cliclick move. Both clicks sit in that one script, so there are two commands in all. Only
    // the first four arguments are compared, as the fifth is the script text.
    const auto middle = runner.actions();
    ASSERT_EQ(middle.size(), 2u);
    EXPECT_EQ(middle[0], (Argv{"cliclick", "m:10,20"}));
    EXPECT_EQ((Argv{middle[1].begin(), middle[1].begin() + 4}), (Argv{"osascript", "-l", "JavaScript", "-e"}));

    runner.calls.clear();
    EXPECT_EQ(driver->scroll(-5, 3, 4)["message"], "Scrolled down by 5");
    ASSERT_EQ(runner.actions().size(), 2u);
    EXPECT_EQ(runner.actions()[0], (Argv{"cliclick", "m:3,4"}));
    // Index 4 is the script, after "osascript", "-l", "JavaScript" and "-e". The loop runs to the
    // amount without its sign, so -5 gives five rounds.
    EXPECT_NE(runner.actions()[1][4].find("i < 5;"), std::string::npos);

    runner.positions = {"512,384"};
    EXPECT_EQ(driver->get_mouse_position().dump(),
              Json({{"success", true}, {"position", {{"x", 512}, {"y", 384}}}}).dump());
    // A reading with one number instead of two gives a failure record, not a half-filled position.
    runner.positions = {"512"};
    EXPECT_EQ(driver->get_mouse_position()["success"], false);

    // Fails just the click. The monitor's "cliclick p" reads are answered before this script is
    // consulted, so the take-over check still passes.
    runner.answer = [](const Argv& argv) {
        return argv.size() > 1 && argv[1] == "c:." ? FakeCommandRunner::exit_status(2) : FakeCommandRunner::pass();
    };
    EXPECT_EQ(driver->mouse_click(std::nullopt, std::nullopt, "left", 1).dump(),
              Json({{"success", false}, {"error", "Command 'cliclick c:.' returned non-zero exit status 2."}}).dump());
}

// One wheel event per step, of one line each (CGEventCreateScrollWheelEvent's
// arguments: source, units, wheel count, delta; kCGScrollEventUnitLine is 1): a
// step in pixels (0) would hardly move a page.
TEST_F(OnMac, ScrollTurnsTheWheelOneLinePerStep) {
    auto driver = driver_with_baseline();
    const std::pair<int, std::string> cases[] = {{3, "1"}, {-5, "-1"}};
    for (const auto& [amount, delta] : cases) {
        runner.calls.clear();
        EXPECT_EQ(driver->scroll(amount, std::nullopt, std::nullopt)["success"], true);
        ASSERT_EQ(runner.actions().size(), 1u);
        const std::string script = runner.actions()[0][4];
        // The count and the direction are kept apart: -5 becomes a loop of five rounds with a
        // delta of -1, not one event with a delta of -5.
        EXPECT_NE(script.find("i < " + std::to_string(std::abs(amount)) + ";"), std::string::npos) << script;
        EXPECT_NE(script.find("CGEventCreateScrollWheelEvent(null, 1, 1, " + delta + ")"), std::string::npos) << script;
    }
}

TEST_F(OnMac, ATakeOverStopsActionsWithAFreshScreenshot) {
    auto driver = driver_with_baseline();
    // The check before the click reads this position, about 424 pixels from the baseline and so
    // well past the limit of 20.
    runner.positions = {"400,400"};
    const Json result = driver->mouse_click(10, 10, "left", 1);
    ASSERT_EQ(result.size(), 4u);
    EXPECT_EQ(result["success"], false);
    EXPECT_EQ(result["interrupted"], true);
    EXPECT_EQ(result["message"], kInterruptedMessage);
    EXPECT_TRUE(fs::exists(result["screenshot"].get<std::string>()));
    // Only the capture may run after a take-over. A click command in this list would mean that the
    // driver acted before it checked.
    for (const Argv& argv : runner.actions()) EXPECT_EQ(argv[0], "screencapture");

    // Moving and reading the position act all the same.
    EXPECT_EQ(driver->mouse_move(1, 2, 0.5)["success"], true);
}

// ---- keyboard ----

TEST_F(OnMac, TypingChecksEveryTwentyCharactersAndPauses) {
    auto driver = driver_with_baseline();
    const std::string text(57, 'a');
    // Checks before characters 0, 20 and 40; the pointer moves between 25 and 40.
    runner.positions = {"100,100", "100,100", "300,300"};
    const Json paused = driver->type_text(text, 0);
    // The third check fails before character 40 is sent, so characters 0 to 39 are out and the
    // message gives 40 of 57.
    EXPECT_EQ(paused["message"], "Paused after typing 40/57 chars — user moved the mouse or switched apps.");
    EXPECT_EQ(paused["interrupted"], true);
    size_t typed = 0;
    // Each character is its own "t:" command, so counting the commands counts the characters. The
    // comparison adds 1 or 0.
    for (const Argv& argv : runner.actions()) typed += argv[0] == "cliclick" && argv[1] == "t:a";
    EXPECT_EQ(typed, 40u);

    runner.calls.clear();
    EXPECT_EQ(driver->type_text(std::string(20, 'b'), 0.012)["message"], "Typed 20 characters with 0.012s delay");
    size_t pointer_reads = 0;
    for (const Argv& argv : runner.calls) pointer_reads += argv == Argv{"cliclick", "p"};
    // Twenty characters need only the check before the first; a twenty-first would bring a second
    // read.
    EXPECT_EQ(pointer_reads, 1u);
    // Empty text is a success with nothing typed, not an error.
    EXPECT_EQ(driver->type_text("", 0.05)["message"], "Typed 0 characters with 0.05s delay");
}

TEST_F(OnMac, PressKeyTables) {
    auto driver = driver_with_baseline();
    struct Case {
        std::string key;
        int presses;
        std::vector<Argv> commands;
        std::string message;
    };
    // Enter and tab are sent by AppleScript key code, the others by cliclick under its own key
    // names, so "Backspace" turns into "delete" and "up" into "arrow-up". The lookup ignores
    // letter case, but the message repeats the caller's spelling. Each press is a separate
    // command, and zero presses still succeed with no command.
    const Case cases[] = {
        {"Enter",
         1,
         {{"osascript", "-e", "tell application \"System Events\" to key code 36"}},
         "Pressed 'Enter' 1x (via AppleScript)"},
        {"Backspace", 1, {{"cliclick", "kp:delete"}}, "Pressed 'Backspace' 1x"},
        {"up", 2, {{"cliclick", "kp:arrow-up"}, {"cliclick", "kp:arrow-up"}}, "Pressed 'up' 2x"},
        {"F5", 1, {{"cliclick", "kp:F5"}}, "Pressed 'F5' 1x"},
        {"tab", 0, {}, "Pressed 'tab' 0x (via AppleScript)"},
    };
    for (const Case& c : cases) {
        runner.calls.clear();
        EXPECT_EQ(driver->press_key(c.key, c.presses).dump(), Json({{"success", true}, {"message", c.message}}).dump());
        EXPECT_EQ(runner.actions(), c.commands) << c.key;
    }
    runner.calls.clear();
    // A modifier is refused with a hint at the hotkey tool, again in the caller's spelling, and no
    // key command is sent.
    EXPECT_EQ(driver->press_key("Shift", 1)["error"],
              "Modifier key 'Shift' cannot be pressed alone. Use desktop_hotkey() instead (e.g., "
              "desktop_hotkey(['command', 't']) for new tab).");
    EXPECT_TRUE(runner.actions().empty());

    // The take-over check comes before the refusal.
    runner.positions = {"900,900"};
    EXPECT_EQ(driver->press_key("shift", 1)["interrupted"], true);
}

TEST_F(OnMac, HotkeysGoByKeyCodeOrKeystrokeAndRefuseWhatTheyCannotPress) {
    auto driver = driver_with_baseline();
    struct Case {
        std::vector<std::string> keys;
        std::string script;  // empty: refused with `error`
        std::string error;
    };
    // A single character goes out as a keystroke and a named key as a key code: 48 for tab, 96 for
    // F5. "T" is lowered because shift is listed separately, and without modifiers the "using"
    // part is left out. Exactly one key that is not a modifier is required, so two such keys,
    // modifiers alone and an empty list are all refused.
    const Case cases[] = {
        {{"cmd", "shift", "T"},
         "tell application \"System Events\" to keystroke \"t\" using {command down, shift down}",
         ""},
        {{"cmd", "tab"}, "tell application \"System Events\" to key code 48 using {command down}", ""},
        {{"ctrl", "F5"}, "tell application \"System Events\" to key code 96 using {control down}", ""},
        {{"\""}, "tell application \"System Events\" to keystroke \"\\\"\"", ""},
        {{"a", "b"}, "", "Hotkey can include only one non-modifier key, got: a, b"},
        {{"command"}, "", "Hotkey must include at least one non-modifier key (e.g., ['command', 'c'])"},
        {{}, "", "Hotkey must include at least one non-modifier key (e.g., ['command', 'c'])"},
        {{"cmd", "quit"}, "", "Unknown key 'quit' in hotkey"},
    };
    for (const Case& c : cases) {
        runner.calls.clear();
        const Json result = driver->hotkey(c.keys);
        if (c.script.empty()) {
            EXPECT_EQ(result.dump(), Json({{"success", false}, {"error", c.error}}).dump());
            // The whole list is checked before anything is sent, so a refused hotkey never presses
            // part of its keys.
            EXPECT_TRUE(runner.actions().empty());
            continue;
        }
        EXPECT_EQ(result["success"], true) << result.dump();
        EXPECT_EQ(runner.actions(), (std::vector<Argv>{{"osascript", "-e", c.script}}));
    }
    // Matches on "keystroke" so that only the hotkey's script fails. The monitor's own osascript
    // read is answered earlier and stays unaffected.
    runner.answer = [](const Argv& argv) {
        return argv[0] == "osascript" && argv[2].find("keystroke") != std::string::npos
                   ? FakeCommandRunner::exit_status(1, "not allowed\n")
                   : FakeCommandRunner::pass();
    };
    EXPECT_EQ(driver->hotkey({"cmd", "c"})["error"], "AppleScript error: not allowed\n");
}

// ---- the inspector ----

TEST_F(OnMac, InspectorScriptsRefusalsAndTimeOuts) {
    MacOSAccessibility& inspector = get_accessibility();
    EXPECT_EQ(&inspector, &get_accessibility());
    runner.answer = [](const Argv&) { return FakeCommandRunner::output("  {app:\"Finder\"}\n"); };
    // The spaces and the line break around the output are trimmed, in "raw" as well as in
    // "summary".
    EXPECT_EQ(inspector.get_text_summary("").dump(),
              Json({{"success", true}, {"summary", "{app:\"Finder\"}"}, {"raw", "{app:\"Finder\"}"}}).dump());
    // An empty application name makes the script ask for whichever process is in front.
    EXPECT_NE(runner.calls.back()[2].find("whose frontmost is true"), std::string::npos);

    EXPECT_EQ(inspector.click_element_by_name("Sa\"ve", "button", "My App").dump(),
              Json({{"success", true}, {"message", "Clicked button 'Sa\"ve'"}}).dump());
    // The element and application names stand inside quotes and are escaped, but the element's
    // kind is written into the script bare, as a word of the language.
    EXPECT_EQ(runner.calls.back()[2],
              "tell application \"System Events\"\ntell process \"My App\"\nclick button \"Sa\\\"ve\" of window "
              "1\nend tell\nend tell");

    runner.calls.clear();
    // Because the kind is not quoted, text that goes beyond a plain kind is refused before any
    // command runs. The default of true makes the check fail if the record has no "success" field.
    EXPECT_EQ(
        inspector.click_element_by_name("x", "button\" of window 1\ndo shell script \"rm", "").value("success", true),
        false);
    EXPECT_TRUE(runner.calls.empty());

    // A time-out is reported through the outcome field, not the exit code, and each method has its
    // own wording for it.
    runner.answer = [](const Argv&) {
        CommandResult result;
        result.outcome = CommandResult::Outcome::TimedOut;
        return result;
    };
    EXPECT_EQ(inspector.get_text_summary("")["error"], "Timeout getting UI summary");
    EXPECT_EQ(inspector.click_element_by_name("OK")["error"], "Timeout clicking element");

    runner.answer = [](const Argv&) { return FakeCommandRunner::exit_status(1, "no window\n"); };
    EXPECT_EQ(inspector.click_element_by_name("OK")["error"], "Could not click element: no window\n");
    // The summary keeps the command's error output in a field of its own, while the click above
    // joins it to the message.
    const Json summary = inspector.get_text_summary("Ghost");
    EXPECT_EQ(summary["success"], false);
    EXPECT_EQ(summary["stderr"], "no window\n");

    runner.answer = [](const Argv&) { return FakeCommandRunner::output("button, menu button, menu\n"); };
    // The output lists three items but the count is 4: "button" and "menu" each occur twice in the
    // text.
    EXPECT_EQ(inspector.get_clickable_elements()["count"], 4);
    // With no application given, the record says "frontmost" in place of a name.
    EXPECT_EQ(inspector.get_ui_tree()["app"], "frontmost");
}

}  // namespace
}  // namespace vantu::desktop
