#include "agent/agent.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cxxabi.h>
#include <filesystem>
#include <iostream>
#include <thread>
#include <typeinfo>
#include <unordered_set>

#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "common/json_text.hpp"
#include "common/utf8.hpp"
#include "engine/config.hpp"
#include "engine/protected.hpp"
#include "extensions/hooks.hpp"
#include "extensions/skill_loader.hpp"
#include "agent/session_services.hpp"
#include "agent/tool_summaries.hpp"
#include "memory/memory.hpp"
#include "sessions/history_manager.hpp"
#include "tools/state.hpp"
#include "tools/todo_manager.hpp"
#include "tools/tools.hpp"
#include "ui/input_field.hpp"
#include "ui/key_decoder.hpp"
#include "ui/paste_handler.hpp"
#include "ui/rich_output.hpp"
#include "ui/terminal.hpp"
#include "ui/theme.hpp"

namespace vantu::agent {

namespace fs = std::filesystem;
using common::UserInterrupt;

namespace {

constexpr int kMaxRetries = 5;
constexpr double kBaseDelay = 2;
constexpr int kMaxTokens = 16384;
constexpr int kKeepRecent = 10;
constexpr const char* kEndWords[] = {"done", "exit", "quit", "finish"};
constexpr const char* kRateLimitWords[] = {"rate limit", "ratelimit", "too many requests",
                                           "quota exceeded", "429", "throttle"};

ui::RichRenderer& view() { return ui::renderer(); }
const ui::Palette& theme() { return ui::palette(); }

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

std::string type_name_of(const std::exception& failure) {
    int status = 0;
    const char* mangled = typeid(failure).name();
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && readable ? readable : mangled;
    std::free(readable);
    return name;
}

bool is_end_word(const std::string& lowered) {
    for (const char* word : kEndWords) {
        if (lowered == word) return true;
    }
    return false;
}

bool is_slow_tool(const std::string& name) {
    for (const char* slow : _SLOW_TOOLS) {
        if (name == slow) return true;
    }
    return false;
}

std::string whole_number(double value) { return std::to_string(static_cast<long long>(value)); }

std::string user_name() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name) return entry->pw_name;
    for (const char* variable : {"USER", "LOGNAME"}) {
        if (const char* value = std::getenv(variable); value && *value) return value;
    }
    return "";
}

extensions::HookResult run_event_hook(std::string_view event, const Json& context, const SessionRefs& session) {
    return extensions::run_hook(std::string(event), context, session.project_path);
}

}  // namespace

// ---- SessionRefs --------------------------------------------------------------------

SessionRefs SessionRefs::from(engine::SharedStore& shared) {
    SessionRefs refs;
    if (auto* store = shared.find<std::shared_ptr<sessions::HistoryManager>>("history_manager")) {
        refs.history_manager = *store;
    }
    if (auto* id = shared.find<std::string>("session_id")) refs.session_id = *id;
    if (auto* path = shared.find<std::string>("project_path")) refs.project_path = *path;
    if (auto* resume = shared.find<bool>("resume")) refs.resume = *resume;
    return refs;
}

// ---- construction -----------------------------------------------------------------

InteractiveChatAgent::InteractiveChatAgent(int max_turns_)
    : InteractiveChatAgent(max_turns_, llm::ModelSettings::from_configuration()) {}

