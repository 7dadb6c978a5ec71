/*
 * Turns each report from the program into one named analytics event whose properties are a JSON
 * object, and hands it to capture(). A reporting function first offers itself to
 * defer_until_started; if that takes the call, the function returns at once and a copy of the call
 * is kept to run later. Otherwise it may update two shared records reached through get_client():
 * the session metrics and the stored user profile, which holds counters, discovered features and
 * activations. Some functions then compare the profile with the current call and report a
 * milestone through track_activation. The last part serves tests: it installs a client with no
 * worker and a stub transport, so queued envelopes can be read back.
 */
#include "telemetry/telemetry.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "telemetry/client.hpp"
#include "telemetry/measures.hpp"

namespace vantu::telemetry {

namespace {

// An absent value becomes an explicit null, so the property key is present in the event either
// way.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Keeps one decimal, so a duration of 12.34 goes out as 12.3. Only event values pass through here;
// the session metrics receive the unrounded numbers.
double round1(double value) { return common::round_half_even(value, 1); }

// Compares whole items, so "first_tool" does not match a stored "first_tool_use". An empty list
// gives false.
bool list_contains(const Json& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](const Json& item) { return item == name; });
}

// Looks the name up in the "activations" list that track_activation appends to. The answer leaves
// the read callback through a captured local, which is false unless the callback finds the name.
bool activation_reached(const std::string& name) {
    bool reached = false;
    get_client().profile().read(
        [&](const Json& profile) { reached = list_contains(UserProfileStore::list(profile, "activations"), name); });
    return reached;
}

// Adds a profile counter; returns the value it holds afterwards.
long long add_to_counter(const char* key, long long amount) {
    // The new total is computed and stored inside one update callback, and the copy taken there is
    // what the caller gets, so no second read is needed.
    long long value = 0;
    get_client().profile().update([&](Json& profile) {
        value = UserProfileStore::counter(profile, key) + amount;
        profile[key] = value;
    });
    return value;
}

// Reads the same profile counters that add_to_counter writes. A caller that has just added sees
// its own amount included.
long long read_counter(const char* key) {
    long long value = 0;
    get_client().profile().read([&](const Json& profile) { value = UserProfileStore::counter(profile, key); });
    return value;
}

// Caller entries after the fixed ones; a key already there keeps its place.
void merge_entries(Json& properties, const Json* extra) {
    // A null pointer or a JSON value that is not an object adds nothing. An extra key equal to a
    // fixed one replaces that property's value.
    if (!extra || !extra->is_object()) return;
    for (const auto& [key, value] : extra->items()) properties[key] = value;
}

// Calls queued behind the background start keep their own copy of what a pointer shows.
std::optional<Json> copied(const Json* value) { return value ? std::optional<Json>(*value) : std::nullopt; }
// The inverse of copied(): the pointer refers into the optional held by the queued lambda, so it
// is valid only while that lambda exists.
const Json* pointer_to(const std::optional<Json>& value) { return value ? &*value : nullptr; }

// Gives the same short id to the same tools in any order: {"read", "bash"} and {"bash", "read"}
// both hash "bash,read". Repeated names stay in the text and change the id. The vector is taken by
// value, so sorting leaves the caller's order alone. Eight hex digits are 32 bits, enough to group
// patterns but not to guarantee that ids are unique.
std::string pattern_hash(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? "," : "") + names[i];
    return common::md5_hex(joined).substr(0, 8);
}

}  // namespace

