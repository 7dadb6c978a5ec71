#pragma once
// The event catalogue: the functions through which the rest of the program
// reports what happens. Each counts into the run's session record and the
// usage profile, then hands one event to the analytics client (client.hpp),
// which queues it without waiting, or drops it when analytics is off.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vantu::telemetry {

// Queues one event through the process-wide client (see client.hpp); the
// sign-in flow sends its own events this way.
void capture(const std::string& event, const Json& properties);

struct ModelRequest {
    std::string model;
    long long input_tokens = 0;
    long long output_tokens = 0;
    double duration_ms = 0;
    bool success = true;
    bool is_streaming = false;
    bool is_retry = false;
    int retry_count = 0;
    std::optional<std::string> error_type;
};
void track_model_request(const ModelRequest& request);

struct ApiError {
    std::string provider;
    std::string error_type;
    std::optional<long> status_code;
    bool is_rate_limit = false;
    bool will_retry = false;
};
void track_api_error(const ApiError& error);

struct ToolUse {
    std::string tool_name;
    bool success = true;
    double duration_ms = 0;
    std::optional<std::string> error_type;
    std::optional<std::string> file_type;
    bool is_swarm = false;
};
void track_tool_use(const ToolUse& use);

struct FileOperation {
    std::string operation;
    std::optional<std::string> file_type;
    bool success = true;
    long long lines_affected = 0;
    bool is_new_file = false;
};
void track_file_operation(const FileOperation& op);

// The error's text is never sent (the data-collection notice promises
// categories only): error_message goes out as null.
void track_error(const std::string& error_type, const std::string& error_message,
                 const std::optional<std::string>& tool_name = std::nullopt, bool is_recoverable = true,
                 const std::optional<std::string>& recovery_action = std::nullopt);

void track_model_fallback(const std::string& from_model, const std::string& to_model, const std::string& reason);
void track_thinking_block(const std::string& model, long long thinking_tokens, double duration_ms);
void track_tool_pattern(const std::vector<std::string>& tools);
void track_swarm_use(long long num_tasks, long long num_workers, long long success_count, double duration_seconds,
                     const std::optional<std::vector<std::string>>& task_types = std::nullopt);
void track_swarm_task(const std::string& task_id, const std::string& task_type, bool success, double duration_ms,
                      long long worker_id);
void track_retry(const std::string& operation, long long attempt, long long max_attempts, const std::string& reason,
                 double delay_ms);
void track_feature_use(const std::string& feature, const Json* context = nullptr);
void track_command_use(const std::string& command, const Json* args = nullptr);
void track_user_message(long long message_length, bool has_code = false, bool has_file_reference = false,
                        bool is_follow_up = false);
void track_iteration(long long iteration_number, long long tools_called, double duration_ms, bool had_error = false);
void track_task_complete(const std::string& task_type, long long iterations, double duration_seconds,
                         const std::vector<std::string>& tools_used, bool success = true);
void track_performance(const std::string& metric, double value, const std::string& unit = "ms");
void track_memory_usage(double rss_mb, std::optional<double> peak_mb = std::nullopt);
void track_benchmark(const std::string& benchmark_name, double score, long long tasks_passed, long long total_tasks,
                     std::optional<double> duration_seconds = std::nullopt);
void track_upgrade_prompt(const std::string& from_plan, const std::string& feature_requested);
void track_feedback(long long rating, const std::optional<std::string>& category = std::nullopt);
void track_share(const std::string& share_type, const std::optional<std::string>& destination = std::nullopt);
void track_session_end(double duration_seconds, long long iterations, long long tools_used);

// A first-use milestone: sent every call, remembered once in the profile.
void track_activation(const std::string& activation_type);

// Test access: the envelopes waiting in the queue, oldest first. The first
// clear_queue_for_test() puts a capturing client in place (analytics on, no
// worker, its files in a folder of its own), so tests see what producers send.
std::vector<Json> queued_events_for_test();
// An envelope's properties without the common ones every event carries.
Json event_properties_for_test(const Json& envelope);
void clear_queue_for_test();

}  // namespace vantu::telemetry
