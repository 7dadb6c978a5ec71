/*
 * Checks which events a session start queues and what they carry, depending on the stored profile
 * and the sign-in file. A test writes those files under a temporary home, installs a client with
 * start_client, calls the tracking function and looks through the client's queue. The tracking
 * functions take no client argument, so they work on the one installed last. The files must
 * therefore be in place before the client is installed and the call is made.
 */
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "fakes/temp_folders.hpp"
#include "telemetry/session_start.hpp"
#include "telemetry/telemetry.hpp"
#include "telemetry_test_support.hpp"

namespace vantu::telemetry {
namespace {

class SessionStart : public ::testing::Test {
protected:
    fakes::TempHome home_{"vantu-session-start"};
    testing::ManualClock clock_;
    testing::RecordingTransport transport_;
    // Null until start_client runs, so events() and find() may be used only after it. Each further
    // start_client points it at the newly installed client.
    TelemetryClient* client_ = nullptr;

    void start_client(bool enabled = true) {
        ClientOptions options = testing::test_options(home_.path(), clock_, transport_);
        // Switches analytics off without touching the other options; the sign-in cases use this to
        // show that auth.json then has no effect.
        options.settings.usable = enabled;
        client_ = &install_client_for_test(options);
    }
    void write_profile(const Json& profile) {
        common::write_file_atomic(home_.vantu() / "user_profile.json", common::dumps_file(profile));
    }
    std::vector<Json> events() { return client_->delivery().queued(); }
    Json find(const std::string& name) {
        for (const Json& e : events()) {
            if (e["event"] == name) return e;
        }
        // A null JSON value stands for "no such event", and callers test it with is_null(). If a
        // name occurs twice, the first one queued is returned.
        return nullptr;
    }
};

TEST_F(SessionStart, FirstSessionSendsStartAndFirstRunOnly) {
    start_client();
    track_session_start("0.7.11", "vantu-glm5");
    // Comparing the whole list also proves that neither a retention_check nor an activation is
    // queued for a first session.
    EXPECT_EQ(testing::event_names(events()), (std::vector<std::string>{"session_start", "first_run"}));
    EXPECT_EQ(event_properties_for_test(find("session_start")), (Json{{"vantu_version", "0.7.11"},
                                                                      {"model", "vantu-glm5"},
                                                                      {"mode", "cli"},
                                                                      {"session_number", 1},
                                                                      {"is_first_session", true}}));
    // Both values must be the same stored moment; a second reading of the clock for the event
    // could differ from the profile.
    EXPECT_EQ(event_properties_for_test(find("first_run"))["install_timestamp"],
              client_->profile().snapshot()["first_seen"]);
}

TEST_F(SessionStart, RetentionFollowsThePreviousLastUse) {
    // Days are whole days rounded down: 36 hours give 1, 23 hours give 0, and 5 minutes in the
    // future give -1 rather than 0. The day flag holds for 1 but not for 0 or 8, the week flag
    // fails at 8, and the month flag still holds at 8 but fails at 31. The milestone comes with 1,
    // 8 and 31 days, not with 0 or -1.
    struct Case {
        const char* label;
        Json last_seen;
        Json retention;  // null: no retention_check
        bool milestone;
    } cases[] = {
        {"36 hours", common::iso_timestamp(clock_.now() - std::chrono::hours(36)),
         Json{{"days_since_last_use", 1},
              {"session_number", 4},
              {"is_day_1_retention", true},
              {"is_week_1_retention", true},
              {"is_month_1_retention", true}},
         true},
        {"23 hours", common::iso_timestamp(clock_.now() - std::chrono::hours(23)),
         Json{{"days_since_last_use", 0},
              {"session_number", 4},
              {"is_day_1_retention", false},
              {"is_week_1_retention", true},
              {"is_month_1_retention", true}},
         false},
        {"8 days", common::iso_timestamp(clock_.now() - std::chrono::hours(24 * 8)),
         Json{{"days_since_last_use", 8},
              {"session_number", 4},
              {"is_day_1_retention", false},
              {"is_week_1_retention", false},
              {"is_month_1_retention", true}},
         true},
        {"31 days", common::iso_timestamp(clock_.now() - std::chrono::hours(24 * 31)),
         Json{{"days_since_last_use", 31},
              {"session_number", 4},
              {"is_day_1_retention", false},
              {"is_week_1_retention", false},
              {"is_month_1_retention", false}},
         true},
        {"5 minutes ahead", common::iso_timestamp(clock_.now() + std::chrono::minutes(5)),
         Json{{"days_since_last_use", -1},
              {"session_number", 4},
              {"is_day_1_retention", false},
              {"is_week_1_retention", true},
              {"is_month_1_retention", true}},
         false},
        {"unreadable", "last tuesday", nullptr, false},
    };
    for (const auto& c : cases) {
        // Rewriting the whole profile before each new client drops the activations of the previous
        // case. The stored 3 sessions become session_number 4.
        write_profile(Json{{"first_seen", "2026-01-01T00:00:00"}, {"total_sessions", 3}, {"last_seen", c.last_seen}});
        start_client();
        track_session_start("0.7.11", "m");
        const Json retention = find("retention_check");
        // The properties are read only if the event exists. Otherwise an empty Json, which is
        // null, is compared with the null in the table.
        EXPECT_EQ(retention.is_null() ? Json() : event_properties_for_test(retention), c.retention) << c.label;
        EXPECT_TRUE(find("first_run").is_null()) << c.label;
        const Json activation = find("activation");
        EXPECT_EQ(!activation.is_null(), c.milestone) << c.label;
        if (c.milestone) {
            EXPECT_EQ(client_->profile().snapshot()["activations"], Json::array({"returned_user"})) << c.label;
        }
    }
}

TEST_F(SessionStart, SignedInIdentityReplacesTheDistinctId) {
    // Identification needs an email: an id and a token alone leave the anonymous id in use. The
    // tier "free" is expected although the sign-in data holds none.
    struct Case {
        const char* label;
        Json auth;
        bool enabled;
        bool identified;
        Json set;
    } cases[] = {
        {"signed in", Json{{"access_token", "t"}, {"user", {{"email", "a@b.c"}, {"id", "acct-9"}, {"name", "Ann"}}}},
         true, true, Json{{"email", "a@b.c"}, {"name", "Ann"}, {"user_id", "acct-9"}, {"tier", "free"}}},
        {"no email", Json{{"access_token", "t"}, {"user", {{"id", "acct-9"}}}}, true, false, nullptr},
        {"analytics off: not read", Json{{"access_token", "t"}, {"user", {{"email", "a@b.c"}, {"id", "acct-9"}}}},
         false, false, nullptr},
        {"not signed in", nullptr, true, false, nullptr},
    };
    for (const auto& c : cases) {
        // The home folder is shared by all cases, so a sign-in left by an earlier one would
        // otherwise identify the user in "not signed in".
        std::filesystem::remove(home_.vantu() / "auth.json");
        if (!c.auth.is_null()) common::write_file_atomic(home_.vantu() / "auth.json", common::dumps(c.auth), 0600);
        start_client(c.enabled);
        // Has to be read before track_session_start, because that call replaces the id. The old
        // value is needed below to check the link between the two identities.
        const std::string anonymous = client_->distinct_id();
        track_session_start("0.7.11", "m");
        const Json identify = find("$identify");
        EXPECT_EQ(!identify.is_null(), c.identified) << c.label;
        if (!c.identified) {
            EXPECT_EQ(client_->distinct_id(), anonymous) << c.label;
            continue;
        }
        EXPECT_EQ(identify["distinct_id"], "acct-9");
        EXPECT_EQ(identify["properties"]["$anon_distinct_id"], anonymous);
        EXPECT_EQ(identify["properties"]["$set"], c.set);
        // The start event already carries the account id, so the identity must be changed before
        // session_start is queued.
        EXPECT_EQ(find("session_start")["distinct_id"], "acct-9") << "every later event";
    }
}

TEST_F(SessionStart, OnboardingStepDefaultsToCompleted) {
    start_client();
    track_onboarding_step("welcome");
    // The call passes no second argument, so true comes from its default. at(0) throws on an empty
    // queue instead of reading past its end.
    EXPECT_EQ(event_properties_for_test(events().at(0)), (Json{{"step", "welcome"}, {"completed", true}}));
}

}  // namespace
}  // namespace vantu::telemetry