// Counts the call in the session metrics, then sends the event with the derived total, speed and
// estimated cost.
void track_model_request(const ModelRequest& r) {
    // This check has to come before any counting: a deferred call runs the whole function again
    // later, so work done above it would happen twice. The [=] capture copies the request itself,
    // not the reference, so the caller's object may be gone by then. The other functions here
    // follow the same pattern.
    if (defer_until_started([=] { track_model_request(r); })) return;
    SessionMetrics& metrics = get_client().session_metrics();
    metrics.record_model_call(r.model, r.input_tokens, r.output_tokens, r.duration_ms);
    // An error type is counted only for a failed call, and an empty one is skipped so it does not
    // become a category of its own. The event below carries error_type as given, whatever the
    // outcome.
    if (!r.success && r.error_type && !r.error_type->empty()) metrics.record_error(*r.error_type);
    if (r.is_retry) metrics.record_retry();
    // Milliseconds become seconds before dividing: 150 output tokens in 2000 ms give 150 / 2.0 =
    // 75.0. A zero or negative duration skips the division.
    const double tps =
        r.duration_ms > 0 ? round1(static_cast<double>(r.output_tokens) / (r.duration_ms / 1000.0)) : 0.0;
    Json properties = Json::object();
    properties["model"] = r.model;
    properties["input_tokens"] = r.input_tokens;
    properties["output_tokens"] = r.output_tokens;
    properties["total_tokens"] = r.input_tokens + r.output_tokens;
    properties["duration_ms"] = round1(r.duration_ms);
    // Without a usable duration the property is the integer 0, which is written as 0 and not 0.0.
    properties["tokens_per_second"] = r.duration_ms > 0 ? Json(tps) : Json(0);
    properties["success"] = r.success;
    properties["is_streaming"] = r.is_streaming;
    properties["is_retry"] = r.is_retry;
    properties["retry_count"] = r.retry_count;
    properties["error_type"] = optional_text(r.error_type);
    properties["estimated_cost_usd"] = estimate_cost(r.model, r.input_tokens, r.output_tokens);
    capture("model_request", properties);
}

// Sends the event without touching the session metrics or the profile, so an error also reported
// through track_model_request is counted there alone. A missing status code goes out as null.
void track_api_error(const ApiError& e) {
    if (defer_until_started([=] { track_api_error(e); })) return;
    capture("api_error", Json{
                             {"provider", e.provider},
                             {"error_type", e.error_type},
                             {"status_code", e.status_code ? Json(*e.status_code) : Json(nullptr)},
                             {"is_rate_limit", e.is_rate_limit},
                             {"will_retry", e.will_retry},
                         });
}

// Updates the session metrics and the lifetime tool counter before sending, because the milestone
// check at the end reads that counter back.
void track_tool_use(const ToolUse& u) {
    if (defer_until_started([=] { track_tool_use(u); })) return;
    SessionMetrics& metrics = get_client().session_metrics();
    metrics.record_tool_use(u.tool_name, u.success, u.duration_ms);
    // The prefix keeps tool failures apart from other errors in the same session record: "timeout"
    // is counted as "tool_timeout", while the event keeps the plain "timeout".
    if (!u.success && u.error_type && !u.error_type->empty()) metrics.record_error("tool_" + *u.error_type);
    add_to_counter("total_tool_calls", 1);
    capture("tool_used", Json{
                             {"tool", u.tool_name},
                             {"success", u.success},
                             {"duration_ms", round1(u.duration_ms)},
                             {"error_type", optional_text(u.error_type)},
                             {"file_type", optional_text(u.file_type)},
                             {"is_swarm", u.is_swarm},
                         });
    if (u.success && read_counter("total_tool_calls") == 1) track_activation("first_tool_use");
}

// Sends the operation, then checks for the first-edit milestone. The profile list is consulted
// only for a successful edit, so reads and failed edits skip the lookup.
void track_file_operation(const FileOperation& op) {
    if (defer_until_started([=] { track_file_operation(op); })) return;
    capture("file_operation", Json{
                                  {"operation", op.operation},
                                  {"file_type", optional_text(op.file_type)},
                                  {"success", op.success},
                                  {"lines_affected", op.lines_affected},
                                  {"is_new_file", op.is_new_file},
                              });
    // These exact strings are the operations that count as edits. A new editing operation has to
    // be added here to be able to trigger the milestone.
    const bool edits = op.operation == "write" || op.operation == "edit" || op.operation == "multi_edit";
    if (edits && op.success && !activation_reached("first_file_edit")) track_activation("first_file_edit");
}