InteractiveChatAgent::InteractiveChatAgent(int max_turns_, const llm::ModelSettings& settings)
    : engine::Node(), max_turns(max_turns_) {
    print = [](const std::string& line) { ui::print_out(line + "\n"); };
    use_self_hosted = settings.use_self_hosted;
    swarm_model = settings.swarm_model;
    const std::optional<std::string> api_key = settings.user_key ? settings.user_key() : std::nullopt;
    const bool has_key = api_key && !api_key->empty();

    if (settings.use_self_hosted) {
        client = std::make_shared<llm::OrchestratorClient>(settings);
        orchestrator_type = llm::ModelRoute::Swarm;
        current_model = settings.orchestrator_model;
    } else if (ORCHESTRATOR_AVAILABLE && has_key) {
        try {
            client = std::make_shared<llm::OrchestratorClient>(settings);
            orchestrator_type = llm::ModelRoute::Orchestrator;
            current_model = settings.orchestrator_model;
        } catch (const std::exception& failure) {
            print(std::string("⚠️  Orchestrator init failed: ") + failure.what());
        }
    }
    if (!client) {
        if (!has_key) throw std::invalid_argument(llm::kNotAuthenticated);
        // The swarm endpoint over the chat-completions protocol, with the user's key.
        llm::ModelSettings fallback = settings;
        fallback.use_ferrolt_proxy = true;
        fallback.use_self_hosted = false;
        fallback.orchestrator_base_url = settings.swarm_base_url;
        fallback.orchestrator_model = settings.swarm_model;
        fallback.user_key = [api_key] { return api_key; };
        client = std::make_shared<llm::OrchestratorClient>(fallback);
        orchestrator_type = llm::ModelRoute::Swarm;
        current_model = settings.swarm_model;
    }
    swarm_client = std::make_shared<llm::ChatCompletionsClient>(settings.swarm_base_url,
                                                                has_key ? *api_key : llm::kPlaceholderKey);
    bind_defaults();
}

void InteractiveChatAgent::bind_defaults() {
    model_stream = [model = client](const Json& messages, const Json& tools, double temperature, int max_tokens) {
        return model->chat_completion_stream(messages, tools, temperature, max_tokens);
    };
    read_user_input = [](ui::PasteBuffer& paste_buffer) { return ui::smart_input("You", &paste_buffer, true); };
    read_plain_line = read_terminal_line;
    tool_definitions = [] { return tools::build_tool_definitions(); };
    compaction = default_compaction_services(swarm_client, swarm_model);
    generate_title = default_title_generator();
}

// ---- prep and post ------------------------------------------------------------------

std::string InteractiveChatAgent::build_system_prompt(const std::optional<std::string>& project_path) {
    std::string prompt = engine::get_system_prompt();

    const std::string skills = extensions::get_loader()->get_descriptions();
    if (!skills.empty()) {
        prompt += "\n\n<available_skills>\nUse the skill tool to load any of these:\n" + skills +
                  "\n</available_skills>\n";
    }

    const std::string project_dir =
        project_path && !project_path->empty() ? *project_path : fs::current_path().string();
    prompt += "\n\n<environment>\n- Username: " + user_name() + "\n- Home directory: " + common::home_dir().string() +
              "\n- Project directory: " + project_dir +
              "\n- ALWAYS use the project directory as the base for file operations.\n- NEVER hardcode paths from "
              "other users or systems.\n- When writing files, place them in the project directory unless the user "
              "specifies otherwise.\n</environment>\n";

    // Memories are a bonus: any failure leaves the prompt without them, silently.
    try {
        auto store = std::make_shared<memory::FileMemoryStore>();
        memory::init_memory_tools(store, project_dir);
        prompt += memory::load_memories_for_prompt(*store, project_dir);
        std::thread([store, project_dir] { store->sync_from_backend(project_dir); }).detach();
    } catch (const std::exception&) {
    }
    return prompt;
}

engine::Value InteractiveChatAgent::prep(engine::SharedStore& shared) {
    PrepResult result;
    if (auto* task = shared.find<std::string>("task")) result.initial_task = *task;
    result.system_prompt = build_system_prompt(SessionRefs::from(shared).project_path);
    result.shared = &shared;
    return result;
}

engine::Action InteractiveChatAgent::post(engine::SharedStore& shared, const engine::Value&,
                                          const engine::Value& exec_res) {
    const auto& result = std::any_cast<const Json&>(exec_res);
    shared.set("messages", result.at("messages"));
    shared.set("turns", result.at("turns").get<int>());
    shared.set("status", result.at("status").get<std::string>());
    print("");
    return std::string("done");
}

Json InteractiveChatAgent::_initialize_messages(const std::string& initial_task, engine::SharedStore& shared) {
    const SessionRefs session = SessionRefs::from(shared);
    if (session.resume && session.history_manager && session.session_id && !session.session_id->empty()) {
        Json records = session.history_manager->load_session(session.project(), session.session());
        Json messages = sessions::HistoryManager::convert_messages_to_openai_format(records);
        messages = _clean_incomplete_tool_calls(messages);
        if (compaction.should_compact && compaction.should_compact(messages)) {
            messages = _compact_session(messages, &shared);
        }
        if (!initial_task.empty()) messages.push_back(user_message(initial_task));
        return messages;
    }
    return Json::array({user_message(initial_task)});
}

