/*
 * Turns the model's list of tasks into one batch on a shared swarm and folds the outcomes into a
 * single record. The registered handler enters the one-argument overload, which validates and
 * fetches the swarm; the three-argument overload then normalises the ids, runs the batch, counts
 * successes and reports telemetry. Validation has to come before everything else, because the
 * later steps index into each task without checking its shape. The state kept between calls is the
 * swarm pointer, which is created once under a lock.
 */
#include "swarm/swarm_tool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/utf8.hpp"
#include "engine/config.hpp"
#include "engine/logger.hpp"
#include "extensions/hooks.hpp"
#include "telemetry/telemetry.hpp"
#include "tools/tools.hpp"

namespace vantu::swarm {

namespace {

// A string is returned without JSON quotes. The duplicate check and the batch both use this text,
// so they agree on what counts as the same id.
std::string id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : common::str_of(id); }

// Zero and negative numbers pass. An empty string, null, a boolean, a list or an object does not.
bool is_usable_id(const Json& id) {
    if (id.is_string()) return !id.get<std::string>().empty();
    return id.is_number();
}

// Task ids travel as text: a number is taken as its text.
Json with_text_ids(const Json& tasks) {
    // The caller's list stays untouched. The loop needs every item to be an object holding a
    // task_id, which find_invalid_task has established by now.
    Json copy = tasks;
    for (Json& task : copy) task["task_id"] = id_text(task["task_id"]);
    return copy;
}

// A direct call's tool name, else "prompt"; a tool given as another value counts as its printed form.
std::string task_type(const Json& task) {
    // The key is tested first because indexing a const object by a missing key is undefined
    // behaviour.
    if (!task.contains("tool")) return "prompt";
    const Json& tool = task["tool"];
    return tool.is_string() ? tool.get<std::string>() : common::printed_form(tool);
}

// Keeps the order of first appearance: tools bash, none, bash give "bash", "prompt".
std::vector<std::string> distinct_task_types(const Json& tasks) {
    std::vector<std::string> types;
    for (const Json& task : tasks) {
        const std::string type = task_type(task);
        if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
    }
    return types;
}

// Must run on the conversation thread, since it reads the current session. batch_ended is left
// unset here.
WorkerContext conversation_context() {
    WorkerContext context;
    const tools::CurrentSession session = tools::current_session();
    context.session_id = session.session_id;
    // Loaded here, on the conversation thread, so workers only read the hooks.
    context.hooks = extensions::get_hooks_manager(session.project_path);
    context.hooks->load_config();
    return context;
}

// Results are paired with tasks by position, not by key, so run.results must iterate in batch
// order and hold no more entries than tasks.
void report_batch(const Json& tasks, const BatchRun& run, const Swarm& swarm, long long completed,
                  double duration_seconds) {
    // A standard exception in here is only logged at debug level, so failing analytics cannot cost
    // the caller the batch's results.
    try {
        telemetry::track_swarm_use(static_cast<long long>(tasks.size()), swarm.num_workers, completed, duration_seconds,
                                   distinct_task_types(tasks));
        std::size_t position = 0;
        for (const auto& [key, result] : run.results.items()) {
            const Json& task = tasks[position];
            const double duration = position < run.duration_ms.size() ? run.duration_ms[position] : 0.0;
            ++position;
            // Comparing as JSON means a success of another type, such as 1 or "yes", counts as not
            // successful instead of throwing on conversion.
            const Json success = result.value("success", Json(false));
            telemetry::track_swarm_task(key, task_type(task), success == Json(true), duration,
                                        result.value("worker_id", -1LL));
        }
    } catch (const std::exception& error) {
        engine::get_logger("vantu.swarm").debug(std::string("Swarm telemetry error: ") + error.what());
    }
}

}  // namespace

