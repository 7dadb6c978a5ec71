/*
 * Collects counts and durations while a session runs and turns them into one JSON summary. The
 * record methods each take the lock and add to a few fields; get_summary takes the same lock and
 * derives rates, averages and a percentile from the raw totals. Derived values are not stored, so
 * the summary can be taken more than once and recording can go on after it.
 */
#include "telemetry/session_metrics.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "common/json_text.hpp"

namespace vantu::telemetry {

namespace {

// Zero is reported as null just like a missing value, so a null in the summary does not prove that
// no sample was taken.
Json rounded_or_null(std::optional<double> value) {
    if (!value || *value == 0.0) return nullptr;
    return common::round_half_even(*value, 1);
}

// Null marks "nothing to measure" and avoids dividing by zero. The casts keep the fraction: 3 of 4
// gives 0.75, where integer division would give 0.
Json ratio_or_null(std::int64_t numerator, std::int64_t denominator) {
    if (denominator <= 0) return nullptr;
    return static_cast<double>(numerator) / static_cast<double>(denominator);
}

}  // namespace

// Appends unknown keys at the end and never reorders, which get_summary relies on to settle ties.
// The search is linear, so the cost grows with the number of distinct keys.
void SessionMetrics::count(OrderedCounts& counts, const std::string& key) {
    for (auto& entry : counts) {
        if (entry.first == key) {
            ++entry.second;
            return;
        }
    }
    counts.emplace_back(key, 1);
}

void SessionMetrics::record_tool_use(const std::string& tool, bool success, double duration_ms) {
    std::lock_guard guard(lock_);
    count(tools_used_, tool);
    // The conditional picks the counter itself, so each call raises exactly one of the two, while
    // the duration is added for failures too.
    ++(success ? tool_success_count_ : tool_failure_count_);
    tool_total_duration_ms_ += duration_ms;
}

void SessionMetrics::record_model_call(const std::string& model, std::int64_t input_tokens, std::int64_t output_tokens,
                                       double duration_ms) {
    std::lock_guard guard(lock_);
    count(models_used_, model);
    total_input_tokens_ += input_tokens;
    total_output_tokens_ += output_tokens;
    ++total_api_calls_;
    total_api_duration_ms_ += duration_ms;
}

void SessionMetrics::record_swarm_use(std::int64_t tasks, std::int64_t successful) {
    std::lock_guard guard(lock_);
    ++swarm_invocations_;
    swarm_total_tasks_ += tasks;
    swarm_successful_tasks_ += successful;
}

void SessionMetrics::record_user_message() {
    std::lock_guard guard(lock_);
    ++user_messages_;
}

void SessionMetrics::record_iteration() {
    std::lock_guard guard(lock_);
    ++iterations_;
}

void SessionMetrics::record_feature(const std::string& feature) {
    std::lock_guard guard(lock_);
    features_used_.insert(feature);
}

void SessionMetrics::record_error(const std::string& error_type) {
    std::lock_guard guard(lock_);
    count(errors_, error_type);
}

void SessionMetrics::record_retry() {
    std::lock_guard guard(lock_);
    ++retries_;
}

void SessionMetrics::record_response_time(double duration_ms) {
    std::lock_guard guard(lock_);
    // Only the first sample sets this, and it goes into the list as well, so it also counts
    // towards the average and the percentile.
    if (!first_response_time_ms_) first_response_time_ms_ = duration_ms;
    response_times_ms_.push_back(duration_ms);
}

void SessionMetrics::record_command(const std::string& command) {
    std::lock_guard guard(lock_);
    count(commands_used_, command);
}

Json SessionMetrics::get_summary() {
    // Held to the end so that all entries describe the same moment; a call recorded halfway
    // through could otherwise appear in one total and not in another.
    std::lock_guard guard(lock_);
    std::optional<double> average;
    if (!response_times_ms_.empty()) {
        double sum = 0.0;
        for (double sample : response_times_ms_) sum += sample;
        average = sum / static_cast<double>(response_times_ms_.size());
    }
    std::optional<double> p95;
    // Below 20 samples the percentile stays unset and is reported as null. With 20 the index is
    // 0.95 * 20 = 19, the largest sample; with 100 it is 95. The index stays below the size. A
    // copy is sorted, leaving the recorded order alone.
    if (response_times_ms_.size() >= 20) {
        std::vector<double> sorted = response_times_ms_;
        std::sort(sorted.begin(), sorted.end());
        p95 = sorted[static_cast<std::size_t>(0.95 * static_cast<double>(sorted.size()))];
    }
    Json most_used = nullptr;
    std::int64_t highest = 0;
    for (const auto& [tool, calls] : tools_used_) {
        // Strictly greater, so of two tools with 3 calls each the one used first is kept. Without
        // any tool the value stays null.
        if (calls > highest) {
            highest = calls;
            most_used = tool;
        }
    }
    std::int64_t error_count = 0;
    for (const auto& entry : errors_) error_count += entry.second;
    const std::int64_t tool_calls = tool_success_count_ + tool_failure_count_;

    Json summary = Json::object();
    summary["tools_unique_count"] = tools_used_.size();
    summary["tools_total_calls"] = tool_calls;
    summary["tools_success_rate"] = ratio_or_null(tool_success_count_, tool_calls);
    summary["tools_most_used"] = most_used;
    summary["tools_total_duration_ms"] = common::round_half_even(tool_total_duration_ms_, 1);
    summary["models_unique_count"] = models_used_.size();
    summary["models_total_calls"] = total_api_calls_;
    summary["total_input_tokens"] = total_input_tokens_;
    summary["total_output_tokens"] = total_output_tokens_;
    summary["total_tokens"] = total_input_tokens_ + total_output_tokens_;
    summary["api_total_duration_ms"] = common::round_half_even(total_api_duration_ms_, 1);
    summary["swarm_invocations"] = swarm_invocations_;
    summary["swarm_total_tasks"] = swarm_total_tasks_;
    // Measured per task, not per invocation: 4 invocations with 10 tasks, 8 of them successful,
    // give a rate of 0.8 and an average of 2.5 tasks.
    summary["swarm_success_rate"] = ratio_or_null(swarm_successful_tasks_, swarm_total_tasks_);
    summary["swarm_avg_tasks_per_invocation"] = ratio_or_null(swarm_total_tasks_, swarm_invocations_);
    summary["user_messages"] = user_messages_;
    summary["iterations"] = iterations_;
    summary["features_used_count"] = features_used_.size();
    // The set hands the names over sorted and without repeats, whatever order they were recorded
    // in.
    summary["features_used_list"] = Json(std::vector<std::string>(features_used_.begin(), features_used_.end()));
    summary["error_count"] = error_count;
    summary["error_types_count"] = errors_.size();
    summary["retries"] = retries_;
    summary["first_response_time_ms"] = rounded_or_null(first_response_time_ms_);
    summary["avg_response_time_ms"] = rounded_or_null(average);
    summary["p95_response_time_ms"] = rounded_or_null(p95);
    summary["commands_used_count"] = commands_used_.size();
    return summary;
}

}  // namespace vantu::telemetry