// ---- the turn loop ------------------------------------------------------------------

engine::Value InteractiveChatAgent::exec(const engine::Value& prep_res) {
    return run_conversation(std::any_cast<const PrepResult&>(prep_res));
}

Json InteractiveChatAgent::run_conversation(const PrepResult& prep) {
    engine::SharedStore& shared = *prep.shared;
    const std::string& initial_task = prep.initial_task;
    const SessionRefs session = SessionRefs::from(shared);

    if (session.project_path && !session.project_path->empty()) tools::init_session_cwd(*session.project_path);
    std::shared_ptr<extensions::HooksManager> hooks_manager = extensions::get_hooks_manager(session.project_path);
    {
        Json context = Json::object();
        context["session_id"] = optional_text(session.session_id);
        context["project_path"] = optional_text(session.project_path);
        context["initial_task"] = initial_task;
        const extensions::HookResult started = run_event_hook(extensions::HOOK_SESSION_START, context, session);
        if (started.output && !started.output->empty()) print("[Hook] " + *started.output);
    }
    Json messages = _initialize_messages(initial_task, shared);
    // A resumed conversation's new task is part of the session like every other message.
    if (!initial_task.empty() && session.can_save()) save(session, user_message(initial_task));

    const Json tools = tool_definitions();
    int turn_count = 0;
    InterruptHandler interrupt_handler;
    EscKeyListener esc_listener;
    ui::PasteBuffer paste_buffer;
    tools::TodoManager todo_manager;
    ThinkingViewer thinking_viewer;
    bool goto_user_input = session.resume && initial_task.empty();

    auto finish = [&](std::string status, int turns, std::optional<std::string> error = std::nullopt) {
        Json result = Json::object();
        result["messages"] = messages;
        result["turns"] = turns;
        result["status"] = std::move(status);
        if (error) result["error"] = *error;
        return result;
    };

    auto closing_steps = [&] {
        esc_listener.stop();
        Json context = Json::object();
        context["session_id"] = optional_text(session.session_id);
        context["project_path"] = optional_text(session.project_path);
        context["turn_count"] = turn_count;
        context["messages_count"] = messages.size();
        run_event_hook(extensions::HOOK_SESSION_END, context, session);
    };

    auto turns = [&]() -> Json {
        while (turn_count < max_turns) {
            ++turn_count;
            try {
                bool ask_user = false;
                if (goto_user_input) {
                    goto_user_input = false;
                    ask_user = true;
                } else {
                    _maybe_compact(messages, turn_count, session);
                    const _Message reply = _stream_response(messages, prep.system_prompt, tools, esc_listener,
                                                            interrupt_handler, thinking_viewer);
                    if (reply.has_tool_calls()) {
                        _handle_tool_calls(reply, messages, thinking_viewer, todo_manager, interrupt_handler,
                                           session);
                        continue;
                    }
                    auto [go_on, status] = _handle_text_response(reply, messages, turn_count, session);
                    if (!go_on) return finish(status, turn_count);
                    if (status == "hook_continue") continue;
                    ask_user = true;
                }
                if (ask_user) {
                    const std::string answer =
                        _get_user_input(messages, paste_buffer, thinking_viewer, *hooks_manager, session);
                    if (answer == "exit") return finish("completed_by_user", turn_count);
                    if (answer == "continue") goto_user_input = true;
                }
            } catch (const UserInterrupt&) {
                common::clear_interrupt();
                view().force_cleanup();
                esc_listener.stop();
                print("\n" + theme().DIM + "(interrupted)" + theme().RESET);
                messages = _clean_incomplete_tool_calls(messages);
                goto_user_input = true;
            } catch (const ui::EndOfInput&) {
                print("\n" + theme().DIM + "Goodbye!" + theme().RESET);
                return finish("completed_by_user", turn_count);
            } catch (const std::exception& failure) {
                print(std::string("\n[ERROR] ") + failure.what());
                std::cerr << "Error trace: " << type_name_of(failure) << ": " << failure.what() << std::endl;
                return finish("error", turn_count, failure.what());
            }
        }
        print("\n[WARNING] Reached max turns (" + std::to_string(max_turns) + ")");
        return finish("max_turns", max_turns);
    };

    Json result;
    try {
        result = turns();
    } catch (...) {
        closing_steps();
        throw;
    }
    closing_steps();
    return result;
}

