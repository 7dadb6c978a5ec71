/*
 * Tests the controller that drives Chrome on macOS through osascript, without needing macOS or
 * Chrome. A fake osascript stands first on PATH, logs its arguments in a control folder and
 * answers from files there. A test writes those files, calls the controller, then compares the
 * result and the logged programs with exact texts. Answer files stay in force for later runs until
 * they are rewritten or removed, so the order of steps within a test matters. The last test checks
 * the process-wide choice of controller instead.
 */
#include "browser/chrome_dom_control.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/cdp_controller.hpp"
#include "common/process.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "test_site.hpp"

namespace vantu::browser {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

// The fake osascript first on PATH, answering from files in its control folder.
class AppleScriptTest : public ::testing::Test {
protected:
    // copy_file carries the file's permissions over, so an executable script can still be run from
    // its new place.
    void SetUp() override {
        fs::copy_file(fs::path(VANTU_SOURCE_DIR) / "tests" / "fakes" / "fake_osascript", bin_.path() / "osascript");
    }
    // Opening the stream truncates the file, so a new text replaces the earlier one. The stream
    // closes before the function returns, in time for the next run to read it.
    void answer(const std::string& file, const std::string& text) { std::ofstream(control_.path() / file) << text; }
    // Each run's arguments.
    std::vector<std::vector<std::string>> runs() const {
        // Each argument ends with a NUL and each run with the byte 036, so programs may contain
        // newlines. For example "-e", NUL, "1", NUL, 036 becomes {"-e", "1"}. Text after the last
        // end mark is ignored.
        std::vector<std::vector<std::string>> all;
        const std::string text = testing::read_text(control_.path() / "runs");
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\036', start)) != std::string::npos; start = end + 1) {
            std::vector<std::string> args;
            const std::string run = text.substr(start, end - start);
            // A command-line argument can't contain a NUL, so splitting here never cuts one in
            // two.
            for (std::size_t a = 0, z; (z = run.find('\0', a)) != std::string::npos; a = z + 1)
                args.push_back(run.substr(a, z - a));
            all.push_back(args);
        }
        return all;
    }

    fakes::TempDir bin_{"vantu-osascript-bin"};
    fakes::TempDir control_{"vantu-osascript"};
    // The environment members come after the folders whose paths they use, and are undone before
    // those folders are destroyed. The system folders stay on PATH, behind the fake, for the
    // programs a script may call.
    fakes::ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
    fakes::ScopedEnv control_dir_{"FAKE_OSASCRIPT_DIR", control_.path().string()};
    std::vector<double> pauses_;
    AppleScriptWaits waits_{[this](double s) { pauses_.push_back(s); }};
    // Last, because it keeps the address of waits_. Tests change waits_ later and the controller
    // sees it.
    ChromeDOMController chrome_{&waits_};
};

TEST_F(AppleScriptTest, WritesTheExactProgramsAndTrimsWhatComesBack) {
    answer("out", "  My Tab  \n");
    EXPECT_EQ(chrome_.get_active_tab_title(), "My Tab");
    // The fake gives the same text to each run, so the title comes back as the address too. What
    // differs is the program, checked below.
    EXPECT_EQ(chrome_.get_active_tab_url(), "My Tab");
    // A quote and a backslash in the address must not end the AppleScript string early. Both are
    // escaped, so the "quit" stays part of the address.
    EXPECT_TRUE(chrome_.navigate_to("http://x/\"; quit \\"));
    EXPECT_TRUE(chrome_.new_tab(""));
    EXPECT_TRUE(chrome_.new_tab("http://y/"));
    // The script holds a backslash followed by n, not a newline. Its backslash is doubled and its
    // quotes are escaped, so Chrome receives the script unchanged.
    chrome_.execute_javascript("say(\"hi\\n\")");
    const auto all = runs();
    // Stops here on a wrong count, as the lines below index into the list. Six calls give six
    // runs, one osascript each.
    ASSERT_EQ(all.size(), 6u);
    for (const auto& run : all) {
        ASSERT_EQ(run.size(), 2u);
        EXPECT_EQ(run[0], "-e");
    }
    EXPECT_EQ(all[0][1], "tell application \"Google Chrome\"\nreturn title of active tab of front window\nend tell");
    EXPECT_EQ(all[1][1], "tell application \"Google Chrome\"\nreturn URL of active tab of front window\nend tell");
    EXPECT_EQ(all[2][1],
              "tell application \"Google Chrome\"\nset URL of active tab of front window to \"http://x/\\\"; quit "
              "\\\\\"\nend tell");
    EXPECT_EQ(all[3][1], "tell application \"Google Chrome\"\ntell front window\nmake new tab\nend tell\nend tell");
    EXPECT_EQ(all[4][1],
              "tell application \"Google Chrome\"\ntell front window\nmake new tab with properties "
              "{URL:\"http://y/\"}\nend tell\nend tell");
    EXPECT_EQ(all[5][1],
              "tell application \"Google Chrome\"\nexecute active tab of front window javascript "
              "\"say(\\\"hi\\\\n\\\")\"\nend tell");
}

