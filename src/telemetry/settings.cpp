/*
 * Decides whether analytics may run and where events go. Opt-outs come from environment variables,
 * the stored consent record and signs of a CI run; the host and key come from the environment or
 * from stored defaults. resolve_analytics_settings brings these together into one result with a
 * usable flag, and analytics_settings keeps that result for the process. The environment and the
 * file locations are passed in as parameters, with short overloads that fill in the real ones.
 */
#include "telemetry/settings.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/process_wide.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "engine/protected.hpp"

namespace vantu::telemetry {

namespace {

// An unset variable reads as empty text, which is in none of the lists it is compared with, so
// unset means no opt-out.
std::string lower_value(const engine::Environment& environment, const char* name) {
    return common::to_lower(environment(name).value_or(""));
}

bool one_of(const std::string& value, std::initializer_list<const char*> choices) {
    for (const char* choice : choices) {
        if (value == choice) return true;
    }
    return false;
}

// The consent record, or nullopt when it is missing, unreadable or not an object.
std::optional<Json> read_record(const std::filesystem::path& path) {
    std::optional<std::string> text = common::read_file(path, common::kSettingsFileBytes);
    if (!text) return std::nullopt;
    bool ok = false;
    Json record = common::try_parse_json(*text, &ok);
    if (!ok || !record.is_object()) return std::nullopt;
    return record;
}

// Only a record that holds a false-like "enabled" is an opt-out. Without a record, or without the
// key, no choice was made and the answer is false.
bool stored_choice_is_off(const DataFiles& files) {
    std::optional<Json> record = read_record(files.telemetry_config());
    if (!record) return false;
    auto it = record->find("enabled");
    if (it == record->end()) return false;
    return !common::is_truthy(*it);
}

// Only presence counts, not meaning: CI=false is taken as a CI run, while an empty CI is not.
bool running_under_ci(const engine::Environment& environment) {
    static const char* const markers[] = {
        "CI", "CONTINUOUS_INTEGRATION", "GITHUB_ACTIONS", "GITLAB_CI", "CIRCLECI", "TRAVIS", "JENKINS_URL", "BUILD_ID"};
    for (const char* name : markers) {
        std::optional<std::string> value = environment(name);
        if (value && !value->empty()) return true;
    }
    return false;
}

bool is_loopback_host(const std::string& authority) {
    std::string host = authority;
    if (auto at = host.rfind('@'); at != std::string::npos) return false;  // credentials in a plain address
    if (!host.empty() && host[0] == '[') {
        auto close = host.find(']');
        if (close == std::string::npos) return false;
        host = host.substr(1, close - 1);
        return host == "::1";
    }
    host = host.substr(0, host.find(':'));
    if (host == "localhost") return true;
    // The prefix alone is not enough: "127.example.com" starts the same way but is an ordinary
    // host name, and its letters rule it out.
    return common::starts_with(host, "127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

// An empty variable is treated as unset, so it cannot blank out a stored host or key.
std::optional<std::string> non_empty(const engine::Environment& environment, const char* name) {
    std::optional<std::string> value = environment(name);
    if (value && !value->empty()) return value;
    return std::nullopt;
}

common::Guarded<std::optional<AnalyticsSettings>>& cached_settings() {
    return common::process_wide<std::optional<AnalyticsSettings>, struct CachedAnalyticsSettings>();
}

}  // namespace

DataFiles default_data_files() { return DataFiles{common::vantu_home()}; }

// Each source can only switch telemetry off; none overrides another. VANTU_TELEMETRY=1 therefore
// does not undo a stored opt-out or a CI run. The file is read only when no variable has already
// settled the matter.
bool is_telemetry_disabled(const engine::Environment& environment, const DataFiles& files) {
    if (one_of(lower_value(environment, "DO_NOT_TRACK"), {"1", "true", "yes"})) return true;
    if (one_of(lower_value(environment, "VANTU_DO_NOT_TRACK"), {"1", "true", "yes"})) return true;
    if (one_of(lower_value(environment, "VANTU_TELEMETRY"), {"0", "false", "no"})) return true;
    if (stored_choice_is_off(files)) return true;
    return running_under_ci(environment);
}

bool is_telemetry_disabled() { return is_telemetry_disabled(engine::process_environment(), default_data_files()); }

void set_telemetry_enabled(bool enabled, const DataFiles& files) {
    common::ensure_dir(files.config_dir);
    // Starts from the existing record so that other keys, such as notice_shown, are kept when the
    // choice changes.
    Json record = read_record(files.telemetry_config()).value_or(Json::object());
    record["enabled"] = enabled;
    record["updated_at"] = common::iso_timestamp_now();
    // Rename over the old record so a crash never leaves a torn one, which would
    // read as no choice and quietly turn a stored opt-out back on.
    common::write_file_atomic(files.telemetry_config(), common::dumps_file(record));
}

void set_telemetry_enabled(bool enabled) { set_telemetry_enabled(enabled, default_data_files()); }

bool is_acceptable_host(const std::string& host) {
    if (common::starts_with(host, "https://")) return host.size() > 8;
    if (!common::starts_with(host, "http://")) return false;
    const std::string rest = host.substr(7);
    return is_loopback_host(rest.substr(0, rest.find('/')));
}

// Host and key are overridden separately, so setting only one variable combines it with the other
// stored value. Both are filled in even when the result is not usable, so callers must look at the
// flag.
AnalyticsSettings resolve_analytics_settings(const std::string& stored_host, const std::string& stored_key,
                                             const engine::Environment& environment, const DataFiles& files) {
    AnalyticsSettings settings;
    settings.host = non_empty(environment, "VANTU_POSTHOG_HOST").value_or(stored_host);
    settings.key = non_empty(environment, "VANTU_POSTHOG_API_KEY").value_or(stored_key);
    // Evaluated left to right: with an empty key or a refused host the consent record is not read
    // at all.
    settings.usable =
        !settings.key.empty() && is_acceptable_host(settings.host) && !is_telemetry_disabled(environment, files);
    return settings;
}

AnalyticsSettings analytics_settings() {
    // The dereference relies on the slot holding a value, which the function passed here always
    // supplies.
    return *cached_settings().get_or_make([] {
        return std::optional(resolve_analytics_settings(engine::get_url("posthog_host"),
                                                        engine::get_url("posthog_api_key"),
                                                        engine::process_environment(), default_data_files()));
    });
}

// Writes to the same slot analytics_settings reads, so a test can supply settings without touching
// the environment or the consent record.
void set_analytics_settings_for_test(std::optional<AnalyticsSettings> settings) {
    cached_settings().set(std::move(settings));
}

}  // namespace vantu::telemetry
