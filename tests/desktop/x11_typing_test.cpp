// Typing over X11 at full speed, characters the keymap lacks included, into
// clients that keep their own copy of the keymap, as ordinary clients do.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "desktop/desktop_control.hpp"
#include "desktop/portable_desktop.hpp"
#include "desktop/x11_desktop.hpp"
#include "fakes/temp_folders.hpp"
#include "fresh_controller.hpp"
#include "x11_fixture.hpp"

namespace vantu::desktop {
namespace {

using namespace std::chrono_literals;
using testing::BusyProcessors;
using testing::distinct_rare_characters;
using testing::wrong_characters;
using testing::Xvfb;

// ASCII (capitals need Shift), CJK and emoji; the emoji come back every 30
// characters, so some are still bound when they are typed again.
std::u32string mixed_text() {
    std::u32string text;
    for (int i = 0; i < 40; ++i) {
        text += static_cast<char32_t>((i % 2 ? U'a' : U'A') + i % 26);
        text += static_cast<char32_t>(U'\u5000' + i);
        text += static_cast<char32_t>(U'\U0001F600' + i % 30);
        text += i % 5 == 4 ? U". " : U" ";
    }
    return text;
}

constexpr int kRuns = 10;

// Types the 200 rare characters and the mixed text `kRuns` times each at
// interval 0 into the client whose text `received` reads, with two processors
// busy; every run's text must arrive as it was sent. Prints the figures.
void type_runs_under_load(const std::string& client, const std::function<std::u32string()>& received) {
    const std::vector<unsigned long> before = testing::server_keymap();
    DesktopController& controller = get_desktop_controller();
    BusyProcessors busy(2);
    int wrong = 0, faulty_runs = 0;
    std::vector<double> rare_seconds;
    std::u32string so_far = received();
    for (int run = 0; run < kRuns; ++run) {
        for (const std::u32string& text : {distinct_rare_characters(200), mixed_text()}) {
            const auto started = std::chrono::steady_clock::now();
            const Json result = controller.type_text(common::to_utf8(text), 0);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (text.size() == 200) rare_seconds.push_back(seconds);
            const std::string message = "Typed " + std::to_string(text.size()) + " characters";
            EXPECT_EQ(result.dump(), Json({{"success", true}, {"message", message}}).dump());
            const size_t expected_size = so_far.size() + text.size();
            testing::wait_until([&] { return received().size() >= expected_size; }, 60s);
            const std::u32string now = received();
            const std::u32string got = now.substr(std::min(so_far.size(), now.size()));
            const int wrong_here = wrong_characters(text, got);
            wrong += wrong_here;
            faulty_runs += wrong_here ? 1 : 0;
            EXPECT_TRUE(got == text) << client << ", run " << run + 1 << ": " << wrong_here << " wrong\n  sent "
                                     << common::to_utf8(text) << "\n  got  " << common::to_utf8(got);
            so_far = now;
        }
    }
    std::ostringstream figures;
    figures << client << ": " << 2 * kRuns << " runs (" << kRuns << " of 200 distinct CJK characters, " << kRuns
            << " of a mixed text) at interval 0 with two processors busy: " << wrong << " wrong characters in "
            << faulty_runs << " runs; 200 characters took "
            << *std::min_element(rare_seconds.begin(), rare_seconds.end()) << " to "
            << *std::max_element(rare_seconds.begin(), rare_seconds.end()) << " s";
    std::cout << figures.str() << "\n";
    ::testing::Test::RecordProperty("figures", figures.str());
    // The next keyboard action empties the spare keys: the keymap is as it was.
    EXPECT_EQ(controller.press_key("space")["success"], true);
    EXPECT_EQ(testing::server_keymap(), before);
}

TEST(X11TypingUnderLoad, EveryRunArrivesWholeInAnXlibClientThatCachesItsKeymap) {
    fakes::TempHome home;
    Xvfb server;
    testing::RecordingWindow window;
    testing::FreshController fresh;
    portable_settings().pause_seconds = 0;
    type_runs_under_load("Xlib client", [&] { return window.typed(); });
}

TEST(X11TypingUnderLoad, EveryRunArrivesWholeInATkTextWidget) {
    fakes::TempHome home;
    Xvfb server;
    testing::TkTextWidget widget;
    testing::FreshController fresh;
    portable_settings().pause_seconds = 0;
    type_runs_under_load("Tk text widget", [&] { return widget.text(); });
}

// ---- clients a little slower, and long texts ----

// Types `text` once at interval 0 into a new client on a new server, with two
// processors busy, and at once presses a key, which empties the spare keys once
// the last presses have settled: the whole text and the key must arrive.
// Prints the figures.
void type_once_under_load(const std::string& client_name, const std::u32string& text,
                          const std::function<testing::TypingClient()>& make_client) {
    fakes::TempHome home;
    Xvfb server;
    const testing::TypingClient client = make_client();
    testing::FreshController fresh;
    portable_settings().pause_seconds = 0;
    const std::vector<unsigned long> before = testing::server_keymap();
    DesktopController& controller = get_desktop_controller();
    BusyProcessors busy(2);
    const auto started = std::chrono::steady_clock::now();
    const Json result = controller.type_text(common::to_utf8(text), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(controller.press_key("space")["success"], true);
    const std::string message = "Typed " + std::to_string(text.size()) + " characters";
    EXPECT_EQ(result.dump(), Json({{"success", true}, {"message", message}}).dump());
    const std::u32string sent = text + U" ";
    testing::wait_until([&] { return client.text().size() >= sent.size(); }, 120s);
    const std::u32string got = client.text();
    const int wrong = wrong_characters(sent, got);
    std::ostringstream figures;
    figures << client_name << ": " << text.size() << " characters at interval 0 with two processors busy: " << wrong
            << " wrong, " << seconds << " s";
    std::cout << figures.str() << "\n";
    ::testing::Test::RecordProperty("figures", figures.str());
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(got == sent) << client_name << "\n  sent " << common::to_utf8(sent) << "\n  got  "
                             << common::to_utf8(got);
    EXPECT_EQ(testing::server_keymap(), before);
}

// A text that needs spare keys goes out a key per 12 ms: a client that takes
// up to that long over each key keeps up however long the text.
TEST(X11TypingUnderLoad, ALongMixedTextArrivesWholeInATkWidgetSlowOverEachKey) {
    type_once_under_load("Tk text widget taking 3 ms per key", testing::long_mixed_text(),
                         [] { return testing::TypingClient::tk_widget(3ms); });
}

TEST(X11TypingUnderLoad, ALongTextWithOneRareCharacterNearItsEndArrivesWholeInASlowTkWidget) {
    type_once_under_load("Tk text widget taking 3 ms per key",
                         testing::ascii_text(5990) + U"\u4e00" + testing::ascii_text(10),
                         [] { return testing::TypingClient::tk_widget(3ms); });
}

TEST(X11TypingUnderLoad, RareCharactersArriveWholeInAnXlibClientTakingTenMillisecondsPerKey) {
    type_once_under_load("Xlib client taking 10 ms per key", distinct_rare_characters(200),
                         [] { return testing::TypingClient::xlib_client(10ms); });
}

}  // namespace
}  // namespace vantu::desktop