TEST_F(AppleScriptTest, ReadsAnswersByTheSuccessRule) {
    struct Case {
        std::string printed;
        bool running;
        bool clicked;
    };
    // Only "true" counts as success, whatever its case and with or without a newline. "missing
    // value", AppleScript's word for nothing, counts as false.
    for (const Case& c : std::vector<Case>{
             {"TRUE\n", true, true}, {"true", true, true}, {"false", false, false}, {"missing value", false, false}}) {
        SCOPED_TRACE(c.printed);
        answer("out", c.printed);
        EXPECT_EQ(chrome_.is_chrome_running(), c.running);
        EXPECT_EQ(chrome_.click_element("a[href='x']"), c.clicked);
        EXPECT_EQ(chrome_.scroll_to_element("#x"), c.clicked);
    }
    // System Events is asked because telling Chrome itself would start it.
    EXPECT_EQ(runs()[0][1],
              "tell application \"System Events\"\nreturn (name of processes) contains \"Google Chrome\"\nend tell");
    // No element and an element without text are kept apart: the first gives nullopt, the second
    // an empty string.
    answer("out", "missing value");
    EXPECT_EQ(chrome_.get_element_text("#gone"), std::nullopt);
    answer("out", "");
    EXPECT_EQ(chrome_.get_element_text("#empty"), "");
    answer("out", R"([{"index": 0, "tag": "A"}])");
    EXPECT_EQ(chrome_.get_accessibility_tree(), std::vector<Json>({{{"index", 0}, {"tag", "A"}}}));
    answer("out", "missing value");
    // The tree has no neutral answer: text that is not JSON raises an exception, unlike the
    // element text above.
    EXPECT_THROW(chrome_.get_accessibility_tree(), std::exception);
}

TEST_F(AppleScriptTest, BuildsTheDomTreeToItsDepth) {
    answer("out", R"({"tag": "BODY", "id": null, "class": null, "text": null, "children": []})");
    EXPECT_EQ(
        chrome_.get_dom_tree(0),
        Json({{"tag", "BODY"}, {"id", nullptr}, {"class", nullptr}, {"text", nullptr}, {"children", Json::array()}}));
    // The limit is written into the script as a number, so depth 0 keeps the root and cuts its
    // children. The default below is 3.
    EXPECT_NE(runs().back()[1].find("if (depth > 0) return null;"), std::string::npos) << runs().back()[1];
    chrome_.get_dom_tree();
    EXPECT_NE(runs().back()[1].find("if (depth > 3) return null;"), std::string::npos);
}

TEST_F(AppleScriptTest, WaitsOneSecondBetweenTests) {
    answer("out", "false");
    // Answers the third run alone, so the wait sees false, false, true and pauses twice.
    answer("out.3", "true");
    EXPECT_TRUE(chrome_.wait_for_element("#late", 5));
    EXPECT_EQ(pauses_, std::vector<double>({1.0, 1.0}));
    EXPECT_FALSE(chrome_.wait_for_element("#x", 0));
    // Still three runs: with timeout 0 the wait gave up without testing.
    EXPECT_EQ(runs().size(), 3u);
}

TEST_F(AppleScriptTest, FailuresCarryThePartsTexts) {
    answer("exit", "1");
    answer("err", "  execution error: Google Chrome got an error: something (-1)\n");
    // The error output is passed on untrimmed, with its leading spaces and final newline, behind
    // an inner and an outer prefix.
    EXPECT_EQ(error_of([&] { chrome_.get_active_tab_url(); }),
              "Failed to run AppleScript: AppleScript error:   execution error: Google Chrome got an error: something "
              "(-1)\n");
    EXPECT_EQ(error_of([&] { chrome_.run_jxa("1"); }),
              "Failed to run JXA: JXA error:   execution error: Google Chrome got an error: something (-1)\n");
    EXPECT_EQ(runs().back(), (std::vector<std::string>{"-l", "JavaScript", "-e", "1"}));
    // This particular message is replaced by advice on how to turn the setting on. The exit file
    // still makes the run fail.
    answer("err", "execution error: Executing JavaScript through AppleScript is turned off. (12)");
    EXPECT_EQ(error_of([&] { chrome_.execute_javascript("1"); }),
              "Failed to run AppleScript: Chrome JavaScript execution is disabled!\n"
              "To enable: Chrome menu → View → Developer → Allow JavaScript from Apple Events");
    // The failure files go first, so that the next runs end by the timeout and not by a failing
    // exit. A timeout has its own text without the "Failed to run" prefix.
    fs::remove(control_.path() / "exit");
    fs::remove(control_.path() / "err");
    answer("stall", "");
    waits_.run_timeout = 0.5;
    EXPECT_EQ(error_of([&] { chrome_.is_chrome_running(); }), "AppleScript execution timed out");
    EXPECT_EQ(error_of([&] { chrome_.run_jxa("1"); }), "JXA execution timed out");
    fakes::ScopedEnv no_path{"PATH", "/nonexistent"};
    // With no osascript to find, the start itself fails. Just the beginning of the text is
    // compared, which is what `rfind` at position 0 does.
    EXPECT_EQ(error_of([&] { chrome_.is_chrome_running(); }).rfind("Failed to run AppleScript: ", 0), 0u);
}

TEST(ChromeControllerSelection, DarwinGetsAppleScriptOthersDevTools) {
    // Must come before the first get_chrome_controller call, because the system name is read when
    // the choice is made.
    common::set_system_name_for_test("Darwin");
    // The choice is made once per process; here it is the first one.
    ChromeController& first = get_chrome_controller();
    EXPECT_NE(dynamic_cast<ChromeDOMController*>(&first), nullptr);
    EXPECT_EQ(&get_chrome_controller(), &first);
    common::set_system_name_for_test("Linux");
    EXPECT_EQ(&get_chrome_controller(), &first) << "made once, never replaced";
    common::set_system_name_for_test(std::nullopt);
}

}  // namespace
}  // namespace vantu::browser
