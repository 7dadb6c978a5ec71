#pragma once
// The agent node: one run of it is one whole conversation. prep assembles the
// system prompt, exec runs the turns (a streamed reply, then its tool calls or
// the user's next message), post hands the outcome back to the flow.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/agent_view.hpp"
#include "agent/compaction_services.hpp"
#include "agent/interrupts.hpp"
#include "agent/messages.hpp"
#include "agent/thinking_viewer.hpp"
#include "common/clock.hpp"
#include "engine/nodeflow.hpp"
#include "llm/model_route.hpp"
#include "llm/model_settings.hpp"
#include "llm/orchestrator_client.hpp"

namespace vantu::sessions {
class HistoryManager;
}
namespace vantu::tools {
class TodoManager;
}
namespace vantu::ui {
class PasteBuffer;
}
namespace vantu::extensions {
class HooksManager;
struct HookResult;
}

namespace vantu::agent {

// The model client component is always built in.
inline constexpr bool ORCHESTRATOR_AVAILABLE = true;

// The tools during whose run a spinner is shown.
// No leading underscore: C++ reserves one before a capital.
inline constexpr const char* SLOW_TOOLS[] = {
    "bash",          "web_search",        "tavily_extract", "delegate_to_swarm",      "delegate_to_web_agent",
    "create_pdf",    "memory_search",     "analyze_image",  "screenshot_and_analyze", "analyze_video",
    "record_screen", "record_and_analyze"};

// exec's result; post copies messages, turns and status into the shared store.
struct ConversationResult {
    llm::Conversation messages;
    int turns = 0;
    // "completed_by_user", "completed_empty_response", "max_turns" or "error"
    std::string status;
    std::optional<std::string> error;  // the error text of status "error"
    bool stream_failed = false;        // the last reply failed on every attempt
};

// The triple prep hands to exec.
struct PrepResult {
    std::string system_prompt;
    std::string initial_task;
    engine::SharedStore* shared = nullptr;
};

// The values of the shared store the conversation works with.
struct SessionRefs {
    std::shared_ptr<sessions::HistoryManager> history_manager;
    std::optional<std::string> session_id;
    std::optional<std::string> project_path;
    bool resume = false;

    static SessionRefs from(engine::SharedStore& shared);
    // A session store and a non-empty session id: messages are saved.
    bool can_save() const { return history_manager && session_id && !session_id->empty(); }
    std::string project() const { return project_path.value_or(""); }
    std::string session() const { return session_id.value_or(""); }
    // The id and the project path as the hooks' context records carry them: null when absent.
    Json id_value() const;
    Json project_value() const;
    // Runs the hooks of `event` for the session's project.
    extensions::HookResult run_hook(std::string_view event, const Json& context) const;
    // Whether a hook of `event` would run for `context`.
    bool has_hook(std::string_view event, const Json& context) const;
};

// What the user's answer at the prompt asks the loop to do.
enum class UserInputOutcome {
    Exit,      // an end word: the conversation ends
    AskAgain,  // nothing for the model ("/thinking", an empty expansion): the next turn asks again
    Message,   // a user message was added: the model answers it
};

// What follows a text reply.
enum class TextReplyOutcome {
    AskUser,                 // the user is asked for the next message
    HookContinue,            // a Stop hook added a message: the model answers it
    CompletedEmptyResponse,  // the model gave nothing and the user did not retry: the conversation ends
};

// Shared store keys and the types stored under them.
//   "task" std::string, "session_id" std::string, "project_path" std::string,
//   "history_manager" std::shared_ptr<sessions::HistoryManager>, "resume" bool;
//   set by post: "messages" llm::Conversation, "turns" int, "status" std::string.

// One streamed reply for the request.
using ModelStream = std::function<llm::EventStream(const llm::Conversation& messages, const Json& tools,
                                                   double temperature, int max_tokens)>;
// A session title, written by one model request.
using TitleGenerator = std::function<std::string(const sessions::HistoryManager& store, const std::string& project_path,
                                                 const std::string& session_id)>;

// The agent's collaborators, handed in where it is made. A member left unset is
// bound to the real component when the agent is built: the chosen model client's
// stream, the session component's compaction and titles, the terminal prompts,
// the renderer, the tool table and the system clock.
struct AgentServices {
    // One streamed reply for the request.
    ModelStream model_stream;
    // Given as it is, its empty operations included (an empty should_compact
    // turns compaction off).
    std::optional<CompactionServices> compaction;
    // The user's next message at the prompt labelled "You".
    std::function<std::string(ui::PasteBuffer& paste_buffer)> read_user_input;
    // One plain line after the prompt; none at the end of input. Ctrl+C throws UserInterrupt.
    std::function<std::optional<std::string>(const std::string& prompt)> read_plain_line;
    // A session title (one model request). Given as an empty function: no title is made.
    std::optional<TitleGenerator> generate_title;
    // Everything the user sees goes through here.
    std::shared_ptr<AgentView> view;
    // The tool list sent with every request.
    std::function<Json()> tool_definitions;
    // The waits between attempts sleep on it.
    common::Clock* clock = nullptr;
};

// Reaches the steps and fields of the agent from the tests; defined there.
class AgentTestAccess;

class InteractiveChatAgent : public engine::Node {
public:
    // Builds the clients from the process configuration.
    explicit InteractiveChatAgent(int max_turns = 999999);
    InteractiveChatAgent(int max_turns, const llm::ModelSettings& settings, AgentServices services = {});

