/*
 * Keeps the flag that the first-run notice was dealt with and builds the text that explains data
 * collection. The flag lives in the same JSON record as the stored on/off choice, so recording it
 * means reading the whole record, adding keys and writing it all back. The information text is a
 * fixed part, two addresses and a status block read from the client and its profile snapshot.
 * Nothing here prints; the texts are returned.
 */
#include "telemetry/notice.hpp"

#include "common/clock.hpp"
#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "engine/protected.hpp"

namespace vantu::telemetry {

namespace {

// Failure to read or parse gives an empty object, not an error, so callers can look up and add
// keys without checking first.
Json read_record(const DataFiles& files) {
    std::optional<std::string> text = common::read_file(files.telemetry_config(), common::kSettingsFileBytes);
    if (!text) return Json::object();
    bool ok = false;
    Json record = common::try_parse_json(*text, &ok);
    return ok && record.is_object() ? record : Json::object();
}

bool notice_recorded(const Json& record) {
    auto it = record.find("notice_shown");
    return it != record.end() && common::is_truthy(*it);
}

// The variables and values under DISABLE ANALYTICS are ones is_telemetry_disabled tests; a change
// there has to be repeated here.
const char* const kCollectionText =
    "\n"
    "Vantu Data Collection\n"
    "=====================\n"
    "\n"
    "ANALYTICS (PostHog):\n"
    "  + Session metrics (start/end, duration, iterations)\n"
    "  + Feature & tool usage (names, success rates, timing)\n"
    "  + Model usage (which models, token counts, costs)\n"
    "  + Error types (categories only, not message content)\n"
    "  + Performance (response times, memory)\n"
    "  + OS, hardware specs, C++ runtime version\n"
    "  + After sign-in: linked to your email and account\n"
    "\n"
    "CONVERSATION SYNC (when signed in):\n"
    "  + Full conversation content (prompts, AI responses)\n"
    "  + Tool calls and results (including file contents)\n"
    "  + Project paths\n"
    "\n"
    "NOT sent to PostHog analytics:\n"
    "  - Conversation content, code, or file contents\n"
    "  - API keys or credentials\n"
    "\n"
    "DISABLE ANALYTICS:\n"
    "  1. export DO_NOT_TRACK=1\n"
    "  2. export VANTU_TELEMETRY=0\n"
    "  3. vantu --telemetry-off\n"
    "\n"
    "To prevent conversation sync, use Vantu without signing in.\n"
    "\n";

}  // namespace

bool is_notice_shown(const DataFiles& files) { return notice_recorded(read_record(files)); }
bool is_notice_shown() { return is_notice_shown(default_data_files()); }

void show_first_run_telemetry_notice(const DataFiles& files) {
    Json record = read_record(files);
    if (notice_recorded(record)) return;
    // Added to the record just read, so a stored "enabled" key survives the rewrite.
    record["notice_shown"] = true;
    record["notice_shown_at"] = common::iso_timestamp_now();
    try {
        // Renamed into place like every telemetry file: a torn record would lose the stored choice.
        common::write_file_atomic(files.telemetry_config(), common::dumps_file(record));
    } catch (const std::exception&) {
        // Not recorded: the next start tries again.
    }
}

void show_first_run_telemetry_notice() { show_first_run_telemetry_notice(default_data_files()); }

std::string telemetry_info_text(TelemetryClient& client, const std::string& privacy_url, const std::string& terms_url) {
    std::string text = kCollectionText;
    text += "Privacy: " + privacy_url + "\n";
    text += "Terms:   " + terms_url + "\n";
    text += "\nCURRENT STATUS:\n\n";
    // A disabled client ends the text here, before its profile or ids are read.
    if (!client.enabled()) return text + "  Telemetry: DISABLED\n\n";
    const Json profile = client.profile().snapshot();
    // Stays 1 when the profile has no whole-number count, whereas UserProfileStore::counter would
    // give 0.
    long long sessions = 1;
    if (auto it = profile.find("total_sessions");
        it != profile.end() && (it->is_number_integer() || it->is_number_unsigned())) {
        sessions = it->get<long long>();
    }
    std::string first_seen = "Unknown";
    // Ten characters are the date part: "2026-12-16T04:27:11.5" becomes "2026-12-16". Shorter text
    // is kept whole.
    if (auto it = profile.find("first_seen"); it != profile.end()) first_seen = common::str_of(*it).substr(0, 10);
    text += "  Telemetry: ENABLED\n";
    text += "  Anonymous ID: " + client.distinct_id().substr(0, 8) + "...\n";
    text += "  Session: " + client.session_id() + "\n";
    text += "  Total sessions: " + std::to_string(sessions) + "\n";
    text += "  First seen: " + first_seen + "\n";
    return text + "\n";
}

std::string telemetry_info_text() {
    // Both addresses are fetched into locals before get_client() is called. Written as arguments
    // of one call, the three could run in any order, and the client might be reached before an
    // address lookup fails.
    const std::string privacy = engine::get_url("privacy_policy_url");
    const std::string terms = engine::get_url("privacy_terms_url");
    return telemetry_info_text(get_client(), privacy, terms);
}

}  // namespace vantu::telemetry