// The message parameter is left unnamed so the body cannot use it by accident. The category is
// counted in the session metrics as given, with no prefix.
void track_error(const std::string& error_type, const std::string& /*error_message*/,
                 const std::optional<std::string>& tool_name, bool is_recoverable,
                 const std::optional<std::string>& recovery_action) {
    // The queued copy carries an empty string in place of the message, so the text is not even
    // kept in memory while the call waits.
    if (defer_until_started(
            [=] { track_error(error_type, std::string(), tool_name, is_recoverable, recovery_action); }))
        return;
    get_client().session_metrics().record_error(error_type);
    // The notice promises error categories only: a crash text may hold the
    // user's own content, so the message itself never leaves the machine.
    capture("error", Json{
                         {"error_type", error_type},
                         {"error_message", nullptr},
                         {"tool", optional_text(tool_name)},
                         {"is_recoverable", is_recoverable},
                         {"recovery_action", optional_text(recovery_action)},
                     });
}

// Passes all three strings through unchanged, the reason included, and touches neither the session
// metrics nor the profile.
void track_model_fallback(const std::string& from_model, const std::string& to_model, const std::string& reason) {
    if (defer_until_started([=] { track_model_fallback(from_model, to_model, reason); })) return;
    capture("model_fallback", Json{{"from_model", from_model}, {"to_model", to_model}, {"reason", reason}});
}

void track_thinking_block(const std::string& model, long long thinking_tokens, double duration_ms) {
    if (defer_until_started([=] { track_thinking_block(model, thinking_tokens, duration_ms); })) return;
    capture("thinking_block",
            Json{{"model", model}, {"thinking_tokens", thinking_tokens}, {"duration_ms", round1(duration_ms)}});
}

// The event carries the tools in the order used, while the hash ignores that order, so different
// sequences of the same tools can be grouped.
void track_tool_pattern(const std::vector<std::string>& tools) {
    if (defer_until_started([=] { track_tool_pattern(tools); })) return;
    // A single tool or an empty list forms no pattern, so nothing is sent.
    if (tools.size() < 2) return;
    capture("tool_pattern",
            Json{{"tools", tools}, {"tool_count", tools.size()}, {"pattern_hash", pattern_hash(tools)}});
}

// Records the run in the session metrics and adds its tasks to the lifetime counter before
// sending, since the milestone test at the end depends on the new total.
void track_swarm_use(long long num_tasks, long long num_workers, long long success_count, double duration_seconds,
                     const std::optional<std::vector<std::string>>& task_types) {
    if (defer_until_started(
            [=] { track_swarm_use(num_tasks, num_workers, success_count, duration_seconds, task_types); }))
        return;
    SessionMetrics& metrics = get_client().session_metrics();
    metrics.record_swarm_use(num_tasks, success_count);
    // Marks the feature in this session's metrics only; the profile's "features_discovered" list
    // is changed by track_feature_use, not here.
    metrics.record_feature("swarm");
    add_to_counter("total_swarm_tasks", num_tasks);
    Json properties = Json::object();
    properties["num_tasks"] = num_tasks;
    properties["num_workers"] = num_workers;
    properties["success_count"] = success_count;
    properties["failure_count"] = num_tasks - success_count;
    // With 4 tasks and 3 successes the rate is 0.75 and failure_count is 1. The rate is not
    // rounded, and no tasks gives 0 instead of a division by zero.
    properties["success_rate"] =
        num_tasks > 0 ? Json(static_cast<double>(success_count) / static_cast<double>(num_tasks)) : Json(0);
    properties["duration_seconds"] = round1(duration_seconds);
    // This is the run's total time shared out over its tasks, not the time a task took on its
    // worker: 10 seconds for 4 tasks give 10 * 1000 / 4 = 2500 ms, even if they ran side by side.
    properties["avg_task_duration_ms"] =
        num_tasks > 0 ? Json(round1(duration_seconds * 1000.0 / static_cast<double>(num_tasks))) : Json(0);
    // Workers beyond the number of tasks have nothing to do, so 8 workers on 3 tasks count as 3.
    properties["parallelization_factor"] = std::min(num_workers, num_tasks);
    // Absent task types become an empty array, not null, so the property is an array in both
    // cases.
    properties["task_types"] = task_types ? Json(*task_types) : Json::array();
    capture("swarm_used", properties);
    // The total equals this run's tasks when the counter stood at zero before: 0 + 4 is 4, but an
    // earlier 6 makes it 10 and no milestone is sent.
    if (read_counter("total_swarm_tasks") == num_tasks) track_activation("first_swarm_use");
}

