/*
 * Covers how the telemetry choice is stored and how it combines with environment variables into a
 * decision and a set of analytics settings. The environment is passed in as a function built from
 * a table, so these tests do not depend on the variables of the machine running them. The stored
 * choice goes through a real file in a temporary folder. Opt-out and analytics settings are
 * checked separately, the latter also with opt-outs that must make them unusable.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json_read.hpp"
#include "fakes/temp_folders.hpp"
#include "telemetry/settings.hpp"
#include "telemetry_test_support.hpp"

namespace vantu::telemetry {
namespace {

using testing::Env;
using testing::environment_of;

class Settings : public ::testing::Test {
protected:
    fakes::TempDir home_{"vantu-telemetry-settings"};
    DataFiles files_{home_.path() / ".vantu"};

    void write_record(const std::string& text) { common::write_file_atomic(files_.telemetry_config(), text); }
    Json record() {
        return common::parse_json(common::read_file(files_.telemetry_config(), common::kStoreFileBytes).value());
    }
};

TEST_F(Settings, OptOutFollowsEnvironmentRecordAndCiMarkers) {
    // The do-not-track variables accept 1, true and yes in any case, but are not trimmed: " 1" has
    // no effect. CI markers need only be non-empty, so CI set to "false" still disables while an
    // empty CI does not. A positive VANTU_TELEMETRY cannot undo a stored refusal.
    struct Case {
        const char* label;
        Env env;
        // The stored "enabled" is judged by truth, not by type: 0 and null disable, whereas the
        // text "no" is a non-empty string and leaves telemetry on. A record that is malformed or
        // not an object counts as no choice.
        const char* record;  // nullptr: no file
        bool disabled;
    } cases[] = {
        {"nothing set", {}, nullptr, false},
        {"DO_NOT_TRACK TRUE", {{"DO_NOT_TRACK", "TRUE"}}, nullptr, true},
        {"DO_NOT_TRACK Yes", {{"DO_NOT_TRACK", "Yes"}}, nullptr, true},
        {"DO_NOT_TRACK 0", {{"DO_NOT_TRACK", "0"}}, nullptr, false},
        {"DO_NOT_TRACK with a blank", {{"DO_NOT_TRACK", " 1"}}, nullptr, false},
        {"VANTU_DO_NOT_TRACK 1", {{"VANTU_DO_NOT_TRACK", "1"}}, nullptr, true},
        {"VANTU_TELEMETRY No", {{"VANTU_TELEMETRY", "No"}}, nullptr, true},
        {"VANTU_TELEMETRY 1 cannot outweigh the record", {{"VANTU_TELEMETRY", "1"}}, R"({"enabled": false})", true},
        {"CI false is still set", {{"CI", "false"}}, nullptr, true},
        {"CI empty", {{"CI", ""}}, nullptr, false},
        {"BUILD_ID", {{"BUILD_ID", "7"}}, nullptr, true},
        {"JENKINS_URL", {{"JENKINS_URL", "http://ci"}}, nullptr, true},
        {"CI beats a stored yes", {{"GITHUB_ACTIONS", "true"}}, R"({"enabled": true})", true},
        {"notice keys only", {}, R"({"notice_shown": true, "notice_shown_at": "2026-01-01T00:00:00"})", false},
        {"enabled the text no", {}, R"({"enabled": "no"})", false},
        {"enabled 0", {}, R"({"enabled": 0})", true},
        {"enabled null", {}, R"({"enabled": null})", true},
        {"record not JSON", {}, "{enabled: false", false},
        {"record not an object", {}, "[false]", false},
    };
    for (const auto& c : cases) {
        // Without this, a record from an earlier case would still decide the cases that expect no
        // file.
        std::filesystem::remove(files_.telemetry_config());
        if (c.record) write_record(c.record);
        EXPECT_EQ(is_telemetry_disabled(environment_of(c.env), files_), c.disabled) << c.label;
    }
    std::filesystem::remove_all(files_.config_dir);
    // Called only for its side effects; the result does not matter here. Asking for the decision
    // must not create the config folder.
    is_telemetry_disabled(environment_of({}), files_);
    EXPECT_FALSE(std::filesystem::exists(files_.config_dir)) << "the decision creates nothing";
}

TEST_F(Settings, StoringTheChoiceKeepsOtherKeysInPlace) {
    struct Case {
        const char* label;
        const char* before;  // nullptr: no file
        bool enabled;
        // Listed in file order. A key that exists keeps its position when its value changes, and
        // new keys go to the end, so unrelated entries such as "x" are neither lost nor moved.
        std::vector<std::string> keys;
    } cases[] = {
        {"no folder yet", nullptr, false, {"enabled", "updated_at"}},
        {"notice keys stay first",
         R"({"notice_shown": true, "notice_shown_at": "2026-01-01T00:00:00"})",
         true,
         {"notice_shown", "notice_shown_at", "enabled", "updated_at"}},
        {"existing choice keeps its place",
         R"({"enabled": true, "x": 1, "updated_at": "old"})",
         false,
         {"enabled", "x", "updated_at"}},
        {"bad record replaced", "not json", false, {"enabled", "updated_at"}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(files_.config_dir);
        if (c.before) write_record(c.before);
        set_telemetry_enabled(c.enabled, files_);
        const Json stored = record();
        std::vector<std::string> keys;
        for (const auto& item : stored.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, c.keys) << c.label;
        EXPECT_EQ(stored["enabled"], c.enabled) << c.label;
        // Even a record that had a timestamp must get a new one. In cases without an earlier value
        // this holds trivially.
        EXPECT_NE(stored["updated_at"], "old") << c.label;
        const std::string text = common::read_file(files_.telemetry_config(), common::kStoreFileBytes).value();
        // Parsing the file and writing it out again must give the same bytes, which ties the
        // stored layout to dumps_file.
        EXPECT_EQ(text, common::dumps_file(stored)) << c.label;
    }
    EXPECT_TRUE(is_telemetry_disabled(environment_of({}), files_)) << "the last choice was off";
    set_telemetry_enabled(true, files_);
    // A CI marker wins over a stored yes, but only for the decision: the next check shows that the
    // record itself still says true.
    EXPECT_TRUE(is_telemetry_disabled(environment_of({{"CI", "1"}}), files_));
    EXPECT_EQ(record()["enabled"], true);
}

TEST_F(Settings, StoringFailsLoudlyWhenTheFolderCannotBeMade) {
    // A regular file stands where a parent folder is needed, so creating the directory below it
    // fails whatever the user's permissions are. The error must reach the caller, or a refusal
    // could be lost unnoticed.
    common::write_file_atomic(home_.path() / "blocker", "x");
    DataFiles blocked{home_.path() / "blocker" / ".vantu"};
    EXPECT_ANY_THROW(set_telemetry_enabled(false, blocked));
}

TEST_F(Settings, AnalyticsSettingsNeedAKeyASafeHostAndNoOptOut) {
    struct Case {
        const char* label;
        std::string stored_host;
        std::string stored_key;
        // A non-empty variable replaces the stored value, while an empty one counts as unset and
        // leaves it in force.
        Env env;
        std::string host;
        std::string key;
        bool usable;
    } cases[] = {
        {"shipped default: no key", "https://a.example", "", {}, "https://a.example", "", false},
        {"stored key", "https://a.example", "phc_1", {}, "https://a.example", "phc_1", true},
        {"environment replaces both",
         "https://a.example",
         "",
         {{"VANTU_POSTHOG_HOST", "http://127.0.0.1:8000"}, {"VANTU_POSTHOG_API_KEY", "phc_2"}},
         "http://127.0.0.1:8000",
         "phc_2",
         true},
        {"empty variables do not replace",
         "https://a.example",
         "phc_1",
         {{"VANTU_POSTHOG_HOST", ""}, {"VANTU_POSTHOG_API_KEY", ""}},
         "https://a.example",
         "phc_1",
         true},
        {"plain http elsewhere", "http://analytics.example", "phc_1", {}, "http://analytics.example", "phc_1", false},
        {"http localhost", "http://localhost:9/x", "phc_1", {}, "http://localhost:9/x", "phc_1", true},
        {"http loopback v6", "http://[::1]:9", "phc_1", {}, "http://[::1]:9", "phc_1", true},
        {"loopback lookalike",
         "http://127.0.0.1.evil.example",
         "phc_1",
         {},
         "http://127.0.0.1.evil.example",
         "phc_1",
         false},
        {"not a web address", "ftp://a.example", "phc_1", {}, "ftp://a.example", "phc_1", false},
        {"opted out", "https://a.example", "phc_1", {{"DO_NOT_TRACK", "1"}}, "https://a.example", "phc_1", false},
        {"under CI", "https://a.example", "phc_1", {{"CI", "true"}}, "https://a.example", "phc_1", false},
    };
    for (const auto& c : cases) {
        // No record is written in this test, so an opt-out can come only from the environment of
        // the case.
        const AnalyticsSettings s =
            resolve_analytics_settings(c.stored_host, c.stored_key, environment_of(c.env), files_);
        EXPECT_EQ(s.host, c.host) << c.label;
        EXPECT_EQ(s.key, c.key) << c.label;
        EXPECT_EQ(s.usable, c.usable) << c.label;
    }
}

TEST_F(Settings, TestsCanSetTheProcessSettings) {
    set_analytics_settings_for_test(AnalyticsSettings{"https://h.example", "k", true});
    EXPECT_EQ(analytics_settings().host, "https://h.example");
    EXPECT_TRUE(analytics_settings().usable);
    set_analytics_settings_for_test(AnalyticsSettings{"https://h.example", "", false});
    EXPECT_FALSE(analytics_settings().usable);
    // The settings are shared by the whole process; passing nullopt keeps the override from
    // reaching tests that run later.
    set_analytics_settings_for_test(std::nullopt);
}

}  // namespace
}  // namespace vantu::telemetry