// ---- one streamed reply ---------------------------------------------------------------

_Message InteractiveChatAgent::_stream_response(Json& messages, const std::string& system_prompt,
                                                const Json& tools, EscKeyListener& esc_listener,
                                                InterruptHandler& interrupt_handler,
                                                ThinkingViewer& thinking_viewer) {
    const std::string model_name = llm::model_route_name(orchestrator_type);
    const std::string selected_model = llm::model_route_model(orchestrator_type);

    view().start_spinner("Thinking...", model_name);
    esc_listener.start();

    AttemptResult attempt;
    for (int retry_count = 0; retry_count <= kMaxRetries; ++retry_count) {
        _Message message;
        try {
            attempt = _do_stream(messages, system_prompt, tools, esc_listener, interrupt_handler);
            _stop_thinking_indicator();
            if (!attempt.thinking_buffer.empty()) thinking_viewer.store(common::join(attempt.thinking_buffer, ""));
            Json calls = Json::array();
            for (const llm::ToolCall& call : attempt.message_tool_calls) calls.push_back(call.to_json());
            message = _build_message(attempt.message_content, calls);
        } catch (const UserInterrupt&) {
            _stop_thinking_indicator();
            throw;
        } catch (const std::exception& failure) {
            _stop_thinking_indicator();
            view().stop_streaming();
            if (_handle_rate_limit(failure.what(), retry_count, kMaxRetries, kBaseDelay, selected_model,
                                   model_name)) {
                continue;
            }
            throw;
        }
        if (!message.content.empty() || message.has_tool_calls()) {
            esc_listener.stop();
            return message;
        }
        if (retry_count == kMaxRetries) break;
        if (attempt.had_stream_error) {
            const double delay = kBaseDelay * std::pow(2.0, retry_count);
            print("\n[WARNING] Stream error: " + common::cp_prefix(attempt.last_stream_error, 150) +
                  ". Retrying in " + whole_number(delay) + "s...");
            clock->sleep(delay);
        } else {
            print("\n[WARNING] Model returned empty response. Retrying in 2s...");
            clock->sleep(2);
        }
    }

    esc_listener.stop();
    if (attempt.had_stream_error) {
        view().print_error_panel("Stream Error", "Failed after " + std::to_string(kMaxRetries + 1) +
                                                     " attempts.\nLast error: " +
                                                     common::cp_prefix(attempt.last_stream_error, 200) +
                                                     "\n\nThis may be a transient issue — try again.");
    }
    return _build_message("", Json::array());
}

InteractiveChatAgent::AttemptResult InteractiveChatAgent::_do_stream(Json& messages,
                                                                     const std::string& system_prompt,
                                                                     const Json& tools,
                                                                     EscKeyListener& esc_listener,
                                                                     InterruptHandler& interrupt_handler) {
    AttemptResult result;
    bool first_chunk = true;
    Json system = Json::object();
    system["role"] = "system";
    system["content"] = system_prompt;
    messages.insert(messages.begin(), std::move(system));
    struct DropSystemMessage {
        Json& request;
        ~DropSystemMessage() { request.erase(request.begin()); }
    } restore{messages};
    interrupt_handler.run([&] {
        llm::EventStream stream = model_stream(messages, tools, use_self_hosted ? 0.7 : 1.0, kMaxTokens);
        while (std::optional<llm::StreamEvent> event = stream.next()) {
            if (first_chunk) {
                view().stop_spinner();
                view().start_streaming();
                first_chunk = false;
            }
            if (esc_listener.check_and_reset()) throw UserInterrupt{"ESC pressed"};
            switch (event->type) {
                case llm::StreamEventType::Text:
                    view().append_text(event->content);
                    result.message_content += event->content;
                    break;
                case llm::StreamEventType::Thinking:
                    result.thinking_buffer.push_back(event->content);
                    break;
                case llm::StreamEventType::ToolCall:
                    result.message_tool_calls.push_back(event->tool_call);
                    break;
                case llm::StreamEventType::Error:
                    result.had_stream_error = true;
                    result.last_stream_error = event->error;
                    break;
                case llm::StreamEventType::Done:
                    if (!event->had_error) break;
                    result.had_stream_error = true;
                    // A "done" without its own detail keeps what the "error" event said.
                    if (!event->error_detail.empty()) result.last_stream_error = event->error_detail;
                    break;
            }
        }
        view().stop_streaming(!result.had_stream_error);
    });
    return result;
}

