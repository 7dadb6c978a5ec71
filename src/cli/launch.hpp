#pragma once
// The launch of a conversation in the current folder (or of web mode), and the
// start of every conversation: a resume preview or the first prompt, a new id,
// one run of the agent flow, and how the run ended.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "common/terminal_output.hpp"

namespace vantu::ui {
struct Palette;
}
namespace vantu::sessions {
class HistoryManager;
}

namespace vantu::cli {

// The exit status of the run: 0, or 1 when the conversation ended with an error
// (or web mode could not start).
int start_repl(const Options& args, const std::vector<std::string>& unknown,
               const std::shared_ptr<sessions::HistoryManager>& history, const std::string& current_dir,
               bool first_run_handled);

// The first unknown argument that begins with "--", without those dashes.
std::optional<std::string> initial_task_from(const std::vector<std::string>& unknown);

// One conversation in `project_path`, run to its end. Status 1 when it ended
// with an error; 0 otherwise (an interrupt, or no first message, included).
int start_agent_session(const std::string& project_path, const std::optional<std::string>& session_id = std::nullopt,
                        const std::optional<std::string>& initial_task = std::nullopt, bool resume = false);

// ---- the resume preview ----

struct PreviewMessage {
    std::string role;  // "user" or "assistant"
    std::string text;  // one line, at most 120 characters
};

inline constexpr std::size_t kPreviewTailBytes = 50000;
inline constexpr std::size_t kPreviewMaxLines = 20;
inline constexpr std::size_t kPreviewMaxMessages = 6;
inline constexpr std::size_t kPreviewMaxChars = 120;

// The last exchanges of a session file: its last 50000 bytes, their last 20
// non-blank lines, the user and assistant records with content among them, the
// last 6 of those. Empty when the file is missing or unreadable.
std::vector<PreviewMessage> read_preview_messages(const std::filesystem::path& session_file);
common::StyledText preview_text(const std::vector<PreviewMessage>& messages, const std::string& message_count,
                                const ui::Palette& palette);

}  // namespace vantu::cli