    // ---- the node protocol ----
    engine::Value prep(engine::SharedStore& shared) override;
    engine::Value exec(const engine::Value& prep_res) override;
    engine::Action post(engine::SharedStore& shared, const engine::Value& prep_res,
                        const engine::Value& exec_res) override;
    engine::NodePtr clone() const override { return engine::shallow_copy(*this); }

private:
    friend class AgentTestAccess;

    // Where the turn loop stands between two passes, or how the conversation ended.
    enum class LoopState {
        AskModel,                // the next pass calls the model
        AskUser,                 // the next pass asks the user, the model skipped
        CompletedByUser,         // an end word, or the end of input
        CompletedEmptyResponse,  // an empty reply the user chose not to retry
        Failed,                  // a failure ended the conversation
    };
    // The per-conversation objects of one run of the loop.
    struct ConversationRun;

    // ---- the turn loop ----
    ConversationResult run_conversation(const PrepResult& prep);
    ConversationResult run_turns(ConversationRun& run);
    // One pass from `run.state` (ask_model or ask_user): the state the next pass starts in, or the end.
    LoopState run_pass(ConversationRun& run);
    // Compaction check, one reply, then its tool calls or its text (which hands the pass to the user).
    LoopState model_pass(ConversationRun& run);
    LoopState user_pass(ConversationRun& run);
    // After Ctrl+C or ESC: the screen cleared, half-answered calls dropped, the user asked.
    LoopState interrupted(ConversationRun& run);
    LoopState failed(ConversationRun& run, const std::exception& failure);
    void closing_steps(ConversationRun& run);

    // ---- steps ----
    std::string build_system_prompt(const std::optional<std::string>& project_path);
    llm::Conversation initialize_messages(const std::string& initial_task, engine::SharedStore& shared);

    // `messages` is the same list, unchanged, when the call returns or throws; while
    // the request is made the system message stands in front of it, so the
    // conversation is never copied to make a request.
    Message stream_response(llm::Conversation& messages, const std::string& system_prompt, const Json& tools,
                            EscKeyListener& esc_listener, InterruptHandler& interrupt_handler,
                            ThinkingViewer& thinking_viewer);

    struct AttemptResult {
        std::string message_content;
        std::vector<llm::ToolCall> message_tool_calls;
        // The thinking pieces joined as they come: a piece costs its text only, so
        // a stream of empty pieces holds nothing.
        std::string thinking;
        bool had_thinking = false;
        bool had_stream_error = false;
        std::string last_stream_error;
    };
    AttemptResult do_stream(llm::Conversation& messages, const std::string& system_prompt, const Json& tools,
                            EscKeyListener& esc_listener, InterruptHandler& interrupt_handler);
    void stop_thinking_indicator();
    // True: make the next attempt (after the wait); false: raise the error again.
    bool handle_rate_limit(const std::string& error_text, int retry_count, int max_retries, double base_delay,
                           const std::string& selected_model, const std::string& model_name);

    // The reply's calls move into the conversation, which alone holds them then.
    void handle_tool_calls(Message message, llm::Conversation& messages, ThinkingViewer& thinking_viewer,
                           tools::TodoManager& todo_manager, InterruptHandler& interrupt_handler,
                           const SessionRefs& session);
    std::vector<std::size_t> display_tool_calls(const std::vector<llm::ToolCall>& tool_calls);
    void execute_single_tool(const llm::ToolCall& tool_call, llm::Conversation& messages,
                             InterruptHandler& interrupt_handler, tools::TodoManager& todo_manager,
                             const SessionRefs& session);

    TextReplyOutcome handle_text_response(const Message& message, llm::Conversation& messages, int turn_count,
                                          const SessionRefs& session);
    UserInputOutcome get_user_input(llm::Conversation& messages, ui::PasteBuffer& paste_buffer,
                                    ThinkingViewer& thinking_viewer, extensions::HooksManager& hooks_manager,
                                    const SessionRefs& session);
    bool should_stop(int turn_count, const llm::Conversation& messages) const;

    // Replaces `messages` by the compacted list when compaction runs; a turn that
    // compacts nothing leaves it as it is, uncopied.
    void maybe_compact(llm::Conversation& messages, int turn_count, const SessionRefs& session);
    llm::Conversation compact_session(llm::Conversation messages, engine::SharedStore* shared);
    llm::Conversation drop_incomplete_tool_calls(llm::Conversation messages) const;

    void print(const std::string& line) const { view_->print(line); }
    void print(const common::StyledText& line) const { view_->print(line); }
    // The compacted list; nothing when it is the list as it was.
    std::optional<llm::Conversation> compacted_list(const llm::Conversation& messages, bool& saveable);
    void bind_services(AgentServices services);
    // Writes the stored form of the message: never its reasoning_content.
    void save(const SessionRefs& session, const llm::ChatMessage& message) const;
    void start_title_thread(const SessionRefs& session);

    // ---- fields, fixed when the node is built ----
    int max_turns_;
    std::shared_ptr<llm::OrchestratorClient> client_;
    llm::ModelRoute orchestrator_type_ = llm::ModelRoute::Swarm;
    std::string current_model_;
    std::shared_ptr<llm::ChatCompletionsClient> swarm_client_;
    bool use_self_hosted_ = false;
    std::string swarm_model_;

    // ---- services ----
    ModelStream model_stream_;
    CompactionServices compaction_;
    std::function<std::string(ui::PasteBuffer& paste_buffer)> read_user_input_;
    std::function<std::optional<std::string>(const std::string& prompt)> read_plain_line_;
    // Empty: no title is made.
    TitleGenerator generate_title_;
    std::shared_ptr<AgentView> view_;
    std::function<Json()> tool_definitions_;
};

}  // namespace vantu::agent