void InteractiveChatAgent::_stop_thinking_indicator() { view().stop_spinner(); }

bool InteractiveChatAgent::_handle_rate_limit(const std::string& error_text, int retry_count, int max_retries,
                                              double base_delay, const std::string& selected_model,
                                              const std::string& model_name) {
    const std::string error_str = common::to_lower(error_text);
    bool is_rate_limit = false;
    for (const char* word : kRateLimitWords) {
        if (error_str.find(word) != std::string::npos) is_rate_limit = true;
    }
    if (!is_rate_limit) return false;
    if (retry_count >= max_retries) {
        view().print_error_panel("Rate Limit Exhausted", "Model: " + selected_model + "\nMax retries exceeded: " +
                                                             std::to_string(max_retries) + "\nError: " +
                                                             common::cp_prefix(error_text, 200) +
                                                             "\n\nSuggestion: Wait a few minutes and try again");
        return false;
    }
    const double delay = base_delay * std::pow(2.0, retry_count);
    view().print_error_panel("Rate Limit Detected",
                             "Model: " + selected_model + "\nAttempt: " + std::to_string(retry_count + 1) + "/" +
                                 std::to_string(max_retries) + "\nError: " + common::cp_prefix(error_text, 150) +
                                 "...\nRetry delay: " + whole_number(delay) + "s");
    clock->sleep(delay);
    view().start_spinner("Thinking...", model_name);
    return true;
}

// ---- tool calls -------------------------------------------------------------------

void InteractiveChatAgent::_handle_tool_calls(const _Message& message, Json& messages,
                                              ThinkingViewer& thinking_viewer, tools::TodoManager& todo_manager,
                                              InterruptHandler& interrupt_handler, const SessionRefs& session) {
    const std::vector<_ToolCall>& calls = *message.tool_calls;
    Json records = Json::array();
    for (const _ToolCall& call : calls) records.push_back(tool_call_record(call));

    Json assistant = Json::object();
    assistant["role"] = "assistant";
    assistant["content"] = message.content;
    assistant["tool_calls"] = records;
    assistant["reasoning_content"] =
        thinking_viewer.thinking_content.empty() ? std::string("Executing tool call.") : thinking_viewer.thinking_content;
    messages.push_back(assistant);
    if (session.can_save()) {
        Json stored = Json::object();
        stored["role"] = "assistant";
        stored["content"] = message.content;
        stored["tool_calls"] = records;
        save(session, stored);
    }

    const std::vector<std::size_t> to_run = _display_tool_calls(calls);
    std::size_t next = 0;
    for (std::size_t index = 0; index < calls.size(); ++index) {
        if (next < to_run.size() && to_run[next] == index) {
            ++next;
            _execute_single_tool(calls[index], messages, interrupt_handler, todo_manager, session);
            continue;
        }
        // Strict endpoints reject a call id that no tool message answers, so a
        // skipped repeat gets an answer of its own.
        Json skipped = Json::object();
        skipped["success"] = false;
        skipped["error"] = "Skipped: this call repeats an earlier call of the same reply with the same arguments";
        Json answer = tool_message(calls[index].id, calls[index].function.name, skipped);
        messages.push_back(answer);
        if (session.can_save()) save(session, answer);
    }
}

