#pragma once
// Names for stored sessions written by the swarm model: a title for a new
// conversation, a title and description for older ones, and the background
// thread that names the untitled sessions a picker lists.
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"
#include "sessions/session_display.hpp"

namespace vantu::llm {
class ChatCompletionsClient;
}

namespace vantu::sessions {

class HistoryManager;

inline constexpr const char* kTitlePrompt =
    "Generate a concise 3-7 word title for this coding conversation. Be specific and descriptive. "
    "Examples: 'Fix authentication bug', 'Add dark mode to dashboard', 'Refactor database queries'. "
    "No quotes or punctuation.";

inline constexpr const char* kSummaryPrompt =
    "Generate a title and description for this coding session.\n"
    "Format your response EXACTLY as:\n"
    "TITLE: <3-7 word title>\n"
    "DESC: <1-2 sentence summary of what was done>\n"
    "\n"
    "Examples:\n"
    "TITLE: Fix JWT token refresh bug\n"
    "DESC: Fixed auth token refresh logic. Added expiry checks and updated tests.\n"
    "\n"
    "TITLE: Add memory system to CLI\n"
    "DESC: Implemented 3-tiered persistent memory with file storage and backend sync.\n"
    "\n"
    "No quotes. Be specific. Use past tense in DESC.";

// What naming a session needs of the configuration.
struct TitleSettings {
    std::string base_url;                                 // SWARM_BASE_URL
    std::string model;                                    // SWARM_MODEL
    bool self_hosted = false;                             // USE_SELF_HOSTED
    std::function<std::optional<std::string>()> api_key;  // resolved at every use
};
// The process settings and get_ferrolt_api_key. Throws what loading the settings throws.
TitleSettings title_settings();

struct SessionSummary {
    std::string title;
    std::string description;
    bool operator==(const SessionSummary&) const = default;
};

// A client for the swarm model: the user's key, or the self-hosted placeholder
// key when there is none in self-hosted mode. Throws std::runtime_error
// ("Not authenticated. Run 'vantu login' first.") without a key otherwise.
llm::ChatCompletionsClient make_title_client(const TitleSettings& settings);

// A 3-7 word title from the first five records. "New session" without a request
// when the session holds too little; "Untitled session" when naming fails, after
// printing "Warning: Could not generate title: <why>" on standard output. A session
// file that cannot be read throws. Without a client one is made from the settings
// (the process settings when none are given).
std::string generate_session_title(const HistoryManager& history_manager, const std::string& project_path,
                                   const std::string& session_id,
                                   const llm::ChatCompletionsClient* llm_client = nullptr,
                                   const std::optional<TitleSettings>& settings = std::nullopt);

// A title and a one- or two-sentence description from the first eight user and
// assistant records; {"New session", ""} for too little, {"Untitled session", ""}
// silently when naming fails. A session file that cannot be read throws.
SessionSummary generate_session_summary(const HistoryManager& history_manager, const std::string& project_path,
                                        const std::string& session_id,
                                        const llm::ChatCompletionsClient* llm_client = nullptr,
                                        const std::optional<TitleSettings>& settings = std::nullopt);

// Reply cleaning, kept apart so it can be checked on its own.
std::string clean_title_reply(const std::string& reply);
SessionSummary parse_summary_reply(const std::string& reply);

// Names, on a detached background thread and one after another, the first five
// picker rows whose title counts as no title and that hold at least
// two messages; each title and description is merged into the project's
// metadata.json under the store's lock. Returns at once; the future is ready when
// the thread has finished and is invalid when no thread was started. Every
// failure is swallowed. The settings are read on the thread when none are given.
std::shared_future<void> generate_titles_background(const HistoryManager& history_manager,
                                                    const std::vector<SessionRow>& sessions,
                                                    const std::optional<TitleSettings>& settings = std::nullopt);

}  // namespace vantu::sessions
