/*
 * Sends the events that mark the start of a run and the user's return. track_session_start leads:
 * it switches to the signed-in identity, captures session_start, then lets the first-run and
 * retention checks decide from the profile whether to send theirs. All of them work through the
 * process-wide client and on snapshots of its profile. The two functions that may be called before
 * telemetry has started offer themselves for deferral first.
 */
#include "telemetry/session_start.hpp"

#include <cmath>

#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "engine/credentials.hpp"
#include "telemetry/client.hpp"
#include "telemetry/identity.hpp"
#include "telemetry/telemetry.hpp"

namespace vantu::telemetry {

namespace {

constexpr double kSecondsPerDay = 86400.0;

// Falls back to 1, not to the 0 of UserProfileStore::counter, so a profile without a usable count
// is reported as session number 1 and as a first session.
long long sessions_or_one(const Json& profile) {
    auto it = profile.find("total_sessions");
    if (it == profile.end() || !(it->is_number_integer() || it->is_number_unsigned())) return 1;
    return it->get<long long>();
}

}  // namespace

void identify_logged_in_user() {
    try {
        TelemetryClient& client = get_client();
        if (!client.enabled()) return;
        std::optional<engine::StoredAuth> auth = engine::get_stored_auth();
        if (!auth || !auth->is_object()) return;
        auto user = auth->find("user");
        // The object test matters for the lookups below: value() throws on a JSON value that is
        // not an object.
        if (user == auth->end() || !common::is_truthy(*user) || !user->is_object()) return;
        const Json email = user->value("email", Json());
        const Json id = user->value("id", Json());
        // Both are required; with either one missing or empty the id is left as it was and no
        // event is sent.
        if (!common::is_truthy(email) || !common::is_truthy(id)) return;
        // The switch returns the id used until now. PostHog uses $anon_distinct_id to join the
        // events sent under it to the account.
        const std::string anonymous = client.replace_distinct_id(common::str_of(id));
        Json set = Json::object();
        set["email"] = email;
        set["name"] = user->value("name", Json());
        set["user_id"] = id;
        set["tier"] = user->contains("tier") ? (*user)["tier"] : Json("free");
        client.capture("$identify", Json{{"$anon_distinct_id", anonymous}, {"$set", set}});
    } catch (...) {
        // The identity is a nicety: the session starts anonymous.
    }
}

void track_first_run() {
    const Json profile = get_client().profile().snapshot();
    const long long sessions = UserProfileStore::counter(profile, "total_sessions");
    // A missing counter reads as 0 and so still counts as a first run; from the second session on
    // nothing is sent.
    if (sessions > 1) return;
    capture("first_run", Json{{"install_timestamp", profile.value("first_seen", Json())}});
}

void track_retention_check() {
    TelemetryClient& client = get_client();
    // Taken from the file as it was loaded, because the question is when the previous session
    // began, not this one.
    const std::optional<std::string> previous = client.profile().previous_last_seen();
    if (!previous || previous->empty()) return;
    const Json profile = client.profile().snapshot();
    const long long sessions = UserProfileStore::counter(profile, "total_sessions");
    if (sessions <= 1) return;
    common::TimePoint last;
    if (!parse_profile_time(*previous, last)) return;
    const double elapsed = std::chrono::duration<double>(client.now() - last).count();
    // Whole days, rounded down: 36 hours are 1.5 days and give 1, 20 hours give 0. If the clock
    // was set back an hour the result is -1, not 0.
    const long long days = static_cast<long long>(std::floor(elapsed / kSecondsPerDay));
    // The flags overlap: 3 days give false, true, true, and the same day also counts for week and
    // month. Only the day-1 flag needs an exact match.
    capture("retention_check", Json{{"days_since_last_use", days},
                                    {"session_number", sessions_or_one(profile)},
                                    {"is_day_1_retention", days == 1},
                                    {"is_week_1_retention", days <= 7},
                                    {"is_month_1_retention", days <= 30}});
    if (days >= 1) track_activation("returned_user");
}

void track_session_start(const std::string& version, const std::string& model, const std::string& mode) {
    // Copies the strings, since the stored call may run after the caller's own are gone. A true
    // result means the call was taken over and nothing may be sent now.
    if (defer_until_started([=] { track_session_start(version, model, mode); })) return;
    // Comes first so that the id is already switched when the events below are captured.
    identify_logged_in_user();
    const Json profile = get_client().profile().snapshot();
    const long long sessions = sessions_or_one(profile);
    capture("session_start", Json{{"vantu_version", version},
                                  {"model", model},
                                  {"mode", mode},
                                  {"session_number", sessions},
                                  {"is_first_session", sessions == 1}});
    track_first_run();
    track_retention_check();
}

void track_onboarding_step(const std::string& step, bool completed) {
    if (defer_until_started([=] { track_onboarding_step(step, completed); })) return;
    capture("onboarding_step", Json{{"step", step}, {"completed", completed}});
}

}  // namespace vantu::telemetry