std::vector<std::size_t> InteractiveChatAgent::_display_tool_calls(const std::vector<_ToolCall>& tool_calls) {
    std::vector<std::size_t> indices;
    std::unordered_set<std::string> seen;
    for (std::size_t index = 0; index < tool_calls.size(); ++index) {
        const std::string name = tool_calls[index].function.name;
        const Json args = _parse_tool_args(tool_calls[index].function.arguments);
        std::string signature = name;
        signature += '\0';
        signature += common::dumps_sorted(args);
        if (!seen.insert(signature).second) {
            view().print_tool_call(name, theme().MUTED + "[skipped duplicate]" + theme().RESET);
            continue;
        }
        view().print_tool_call(name, _tool_call_summary(name, args));
        indices.push_back(index);
    }
    return indices;
}

void InteractiveChatAgent::_execute_single_tool(const _ToolCall& tool_call, Json& messages,
                                                InterruptHandler& interrupt_handler, tools::TodoManager& todo_manager,
                                                const SessionRefs& session) {
    const std::string tool_name = tool_call.function.name;
    const Json args = _parse_tool_args(tool_call.function.arguments);

    Json context = Json::object();
    context["session_id"] = optional_text(session.session_id);
    context["tool_name"] = tool_name;
    context["tool_args"] = args;
    const extensions::HookResult pre = run_event_hook(extensions::HOOK_PRE_TOOL_USE, context, session);

    // A delegated batch runs the same hooks around each of its tool calls.
    if (tool_name == "delegate_to_swarm") tools::set_current_session({session.session_id, session.project_path});

    Json result;
    if (pre.decision == "block") {
        const std::string reason = pre.reason && !pre.reason->empty() ? *pre.reason : "Blocked by PreToolUse hook";
        print("\n[HOOK BLOCKED] " + tool_name + ": " + reason);
        result = Json::object();
        result["success"] = false;
        result["error"] = "Tool blocked by hook: " + reason;
    } else {
        const bool show_spinner = is_slow_tool(tool_name);
        if (show_spinner) view().start_spinner("Running " + tool_name + "...");
        try {
            result = interrupt_handler.run([&] {
                if (!args.is_object()) {
                    throw std::invalid_argument("Tool arguments must be a JSON object, got: " +
                                                common::cp_prefix(common::dumps(args), 100));
                }
                return tools::execute_tool(tool_name, args);
            });
        } catch (const UserInterrupt&) {
            if (show_spinner) view().stop_spinner();
            throw;
        } catch (const std::exception& failure) {
            const std::string text = failure.what();
            print("\n[TOOL ERROR] " + tool_name + ": " + common::cp_prefix(text, 200));
            result = Json::object();
            result["success"] = false;
            result["error"] = "Tool execution failed: " + text;
        }
        if (show_spinner) view().stop_spinner();
    }

    context["tool_result"] = result;
    run_event_hook(extensions::HOOK_POST_TOOL_USE, context, session);

    const bool succeeded = result.is_object() && result.value("success", false) == true;
    if (succeeded && tool_name == "analyze_image") {
        const std::string answer = result.contains("answer") ? common::str_of(result["answer"]) : "";
        if (!answer.empty()) view().print_tool_result_panel("Vision Analysis", answer);
    } else if (succeeded && tool_name == "todo_write") {
        const Json todos = result.contains("todos") ? result["todos"] : Json::array();
        if (todos.is_array() && !todos.empty()) {
            todo_manager.update_todos(todos);
            view().print_todo_list(todos);
        }
    } else if (succeeded && tool_name == "delegate_to_swarm") {
        const Json failed = result.contains("failed") ? result["failed"] : Json(0);
        if (failed.is_number() && failed.get<double>() > 0) {
            const Json results = result.contains("results") ? result["results"] : Json::object();
            if (results.is_object()) {
                for (auto it = results.begin(); it != results.end(); ++it) {
                    const Json& entry = it.value();
                    if (entry.is_object() && entry.value("success", Json(false)) == Json(true)) continue;
                    const std::string error = entry.is_object() && entry.contains("error")
                                                  ? common::str_of(entry["error"])
                                                  : "unknown error";
                    print("  " + theme().ERROR + "✗" + theme().RESET + " " + it.key() + ": " + error);
                }
            }
            print("");
        }
    }

    Json message = tool_message(tool_call.id, tool_name, result);
    messages.push_back(message);
    if (session.can_save()) save(session, message);
}

