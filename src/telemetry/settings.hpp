#pragma once
// What the whole analytics component shares: its fixed settings, the data
// folder and its files, the opt-out decision, the user's stored choice and the
// analytics service settings (host, project key, whether they can be used).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/config.hpp"

namespace vantu::telemetry {

inline constexpr const char* TELEMETRY_VERSION = "2.0.0";
inline constexpr std::size_t BATCH_SIZE = 10;
inline constexpr double BATCH_TIMEOUT = 30.0;  // seconds between two posts
inline constexpr std::size_t MAX_QUEUE_SIZE = 500;

// ~/.vantu and the telemetry files in it, for a given data folder.
struct DataFiles {
    std::filesystem::path config_dir;
    std::filesystem::path telemetry_config() const { return config_dir / "telemetry.json"; }
    std::filesystem::path user_profile() const { return config_dir / "user_profile.json"; }
    std::filesystem::path anonymous_id() const { return config_dir / ".anonymous_id"; }
};
DataFiles default_data_files();  // common::vantu_home()

// True when analytics must be off: DO_NOT_TRACK, VANTU_DO_NOT_TRACK,
// VANTU_TELEMETRY, the stored choice, then continuous-integration markers.
bool is_telemetry_disabled(const engine::Environment& environment, const DataFiles& files);
bool is_telemetry_disabled();  // the process environment and ~/.vantu

// Stores the user's choice in telemetry.json, keeping every other key in place.
// Errors creating the folder or writing the file reach the caller.
void set_telemetry_enabled(bool enabled, const DataFiles& files);
void set_telemetry_enabled(bool enabled);

// The analytics service: the stored host and project key, each replaced by
// VANTU_POSTHOG_HOST / VANTU_POSTHOG_API_KEY when set and not empty. Usable
// means a key, a host that is https:// (or http:// to this machine), and no
// opt-out firing; otherwise analytics is off for the process.
struct AnalyticsSettings {
    std::string host;
    std::string key;
    bool usable = false;
};

// The rule above for given stored values, environment and data folder.
AnalyticsSettings resolve_analytics_settings(const std::string& stored_host, const std::string& stored_key,
                                             const engine::Environment& environment, const DataFiles& files);
// Whether a host may carry analytics: https://, or http:// to a loopback address.
bool is_acceptable_host(const std::string& host);

// The process's settings, resolved once from the stored strings and the
// process environment (a failure to read a stored string reaches the caller).
AnalyticsSettings analytics_settings();
// Tests put their own settings in place (nullopt: resolve again on next use).
void set_analytics_settings_for_test(std::optional<AnalyticsSettings> settings);

}  // namespace vantu::telemetry
