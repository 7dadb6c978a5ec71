#pragma once
// The model-facing `delegate_to_swarm` tool: checks the batch, runs it on the
// process-wide swarm, counts the outcomes, reports them to analytics and returns
// one record with every task's result.
#include <optional>
#include <string>

#include "common/json_text.hpp"
#include "swarm/swarm.hpp"

namespace vantu::swarm {

inline constexpr const char* kTasksHint = "Give every task an object with a unique task_id";

// The first fault of a batch (an item that is no object, a task_id that is not
// non-empty text or a number, a repeated task_id); none for a sound batch.
std::optional<std::string> find_invalid_task(const Json& tasks);

// The process-wide swarm, made on first use (`num_workers` counts only then).
// Throws when it cannot be made; the next call tries again.
Swarm& get_swarm_swarm(int num_workers = kDefaultNumWorkers);

// Runs the batch on `swarm` (the process-wide one when not given).
Json delegate_to_swarm(const Json& tasks);
Json delegate_to_swarm(const Json& tasks, Swarm& swarm, double timeout = kDefaultTimeout);

// Registers `delegate_to_swarm` with the tool registry; called at start-up.
void register_swarm_tools();

}  // namespace vantu::swarm
