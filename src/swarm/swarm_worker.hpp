#pragma once
// One swarm worker: turns one delegated task (a direct call of one of 15 tools,
// or one request to the swarm model whose tool calls it then runs) into exactly
// one result record, never throwing for a task that is an object.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_text.hpp"

namespace vantu::llm {
class ChatCompletionsClient;
}
namespace vantu::extensions {
class HooksManager;
}

namespace vantu::swarm {

// The tools a worker may run, in table order.
inline constexpr std::array<std::string_view, 15> kWorkerTools = {
    "bash",          "read",         "write",           "edit",         "web_search",
    "grep",          "glob",         "todo_write",      "multi_edit",   "browser_goto",
    "browser_click", "browser_type", "browser_get_dom", "browser_eval", "create_pdf"};
bool is_worker_tool(std::string_view name);

// The system message of a prompt task: 20 lines joined by "\n".
std::string swarm_system_prompt();

inline constexpr int kPromptTaskMaxTokens = 4000;

// What a worker needs of the batch it serves.
struct WorkerContext {
    // The user's hooks, loaded on the conversation thread; null runs none.
    std::shared_ptr<extensions::HooksManager> hooks;
    std::optional<std::string> session_id;
    // True once the batch has ended (time-out or Ctrl+C): a prompt task's reply
    // then runs none of its tool calls.
    std::function<bool()> batch_ended;
};

class SwarmWorker {
public:
    SwarmWorker(int worker_id, std::string worker_type, std::shared_ptr<const llm::ChatCompletionsClient> model_client);

    int worker_id;
    std::string worker_type;
    std::shared_ptr<const llm::ChatCompletionsClient> client;

    // `task` is the batch's own record: a direct `bash` task gets "session_cwd"
    // added to its `args`.
    Json execute_task(Json& task, const WorkerContext& context = {}) const;

    // The failure record: task_id, worker_id, worker_type, success false, error.
    Json failure(const Json& task_id, const std::string& error) const;

private:
    Json run_tool(const std::string& tool_name, const Json& args, const WorkerContext& context) const;
    Json run_prompt(const Json& task, const WorkerContext& context, Json& ran_calls) const;
};

}  // namespace vantu::swarm
