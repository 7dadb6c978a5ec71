#pragma once
// The user-facing end of the analytics choice: the first-run notice flag, the
// data-collection text with the current status, and the on/off switches' lines.
// Texts are built here and printed by the command line.
#include <string>

#include "telemetry/client.hpp"
#include "telemetry/settings.hpp"

namespace vantu::telemetry {

// Whether telemetry.json holds a true notice_shown; false on any failure.
bool is_notice_shown(const DataFiles& files);
bool is_notice_shown();
// Records notice_shown and notice_shown_at (by rename) unless already recorded;
// prints nothing and ignores write failures.
void show_first_run_telemetry_notice(const DataFiles& files);
void show_first_run_telemetry_notice();

// The data-collection text, the two addresses and the status block of `client`.
std::string telemetry_info_text(TelemetryClient& client, const std::string& privacy_url, const std::string& terms_url);
// The same for the process: the stored addresses first (a failure there
// prints nothing), then the process-wide client.
std::string telemetry_info_text();

inline constexpr const char* kTelemetryOnText = "Telemetry enabled. Thank you for helping improve Vantu!";
inline constexpr const char* kTelemetryOffText = "Telemetry disabled. No data will be collected.";

}  // namespace vantu::telemetry
