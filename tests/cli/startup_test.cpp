/*
 * Pins the start-up line to exact bytes and the start-up steps to an exact call order. The frame
 * tests hand render_frame a LoaderFrame and compare the result with strings built by the small
 * helpers here. The loader tests give StartupLoader a writer that keeps each write, so erases and
 * frames can be examined in order after stop. The step tests pass run_startup_loader a set of fake
 * services that log their calls, can be told to throw, and send the line's output to the same kind
 * of recorder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "cli/startup.hpp"
#include "cli/startup_loader.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace vantu::cli {
namespace {

// The index goes straight into the loader's gradient without a range check; the tests here use 0
// to 8. The heavy bar differs from the thin one of a grey cell, so cells can be counted by glyph
// whatever their colour.
std::string green_cell(int index) {
    const Rgb8 c = StartupLoader::gradient[index];
    return "\x1b[38;2;" + std::to_string(c.r) + ";" + std::to_string(c.g) + ";" + std::to_string(c.b) + "m━\x1b[0m";
}
const std::string kGreyCell = "\x1b[38;5;238m─\x1b[0m";

std::string repeat(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

// The space after the colour reset belongs to the expected frame: it separates the labels and also
// stands after the last one, before the erase to the end of the line.
std::string pending(const std::string& label) { return "\x1b[38;5;240m· " + label + "\x1b[0m "; }
const std::string kDone = "\x1b[92m✓\x1b[0m ";

TEST(StartupLoaderFrame, BeforeTheFirstStepAllCellsAreGreyAndAllLabelsPending) {
    EXPECT_EQ(StartupLoader::render_frame({}, 1, 0.0), "\r  " + repeat(kGreyCell, 20) + "  " + pending("config") +
                                                           pending("telemetry") + pending("auth") + pending("tools") +
                                                           "\x1b[K");
}

// Step index 3 fills all 20 cells. Frames 1 and 11 show the same spinner glyph, as a cycle of ten
// gives, while the label's colour depends on the time: dim at 0.0, bright at 0.5.
TEST(StartupLoaderFrame, TheWaveAtTimeZeroAndThePulseColours) {
    LoaderFrame state{"tools", 3, {"config", "telemetry", "auth"}};
    const std::string frame = StartupLoader::render_frame(state, 1, 0.0);
    std::string cells;
    // The expected wave is written as gradient indexes, one for each cell from left to right, so a
    // changed formula fails here even if the palette stays the same.
    for (int index : {4, 2, 0, 0, 0, 1, 3, 6, 7, 8, 8, 7, 5, 3, 1, 0, 0, 0, 2, 4}) cells += green_cell(index);
    EXPECT_EQ(frame, "\r  " + cells + "  " + kDone + kDone + kDone + "\x1b[38;2;158;94;31m⠙ tools\x1b[0m \x1b[K");

    const std::string later = StartupLoader::render_frame(state, 11, 0.5);
    EXPECT_NE(later.find("\x1b[38;2;250;150;50m⠙ tools"), std::string::npos);
}

TEST(StartupLoaderFrame, FillFollowsTheStepUnderWay) {
    struct Case {
        LoaderFrame state;
        int coloured;
    };
    // Each step is worth five cells, counted with the one under way: index 0 gives 5, index 2
    // gives 15. The last case has index 1 and two done steps and expects (1 + 1) * 5 = 10;
    // counting the done steps the same way would give 15.
    for (const Case& c : {Case{{"config", 0, {}}, 5}, Case{{"telemetry", 1, {"config"}}, 10},
                          Case{{"auth", 2, {"config", "telemetry"}}, 15},
                          // A key of no step keeps the fill; no label spins.
                          Case{{"other", 1, {"config", "telemetry"}}, 10}}) {
        const std::string frame = StartupLoader::render_frame(c.state, 3, 1.25);
        EXPECT_EQ(static_cast<int>(common::count_occurrences(frame, "━")), c.coloured) << c.state.current;
        EXPECT_EQ(static_cast<int>(common::count_occurrences(frame, "─")), 20 - c.coloured) << c.state.current;
    }
    const std::string unknown = StartupLoader::render_frame({"other", 1, {"config", "telemetry"}}, 3, 1.25);
    EXPECT_EQ(unknown.find("⠸"), std::string::npos);
}

// The step is both current and done here; done wins, so the check mark is drawn and no spinner.
TEST(StartupLoaderFrame, AFinishedStepSteppedAgainStaysFinished) {
    const std::string frame = StartupLoader::render_frame({"config", 0, {"config"}}, 2, 0.0);
    EXPECT_NE(frame.find("  " + kDone + pending("telemetry")), std::string::npos);
}

// Frames are drawn while the test thread waits or calls stop, so both sides take the mutex. The
// writer holds a pointer to its recorder, which must therefore be declared before the loader and
// outlive it.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> writes;
    StartupLoader::Writer writer() {
        return [this](std::string_view bytes) {
            std::lock_guard lock(mutex);
            // The view is copied into a string of its own, since the loader's buffer need not last
            // beyond the call.
            writes.emplace_back(bytes);
        };
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return writes;
    }
};

TEST(StartupLoader, StoppedWithoutStartingWritesOnlyTheErase) {
    Recorder recorder;
    StartupLoader loader(recorder.writer());
    loader.stop();
    loader.stop();
    EXPECT_EQ(recorder.taken(), (std::vector<std::string>{"\r\x1b[K", "\r\x1b[K"}));
}

// A step is closed by the next step or by stop, and a failed one is closed like the others: "auth"
// ends up both done and failed. The index is the step's place in the fixed order, so "auth" is 2
// although "telemetry" was skipped.
TEST(StartupLoader, StepsFailuresAndStopAreRecorded) {
    Recorder recorder;
    StartupLoader loader(recorder.writer());
    loader.step("config");
    loader.step("auth");
    loader.fail("auth");
    EXPECT_EQ(loader.snapshot().current, "auth");
    EXPECT_EQ(loader.snapshot().current_idx, 2);
    loader.step("tools");
    loader.stop();
    EXPECT_EQ(loader.snapshot().done_steps, (std::vector<std::string>{"config", "auth", "tools"}));
    EXPECT_EQ(loader.snapshot().current, "");
    EXPECT_EQ(loader.failed(), (std::vector<std::string>{"auth"}));
}

TEST(StartupLoader, AnimatesUntilStoppedThenErasesLast) {
    Recorder recorder;
    StartupLoader loader(recorder.writer());
    loader.start();
    loader.step("config");
    while (loader.frames_drawn() < 2) std::this_thread::yield();
    loader.stop();
    const std::vector<std::string> writes = recorder.taken();
    // Two frames and the erase make three writes; more frames may be drawn before stop takes
    // effect.
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes.back(), "\r\x1b[K");
    EXPECT_EQ(writes.front().rfind("\r  ", 0), 0u);
    // Read after stop, so a different count later can come only from the second start.
    const int frames = loader.frames_drawn();
    // Nothing is drawn after the erase, and a restart draws again.
    EXPECT_EQ(recorder.taken().size(), writes.size());
    loader.start();
    while (loader.frames_drawn() == frames) std::this_thread::yield();
    loader.stop();
    EXPECT_EQ(recorder.taken().back(), "\r\x1b[K");
}

// ---- the start-up steps ----

struct FakeStartup {
    std::vector<std::string> calls;
    bool notice_shown = true;
    bool self_hosted = false;
    bool stored_auth = false;
    std::string failing;  // the call that throws
    Recorder screen;

    StartupServices services() {
        StartupServices s;
        // The name is logged before the throw, so a failing call still appears in the list. The
        // service lambdas copy this local lambda, because it is gone once services() returns; they
        // also hold the fake's address, so the fake must outlive the run.
        const auto record = [this](const std::string& name) {
            calls.push_back(name);
            if (name == failing) throw std::runtime_error(name + " failed");
        };
        s.load_configuration = [=, this] { record("config"); };
        s.is_notice_shown = [=, this] {
            record("is_notice_shown");
            return notice_shown;
        };
        s.show_first_run_telemetry_notice = [=, this] { record("show_notice"); };
        s.init_telemetry = [=, this] { record("init"); };
        s.track_session_start = [=, this](const std::string& version, const std::string& model,
                                          const std::string& mode) {
            // The arguments are part of the logged name, which lets one list comparison check
            // values as well as order. To make this call throw, failing must hold the whole text.
            record("session_start " + version + " " + model + " " + mode);
        };
        s.register_device = [=, this](const std::string& version) { record("register_device " + version); };
        s.orchestrator_model = [] { return std::string("model-x"); };
        s.use_self_hosted = [=, this] {
            record("self_hosted");
            return self_hosted;
        };
        s.has_stored_auth = [=, this] {
            record("stored_auth");
            return stored_auth;
        };
        s.load_tools = [=, this] { record("tools"); };
        s.loader_writer = screen.writer();
        return s;
    }
};

Options options_for(std::vector<std::string> arguments) { return parse_args(arguments).options; }

// The configuration is loaded three times: once alone, once ahead of the telemetry calls and once
// ahead of the sign-in calls. Sign-in is asked for when the run is neither self-hosted nor has
// stored credentials.
TEST(StartupSteps, InteractiveRunOffersSignInOnlyWithoutStoredCredentials) {
    FakeStartup fake;
    StartupResult result = run_startup_loader(options_for({}), fake.services());
    EXPECT_TRUE(result.is_interactive);
    EXPECT_TRUE(result.needs_login);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"config", "config", "is_notice_shown", "init",
                                                    "session_start 0.7.11 model-x cli", "register_device 0.7.11",
                                                    "config", "self_hosted", "stored_auth", "tools"}));
    EXPECT_EQ(fake.screen.taken().back(), "\r\x1b[K");

    FakeStartup signed_in;
    signed_in.stored_auth = true;
    result = run_startup_loader(options_for({}), signed_in.services());
    EXPECT_FALSE(result.needs_login);
    EXPECT_TRUE(result.is_interactive);
}

TEST(StartupSteps, SelfHostedRunNeverReadsTheCredentials) {
    FakeStartup fake;
    fake.self_hosted = true;
    EXPECT_FALSE(run_startup_loader(options_for({}), fake.services()).needs_login);
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "stored_auth"), 0);
}

TEST(StartupSteps, LaunchersAreNotInteractiveAndDrawNothing) {
    for (auto arguments :
         std::vector<std::vector<std::string>>{{"--tui"}, {"--host"}, {"--host", "9000"}, {"--tunnel"}}) {
        FakeStartup fake;
        StartupResult result = run_startup_loader(options_for(arguments), fake.services());
        EXPECT_FALSE(result.is_interactive) << arguments[0];
        EXPECT_FALSE(result.needs_login) << arguments[0];
        EXPECT_TRUE(fake.screen.taken().empty()) << arguments[0];
        EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "stored_auth"), 0);
    }
    // Port 0 counts as no host at all, so the run is an ordinary interactive one.
    FakeStartup port_zero;
    EXPECT_TRUE(run_startup_loader(options_for({"--host", "0"}), port_zero.services()).is_interactive);
}

TEST(StartupSteps, AFailingStepEndsOnlyItself) {
    FakeStartup fake;
    fake.failing = "init";
    StartupResult result = run_startup_loader(options_for({}), fake.services());
    // No session-start event and no heartbeat after a failed init; the account step still runs.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"config", "config", "is_notice_shown", "init", "config",
                                                    "self_hosted", "stored_auth", "tools"}));
    EXPECT_TRUE(result.needs_login);

    // When the credential check throws, needs_login stays false: the user is not sent to sign in
    // because of an unreadable answer, and the tools step still follows.
    FakeStartup broken_auth;
    broken_auth.failing = "stored_auth";
    EXPECT_FALSE(run_startup_loader(options_for({}), broken_auth.services()).needs_login);
    EXPECT_EQ(broken_auth.calls.back(), "tools");
}

TEST(StartupSteps, FirstRunNoticePausesTheLine) {
    FakeStartup fake;
    fake.notice_shown = false;
    run_startup_loader(options_for({}), fake.services());
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "show_notice"), 1);
    const std::vector<std::string> writes = fake.screen.taken();
    // One erase clears the line before the notice is shown, the other comes from the final stop.
    EXPECT_EQ(std::count(writes.begin(), writes.end(), "\r\x1b[K"), 2);

    // Without a line the pause writes only the erase.
    FakeStartup launcher;
    launcher.notice_shown = false;
    run_startup_loader(options_for({"--tui"}), launcher.services());
    EXPECT_EQ(launcher.screen.taken(), (std::vector<std::string>{"\r\x1b[K"}));
}

}  // namespace
}  // namespace vantu::cli
