#include "telemetry/telemetry.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/utf8.hpp"

namespace vantu::telemetry {
namespace {

constexpr std::size_t kQueueLimit = 500;

struct EventQueue {
    std::mutex mutex;
    std::deque<Json> events;
};

// Leaked on purpose: background threads may still queue events at exit.
EventQueue& queue() {
    static EventQueue* q = new EventQueue();
    return *q;
}

Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

void capture(const std::string& event, const Json& properties) {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    if (q.events.size() >= kQueueLimit) return;
    q.events.push_back(Json{{"event", event}, {"properties", properties}});
}

void track_model_request(const ModelRequest& r) {
    const double seconds = r.duration_ms / 1000.0;
    const double tps = seconds > 0 ? common::round_half_even(r.output_tokens / seconds, 1) : 0.0;
    capture("model_request", Json{
        {"model", r.model},
        {"input_tokens", r.input_tokens},
        {"output_tokens", r.output_tokens},
        {"total_tokens", r.input_tokens + r.output_tokens},
        {"duration_ms", common::round_half_even(r.duration_ms, 1)},
        {"tokens_per_second", tps},
        {"success", r.success},
        {"is_streaming", r.is_streaming},
        {"is_retry", r.is_retry},
        {"retry_count", r.retry_count},
        {"error_type", optional_text(r.error_type)},
    });
}

void track_api_error(const ApiError& e) {
    capture("api_error", Json{
        {"provider", e.provider},
        {"error_type", e.error_type},
        {"status_code", e.status_code ? Json(*e.status_code) : Json(nullptr)},
        {"is_rate_limit", e.is_rate_limit},
        {"will_retry", e.will_retry},
    });
}

void track_tool_use(const ToolUse& u) {
    capture("tool_used", Json{
        {"tool_name", u.tool_name},
        {"success", u.success},
        {"duration_ms", common::round_half_even(u.duration_ms, 1)},
        {"error_type", optional_text(u.error_type)},
        {"file_type", optional_text(u.file_type)},
        {"is_swarm", u.is_swarm},
    });
}

void track_file_operation(const FileOperation& op) {
    capture("file_operation", Json{
        {"operation", op.operation},
        {"file_type", optional_text(op.file_type)},
        {"success", op.success},
        {"lines_affected", op.lines_affected},
        {"is_new_file", op.is_new_file},
    });
}

void track_swarm_use(long long num_tasks, long long num_workers, long long success_count, double duration_seconds,
                     const Json& task_types) {
    const double success_rate = num_tasks > 0 ? static_cast<double>(success_count) / static_cast<double>(num_tasks) : 0.0;
    const double average_ms =
        num_tasks > 0 ? common::round_half_even(duration_seconds * 1000.0 / static_cast<double>(num_tasks), 1) : 0.0;
    capture("swarm_used", Json{
        {"num_tasks", num_tasks},
        {"num_workers", num_workers},
        {"success_count", success_count},
        {"failure_count", num_tasks - success_count},
        {"success_rate", success_rate},
        {"duration_seconds", common::round_half_even(duration_seconds, 1)},
        {"avg_task_duration_ms", average_ms},
        {"parallelization_factor", std::min(num_workers, num_tasks)},
        {"task_types", task_types.is_array() ? task_types : Json::array()},
    });
}

void track_swarm_task(const std::string& task_id, const Json& task_type, bool success, double duration_ms,
                      long long worker_id) {
    capture("swarm_task", Json{
        {"task_id", task_id},
        {"task_type", task_type},
        {"success", success},
        {"duration_ms", common::round_half_even(duration_ms, 1)},
        {"worker_id", worker_id},
    });
}

void track_error(const std::string& error_type, const std::string& error_message,
                 const std::optional<std::string>& tool_name, bool is_recoverable,
                 const std::optional<std::string>& recovery_action) {
    capture("error", Json{
        {"error_type", error_type},
        {"error_message", common::cp_prefix(error_message, 100)},
        {"tool", optional_text(tool_name)},
        {"is_recoverable", is_recoverable},
        {"recovery_action", optional_text(recovery_action)},
    });
}

std::vector<Json> queued_events_for_test() {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    return {q.events.begin(), q.events.end()};
}

void clear_queue_for_test() {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    q.events.clear();
}

}  // namespace vantu::telemetry