// Stops at the first fault and counts tasks from 1. The checks build on each other: the task must
// be an object before its id is looked up, and the id usable before it is compared.
std::optional<std::string> find_invalid_task(const Json& tasks) {
    if (!tasks.is_array()) return "tasks must be a list of task objects";
    std::set<std::string> seen;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        const Json& task = tasks[i];
        const std::string where = "Task " + std::to_string(i + 1);
        if (!task.is_object()) return where + " is not an object: " + common::cp_prefix(common::dumps(task), 60);
        auto id = task.find("task_id");
        if (id == task.end()) return where + " has no task_id";
        if (!is_usable_id(*id))
            return where + " has a task_id that is neither non-empty text nor a number: " + common::dumps(*id);
        // insert reports false for an id already present. Ids 7 and "7" share one text, so the
        // second of them is refused as a repeat.
        if (!seen.insert(id_text(*id)).second) return where + " repeats the task_id '" + id_text(*id) + "'";
    }
    // An empty list also ends here and is valid.
    return std::nullopt;
}

// Double-checked creation: the first load spares later calls the lock, and the second catches a
// thread that finished creating while this one waited. If the constructor throws, nothing has been
// stored.
Swarm& get_swarm_swarm(int num_workers) {
    static std::atomic<Swarm*> instance{nullptr};
    static std::mutex lock;
    if (Swarm* existing = instance.load()) return *existing;
    std::lock_guard guard(lock);
    if (Swarm* existing = instance.load()) return *existing;
    // Never destroyed: threads of a timed-out batch may still run at exit.
    auto* created = new Swarm("swarm", num_workers);
    instance.store(created);
    return *created;
}

namespace {

// The answer to a batch that fails validation; none for a sound one.
std::optional<Json> refusal_for(const Json& tasks) {
    std::optional<std::string> fault = find_invalid_task(tasks);
    if (!fault) return std::nullopt;
    Json refusal = Json::object();
    refusal["success"] = false;
    refusal["error"] = *fault;
    refusal["hint"] = kTasksHint;
    return refusal;
}

}  // namespace

Json delegate_to_swarm(const Json& tasks) {
    // Checked before the swarm is made: a malformed batch needs no key and starts nothing.
    if (std::optional<Json> refusal = refusal_for(tasks)) return *refusal;
    // This overload validates again, because it can also be called directly with another swarm.
    return delegate_to_swarm(tasks, get_swarm_swarm(), engine::settings().SWARM_BATCH_TIMEOUT);
}

Json delegate_to_swarm(const Json& tasks, Swarm& swarm, double timeout) {
    if (std::optional<Json> refusal = refusal_for(tasks)) return *refusal;
    // A steady clock keeps the duration right if the wall clock is changed during the batch.
    // Loading the hooks is included in the time.
    const auto start = std::chrono::steady_clock::now();
    const Json batch = with_text_ids(tasks);
    const BatchRun run = swarm.execute_parallel(batch, timeout, conversation_context());

    long long completed = 0;
    for (const auto& [key, result] : run.results.items()) {
        if (result.value("success", Json(false)) == Json(true)) ++completed;
    }
    // Derived from the results, not from the task list: 5 results with 3 successes give 2 failed.
    const long long failed = static_cast<long long>(run.results.size()) - completed;
    const double duration_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report_batch(batch, run, swarm, completed, duration_seconds);

    Json record = Json::object();
    // Says that the batch was run, not that its tasks succeeded; those outcomes are in the counts
    // and in each result.
    record["success"] = true;
    record["swarm_type"] = "swarm";
    record["results"] = run.results;
    record["completed"] = completed;
    record["failed"] = failed;
    record["total"] = tasks.size();
    return record;
}

void register_swarm_tools() {
    tools::register_tool({"delegate_to_swarm",
                          {tools::ToolParameter{"tasks", tools::ArgType::Array, true}},
                          [](const Json& args) { return delegate_to_swarm(args["tasks"]); }});
}

}  // namespace vantu::swarm