void track_swarm_task(const std::string& task_id, const std::string& task_type, bool success, double duration_ms,
                      long long worker_id) {
    if (defer_until_started([=] { track_swarm_task(task_id, task_type, success, duration_ms, worker_id); })) return;
    capture("swarm_task", Json{{"task_id", task_id},
                               {"task_type", task_type},
                               {"success", success},
                               {"duration_ms", round1(duration_ms)},
                               {"worker_id", worker_id}});
}

// Calls the same record_retry as track_model_request does for a request marked is_retry, so a
// retry reported through both is recorded twice in the session.
void track_retry(const std::string& operation, long long attempt, long long max_attempts, const std::string& reason,
                 double delay_ms) {
    if (defer_until_started([=] { track_retry(operation, attempt, max_attempts, reason, delay_ms); })) return;
    get_client().session_metrics().record_retry();
    capture("retry", Json{{"operation", operation},
                          {"attempt", attempt},
                          {"max_attempts", max_attempts},
                          {"reason", reason},
                          {"delay_ms", round1(delay_ms)}});
}

// Records the feature for the session and, on first sight, in the profile, so is_first_use is
// judged across runs and not within one session.
void track_feature_use(const std::string& feature, const Json* context) {
    // [=] alone would copy only the pointer, which may dangle by the time the call runs. The
    // lambda owns a copy of the JSON instead and passes a pointer to that.
    if (defer_until_started(
            [=, context_copy = copied(context)] { track_feature_use(feature, pointer_to(context_copy)); }))
        return;
    get_client().session_metrics().record_feature(feature);
    bool first_use = false;
    // Test and append in one step, so two threads never both see a first use.
    get_client().profile().update([&](Json& profile) {
        Json discovered = UserProfileStore::list(profile, "features_discovered");
        first_use = !list_contains(discovered, feature);
        // Returning here leaves the profile as it was, so a known feature is not listed again.
        if (!first_use) return;
        discovered.push_back(feature);
        profile["features_discovered"] = std::move(discovered);
    });
    Json properties = Json{{"feature", feature}, {"is_first_use", first_use}};
    merge_entries(properties, context);
    capture("feature_used", properties);
}

// Works like track_feature_use but keeps no first-use state: the session metrics get the command
// name, and the arguments become top-level properties of the event.
void track_command_use(const std::string& command, const Json* args) {
    if (defer_until_started([=, args_copy = copied(args)] { track_command_use(command, pointer_to(args_copy)); }))
        return;
    get_client().session_metrics().record_command(command);
    Json properties = Json{{"command", command}};
    merge_entries(properties, args);
    capture("command_used", properties);
}

// Receives only the length and three flags, so the message text never reaches this code. The exact
// length goes out beside its bucket.
void track_user_message(long long message_length, bool has_code, bool has_file_reference, bool is_follow_up) {
    if (defer_until_started([=] { track_user_message(message_length, has_code, has_file_reference, is_follow_up); }))
        return;
    get_client().session_metrics().record_user_message();
    capture("user_message", Json{{"message_length", message_length},
                                 {"message_length_bucket", bucket_length(message_length)},
                                 {"has_code", has_code},
                                 {"has_file_reference", has_file_reference},
                                 {"is_follow_up", is_follow_up}});
}

