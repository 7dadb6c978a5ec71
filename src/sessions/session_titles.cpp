/*
 * Names stored sessions by turning their opening records into a short transcript, sending it to
 * the model in one request and cleaning up the reply. The title and summary calls share that path
 * through transcript_of and ask_model, and a Naming constant carries what differs between them.
 * The background call first picks the rows worth naming, then runs the summary path on them one by
 * one in a detached thread and merges what it gets into the store. That thread works on its own
 * copies of the store, rows and settings, and reports back through a future.
 */
#include "sessions/session_titles.hpp"

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/interrupt.hpp"
#include "common/json_text.hpp"
#include "common/printed_form.hpp"
#include "common/project_folders.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "engine/config.hpp"
#include "llm/chat_completions_client.hpp"
#include "llm/chat_message.hpp"
#include "sessions/history_manager.hpp"
#include "sessions/session_display.hpp"
#include "ui/terminal.hpp"

namespace vantu::sessions {
namespace {

constexpr std::string_view kTitleEdgeChars = "\"'.,!?";
constexpr std::size_t kMaxBackgroundTitles = 5;

// How one of the two requests reads the session and asks the model.
struct Naming {
    std::size_t records;        // records considered, counted before any is skipped
    std::size_t content_chars;  // characters of content per transcript line
    bool user_and_assistant_only;
    const char* prompt;
    const char* user_suffix;  // after the transcript in the user message
    int max_tokens;
    double temperature;
};

// The title request ends in "Title:" so that the model completes it, while the summary prompt
// spells out its own reply format and needs no suffix.
constexpr Naming kTitleNaming{5, 200, false, kTitlePrompt, "\n\nTitle:", 20, 0.7};
constexpr Naming kSummaryNaming{8, 300, true, kSummaryPrompt, "", 100, 0.3};

// The transcript of the session's first records; nullopt when it holds too little to name.
std::optional<std::string> transcript_of(const HistoryManager& store, const std::string& project_path,
                                         const std::string& session_id, const Naming& naming) {
    const Json records = store.load_session(project_path, session_id, false);
    // Counts every record, even those the loop below would skip.
    if (!records.is_array() || records.size() < 2) return std::nullopt;
    std::string transcript;
    // Skipped records still use up their place: if three of a summary's first eight records have
    // other roles, at most five lines go out and no later record fills the gap.
    const std::size_t considered = std::min(records.size(), naming.records);
    for (std::size_t i = 0; i < considered; ++i) {
        const Json& record = records[i];
        if (!record.is_object()) continue;
        const auto role_member = record.find("role");
        // A record without a role stays in a title transcript as "unknown" but is dropped from a
        // summary, which takes two roles only.
        const std::string role = role_member == record.end() ? "unknown" : common::str_of(*role_member);
        const auto content = record.find("content");
        if (content == record.end() || !common::is_truthy(*content)) continue;
        if (naming.user_and_assistant_only && role != "user" && role != "assistant") continue;
        transcript += role + ": " + common::cp_prefix(common::str_of(*content), naming.content_chars) + "\n";
    }
    if (common::strip(transcript).empty()) return std::nullopt;
    return transcript;
}

// Returns a reference into one of its two arguments, so both must outlive its use. `loaded` is
// filled only when no settings were given, and loading may throw.
const TitleSettings& resolved(const std::optional<TitleSettings>& given, std::optional<TitleSettings>& loaded) {
    if (given) return *given;
    loaded = title_settings();
    return *loaded;
}

// Sends the naming request and returns the reply's text with white space stripped.
std::string ask_model(const std::string& transcript, const Naming& naming, const llm::ChatCompletionsClient* llm_client,
                      const std::optional<TitleSettings>& given) {
    std::optional<TitleSettings> loaded;
    const TitleSettings& settings = resolved(given, loaded);
    std::optional<llm::ChatCompletionsClient> own_client;
    // A client made here lives in own_client until the function returns, which keeps the pointer
    // good for the request. Without a usable key make_title_client throws and nothing is sent.
    if (!llm_client) llm_client = &own_client.emplace(make_title_client(settings));
    llm::CompletionRequest request;
    request.model = settings.model;
    request.messages = {llm::ChatMessage::system(naming.prompt),
                        llm::ChatMessage::user("Conversation:\n" + transcript + naming.user_suffix)};
    request.max_tokens = naming.max_tokens;
    request.temperature = naming.temperature;
    std::optional<llm::ChatMessage> reply;
    try {
        reply = llm_client->create(request);
    } catch (const llm::InvalidReply&) {
        // Handled below with a reply that holds no text.
    }
    // An invalid reply and one whose content is not a string end in the same error; other failures
    // of the request pass straight through to the caller.
    if (!reply || !reply->content.is_string()) throw std::runtime_error("The reply holds no text");
    return common::strip(reply->text());
}

// The rows the background thread names: untitled, with something to name, at most five.
std::vector<SessionRow> title_candidates(const std::vector<SessionRow>& sessions) {
    std::vector<SessionRow> chosen;
    for (const SessionRow& row : sessions) {
        const std::optional<std::string>& title = row.session.title;
        if (title && !is_placeholder_title(Json(*title))) continue;
        // A row without a count is taken as empty and passed over.
        if (row.session.message_count.value_or(0) < 2) continue;
        chosen.push_back(row);
        // The cap counts chosen rows, not examined ones, so titled rows at the top of the list do
        // not use it up.
        if (chosen.size() == kMaxBackgroundTitles) break;
    }
    return chosen;
}

void name_row(const HistoryManager& store, const SessionRow& row, const llm::ChatCompletionsClient& client,
              const TitleSettings& settings) {
    const std::string& project_path = row.project_path;
    const std::string& session_id = row.session.id;
    const common::FolderOfProject folder(project_path, row.project_id);
    const SessionSummary summary = generate_session_summary(store, project_path, session_id, &client, settings);
    // This title also stands for a failed request or a reply without a title. Nothing is written
    // then, not even a description that did arrive, and the row keeps its stored fields.
    if (summary.title.empty() || summary.title == "Untitled session") return;
    store.update_session_metadata_fields(project_path, session_id,
                                         Json{{"title", summary.title}, {"description", summary.description}});
}

void name_rows(const HistoryManager& store, const std::vector<SessionRow>& rows,
               const std::optional<TitleSettings>& given) {
    std::optional<TitleSettings> loaded;
    const TitleSettings& settings = resolved(given, loaded);
    const std::optional<std::string> key = settings.api_key ? settings.api_key() : std::nullopt;
    // Leaves before a client is built, as make_title_client would throw in the same case.
    if ((!key || key->empty()) && !settings.self_hosted) return;
    const llm::ChatCompletionsClient client = make_title_client(settings);
    for (const SessionRow& row : rows) {
        // The try sits inside the loop so that one failing session does not end the run. A
        // UserInterrupt is not caught here and does end it.
        try {
            name_row(store, row, client, settings);
        } catch (const std::exception&) {
            // This session stays as it was; the others are still named.
        }
    }
}

}  // namespace

TitleSettings title_settings() {
    const engine::Settings& settings = engine::settings();
    return TitleSettings{settings.SWARM_BASE_URL, settings.SWARM_MODEL, settings.USE_SELF_HOSTED,
                         [] { return engine::get_ferrolt_api_key(); }};
}

llm::ChatCompletionsClient make_title_client(const TitleSettings& settings) {
    std::optional<std::string> key = settings.api_key ? settings.api_key() : std::nullopt;
    // An empty key counts as no key. A real key is used even in self-hosted mode; the placeholder
    // only fills in for a missing one.
    const bool has_key = key && !key->empty();
    if (!has_key && !settings.self_hosted) throw std::runtime_error("Not authenticated. Run 'vantu login' first.");
    return llm::ChatCompletionsClient(settings.base_url,
                                      has_key ? *key : std::string(engine::kSelfHostedPlaceholderKey));
}

std::string clean_title_reply(const std::string& reply) {
    std::string title = common::strip_chars(common::strip(reply), kTitleEdgeChars);
    // Lengths are in characters: 60 pass unchanged, while 61 become the first 57 plus three dots,
    // 60 again.
    if (common::cp_length(title) > 60) title = common::cp_prefix(title, 57) + "...";
    return title.empty() ? "Untitled session" : title;
}

SessionSummary parse_summary_reply(const std::string& reply) {
    SessionSummary summary{"Untitled session", ""};
    for (const std::string& raw : common::split_lines_lf(common::strip(reply))) {
        const std::string piece = common::strip(raw);
        const std::string upper = common::to_upper(piece);
        // The label is matched on the upper-case copy, so "title: Fix login" counts too, but the
        // text is cut from the original piece and keeps its case. The 6 and 5 are the lengths of
        // the labels. Lines with neither label are ignored, and a repeated label overwrites the
        // earlier value.
        if (common::starts_with(upper, "TITLE:")) {
            const std::string title = common::strip_chars(common::strip(common::cp_slice(piece, 6)), kTitleEdgeChars);
            summary.title = common::cp_prefix(title, 60);
        } else if (common::starts_with(upper, "DESC:")) {
            // Only quotes are stripped here, so the full stop that ends a sentence stays.
            const std::string description = common::strip_chars(common::strip(common::cp_slice(piece, 5)), "\"'");
            summary.description = common::cp_prefix(description, 200);
        }
    }
    // A "TITLE:" line with nothing after it has overwritten the default set above.
    if (summary.title.empty()) summary.title = "Untitled session";
    return summary;
}

std::string generate_session_title(const HistoryManager& history_manager, const std::string& project_path,
                                   const std::string& session_id, const llm::ChatCompletionsClient* llm_client,
                                   const std::optional<TitleSettings>& settings) {
    // Stays outside the try, so a session that cannot be loaded throws to the caller instead of
    // coming back as "Untitled session".
    const auto transcript = transcript_of(history_manager, project_path, session_id, kTitleNaming);
    if (!transcript) return "New session";
    try {
        return clean_title_reply(ask_model(*transcript, kTitleNaming, llm_client, settings));
    } catch (const std::exception& failure) {
        ui::print_out("Warning: Could not generate title: " + common::terminal_safe(failure.what()) + "\n");
        return "Untitled session";
    }
}

SessionSummary generate_session_summary(const HistoryManager& history_manager, const std::string& project_path,
                                        const std::string& session_id, const llm::ChatCompletionsClient* llm_client,
                                        const std::optional<TitleSettings>& settings) {
    const auto transcript = transcript_of(history_manager, project_path, session_id, kSummaryNaming);
    if (!transcript) return {"New session", ""};
    try {
        return parse_summary_reply(ask_model(*transcript, kSummaryNaming, llm_client, settings));
    } catch (const std::exception&) {
        return {"Untitled session", ""};
    }
}

std::shared_future<void> generate_titles_background(const HistoryManager& history_manager,
                                                    const std::vector<SessionRow>& sessions,
                                                    const std::optional<TitleSettings>& settings) {
    std::vector<SessionRow> rows = title_candidates(sessions);
    // The future returned here has no shared state, so callers must check valid() before waiting
    // on it.
    if (rows.empty()) return {};
    // Shared because the detached thread uses the promise after this function has returned, and
    // because set_value cannot be called on a promise captured by value in a lambda that is not
    // mutable.
    auto finished = std::make_shared<std::promise<void>>();
    std::shared_future<void> done = finished->get_future().share();
    // The thread keeps its own copy of the store (three paths), so the caller's may go away.
    std::thread([store = history_manager, rows = std::move(rows), settings, finished] {
        // An exception leaving the thread's function would terminate the process.
        try {
            name_rows(store, rows, settings);
        } catch (const std::exception&) {
            // Configuration, key or client failure: nothing is named this time.
        } catch (const common::UserInterrupt&) {
            // The request noticed the user's Ctrl+C, which belongs to the main thread: hand it back.
            common::request_interrupt();
        }
        // Reached after success and after either handler, so a waiter is released in each case;
        // the future does not tell whether anything was named.
        finished->set_value();
    }).detach();
    return done;
}

}  // namespace vantu::sessions