// ---- text answers and user input ------------------------------------------------------

std::pair<bool, std::string> InteractiveChatAgent::_handle_text_response(const _Message& message, Json& messages,
                                                                         int turn_count,
                                                                         const SessionRefs& session) {
    const std::string& text = message.content;
    if (common::strip(text).empty()) {
        view().print_error_panel("Empty Response",
                                 "The model returned no content after all retry attempts.\nThis is usually a "
                                 "transient API issue.\n\nType 'y' to retry, or anything else to exit.");
        try {
            const std::optional<std::string> answer = read_plain_line("  Continue? ");
            if (answer && common::to_lower(common::strip(*answer)) == "y") return {true, "user_input"};
        } catch (const UserInterrupt&) {
            common::clear_interrupt();
        } catch (const ui::EndOfInput&) {
        }
        return {false, "completed_empty_response"};
    }

    messages.push_back(assistant_message(text));
    if (session.can_save()) {
        save(session, messages.back());
        if (messages.size() == 2) start_title_thread(session);
    }
    print("");

    Json context = Json::object();
    context["session_id"] = optional_text(session.session_id);
    context["project_path"] = optional_text(session.project_path);
    context["last_response"] = common::cp_prefix(text, 2000);
    context["turn_count"] = turn_count;
    context["messages_count"] = messages.size();
    const extensions::HookResult stop = run_event_hook(extensions::HOOK_STOP, context, session);
    if (stop.decision == "block") {
        const std::string reason =
            stop.reason && !stop.reason->empty() ? *stop.reason : "Stop hook requested continuation";
        print("\n[HOOK] " + reason + "\n");
        messages.push_back(user_message(reason));
        if (session.can_save()) save(session, messages.back());
        return {true, "hook_continue"};
    }
    return {true, "user_input"};
}

void InteractiveChatAgent::start_title_thread(const SessionRefs& session) {
    if (!generate_title) return;
    const Json entries = session.history_manager->get_all_sessions(session.project());
    for (const Json& entry : entries) {
        if (!entry.is_object() || entry.value("id", Json()) != Json(session.session())) continue;
        if (common::is_truthy(entry.value("title", Json()))) return;
        // The store locks each rewrite of the project's metadata, so the title
        // cannot interleave with the saves of the main thread.
        std::thread([store = session.history_manager, project = session.project(), id = session.session(),
                     generate = generate_title] {
            try {
                const std::string title = generate(*store, project, id);
                store->update_session_title(project, id, title);
            } catch (...) {
            }
        }).detach();
        return;
    }
}

std::string InteractiveChatAgent::_get_user_input(Json& messages, ui::PasteBuffer& paste_buffer,
                                                  ThinkingViewer& thinking_viewer,
                                                  extensions::HooksManager& hooks_manager,
                                                  const SessionRefs& session) {
    hooks_manager.reset_stop_hook_flag();
    std::string text;
    for (;;) {
        text = common::strip(read_user_input(paste_buffer));
        if (text == "\x0f") {
            print(theme().MUTED + "(Use '/thinking' to view thinking content)" + theme().RESET + "\n");
            continue;
        }
        if (text.empty()) {
            print("(Please provide input or type 'done' to exit)\n");
            continue;
        }
        break;
    }
    if (is_end_word(common::to_lower(text))) {
        print("\n" + theme().DIM + "Goodbye!" + theme().RESET);
        return "exit";
    }
    if (text == "/thinking") {
        thinking_viewer.show(print);
        return "continue";
    }
    const std::string final_text = ui::get_final_input(text, paste_buffer);
    if (common::strip(final_text).empty()) {
        print("[WARNING] Empty input after expansion - skipping");
        return "continue";
    }
    messages.push_back(user_message(final_text));
    if (session.can_save()) save(session, messages.back());
    return "ok";
}