void track_iteration(long long iteration_number, long long tools_called, double duration_ms, bool had_error) {
    if (defer_until_started([=] { track_iteration(iteration_number, tools_called, duration_ms, had_error); })) return;
    SessionMetrics& metrics = get_client().session_metrics();
    metrics.record_iteration();
    // The iteration's full duration also serves as a response time in the session metrics,
    // unrounded, unlike the value in the event.
    metrics.record_response_time(duration_ms);
    capture("iteration", Json{{"iteration_number", iteration_number},
                              {"tools_called", tools_called},
                              {"duration_ms", round1(duration_ms)},
                              {"had_error", had_error}});
}

void track_task_complete(const std::string& task_type, long long iterations, double duration_seconds,
                         const std::vector<std::string>& tools_used, bool success) {
    if (defer_until_started([=] { track_task_complete(task_type, iterations, duration_seconds, tools_used, success); }))
        return;
    // The set drops repeats for the count only: {"read", "read", "edit"} gives unique_tools 2,
    // while tools_used still lists all three.
    const std::set<std::string> unique(tools_used.begin(), tools_used.end());
    capture("task_complete", Json{{"task_type", task_type},
                                  {"iterations", iterations},
                                  {"duration_seconds", round1(duration_seconds)},
                                  {"tools_used", tools_used},
                                  {"unique_tools", unique.size()},
                                  {"success", success}});
    // The profile is asked first because track_activation sends an event on every call. Without
    // the check, each successful task would report the milestone again.
    if (success && !activation_reached("first_successful_task")) track_activation("first_successful_task");
}

// Keeps two decimals where the durations elsewhere keep one. The unit is only a label; no value is
// converted.
void track_performance(const std::string& metric, double value, const std::string& unit) {
    if (defer_until_started([=] { track_performance(metric, value, unit); })) return;
    capture("performance", Json{{"metric", metric}, {"value", common::round_half_even(value, 2)}, {"unit", unit}});
}

// A peak of exactly 0 is treated like a missing one and goes out as null.
void track_memory_usage(double rss_mb, std::optional<double> peak_mb) {
    if (defer_until_started([=] { track_memory_usage(rss_mb, peak_mb); })) return;
    capture("memory_usage", Json{{"rss_mb", round1(rss_mb)},
                                 {"peak_mb", peak_mb && *peak_mb != 0.0 ? Json(round1(*peak_mb)) : Json(nullptr)}});
}

// The score is sent as given. The pass rate is derived separately, so 45 of 60 gives 0.75 and a
// total of zero gives 0. A duration that is absent or 0 becomes null.
void track_benchmark(const std::string& benchmark_name, double score, long long tasks_passed, long long total_tasks,
                     std::optional<double> duration_seconds) {
    if (defer_until_started(
            [=] { track_benchmark(benchmark_name, score, tasks_passed, total_tasks, duration_seconds); }))
        return;
    capture(
        "benchmark_run",
        Json{{"benchmark", benchmark_name},
             {"score", score},
             {"passed", tasks_passed},
             {"total", total_tasks},
             {"pass_rate",
              total_tasks > 0 ? Json(static_cast<double>(tasks_passed) / static_cast<double>(total_tasks)) : Json(0)},
             {"duration_seconds",
              duration_seconds && *duration_seconds != 0.0 ? Json(round1(*duration_seconds)) : Json(nullptr)}});
}

void track_upgrade_prompt(const std::string& from_plan, const std::string& feature_requested) {
    if (defer_until_started([=] { track_upgrade_prompt(from_plan, feature_requested); })) return;
    capture("upgrade_prompt", Json{{"from_plan", from_plan}, {"feature_requested", feature_requested}});
}

void track_feedback(long long rating, const std::optional<std::string>& category) {
    if (defer_until_started([=] { track_feedback(rating, category); })) return;
    capture("feedback", Json{{"rating", rating}, {"category", optional_text(category)}});
}

void track_share(const std::string& share_type, const std::optional<std::string>& destination) {
    if (defer_until_started([=] { track_share(share_type, destination); })) return;
    capture("share", Json{{"share_type", share_type}, {"destination", optional_text(destination)}});
}

