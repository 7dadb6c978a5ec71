#pragma once
// Remote switches: whether an analytics feature flag is on for this installation.
#include <string>

#include "telemetry/delivery.hpp"
#include "telemetry/settings.hpp"

namespace vantu::telemetry {

// POST <host>/decide/?v=3 with {api_key, distinct_id}; true only when the
// answer's featureFlags holds the flag as a true value. False without any
// request when the settings are not usable (no key, analytics off), and false
// on any failure; 3 s at most.
bool feature_enabled(const std::string& flag, const std::string& distinct_id, const AnalyticsSettings& settings,
                     const Transport& transport);
bool feature_enabled(const std::string& flag, const std::string& distinct_id);  // the process's settings

class TelemetryClient;

// The identity the analytics client sends its events under: the anonymous id
// (created when missing) or, after the sign-in identify, the user's id.
std::string get_distinct_id(const TelemetryClient& client);
std::string get_distinct_id();  // the process-wide client's

}  // namespace vantu::telemetry