bool InteractiveChatAgent::_should_stop(int turn_count, const Json& messages) const {
    if (turn_count >= max_turns) {
        print("\n[MAX TURNS REACHED] Stopping after " + std::to_string(turn_count) + " turns");
        return true;
    }
    if (!messages.empty() && messages.back().is_object() && messages.back().value("role", Json()) == Json("user")) {
        const Json& content = messages.back().value("content", Json(""));
        const std::string lowered = common::to_lower(common::strip(content.is_string() ? content.get<std::string>() : ""));
        for (const char* word : {"done", "exit", "quit", "stop"}) {
            if (lowered == word) {
                print("\n[USER SIGNALLED DONE]");
                return true;
            }
        }
    }
    return false;
}

// ---- compaction and repair ----------------------------------------------------------------

// Compacts the list, and when that leaves it as large as ever (too few messages
// to summarise, or no summary) shortens its long tool results, so the next
// request is not the same oversized one again. `changed` says whether anything
// was done; `saveable` whether the result may replace the stored session.
Json InteractiveChatAgent::compacted_list(const Json& messages, bool& changed, bool& saveable) {
    bool summary_failed = false;
    Json compacted = compaction.compact_conversation(messages, kKeepRecent, summary_failed);
    const bool unchanged = compacted == messages;
    if ((unchanged || summary_failed) && compaction.truncate_tool_results && compaction.should_compact(compacted)) {
        compacted = compaction.truncate_tool_results(compacted);
    }
    changed = compacted != messages;
    saveable = changed && !summary_failed;
    return compacted;
}

void InteractiveChatAgent::_maybe_compact(Json& messages, int turn_count, const SessionRefs& session) {
    if (!compaction.should_compact) return;
    if (compaction.should_compact(messages)) {
        print("\n" + compaction.format_context_warning(compaction.get_context_percentage(messages)));
        bool changed = false;
        bool saveable = false;
        Json compacted = compacted_list(messages, changed, saveable);
        // Without a summary the file would lose the older messages for nothing.
        if (session.can_save() && saveable) {
            session.history_manager->save_compacted_session(session.project(), session.session(), compacted);
        }
        if (changed) print("  " + theme().COMPACT_DIM + "Compacted — continuing..." + theme().RESET + "\n");
        messages = std::move(compacted);
        return;
    }
    if (turn_count % 5 == 0 && (!compaction.gauge_may_show || compaction.gauge_may_show(messages))) {
        const double fraction = compaction.get_context_percentage(messages);
        if (fraction > 0.5) print(compaction.format_context_warning(fraction));
    }
}

Json InteractiveChatAgent::_compact_session(const Json& messages, engine::SharedStore* shared) {
    print("\n" + compaction.format_context_warning(compaction.get_context_percentage(messages)));
    bool changed = false;
    bool saveable = false;
    Json compacted = compacted_list(messages, changed, saveable);
    if (shared && saveable) {
        const SessionRefs session = SessionRefs::from(*shared);
        if (session.can_save() && session.project_path && !session.project_path->empty()) {
            session.history_manager->save_compacted_session(session.project(), session.session(), compacted);
        }
    }
    if (changed) {
        print("  " + theme().COMPACT_DIM + "Compacted to " + std::to_string(compacted.size()) + " messages" +
              theme().RESET + "\n");
    }
    return compacted;
}

Json InteractiveChatAgent::_clean_incomplete_tool_calls(const Json& messages) const {
    return clean_incomplete_tool_calls(messages, print);
}

void InteractiveChatAgent::save(const SessionRefs& session, const Json& message) const {
    session.history_manager->save_message(session.project(), session.session(), message);
}

// ---- plain line input ---------------------------------------------------------------------

std::optional<std::string> read_terminal_line(const std::string& prompt) {
    ui::stdout_gate().write(prompt);
    InterruptHandler guard;
    return guard.run([&]() -> std::optional<std::string> {
        std::string line;
        bool got_any = false;
        for (;;) {
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {common::interrupt_fd(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            common::check_interrupt("User interrupted");
            if (ready < 0) continue;
            if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
            char c = 0;
            const ssize_t n = ::read(STDIN_FILENO, &c, 1);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) return got_any ? std::optional<std::string>(ui::without_terminal_answers(line)) : std::nullopt;
            got_any = true;
            if (c == '\n') return ui::without_terminal_answers(line);
            line += c;
        }
    });
}

}  // namespace vantu::agent
