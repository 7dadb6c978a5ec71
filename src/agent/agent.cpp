// The conversation loop: building the agent, prep and post, the turns (a reply,
// then its tool calls or the user's next message), compaction and saving.
#include "agent/agent.hpp"

#include <cxxabi.h>
#include <malloc.h>
#include <cstdlib>
#include <thread>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "agent/session_services.hpp"
#include "common/interrupt.hpp"
#include "common/program_end.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "extensions/hooks.hpp"
#include "sessions/history_manager.hpp"
#include "tools/state.hpp"
#include "tools/todo_manager.hpp"
#include "tools/tools.hpp"
#include "ui/input_field.hpp"
#include "ui/paste_handler.hpp"
#include "ui/terminal_line.hpp"
#include "ui/theme.hpp"

namespace vantu::agent {

using common::UserInterrupt;

namespace {

constexpr int kKeepRecent = 10;
// Compared with the whole stripped, lowercased input: "Done" ends the conversation, "done with
// that" is an ordinary message.
constexpr const char* kEndWords[] = {"done", "exit", "quit", "finish"};

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// typeid on the reference gives the thrown object's own type, not std::exception. __cxa_demangle
// allocates with malloc, so the result is released with free, which accepts the null of a failed
// call; the mangled name is then used instead.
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

}  // namespace

// ---- SessionRefs --------------------------------------------------------------------

SessionRefs SessionRefs::from(engine::SharedStore& shared) {
    // Copies what the store holds at this moment. A missing key leaves its member at the default,
    // and the shared_ptr copy keeps the history manager alive independently of the store.
    SessionRefs refs;
    if (auto* store = shared.find<std::shared_ptr<sessions::HistoryManager>>("history_manager")) {
        refs.history_manager = *store;
    }
    if (auto* id = shared.find<std::string>("session_id")) refs.session_id = *id;
    if (auto* path = shared.find<std::string>("project_path")) refs.project_path = *path;
    if (auto* resume = shared.find<bool>("resume")) refs.resume = *resume;
    return refs;
}

// A session without an id gives hooks an explicit null, so the key is present in the context
// either way.
Json SessionRefs::id_value() const { return optional_text(session_id); }

Json SessionRefs::project_value() const { return optional_text(project_path); }

extensions::HookResult SessionRefs::run_hook(std::string_view event, const Json& context) const {
    return extensions::run_hook(std::string(event), context, project_path);
}

// Only asks whether a hook would match the event and context; nothing is run.
bool SessionRefs::has_hook(std::string_view event, const Json& context) const {
    return !extensions::get_hooks_manager(project_path)->get_hooks_for_event(std::string(event), context).empty();
}

// ---- construction -----------------------------------------------------------------

InteractiveChatAgent::InteractiveChatAgent(int max_turns)
    : InteractiveChatAgent(max_turns, llm::ModelSettings::from_configuration()) {}

// Chooses the model client in a fixed order: self-hosted, then the orchestrator when it is
// available and a key is held, then the swarm endpoint with the user's key. Without self-hosting
// and without a key the first two are skipped and the constructor throws kNotAuthenticated. The
// view is set before the choice because a failed orchestrator is reported through it.
InteractiveChatAgent::InteractiveChatAgent(int max_turns, const llm::ModelSettings& settings, AgentServices services)
    : engine::Node(), max_turns_(max_turns) {
    // The warning below is the first thing the node may show.
    view_ = services.view ? services.view : std::make_shared<RendererView>();
    use_self_hosted_ = settings.use_self_hosted;
    swarm_model_ = settings.swarm_model;
    // Read once. The fallback settings and the swarm client below both use this value, so they
    // cannot end up with different keys.
    const std::optional<std::string> api_key = settings.user_key ? settings.user_key() : std::nullopt;
    const bool has_key = api_key && !api_key->empty();

    if (settings.use_self_hosted) {
        client_ = std::make_shared<llm::OrchestratorClient>(settings);
        orchestrator_type_ = llm::ModelRoute::Swarm;
        // The self-hosted route is marked Swarm although its model name comes from the
        // orchestrator settings.
        current_model_ = settings.orchestrator_model;
    } else if (ORCHESTRATOR_AVAILABLE && has_key) {
        // A failure here is not final: make_shared throws before client_ is assigned, so client_
        // stays null and the swarm fallback below takes over.
        try {
            client_ = std::make_shared<llm::OrchestratorClient>(settings);
            orchestrator_type_ = llm::ModelRoute::Orchestrator;
            current_model_ = settings.orchestrator_model;
        } catch (const std::exception& failure) {
            print("⚠️  Orchestrator init failed: " + common::terminal_safe(failure.what()));
        }
    }
    if (!client_) {
        if (!has_key) throw std::invalid_argument(llm::kNotAuthenticated);
        // The swarm endpoint over the chat-completions protocol, with the user's key.
        llm::ModelSettings fallback = settings;
        // The flags are set explicitly because `fallback` starts as a copy of the caller's
        // settings, and the base URL and model below must go with the user's key rather than the
        // self-hosted route.
        fallback.use_ferrolt_proxy = true;
        fallback.use_self_hosted = false;
        fallback.orchestrator_base_url = settings.swarm_base_url;
        fallback.orchestrator_model = settings.swarm_model;
        fallback.user_key = [api_key] { return api_key; };
        client_ = std::make_shared<llm::OrchestratorClient>(fallback);
        orchestrator_type_ = llm::ModelRoute::Swarm;
        current_model_ = settings.swarm_model;
    }
    // Built on each route, since the default compaction uses it. Self-hosting may have no key, and
    // the placeholder then fills the argument.
    swarm_client_ = std::make_shared<llm::ChatCompletionsClient>(settings.swarm_base_url,
                                                                 has_key ? *api_key : llm::kPlaceholderKey);
    // Last, because the default services capture client_, swarm_client_ and swarm_model_ as they
    // stand at this point.
    bind_services(std::move(services));
}

void InteractiveChatAgent::bind_services(AgentServices services) {
    // A supplied function replaces the default. The default captures the client's shared_ptr by
    // value, so the stream keeps that client alive by itself.
    model_stream_ = services.model_stream
                        ? std::move(services.model_stream)
                        : [model = client_](const llm::Conversation& messages, const Json& tools, double temperature,
                                            int max_tokens) {
                              return model->chat_completion_stream(messages, tools, temperature, max_tokens);
                          };
    read_user_input_ = services.read_user_input ? std::move(services.read_user_input) : [](ui::PasteBuffer& paste) {
        return ui::smart_input("You", &paste, true);
    };
    // The prompt's own guard turns Ctrl+C into the user's interrupt while the line is read.
    read_plain_line_ = services.read_plain_line ? std::move(services.read_plain_line) : [](const std::string& prompt) {
        InterruptHandler guard;
        return guard.run([&] { return ui::read_terminal_line(prompt); });
    };
    tool_definitions_ = services.tool_definitions ? std::move(services.tool_definitions)
                                                  : [] { return tools::build_tool_definitions(); };
    // Replaced as a whole: a member left empty in the supplied set stays empty and is not filled
    // from the defaults. That is why should_compact and truncate_tool_results are tested before
    // use.
    compaction_ = services.compaction ? std::move(*services.compaction)
                                      : default_compaction_services(swarm_client_, swarm_model_);
    // A supplied but empty generator is kept, which turns titles off in start_title_thread; only
    // an absent one selects the default.
    generate_title_ = services.generate_title ? std::move(*services.generate_title) : default_title_generator();
    if (services.clock) clock = services.clock;
}

// ---- prep and post ------------------------------------------------------------------

engine::Value InteractiveChatAgent::prep(engine::SharedStore& shared) {
    PrepResult result;
    if (auto* task = shared.find<std::string>("task")) result.initial_task = *task;
    result.system_prompt = build_system_prompt(SessionRefs::from(shared).project_path);
    // The result carries a bare pointer that exec follows, so the store must outlive the run of
    // this node.
    result.shared = &shared;
    return result;
}

engine::Action InteractiveChatAgent::post(engine::SharedStore& shared, const engine::Value&,
                                          const engine::Value& exec_res) {
    // Throws std::bad_any_cast when the value is not exactly a ConversationResult, before anything
    // is written to the store.
    const auto& result = std::any_cast<const ConversationResult&>(exec_res);
    shared.set("messages", result.messages);
    shared.set("turns", result.turns);
    shared.set("status", result.status);
    shared.set("stream_failed", result.stream_failed);
    print("");
    return std::string("done");
}

llm::Conversation InteractiveChatAgent::initialize_messages(const std::string& initial_task,
                                                            engine::SharedStore& shared) {
    // Gives the list the first turn starts from. A stored session is loaded, repaired, compacted
    // if too large, and only then given the new task, so the task is not summarised away. In other
    // cases the list is the task alone.
    const SessionRefs session = SessionRefs::from(shared);
    if (session.resume && session.history_manager && session.session_id && !session.session_id->empty()) {
        llm::Conversation messages = session.history_manager->load_conversation(session.project(), session.session());
        // Repaired before it is measured, so the size check sees the list that would really be
        // sent.
        messages = drop_incomplete_tool_calls(std::move(messages));
        if (compaction_.should_compact && compaction_.should_compact(messages)) {
            messages = compact_session(std::move(messages), &shared);
        }
        // An empty task adds no message; a resumed run then opens by asking the user.
        if (!initial_task.empty()) messages.push_back(llm::ChatMessage::user(initial_task));
        return messages;
    }
    return {llm::ChatMessage::user(initial_task)};
}

// ---- the turn loop ------------------------------------------------------------------

engine::Value InteractiveChatAgent::exec(const engine::Value& prep_res) {
    // The reference points into `prep_res`, and the conversation keeps it until it ends, so the
    // value must not be replaced meanwhile.
    return run_conversation(std::any_cast<const PrepResult&>(prep_res));
}

// The objects one conversation owns, made in this order when it starts.
struct InteractiveChatAgent::ConversationRun {
    // The initialiser of `state` reads the members `session` and `prep`, not the parameters,
    // because `refs` has been moved from by then. Members are initialised in declaration order, so
    // both must stay declared above `state`.
    ConversationRun(const PrepResult& inputs, SessionRefs refs, llm::Conversation starting_messages, Json tools_sent,
                    std::shared_ptr<extensions::HooksManager> hooks)
        : prep(inputs),
          session(std::move(refs)),
          hooks_manager(std::move(hooks)),
          messages(std::move(starting_messages)),
          tool_list(std::move(tools_sent)),
          // A resumed session without a new task begins by asking the user, not the model.
          state(session.resume && prep.initial_task.empty() ? LoopState::AskUser : LoopState::AskModel) {}

