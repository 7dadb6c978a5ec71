/*
 * Chooses between web mode and a terminal conversation, then carries that conversation from its
 * first message to an exit status. The order is fixed: settle which session is meant, hold its
 * lock, obtain a task, record the start of a new session, then run the agent flow once. A shared
 * store carries the task, session id, project path, history and resume flag into the flow and
 * brings the outcome back. The preview of a resumed session is read separately from the tail of
 * its file, and a failure there does not stop the launch.
 */
#include "cli/launch.hpp"

#include <nlohmann/json.hpp>

#include "agent/flow.hpp"
#include "cli/banner.hpp"
#include "cli/first_run.hpp"
#include "cli/not_in_build.hpp"
#include "cli/output.hpp"
#include "cli/web_mode.hpp"
#include "common/file_reader.hpp"
#include "common/hashing.hpp"
#include "common/interrupt.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "engine/nodeflow.hpp"
#include "sessions/history_manager.hpp"
#include "sessions/mirror_listener.hpp"
#include "sessions/session_display.hpp"
#include "sessions/session_lock.hpp"
#include "ui/input_field.hpp"
#include "ui/paste_handler.hpp"
#include "ui/theme.hpp"

namespace vantu::cli {

namespace {

// Scans the project's whole listing for the id; nullopt means the listing does not hold it, which
// callers treat as missing details, not as a failure.
std::optional<sessions::SessionEntry> session_entry(const sessions::HistoryManager& history,
                                                    const std::string& project_path, const std::string& session_id) {
    for (sessions::SessionEntry& entry : history.get_all_sessions(project_path)) {
        if (entry.id == session_id) return std::move(entry);
    }
    return std::nullopt;
}

// The resume lines of --continue; the id of the latest session, if any.
std::optional<std::string> announce_latest_session(const sessions::HistoryManager& history,
                                                   const std::string& current_dir) {
    std::optional<std::string> latest = history.get_latest_session(current_dir);
    if (!latest) return std::nullopt;
    // Only the heading depends on the entry. When the listing lacks it, the id is still returned
    // and the session is resumed without these lines.
    if (std::optional<sessions::SessionEntry> entry = session_entry(history, current_dir, *latest)) {
        out_line("\nResuming session: " + common::terminal_safe_line(entry->title.value_or("Untitled")));
        out_line("   Messages: " + sessions::count_text(entry->message_count));
        out_line(repeated("=", 60) + "\n");
    }
    return latest;
}

void show_resume_preview(const sessions::HistoryManager& history, const std::string& project_path,
                         const std::string& session_id) {
    try {
        const auto file = history.get_project_dir(project_path) / (session_id + ".jsonl");
        std::vector<PreviewMessage> messages = read_preview_messages(file);
        if (messages.empty()) return;
        // The question mark stays when the session is not listed or its entry carries no message
        // count.
        std::string count = "?";
        if (std::optional<sessions::SessionEntry> entry = session_entry(history, project_path, session_id))
            if (entry->message_count) count = std::to_string(*entry->message_count);
        out(preview_text(messages, count, ui::palette()));
    } catch (const std::exception&) {
        // The preview is a courtesy; the conversation goes on without it.
    }
}

// A null result means the session was refused and the user has already been told, so callers only
// have to return status 1. The lock lasts as long as the returned pointer, which must therefore
// outlive the run.
std::unique_ptr<sessions::SessionLock> claim_session(const sessions::HistoryManager& history,
                                                     const std::string& project_path, const std::string& session_id) {
    pid_t holder = 0;
    std::unique_ptr<sessions::SessionLock> claim = history.claim_session(project_path, session_id, &holder);
    if (!claim) out_line("\n[ERROR] " + sessions::open_elsewhere_text(holder));
    return claim;
}

struct FirstMessage {
    std::optional<std::string> task;  // none: the user left at the prompt
};

FirstMessage ask_first_message() {
    // One buffer serves both prompts, because the final message is put together from the answer
    // and this buffer.
    ui::PasteBuffer paste_buffer;
    try {
        std::string answer = common::strip(ui::smart_input("You", &paste_buffer, true));
        // Help is offered once: after it the prompt comes back, and a second "help" is taken as
        // the message itself.
        if (common::to_lower(answer) == "help") {
            print_help();
            out_line();
            answer = common::strip(ui::smart_input("You", &paste_buffer, true));
        }
        if (answer.empty()) {
            out_line("Exiting.");
            return {};
        }
        return {ui::get_final_input(answer, paste_buffer)};
    } catch (const common::UserInterrupt&) {
    } catch (const ui::EndOfInput&) {}
    // An interrupt and the end of input both arrive here and count as leaving, so the caller sees
    // no task and ends with status 0.
    out_line("\nExiting.");
    return {};
}

}  // namespace

std::optional<std::string> initial_task_from(const std::vector<std::string>& unknown) {
    for (const std::string& argument : unknown) {
        // Only the first match counts, and a single dash does not qualify: from {"-x", "--fix the
        // tests", "--more"} the task is "fix the tests".
        if (argument.rfind("--", 0) == 0) return argument.substr(2);
    }
    return std::nullopt;
}

int start_repl(const Options& args, const std::vector<std::string>& unknown,
               const std::shared_ptr<sessions::HistoryManager>& history, const std::string& current_dir,
               bool first_run_handled) {
    if (args.wants_web_mode()) {
        // With --tunnel alone, or together with --host 0, no usable port was given and the default
        // 8000 is taken.
        const long long port = args.host && *args.host != 0 ? *args.host : kDefaultWebPort;
        return start_web_mode(port, args.tunnel, current_dir);
    }
    if (!first_run_handled) print_banner();
    check_tool_availability();

    std::optional<std::string> resume_target;
    // --new wins over --continue when both are given.
    if (args.continue_session && !args.new_) resume_target = announce_latest_session(*history, current_dir);

    // The resume flag follows the session found, not the option, so --continue in a folder without
    // sessions starts a new conversation.
    return start_agent_session(current_dir, resume_target, initial_task_from(unknown), resume_target.has_value());
}

// Both optional arguments may also be empty strings, which count as absent. An early return
// releases whatever claim is held, since the lock is owned by a local.
int start_agent_session(const std::string& project_path, const std::optional<std::string>& asked_session_id,
                        const std::optional<std::string>& initial_task, bool asked_resume) {
    auto history = std::make_shared<sessions::HistoryManager>(&sessions::account_mirror_listener());
    std::optional<std::string> session_id = asked_session_id;
    bool resume = asked_resume;
    if (session_id && !session_id->empty() && history->session_file_is_link(project_path, *session_id)) {
        // Its records would go wherever the link leads: the conversation starts anew instead.
        const auto file = history->get_project_dir(project_path) / (*session_id + ".jsonl");
        out_line("\n⚠ The session file " + common::terminal_safe_line(file.string()) +
                 " is a symbolic link; vantu does not write through links, so this session cannot be resumed. "
                 "A new session is started.");
        // Clearing the id and the flag together sends the rest of the function down the path of a
        // new session: first prompt, fresh id, new record.
        session_id.reset();
        resume = false;
    }
    const bool has_id = session_id && !session_id->empty();
    const bool has_task = initial_task && !initial_task->empty();

    // Held until the conversation ends, so no second vantu appends to the same file.
    std::unique_ptr<sessions::SessionLock> claim;
    // A known session is claimed before the preview and the prompt, so a user whose session is
    // open elsewhere learns it before typing anything.
    if (has_id) {
        claim = claim_session(*history, project_path, *session_id);
        if (!claim) return 1;
    }

    // With a task in hand the conversation goes straight on, so the preview is shown only when the
    // user is about to be asked.
    if (resume && has_id && !has_task) show_resume_preview(*history, project_path, *session_id);

    std::optional<std::string> task = initial_task;
    // A resumed session without a task is not asked here; it enters the flow with an empty task
    // and the resume flag set.
    if (!has_task && !resume) {
        task = ask_first_message().task;
        if (!task) return 0;
    }
    if (!resume) out_line(common::terminal_safe_line(project_path) + "\n");

    const std::string id = has_id ? *session_id : common::uuid4();
    // A fresh id is claimed only now, after the first message, so leaving at the prompt leaves no
    // claim behind. A session named by the caller already holds its claim.
    if (!claim) {
        claim = claim_session(*history, project_path, id);
        if (!claim) return 1;
    }
    // This comes after the claim, so the start is recorded only by the process that holds the
    // session. A resumed session keeps the start it has.
    if (!resume) history->start_session(project_path, id, std::string("vantu"));

    std::shared_ptr<engine::Flow> flow = agent::create_vantu_agent();
    engine::SharedStore shared;
    shared.set("task", task.value_or(""));
    shared.set("session_id", id);
    shared.set("project_path", project_path);
    // The store receives the shared pointer, so the flow works with the same history object that
    // made the claim and recorded the start.
    shared.set("history_manager", history);
    shared.set("resume", resume);

    try {
        flow->run(shared);
    } catch (const common::UserInterrupt&) {
        out_line("\n\n[INTERRUPTED] Session interrupted");
        return 0;
    } catch (const std::exception& error) {
        // The message may carry text from elsewhere, so it is made fit for the terminal once and
        // that form goes to both outputs.
        const std::string shown = common::terminal_safe(error.what());
        out_line("\n\n[ERROR] " + shown);
        err("Error: " + shown + "\n");
        return 1;
    }

    // The pointer is null when the flow set no status. This value decides only the printed line;
    // the exit status comes from conversation_failed.
    const std::string* status = shared.find<std::string>("status");
    if (status && *status == "error") out_line("\n[ERROR] Session ended due to error");
    return agent::conversation_failed(shared) ? 1 : 0;
}

// The limits apply in order: bytes, lines, then messages. Since lines are cut before roles are
// checked, a session whose last 20 lines are mostly other records gives fewer than 6 messages, or
// none.
std::vector<PreviewMessage> read_preview_messages(const std::filesystem::path& session_file) {
    // Through the one reader: a FIFO or device at the session file's name is
    // refused at once, never waited on.
    const common::FileBytes end = common::read_file_end(session_file, kPreviewTailBytes);
    if (end.error != 0) return {};
    const std::string tail = common::strip(common::decode_lossy(end.bytes));
    if (tail.empty()) return {};

    std::vector<std::string> lines;
    for (std::string& line : common::split(tail, "\n")) {
        if (!common::strip(line).empty()) lines.push_back(std::move(line));
    }
    // The newest lines are kept: of 50 lines the first 30 are erased.
    if (lines.size() > kPreviewMaxLines) lines.erase(lines.begin(), lines.end() - kPreviewMaxLines);

    std::vector<PreviewMessage> messages;
    for (const std::string& line : lines) {
        bool parsed = false;
        const Json record = common::try_parse_json(line, &parsed);
        if (!parsed || !record.is_object()) continue;  // the tail often starts inside a record
        auto role = record.find("role");
        auto content = record.find("content");
        // Records with null or empty content have nothing to show and would otherwise take one of
        // the few places.
        if (role == record.end() || !role->is_string() || content == record.end() || !common::is_truthy(*content))
            continue;
        const std::string role_text = role->get<std::string>();
        if (role_text != "user" && role_text != "assistant") continue;
        // Content that is not a plain string, such as a list of parts, is shown in its printed
        // form.
        const std::string text = content->is_string() ? content->get<std::string>() : common::str_of(*content);
        // Line breaks become blanks before the cut, so each message stays on one line. The cut
        // counts code points, not bytes, and so does not split a multibyte character.
        messages.push_back({role_text, common::cp_prefix(common::replace_all(text, "\n", " "), kPreviewMaxChars)});
    }
    // Of 9 messages the first 3 go, leaving the newest 6 in file order.
    if (messages.size() > kPreviewMaxMessages) messages.erase(messages.begin(), messages.end() - kPreviewMaxMessages);
    return messages;
}

// The count arrives as text because it may be "?". Message text is cleaned here, at display, since
// read_preview_messages returns it as stored.
common::StyledText preview_text(const std::vector<PreviewMessage>& messages, const std::string& message_count,
                                const ui::Palette& palette) {
    const common::StyledText rule_line = "  " + palette.MUTED(repeated("─", 56)) + "\n";
    common::StyledText text = rule_line + "  " +
                              palette.MUTED("Resuming (" + message_count + " messages) — last exchanges:") + "\n" +
                              rule_line;
    for (const PreviewMessage& message : messages) {
        const bool user = message.role == "user";
        text = text + "  " + (user ? palette.HIGHLIGHT("You:") : palette.ACCENT("Vantu:")) + " " +
               palette.MUTED(common::terminal_safe_line(message.text)) + "\n";
    }
    return text + rule_line + "\n";
}

}  // namespace vantu::cli
