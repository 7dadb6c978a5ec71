#pragma once
// The process-wide analytics client: decides once whether analytics is on,
// wraps every event in the common envelope and queues it without waiting.
// Everything it touches (environment, data folder, clock, HTTP transport,
// system facts) comes from its options, so tests build their own.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "engine/config.hpp"
#include "telemetry/delivery.hpp"
#include "telemetry/identity.hpp"
#include "telemetry/session_metrics.hpp"
#include "telemetry/settings.hpp"

namespace vantu::telemetry {

struct ClientOptions {
    AnalyticsSettings settings;  // usable decides whether analytics is on
    engine::Environment environment;
    DataFiles files;
    std::function<common::TimePoint()> now;  // wall clock: envelopes, tenure, the flush rule
    Transport transport;                     // the batch post
    SystemFacts system;
    std::function<Json()> hardware;                  // the hardware probe, run once
    std::function<std::string()> machine_text;       // what the anonymous id is derived from
    bool start_worker = true;                        // false: envelopes stay queued (tests)
    std::optional<common::TimePoint> session_start;  // nullopt: when the client is built
    double queue_wait_seconds = 1.0;
};
// The running process: analytics_settings(), its environment, ~/.vantu, the
// system clock, common::http_request, uname and the hardware probe.
ClientOptions default_client_options();

class TelemetryClient {
public:
    explicit TelemetryClient(ClientOptions options);
    TelemetryClient(const TelemetryClient&) = delete;
    TelemetryClient& operator=(const TelemetryClient&) = delete;

    bool enabled() const { return enabled_; }
    const std::string& session_id() const { return session_id_; }
    SessionMetrics& session_metrics() { return metrics_; }
    UserProfileStore& profile() { return profile_; }
    const Json& hardware() const { return hardware_; }
    const SystemFacts& system() const { return options_.system; }
    const ClientOptions& options() const { return options_; }
    common::TimePoint now() const { return options_.now(); }
    common::TimePoint built_at() const { return built_at_; }  // when the constructor ended

    // Builds the envelope and queues it; nothing when analytics is off.
    void capture(const std::string& event, const Json& properties = nullptr);
    // Sends person properties as "$identify" with "$set".
    void identify(const Json& properties);
    std::string distinct_id() const;
    // Replaces the distinct id for every later event; returns the one it replaced.
    std::string replace_distinct_id(const std::string& id);

    // The exit flush: writes the profile, queues "session_end" and posts
    // everything pending in one request. Nothing when analytics is off.
    void shutdown();
    void capture_session_end();

    EventDelivery& delivery() { return *delivery_; }

private:
    void increment_session_count();
    std::optional<common::TimePoint> read_first_seen();
    long long tenure_days(common::TimePoint now) const;

    ClientOptions options_;
    bool enabled_ = false;
    mutable std::mutex batch_lock_;  // the event count and the distinct id
    std::string distinct_id_;
    std::string session_id_;
    common::TimePoint session_start_;
    common::TimePoint built_at_;
    std::optional<common::TimePoint> first_seen_;
    long long event_count_ = 0;
    Json hardware_;
    SessionMetrics metrics_;
    UserProfileStore profile_;
    std::unique_ptr<EventDelivery> delivery_;
};

// The process-wide client, built whole on first use and never destroyed.
TelemetryClient& get_client();
void init();
bool is_enabled();
void capture(const std::string& event, const Json& properties);

// The exit flush of the process-wide client, when one exists and analytics is
// on; an interrupt or error during it ends it quietly. main calls it before _Exit.
void run_exit_flush();
// The published client, or nullptr while none has been built (builds nothing).
TelemetryClient* existing_client();

// Builds the process-wide client (identity, hardware facts, usage profile) on
// a thread of its own, then runs `after` there, so the conversation never waits
// for analytics. Once per process; later calls only queue `after`.
void start_client_in_background(std::function<void()> after = {});
// While the background start is under way, queues `call` (false otherwise, and
// on that thread itself): it runs there afterwards, in the order calls were made,
// with the time it was made as its event time. Every entry point that builds or
// reads the client asks first, so no caller ever waits for the start.
bool defer_until_started(std::function<void()> call);
// The time of the event being captured: the time a deferred call was made, else now.
common::TimePoint event_time(const TelemetryClient& client);
// Waits until the background start and the calls queued behind it are done (exit).
void wait_for_background_start();

// Test access: publish a client built from `options` in place of the current one
// (the old one is left alive for threads still holding it).
TelemetryClient& install_client_for_test(ClientOptions options);

}  // namespace vantu::telemetry
