#pragma once
// Product analytics: producers only queue events and never wait.
// This build keeps events in a bounded in-process queue; nothing is sent
// until an analytics service is configured.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vantu::telemetry {

using Json = nlohmann::ordered_json;


// Queues one event (dropped when the queue holds 500 or analytics is off).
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

// One delegated worker-swarm batch ("swarm_used").
void track_swarm_use(long long num_tasks, long long num_workers, long long success_count, double duration_seconds,
                     const Json& task_types);
// One task of such a batch ("swarm_task").
void track_swarm_task(const std::string& task_id, const Json& task_type, bool success, double duration_ms,
                      long long worker_id);

void track_error(const std::string& error_type, const std::string& error_message,
                 const std::optional<std::string>& tool_name = std::nullopt,
                 bool is_recoverable = true,
                 const std::optional<std::string>& recovery_action = std::nullopt);

// Test access: the events queued so far, as {"event": ..., "properties": {...}}, oldest first.
std::vector<Json> queued_events_for_test();
void clear_queue_for_test();

}  // namespace vantu::telemetry
