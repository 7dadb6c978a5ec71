/*
 * Asks the analytics service whether one flag is on for one identity, and looks up that identity.
 * Each call makes a new request on the calling thread and keeps no answer, so a caller that needs
 * a steady value must hold on to it. The short overloads fill in the process's settings, the real
 * transport and the process-wide client.
 */
#include "telemetry/feature_flags.hpp"

#include <nlohmann/json.hpp>

#include "common/interrupt.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "telemetry/client.hpp"

namespace vantu::telemetry {

namespace {

constexpr double kDecideTimeoutSeconds = 3.0;

}  // namespace

bool feature_enabled(const std::string& flag, const std::string& distinct_id, const AnalyticsSettings& settings,
                     const Transport& transport) {
    // Checked before the body is built, so neither key nor identity leaves the machine when
    // analytics is off.
    if (!settings.usable || settings.key.empty()) return false;
    try {
        Json body = Json::object();
        body["api_key"] = settings.key;
        body["distinct_id"] = distinct_id;
        common::HttpRequest request = common::json_post(settings.host + "/decide/?v=3", common::dumps(body));
        request.timeout = kDecideTimeoutSeconds;
        request.connect_timeout = kDecideTimeoutSeconds;
        const common::HttpResponse response = transport(request);
        if (!response.ok()) return false;
        bool parsed = false;
        const Json answer = common::try_parse_json(response.body, &parsed);
        if (!parsed || !answer.is_object()) return false;
        auto flags = answer.find("featureFlags");
        if (flags == answer.end() || !flags->is_object()) return false;
        auto value = flags->find(flag);
        // A flag missing from the answer reads the same as one that is off.
        return value != flags->end() && common::is_truthy(*value);
    } catch (const common::UserInterrupt&) {
        // An interrupt by the user is not a failed lookup: it has to reach the caller instead of
        // turning into false.
        throw;
    } catch (...) {
        return false;
    }
}

bool feature_enabled(const std::string& flag, const std::string& distinct_id) {
    return feature_enabled(flag, distinct_id, analytics_settings(), common::http_request);
}

std::string get_distinct_id(const TelemetryClient& client) { return client.distinct_id(); }

std::string get_distinct_id() { return get_distinct_id(get_client()); }

}  // namespace vantu::telemetry
