/*
 * Checks how an update is decided, installed and followed by a restart. Most update tests hand
 * check_for_updates a set of scripted services that note their calls in a Recorded, so a case
 * passes by which steps ran: switch, index, npm, the version query, then the restart. Others put
 * loopback HTTP servers or shell scripts behind the real functions. The feature switch tests cover
 * the flag request that lies behind the first step, and the identity it is made under.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/update_check.hpp"
#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/json.hpp"
#include "fakes/fake_analytics.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "package_index.hpp"
#include "telemetry/feature_flags.hpp"
#include "telemetry/telemetry_test_support.hpp"
#include "ui/terminal.hpp"

namespace vantu::cli {
namespace {

using Parsed = std::vector<long long>;

// One part that is not an integer turns the whole text into {0, 0, 0}, so "0.8.0rc1" ranks below
// 0.7.11 rather than as 0.8.0. Outer blanks and a sign on a part are accepted, which is why
// parsing alone does not decide what may be installed.
TEST(UpdateCheck, ParseVersion) {
    struct Case {
        const char* text;
        Parsed parsed;
    } cases[] = {
        {"0.7.11", {0, 7, 11}}, {"", {0, 0, 0}},    {" 1.2 ", {1, 2}}, {"0.8.0rc1", {0, 0, 0}},
        {"1..2", {0, 0, 0}},    {"+1.-2", {1, -2}}, {"1.0", {1, 0}},   {"v1.2", {0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.parsed) << c.text;
    // Vectors compare element by element and a prefix is the smaller one: {1, 0} is less than {1,
    // 0, 0}, though both would name the same release to a reader.
    EXPECT_LT(parse_version("1.0"), parse_version("1.0.0"));
    EXPECT_GT(parse_version("1.0"), parse_version("0.9.9"));
    EXPECT_GT(parse_version("0.7.11.1"), parse_version("0.7.11"));
}

// The .invalid domain is reserved and does not resolve, so no real registry stands behind this
// address.
const char* const kRegistry = "https://registry.test.invalid";

// Spelled out by hand instead of calling install_command, so that a changed flag or order in the
// real command fails the comparison.
std::vector<std::string> npm_install(const std::string& version) {
    return {"npm", "install", "--global", "--force", "--registry", kRegistry, "vantu-cli@" + version};
}

// Services that record what the check asked for; nothing real runs.
struct Recorded {
    int switch_asked = 0;
    int index_asked = 0;
    std::vector<std::vector<std::string>> runs;
    // Argument lists given to replace_process. The scripted one returns, where a real restart
    // would not, so the test can go on and look at them.
    std::vector<std::vector<std::string>> replaced;
};

// The defaults describe an update that succeeds. Cases set the members by position, so their order
// matters: {true, "0.7.12", 1} is a release whose install exits with 1.
struct Script {
    bool switch_on = true;
    std::optional<std::string> released = "0.7.12";
    int install_status = 0;
    // First line printed by the vantu on the path; the restart is expected only when it names the
    // released version.
    std::string path_version_line = "Vantu v0.7.12 - Zarn";
};

// The script is captured by value, so a temporary will do, but recorded is captured by reference
// and must outlive the returned services.
UpdateServices scripted(const Script& script, Recorded& recorded) {
    UpdateServices services;
    services.auto_update_enabled = [&, script] {
        ++recorded.switch_asked;
        return script.switch_on;
    };
    services.released_version = [&, script](double timeout) {
        EXPECT_EQ(timeout, 3.0);
        ++recorded.index_asked;
        return script.released;
    };
    services.run = [&, script](const common::ProcessOptions& options) {
        recorded.runs.push_back(options.argv);
        common::ProcessResult result;
        // Only npm takes the scripted status. The version query exits with 0 in each case, so a
        // case can spoil it only through the line it prints.
        result.exit_code = options.argv[0] == "npm" ? script.install_status : 0;
        if (options.argv[0] == "vantu")
            result.out = script.path_version_line + "\n   Interactive Autonomous Coding Agent\n";
        return result;
    };
    services.package_registry = [] { return std::string(kRegistry); };
    services.replace_process = [&](const std::vector<std::string>& argv) { recorded.replaced.push_back(argv); };
    services.arguments = {"--projects"};
    return services;
}

TEST(UpdateCheck, Outcomes) {
    const std::vector<std::string> pinned = npm_install("0.7.12");
    // The expectations take 0.7.11 as the running version. Each case stops at a different step:
    // with a stale vantu npm succeeds, but the path still answers v0.7.11, and a restart would
    // only start the old version again.
    struct Case {
        const char* label;
        Script script;
        int index_asked;
        std::vector<std::vector<std::string>> runs;
        bool restarted;
    } cases[] = {
        {"switch off: no request", {false}, 0, {}, false},
        {"newer", {}, 1, {pinned, {"vantu", "--version"}}, true},
        {"equal", {true, "0.7.11"}, 1, {}, false},
        {"pre-release", {true, "0.8.0rc1"}, 1, {}, false},
        {"index down", {true, std::nullopt}, 1, {}, false},
        {"1.0 is newer", {true, "1.0", 0, "Vantu v1.0 - Zarn"}, 1, {npm_install("1.0"), {"vantu", "--version"}}, true},
        // Newer by number, but not a plain release text: nothing is installed.
        {"blank before the version", {true, " 0.9.0", 0, "Vantu v 0.9.0 - Zarn"}, 1, {}, false},
        {"signed version", {true, "+1.2", 0, "Vantu v+1.2 - Zarn"}, 1, {}, false},
        {"install failing", {true, "0.7.12", 1}, 1, {pinned}, false},
        {"stale vantu on the path",
         {true, "0.7.12", 0, "Vantu v0.7.11 - Zarn"},
         1,
         {pinned, {"vantu", "--version"}},
         false},
    };
    for (const auto& c : cases) {
        Recorded recorded;
        // The result is false for the restarted cases too, where replace_process came back, so the
        // outcomes are told apart by the recorded calls alone.
        EXPECT_FALSE(check_for_updates(true, scripted(c.script, recorded))) << c.label;
        EXPECT_EQ(recorded.switch_asked, 1) << c.label;
        EXPECT_EQ(recorded.index_asked, c.index_asked) << c.label;
        EXPECT_EQ(recorded.runs, c.runs) << c.label;
        if (c.restarted) {
            EXPECT_EQ(recorded.replaced, (std::vector<std::vector<std::string>>{{"vantu", "--projects"}})) << c.label;
        } else {
            EXPECT_TRUE(recorded.replaced.empty()) << c.label;
        }
    }
}

// Escape becomes the two characters ^[ and a newline becomes a blank, so a released text cannot
// clear the screen or break the line. The plain form is digits parted by single dots; npm would
// also take a tag, a URL or a file path after the @, hence those rejected texts.
TEST(UpdateCheck, AReleasedTextIsShownWithoutControlCharacters) {
    EXPECT_EQ(shown_version("0.9.0\x1b[2J\n"), "0.9.0^[[2J ");
    EXPECT_TRUE(is_plain_version("10.20.3"));
    for (const char* text : {"", "1.", ".1", "1.0-beta", "https://x/y.tgz", "1 .2", "file:../evil", "latest", "+1.2"}) {
        EXPECT_FALSE(is_plain_version(text)) << text;
    }
    EXPECT_EQ(install_command("10.20.3", "https://r.example"),
              (std::vector<std::string>{"npm", "install", "--global", "--force", "--registry", "https://r.example",
                                        "vantu-cli@10.20.3"}));
}

TEST(UpdateCheck, TheRestartExecsTheVantuOnThePath) {
    // A plain fork: the child must see this test's folder, not make a new one.
    GTEST_FLAG_SET(death_test_style, "fast");
    fakes::TempDir dir("vantu-restart");
    const auto record = dir.path() / "argv.txt";
    // Plays both roles of the program on the path: it answers the version query with the released
    // version, and on any other call records its own path and arguments and exits with 7.
    common::write_file_atomic(dir.path() / "vantu",
                              "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'Vantu v0.7.12 - Zarn'; exit 0; fi\n"
                              "printf '%s\\n' \"$0\" \"$@\" > '" +
                                  record.string() + "'\nexit 7\n",
                              0755);
    common::write_file_atomic(dir.path() / "npm", "#!/bin/sh\nexit 0\n", 0755);
    // Runs in the forked child, so the changed PATH does not touch the test process, and the exec
    // may replace the child.
    const auto restart = [&] {
        const fakes::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
        // The services for running commands and replacing the process stay the real ones; only the
        // switch, the release and the arguments are fixed.
        UpdateServices services = default_update_services();
        services.auto_update_enabled = [] { return true; };
        services.released_version = [](double) { return std::optional<std::string>("0.7.12"); };
        services.arguments = {"ls", "--projects"};
        check_for_updates(true, services);
        std::_Exit(1);  // not reached when the restart worked
    };
    // Status 7 comes from the script, while a check that returned would end in 1.
    EXPECT_EXIT(restart(), ::testing::ExitedWithCode(7), "");
    EXPECT_EQ(common::read_file(record, common::kStoreFileBytes).value_or(""),
              (dir.path() / "vantu").string() + "\nls\n--projects\n");
}

TEST(FeatureSwitch, AsksTheFlagEndpointOnlyWithUsableSettings) {
    fakes::FakeAnalytics analytics;
    analytics.set_flags({{"auto_update_enabled", true}, {"other", false}});
    const telemetry::AnalyticsSettings on{analytics.origin(), "phc_k", true};
    EXPECT_TRUE(telemetry::feature_enabled("auto_update_enabled", "id-1", on, common::http_request));
    EXPECT_FALSE(telemetry::feature_enabled("other", "id-1", on, common::http_request));
    EXPECT_FALSE(telemetry::feature_enabled("unknown", "id-1", on, common::http_request));
    // Three lookups make three requests: an answer is not kept for the next call, and an unknown
    // flag is asked for like a known one.
    ASSERT_EQ(analytics.decide_requests().size(), 3u);
    EXPECT_EQ(analytics.decide_requests()[0], (Json{{"api_key", "phc_k"}, {"distinct_id", "id-1"}}));
    // The flag is still set to true here, so the false below comes from the error status.
    analytics.set_status(500);
    EXPECT_FALSE(telemetry::feature_enabled("auto_update_enabled", "id-1", on, common::http_request));
    const std::size_t asked = analytics.request_count();
    EXPECT_FALSE(telemetry::feature_enabled("auto_update_enabled", "id-1", {analytics.origin(), "", false},
                                            common::http_request));
    EXPECT_FALSE(telemetry::feature_enabled("auto_update_enabled", "id-1", {analytics.origin(), "phc_k", false},
                                            common::http_request));
    EXPECT_EQ(analytics.request_count(), asked) << "no key or analytics off: no request at all";
    EXPECT_FALSE(telemetry::feature_enabled("auto_update_enabled", "id-1", {"http://127.0.0.1:1", "phc_k", true},
                                            common::http_request));
}

TEST(FeatureSwitch, AsksUnderTheAnalyticsClientsIdentity) {
    // A first run: no anonymous id stored yet. The client creates one, and the
    // switch is asked under it; after the sign-in identify, under the user's id.
    fakes::TempDir home("vantu-flag-id");
    telemetry::testing::ManualClock clock;
    telemetry::testing::RecordingTransport transport;
    const telemetry::ClientOptions options = telemetry::testing::test_options(home.path(), clock, transport);
    ASSERT_FALSE(std::filesystem::exists(options.files.anonymous_id()));
    telemetry::TelemetryClient client(options);
    const std::string anonymous = telemetry::get_distinct_id(client);
    // SHA-256 gives 64 hex digits, of which the id is the first 32.
    EXPECT_EQ(anonymous, common::sha256_hex("box|x86_64|Linux|1").substr(0, 32));
    // The stored id must equal the one returned, or a later run could go by another identity.
    EXPECT_EQ(common::read_file(options.files.anonymous_id(), common::kStoreFileBytes), anonymous);
    client.replace_distinct_id("user-7");
    EXPECT_EQ(telemetry::get_distinct_id(client), "user-7");

    fakes::FakeAnalytics analytics;
    analytics.set_flags({{"auto_update_enabled", true}});
    EXPECT_TRUE(telemetry::feature_enabled("auto_update_enabled", telemetry::get_distinct_id(client),
                                           {analytics.origin(), "phc_k", true}, common::http_request));
    ASSERT_EQ(analytics.decide_requests().size(), 1u);
    EXPECT_EQ(analytics.decide_requests()[0]["distinct_id"], "user-7");
}

TEST(UpdateCheck, InstallsOnlyWhatAPackageIndexOnLoopbackAnnounces) {
    struct Case {
        const char* label;
        std::optional<fakes::ScriptedAnswer> index;  // none: nothing listens
        std::vector<std::vector<std::string>> runs;
    } cases[] = {
        {"newer release",
         test_support::LoopbackPackageIndex::announcing("0.7.12"),
         {npm_install("0.7.12"), {"vantu", "--version"}}},
        {"a tag, not a version", test_support::LoopbackPackageIndex::announcing("latest"), {}},
        {"a pre-release", test_support::LoopbackPackageIndex::announcing("9.0.0-rc.1"), {}},
        {"a version that is not text", test_support::LoopbackPackageIndex::announcing(9), {}},
        {"error status", fakes::ScriptedAnswer::json(500, {{"info", {{"version", "0.7.12"}}}}), {}},
        {"not JSON", fakes::ScriptedAnswer::html(200, "<html>0.7.12</html>"), {}},
        {"unreachable", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const test_support::LoopbackPackageIndex index(c.index);
        Recorded recorded;
        UpdateServices services = scripted({}, recorded);
        // Replaces the scripted lookup, so index_asked stays 0 and the requests are counted at the
        // server instead.
        services.released_version = [&](double timeout) { return fetch_released_version(index.url(), timeout); };
        EXPECT_FALSE(check_for_updates(true, services));
        EXPECT_EQ(recorded.runs, c.runs);
        // One request even for an error status or an unusable body: the lookup is not repeated.
        EXPECT_EQ(index.request_count(), c.index ? 1u : 0u);
    }
}

// The installer's output is shown as text: colour codes in it show instead of
// colouring the screen.
TEST(UpdateCheck, TheInstallersColourCodesShow) {
    Recorded recorded;
    UpdateServices services = scripted(Script{}, recorded);
    // A copy taken before the member is overwritten; a wrapper that called services.run itself
    // would recurse without end.
    const auto run = services.run;
    services.run = [run](const common::ProcessOptions& options) {
        common::ProcessResult result = run(options);
        // Only npm's output is changed. The version query keeps its scripted answer.
        if (options.argv[0] == "npm") {
            result.out = "added \x1b[38;2;1;2;3m1 package\n";
            result.err = "\x1b[48;2;4;5;6m\x1b[30;40mhidden\n";
        }
        return result;
    };
    ::testing::internal::CaptureStdout();
    check_for_updates(true, services);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The installer's out and err appear one after the other, with each escape character turned
    // into ^[ and the rest of the code left readable.
    EXPECT_NE(out.find("added ^[[38;2;1;2;3m1 package\n^[[48;2;4;5;6m^[[30;40mhidden"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[38;2;1;2;3m"), std::string::npos);
    EXPECT_EQ(out.find("\x1b[48;2;4;5;6m"), std::string::npos);
}

}  // namespace
}  // namespace vantu::cli
