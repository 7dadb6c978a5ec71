// The telemetry commands through the real vantu, through pipes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "fakes/fake_analytics.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::cli {
namespace {

// Starts the built binary as a child process with a temporary home folder, then checks its exit
// code, its output and the files under .vantu. The tests share kText, the fixed notice printed
// ahead of the status, and a helper that gives each run the same base environment. Every test
// makes its own TempDir, so stored state carries over only between runs inside one test. Tests
// that need analytics switched on point the child at a FakeAnalytics through two environment
// variables. The notice is matched byte for byte, so a change to the command's wording or spacing
// has to be made here too.
const std::string kText =
    "\nVantu Data Collection\n=====================\n\nANALYTICS (PostHog):\n"
    "  + Session metrics (start/end, duration, iterations)\n"
    "  + Feature & tool usage (names, success rates, timing)\n"
    "  + Model usage (which models, token counts, costs)\n"
    "  + Error types (categories only, not message content)\n"
    "  + Performance (response times, memory)\n"
    "  + OS, hardware specs, C++ runtime version\n"
    "  + After sign-in: linked to your email and account\n\n"
    "CONVERSATION SYNC (when signed in):\n"
    "  + Full conversation content (prompts, AI responses)\n"
    "  + Tool calls and results (including file contents)\n"
    "  + Project paths\n\n"
    "NOT sent to PostHog analytics:\n"
    "  - Conversation content, code, or file contents\n"
    "  - API keys or credentials\n\n"
    "DISABLE ANALYTICS:\n  1. export DO_NOT_TRACK=1\n  2. export VANTU_TELEMETRY=0\n  3. vantu --telemetry-off\n\n"
    "To prevent conversation sync, use Vantu without signing in.\n\n"
    "Privacy: https://vantu.invalid/privacy\nTerms:   https://vantu.invalid/terms\n\nCURRENT STATUS:\n\n";

common::ProcessResult vantu(const std::vector<std::string>& words, const std::filesystem::path& home,
                            std::map<std::string, std::string> env = {}) {
    common::ProcessOptions options;
    options.argv = {VANTU_BINARY};
    options.argv.insert(options.argv.end(), words.begin(), words.end());
    options.cwd = home.string();
    options.env_set = {{"HOME", home.string()}, {"VANTU_LLM_URL", "http://127.0.0.1:9"}, {"TERM", "dumb"}};
    // Applied after the defaults, so a test can replace any of them, HOME included.
    for (auto& [name, value] : env) options.env_set[name] = value;
    // Cleared so that a CI machine or a developer's own opt-out cannot change the result. Tests
    // pass some of these same names through env, which relies on run_process letting env_set win
    // over env_unset.
    options.env_unset = {"CI",
                         "CONTINUOUS_INTEGRATION",
                         "GITHUB_ACTIONS",
                         "GITLAB_CI",
                         "CIRCLECI",
                         "TRAVIS",
                         "JENKINS_URL",
                         "BUILD_ID",
                         "DO_NOT_TRACK",
                         "VANTU_DO_NOT_TRACK",
                         "VANTU_TELEMETRY",
                         "VANTU_POSTHOG_API_KEY",
                         "VANTU_POSTHOG_HOST"};
    options.timeout_seconds = 60;
    return common::run_process(options);
}

TEST(TelemetryCommands, InfoShowsWhatIsCollectedAndTheStatus) {
    fakes::TempDir home("vantu-telemetry-info");
    // With no key or host in the environment the status is a single line, without ID or session
    // details.
    const auto disabled = vantu({"--telemetry-info"}, home.path());
    EXPECT_EQ(disabled.exit_code, 0);
    EXPECT_EQ(disabled.out, kText + "  Telemetry: DISABLED\n\n");

    fakes::FakeAnalytics analytics;
    const auto enabled = vantu({"--telemetry-info"}, home.path(),
                               {{"VANTU_POSTHOG_API_KEY", "phc_x"}, {"VANTU_POSTHOG_HOST", analytics.origin()}});
    EXPECT_EQ(enabled.exit_code, 0);
    // Searching back from position 0 can only match at the start, so this is a prefix check. It
    // must be an ASSERT, because substr below throws when the output is shorter than kText.
    ASSERT_EQ(enabled.out.rfind(kText, 0), 0u) << enabled.out;
    const std::string status = enabled.out.substr(kText.size());
    // A missing ID file becomes an empty string, so the status comparison fails with the output
    // printed instead of throwing here.
    const std::string id =
        common::read_file(home.path() / ".vantu" / ".anonymous_id", common::kStoreFileBytes).value_or("");
    const Json profile = common::parse_json(
        common::read_file(home.path() / ".vantu" / "user_profile.json", common::kStoreFileBytes).value());
    EXPECT_EQ(status.rfind("  Telemetry: ENABLED\n  Anonymous ID: " + id.substr(0, 8) + "...\n  Session: ", 0), 0u)
        << status;
    // The count is 1 although this is the second run in this home: the disabled run must not have
    // counted as a session.
    EXPECT_NE(status.find("\n  Total sessions: 1\n  First seen: " +
                          profile["first_seen"].get<std::string>().substr(0, 10) + "\n\n"),
              std::string::npos)
        << status;
}

TEST(TelemetryCommands, SwitchesKeepTheNoticeKeysInPlace) {
    fakes::TempDir home("vantu-telemetry-switch");
    const auto record = home.path() / ".vantu" / "telemetry.json";
    common::write_file_atomic(record, R"({"notice_shown": true, "notice_shown_at": "2026-01-01T00:00:00"})");
    const auto off = vantu({"--telemetry-off"}, home.path());
    EXPECT_EQ(off.exit_code, 0);
    EXPECT_EQ(off.out, "Telemetry disabled. No data will be collected.\n");
    // DO_NOT_TRACK is set to show that it does not stop the stored switch from being turned on.
    const auto on = vantu({"--telemetry-on"}, home.path(), {{"DO_NOT_TRACK", "1"}});
    EXPECT_EQ(on.exit_code, 0);
    EXPECT_EQ(on.out, "Telemetry enabled. Thank you for helping improve Vantu!\n");
    const Json stored = common::parse_json(common::read_file(record, common::kStoreFileBytes).value());
    std::vector<std::string> keys;
    for (const auto& item : stored.items()) keys.push_back(item.key());
    // The order matters: existing keys stay first and new ones are appended. Alphabetical order
    // would put "enabled" first, so this also needs Json to keep insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"notice_shown", "notice_shown_at", "enabled", "updated_at"}));
    EXPECT_EQ(stored["enabled"], true);
}

TEST(TelemetryCommands, AnUnwritableRecordIsAnErrorWithoutCrashReport) {
    fakes::TempDir home("vantu-telemetry-blocked");
    // A regular file in the folder's place makes writing the record beneath it fail, even for a
    // root user whom permission bits would not stop.
    common::write_file_atomic(home.path() / ".vantu", "a file, not a folder");
    fakes::FakeAnalytics analytics;
    const auto result = vantu({"--telemetry-off"}, home.path(),
                              {{"VANTU_POSTHOG_API_KEY", "phc_x"}, {"VANTU_POSTHOG_HOST", analytics.origin()}});
    EXPECT_EQ(result.exit_code, 1);
    // The success message must not appear before the write has succeeded.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("Error: ", 0), 0u) << result.err;
    // The update check before the command asks its remote switch under the
    // analytics client's identity, so a client exists and ends its session;
    // the failed switch itself is no crash to report.
    ASSERT_EQ(analytics.decide_requests().size(), 1u);
    // The request asserted above proves the child reached this fake, so the absence of error
    // events is meaningful.
    for (const auto& event : analytics.events()) EXPECT_NE(event.value("event", ""), "error") << event.dump();
}

}  // namespace
}  // namespace vantu::cli
