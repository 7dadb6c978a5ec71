/*
 * Declares a thread-safe collector of usage figures for one run. Callers report events as they
 * happen through the record methods, and get_summary computes the closing figures from what has
 * piled up. One mutex covers all the data, and there is no reset, so totals cover the object's
 * whole life.
 */
#pragma once
// The run's usage counters, summarised once at exit as "session_end".
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace vantu::telemetry {

class SessionMetrics {
public:
    SessionMetrics() = default;
    SessionMetrics(const SessionMetrics&) = delete;
    SessionMetrics& operator=(const SessionMetrics&) = delete;

    void record_tool_use(const std::string& tool, bool success, double duration_ms);
    void record_model_call(const std::string& model, std::int64_t input_tokens, std::int64_t output_tokens,
                           double duration_ms);
    void record_swarm_use(std::int64_t tasks, std::int64_t successful);
    void record_user_message();
    void record_iteration();
    void record_feature(const std::string& feature);
    void record_error(const std::string& error_type);
    void record_retry();
    void record_response_time(double duration_ms);
    void record_command(const std::string& command);

    // The 26 summary entries in their fixed order; a snapshot.
    Json get_summary();

private:
    // Counts kept in order of first insertion.
    using OrderedCounts = std::vector<std::pair<std::string, std::int64_t>>;
    // Takes no lock itself: the caller must already hold lock_, and locking it again here would be
    // undefined behaviour for std::mutex.
    static void count(OrderedCounts& counts, const std::string& key);

    // Guards every field below; a new method must take it before touching any of them.
    std::mutex lock_;
    OrderedCounts tools_used_;
    std::int64_t tool_success_count_ = 0;
    std::int64_t tool_failure_count_ = 0;
    double tool_total_duration_ms_ = 0.0;
    OrderedCounts models_used_;
    std::int64_t total_input_tokens_ = 0;
    std::int64_t total_output_tokens_ = 0;
    std::int64_t total_api_calls_ = 0;
    double total_api_duration_ms_ = 0.0;
    std::int64_t swarm_invocations_ = 0;
    std::int64_t swarm_total_tasks_ = 0;
    std::int64_t swarm_successful_tasks_ = 0;
    std::int64_t user_messages_ = 0;
    std::int64_t iterations_ = 0;
    std::set<std::string> features_used_;
    OrderedCounts errors_;
    std::int64_t retries_ = 0;
    // Empty until the first response is recorded, then left unchanged.
    std::optional<double> first_response_time_ms_;
    // Keeps every sample, since the percentile needs them all; it grows by one entry per response.
    std::vector<double> response_times_ms_;
    OrderedCounts commands_used_;
};

}  // namespace vantu::telemetry