    // Not a copy: it refers to the value exec was given.
    const PrepResult& prep;
    const SessionRefs session;
    std::shared_ptr<extensions::HooksManager> hooks_manager;
    llm::Conversation messages;
    // Fetched once and constant, so each request of the conversation offers the model the same
    // tools.
    const Json tool_list;
    // Counts passes of the loop, including those that only asked the user.
    int turn_count = 0;
    InterruptHandler interrupt_handler;
    EscKeyListener esc_listener;
    ui::PasteBuffer paste_buffer;
    tools::TodoManager todo_manager;
    ThinkingViewer thinking_viewer;
    LoopState state;
    bool stream_failed = false;        // the empty reply that ended the conversation had failed streams
    std::optional<std::string> error;  // the failure that ended it

    // Without the messages, which the conversation hands over once its closing
    // steps have read them.
    ConversationResult result(std::string status, int turns) const {
        ConversationResult ended{{}, turns, std::move(status), error};
        ended.stream_failed = stream_failed;
        return ended;
    }
};

// Prepares the session in a set order: working directory, SessionStart hook, stored messages, the
// new task saved. Then it runs the turns and the closing steps.
ConversationResult InteractiveChatAgent::run_conversation(const PrepResult& prep) {
    engine::SharedStore& shared = *prep.shared;
    const std::string& initial_task = prep.initial_task;
    SessionRefs session = SessionRefs::from(shared);

    if (session.project_path && !session.project_path->empty()) tools::init_session_cwd(*session.project_path);
    std::shared_ptr<extensions::HooksManager> hooks_manager = extensions::get_hooks_manager(session.project_path);
    {
        Json context = Json::object();
        context["session_id"] = session.id_value();
        context["project_path"] = session.project_value();
        context["initial_task"] = initial_task;
        // Runs before the history is loaded, so its context holds the task but no messages. The
        // output is a hook's own text and is made fit for the terminal before it is printed.
        const extensions::HookResult started = session.run_hook(extensions::HOOK_SESSION_START, context);
        if (started.output && !started.output->empty()) print("[Hook] " + common::terminal_safe(*started.output));
    }
    // Must come before the save below. This call already appends the task to the loaded list, so a
    // task saved first would be loaded from the file and appended a second time.
    llm::Conversation messages = initialize_messages(initial_task, shared);
    // A resumed conversation's new task is part of the session like every other message.
    if (!initial_task.empty() && session.can_save()) save(session, llm::ChatMessage::user(initial_task));

    ConversationRun run(prep, std::move(session), std::move(messages), tool_definitions_(), std::move(hooks_manager));
    ConversationResult result;
    try {
        result = run_turns(run);
    } catch (...) {
        // Also run for what the passes do not turn into a state, so the SessionEnd hook is not
        // lost; the exception then continues to the caller.
        closing_steps(run);
        throw;
    }
    closing_steps(run);
    result.messages = std::move(run.messages);
    return result;
}

// One pass per turn, and the state it returns picks the next one. With max_turns_ at 3 the passes
// see turn_count 1, 2 and 3, then the warning is printed and the status is "max_turns". With 0 no
// pass runs and that status comes at once.
ConversationResult InteractiveChatAgent::run_turns(ConversationRun& run) {
    while (run.turn_count < max_turns_) {
        // Once an exit signal came, no turn begins: no request, no prompt.
        common::stop_if_exiting();
        ++run.turn_count;
        run.state = run_pass(run);
        switch (run.state) {
            case LoopState::AskModel:
            case LoopState::AskUser:
                break;
            case LoopState::CompletedByUser:
                return run.result("completed_by_user", run.turn_count);
            case LoopState::CompletedEmptyResponse:
                return run.result("completed_empty_response", run.turn_count);
            case LoopState::Failed:
                return run.result("error", run.turn_count);
        }
    }
    print("\n[WARNING] Reached max turns (" + std::to_string(max_turns_) + ")");
    return run.result("max_turns", max_turns_);
}

// Turns the outcome of a pass, exceptions included, into the next state. The two specific handlers
// stand before std::exception, which would take their cases if those types derive from it.
// Exceptions of other types leave the loop and reach run_conversation.
InteractiveChatAgent::LoopState InteractiveChatAgent::run_pass(ConversationRun& run) {
    try {
        return run.state == LoopState::AskUser ? user_pass(run) : model_pass(run);
    } catch (const UserInterrupt&) {
        return interrupted(run);
    } catch (const ui::EndOfInput&) {
        print("\n" + ui::palette().DIM("Goodbye!"));
        return LoopState::CompletedByUser;
    } catch (const std::exception& failure) {
        return failed(run, failure);
    }
}

InteractiveChatAgent::LoopState InteractiveChatAgent::model_pass(ConversationRun& run) {
    // Before the request, so the list sent is the compacted one.
    maybe_compact(run.messages, run.turn_count, run.session);
    Message reply = stream_response(run.messages, run.prep.system_prompt, run.tool_list, run.esc_listener,
                                    run.interrupt_handler, run.thinking_viewer);
    // A reply with tool calls takes this branch even when its text is blank, so the empty-response
    // question is asked only for replies with neither.
    if (reply.has_tool_calls()) {
        handle_tool_calls(std::move(reply), run.messages, run.thinking_viewer, run.todo_manager, run.interrupt_handler,
                          run.session);
        // The tool results are for the model to read, so the next turn goes straight back to it.
        return LoopState::AskModel;
    }
    switch (handle_text_response(reply, run.messages, run.turn_count, run.session)) {
        case TextReplyOutcome::CompletedEmptyResponse:
            // Recorded only on this path: it tells an empty reply caused by failed streams from
            // one the model really gave.
            run.stream_failed = reply.stream_failed;
            return LoopState::CompletedEmptyResponse;
        case TextReplyOutcome::HookContinue:
            return LoopState::AskModel;
        case TextReplyOutcome::AskUser:
            break;
    }
    // The same pass goes on to the user's next message.
    return user_pass(run);
}

// Entered from run_pass when the state is AskUser, and from model_pass right after a text reply.
// In the second case reply and next message share one turn, so two such exchanges use two turns.
InteractiveChatAgent::LoopState InteractiveChatAgent::user_pass(ConversationRun& run) {
    switch (get_user_input(run.messages, run.paste_buffer, run.thinking_viewer, *run.hooks_manager, run.session)) {
        case UserInputOutcome::Exit:
            return LoopState::CompletedByUser;
        case UserInputOutcome::AskAgain:
            return LoopState::AskUser;
        case UserInputOutcome::Message:
            break;
    }
    return LoopState::AskModel;
}

InteractiveChatAgent::LoopState InteractiveChatAgent::interrupted(ConversationRun& run) {
    // An exit signal interrupts like Ctrl+C, but the program ends instead of the turn.
    common::stop_if_exiting();
    // Cleared before the next prompt, which would otherwise still find the interrupt that has just
    // been handled.
    common::clear_interrupt();
    view_->force_cleanup();
    run.esc_listener.stop();
    print("\n" + ui::palette().DIM("(interrupted)"));
    // An interrupt can fall between a reply's tool calls and their results. Chat-completions
    // services reject a list with unanswered calls, so these are removed before the next request.
    run.messages = drop_incomplete_tool_calls(std::move(run.messages));
    return LoopState::AskUser;
}

// Ends the conversation with status "error". A std::runtime_error with the text "timed out" gives
// the trace line "Error trace: std::runtime_error: timed out".
InteractiveChatAgent::LoopState InteractiveChatAgent::failed(ConversationRun& run, const std::exception& failure) {
    // A failure's text may quote a service's answer word for word.
    const std::string shown = common::terminal_safe(failure.what());
    print("\n[ERROR] " + shown);
    view_->print_error_line("Error trace: " + type_name_of(failure) + ": " + shown);
    // Keeps the raw text, unlike the two printed lines; whoever shows it on a terminal has to
    // clean it first.
    run.error = failure.what();
    return LoopState::Failed;
}

// Called once when the turns end, normally or by an exception, and before the messages are moved
// into the result, because the hook context reports their count.
void InteractiveChatAgent::closing_steps(ConversationRun& run) {
    common::stop_if_exiting();  // no SessionEnd hook once an exit signal ends the program
    run.esc_listener.stop();
    Json context = Json::object();
    context["session_id"] = run.session.id_value();
    context["project_path"] = run.session.project_value();
    context["turn_count"] = run.turn_count;
    context["messages_count"] = run.messages.size();
    run.session.run_hook(extensions::HOOK_SESSION_END, context);
}

// ---- text answers and user input ------------------------------------------------------

TextReplyOutcome InteractiveChatAgent::handle_text_response(const Message& message, llm::Conversation& messages,
                                                            int turn_count, const SessionRefs& session) {
    // Handles a reply without tool calls. A blank one ends the conversation unless the user
    // answers "y"; a text reply is stored and shown to the Stop hook, which may send the model on;
    // otherwise the user is next.
    const std::string& text = message.content;
    // Whitespace alone counts as empty. Such a reply is neither added to the list nor saved.
    if (common::strip(text).empty()) {
        view_->print_error_panel("Empty Response",
                                 "The model returned no content after all retry attempts.\nThis is usually a "
                                 "transient API issue.\n\nType 'y' to retry, or anything else to exit.");
        try {
            const std::optional<std::string> answer = read_plain_line_("  Continue? ");
            // Stripped and lowercased, so " Y " counts as well. No answer, an interrupt and the
            // end of input all fall through to the exit.
            if (answer && common::to_lower(common::strip(*answer)) == "y") return TextReplyOutcome::AskUser;
        } catch (const UserInterrupt&) {
            common::clear_interrupt();
        } catch (const ui::EndOfInput&) {}
        return TextReplyOutcome::CompletedEmptyResponse;
    }

    messages.push_back(llm::ChatMessage::assistant(text));
    if (session.can_save()) {
        save(session, messages.back());
        // Two messages are the task and its first answer, so a longer resumed conversation does
        // not come here again.
        if (messages.size() == 2) start_title_thread(session);
    }
    print("");

    Json context = Json::object();
    context["session_id"] = session.id_value();
    context["project_path"] = session.project_value();
    // Counted in code points, so a long answer is cut to its first 2000 without splitting a UTF-8
    // character.
    context["last_response"] = common::cp_prefix(text, 2000);
    context["turn_count"] = turn_count;
    context["messages_count"] = messages.size();
    const extensions::HookResult stop = session.run_hook(extensions::HOOK_STOP, context);
    // The hook's reason joins the conversation as a user message and is saved like one, so the
    // model answers it in the next turn without the user being asked. The terminal gets a cleaned
    // copy, the model the text as given.
    if (stop.decision == "block") {
        const std::string reason =
            stop.reason && !stop.reason->empty() ? *stop.reason : "Stop hook requested continuation";
        print("\n[HOOK] " + common::terminal_safe(reason) + "\n");
        messages.push_back(llm::ChatMessage::user(reason));
        if (session.can_save()) save(session, messages.back());
        return TextReplyOutcome::HookContinue;
    }
    return TextReplyOutcome::AskUser;
}

// Starts a title only for a session the store lists and that has none yet. The thread is detached
// and may outlive this agent, so it captures copies and a shared_ptr to the store, never `this`.
// The caller must have checked can_save(), because the history manager is used here without a
// test.
void InteractiveChatAgent::start_title_thread(const SessionRefs& session) {
    if (!generate_title_) return;
    for (const sessions::SessionEntry& entry : session.history_manager->get_all_sessions(session.project())) {
        if (entry.id != session.session()) continue;
        if (entry.title && !entry.title->empty()) return;
        // The store locks each rewrite of the project's metadata, so the title
        // cannot interleave with the saves of the main thread.
        std::thread([store = session.history_manager, project = session.project(), id = session.session(),
                     generate = generate_title_] {
            // An exception leaving a thread would terminate the program; a failed title just
            // leaves the session untitled.
            try {
                // This thread reads the stored session in an arena of its own, which
                // cannot reuse what the answer's layout freed; hand that back first.
                ::malloc_trim(0);
                const std::string title = generate(*store, project, id);
                store->update_session_title(project, id, title);
            } catch (...) {}
        }).detach();
        return;
    }
}

UserInputOutcome InteractiveChatAgent::get_user_input(llm::Conversation& messages, ui::PasteBuffer& paste_buffer,
                                                      ThinkingViewer& thinking_viewer,
                                                      extensions::HooksManager& hooks_manager,
                                                      const SessionRefs& session) {
    const ui::Palette& theme = ui::palette();
    // Reset each time the user is asked, so what the Stop hook did in the previous round does not
    // carry over to the answer to this message.
    hooks_manager.reset_stop_hook_flag();
    std::string text;
    // Blank lines and the thinking key are handled inside this loop and cost no turn, whereas
    // AskAgain returns to the turn loop and uses one.
    for (;;) {
        text = common::strip(read_user_input_(paste_buffer));
        // The control character alone, which terminals send for Ctrl+O, gets a hint instead of
        // becoming a message.
        if (text == "\x0f") {
            print(theme.MUTED("(Use '/thinking' to view thinking content)") + "\n");
            continue;
        }
        if (text.empty()) {
            print("(Please provide input or type 'done' to exit)\n");
            continue;
        }
        break;
    }
    // Tested on the line as typed, before pastes are expanded, so pasted content that reads "exit"
    // is sent to the model and does not end the conversation.
    if (is_end_word(common::to_lower(text))) {
        print("\n" + theme.DIM("Goodbye!"));
        return UserInputOutcome::Exit;
    }
    if (text == "/thinking") {
        thinking_viewer.show([this](const common::StyledText& line) { print(line); });
        return UserInputOutcome::AskAgain;
    }
    const std::string final_text = ui::get_final_input(text, paste_buffer);
    // Text that was not blank when typed can still be blank after expansion, hence the second
    // test.
    if (common::strip(final_text).empty()) {
        print("[WARNING] Empty input after expansion - skipping");
        return UserInputOutcome::AskAgain;
    }
    llm::ChatMessage message = llm::ChatMessage::user(final_text);
    // Saved first: a save the user interrupts leaves the message out of the
    // conversation as it left it out of the file.
    if (session.can_save()) save(session, message);
    // From here `message` is empty, so the save has to stand above this line for that reason too.
    messages.push_back(std::move(message));
    return UserInputOutcome::Message;
}

bool InteractiveChatAgent::should_stop(int turn_count, const llm::Conversation& messages) const {
    if (turn_count >= max_turns_) {
        print("\n[MAX TURNS REACHED] Stopping after " + std::to_string(turn_count) + " turns");
        return true;
    }
    if (!messages.empty() && messages.back().is("user")) {
        const std::string lowered = common::to_lower(common::strip(messages.back().text()));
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
std::optional<llm::Conversation> InteractiveChatAgent::compacted_list(const llm::Conversation& messages,
                                                                      bool& saveable) {
    // Tries a summary first and shortens tool results only when that did not help. Callers must
    // have checked that should_compact is set, since it is called here without a test.
    bool summary_failed = false;
    std::optional<llm::Conversation> compacted =
        compaction_.compact_conversation(messages, kKeepRecent, summary_failed);
    // Refers to the summary's result if there is one, else to the input, so the size test and the
    // shortening work on the latest list.
    const llm::Conversation& now = compacted ? *compacted : messages;
    const bool unchanged = !compacted || *compacted == messages;
    // For example, a short list with one huge tool result comes back unchanged and is still too
    // large, so its results are shortened.
    if ((unchanged || summary_failed) && compaction_.truncate_tool_results && compaction_.should_compact(now)) {
        compacted = compaction_.truncate_tool_results(now);
    }
    // A result equal to the input is reported as none, so callers neither print nor save a
    // compaction that changed nothing.
    if (compacted && *compacted == messages) compacted.reset();
    // Shortening alone may be saved; any result after a failed summary is for this run's requests
    // only.
    saveable = compacted && !summary_failed;
    return compacted;
}

// Called before each model request. Either compacts an oversized list or, on turns 5, 10, 15 and
// so on, may show how full the context is.
void InteractiveChatAgent::maybe_compact(llm::Conversation& messages, int turn_count, const SessionRefs& session) {
    if (!compaction_.should_compact) return;
    if (compaction_.should_compact(messages)) {
        print("\n" + compaction_.format_context_warning(compaction_.get_context_percentage(messages)));
        bool saveable = false;
        std::optional<llm::Conversation> compacted = compacted_list(messages, saveable);
        // Nothing could be reduced: the list goes to the model as it is.
        if (!compacted) return;
        // Without a summary the file would lose the older messages for nothing.
        if (session.can_save() && saveable) {
            session.history_manager->save_compacted_session(session.project(), session.session(), *compacted);
        }
        print("  " + ui::palette().COMPACT_DIM("Compacted — continuing...") + "\n");
        // After the save, which still reads the compacted list.
        messages = std::move(*compacted);
        return;
    }
    // An absent gauge_may_show counts as yes.
    if (turn_count % 5 == 0 && (!compaction_.gauge_may_show || compaction_.gauge_may_show(messages))) {
        const double fraction = compaction_.get_context_percentage(messages);
        // Strictly above half: at exactly 0.5 nothing is printed.
        if (fraction > 0.5) print(compaction_.format_context_warning(fraction));
    }
}

// The variant for a session being resumed: it takes the list and returns it, compacted or not.
// With a null `shared` nothing is saved.
llm::Conversation InteractiveChatAgent::compact_session(llm::Conversation messages, engine::SharedStore* shared) {
    print("\n" + compaction_.format_context_warning(compaction_.get_context_percentage(messages)));
    bool saveable = false;
    std::optional<llm::Conversation> compacted = compacted_list(messages, saveable);
    if (!compacted) return messages;
    if (shared && saveable) {
        const SessionRefs session = SessionRefs::from(*shared);
        // Asks for a non-empty project path on top of can_save(), because the call below replaces
        // the stored session under that path.
        if (session.can_save() && session.project_path && !session.project_path->empty()) {
            session.history_manager->save_compacted_session(session.project(), session.session(), *compacted);
        }
    }
    print("  " + ui::palette().COMPACT_DIM("Compacted to " + std::to_string(compacted->size()) + " messages") + "\n");
    // The explicit move matters: returning the dereferenced optional would copy the whole
    // conversation.
    return std::move(*compacted);
}

// Takes the list by value, so callers move theirs in and assign the result back. Notices from the
// cleaning go to the view's printer.
llm::Conversation InteractiveChatAgent::drop_incomplete_tool_calls(llm::Conversation messages) const {
    return clean_incomplete_tool_calls(std::move(messages), AgentView::printer(view_));
}

// Does no check of its own: each caller tests can_save() first, and the history manager is
// dereferenced here directly.
void InteractiveChatAgent::save(const SessionRefs& session, const llm::ChatMessage& message) const {
    session.history_manager->save_message(session.project(), session.session(), message);
}

}  // namespace vantu::agent