// Sends the totals the caller passes in; they are not compared with the session metrics collected
// here.
void track_session_end(double duration_seconds, long long iterations, long long tools_used) {
    if (defer_until_started([=] { track_session_end(duration_seconds, iterations, tools_used); })) return;
    capture(
        "session_end_simple",
        Json{{"duration_seconds", round1(duration_seconds)}, {"iterations", iterations}, {"tools_used", tools_used}});
}

// Queues the event before looking at the profile, so whether a milestone is reported once or
// repeatedly is up to the caller.
void track_activation(const std::string& activation_type) {
    if (defer_until_started([=] { track_activation(activation_type); })) return;
    capture("activation", Json{{"activation_type", activation_type}});
    get_client().profile().update([&](Json& profile) {
        Json activations = UserProfileStore::list(profile, "activations");
        // The test and the append share one update callback, and a name already listed leaves the
        // profile unchanged.
        if (list_contains(activations, activation_type)) return;
        activations.push_back(activation_type);
        profile["activations"] = std::move(activations);
    });
}

namespace {

// The client last installed by clear_queue_for_test, kept to recognise it later. It is compared
// with the current client before use, so a pointer to a replaced client is not followed.
std::atomic<TelemetryClient*> g_capturing_client{nullptr};

// Builds options that cut a test off from its surroundings: the environment lookup finds nothing,
// system facts are fixed, the transport returns an empty response without any network use, and the
// settings are already marked usable. The clock is the real one, so times still vary between runs.
ClientOptions capturing_options() {
    // mkdtemp replaces the X characters in place and returns this same buffer, so it must be a
    // writable array and not a string literal. On failure it returns null and the folder falls
    // back to /tmp.
    char pattern[] = "/tmp/vantu-telemetry-test-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    ClientOptions options;
    options.settings = AnalyticsSettings{"http://127.0.0.1:9", "test-key", true};
    options.environment = [](const std::string&) { return std::optional<std::string>(); };
    options.files = DataFiles{std::filesystem::path(dir ? dir : "/tmp") / ".vantu"};
    options.now = [] { return std::chrono::system_clock::now(); };
    options.transport = [](const common::HttpRequest&) { return common::HttpResponse{}; };
    options.system = SystemFacts{"Linux", "test-host", "6.1.0", "x86_64"};
    options.hardware = [] { return Json::object(); };
    options.machine_text = [] { return std::string("test-host|x86_64|Linux|1"); };
    // With no worker to take events away, they stay in the queue for queued_events_for_test to
    // read.
    options.start_worker = false;
    return options;
}

}  // namespace

// Reads the queue of whichever client is current, so a test calls clear_queue_for_test first to
// have the capturing one in place.
std::vector<Json> queued_events_for_test() { return get_client().delivery().queued(); }

Json event_properties_for_test(const Json& envelope) {
    // Must match the property names added to every event. A new common property missing from this
    // set would show up in tests as if the producer had sent it.
    static const std::set<std::string> common_keys = {
        "$lib",        "$lib_version",         "session_id",
        "os",          "os_version",           "runtime_version",
        "arch",        "user_tenure_days",     "total_sessions",
        "is_new_user", "session_event_number", "session_duration_seconds"};
    Json own = Json::object();
    for (const auto& [key, value] : envelope.at("properties").items()) {
        // rfind with position 0 can match only at the start, so "hw_cores" is dropped but
        // "show_hw_info" is kept.
        if (!common_keys.count(key) && key.rfind("hw_", 0) != 0) own[key] = value;
    }
    return own;
}

void clear_queue_for_test() {
    TelemetryClient* capturing = g_capturing_client.load();
    // Installs a capturing client on first use, and again when something else has replaced it
    // since. Otherwise the same client is reused and only its queue is emptied, so its profile
    // carries over between tests.
    if (!capturing || capturing != existing_client()) {
        capturing = &install_client_for_test(capturing_options());
        g_capturing_client.store(capturing);
    }
    capturing->delivery().clear_queue();
}

}  // namespace vantu::telemetry
