#pragma once
// Choosing a stored session (of any project) or a project: an arrow-key menu
// with a status bar and a preview pane on a terminal, a numbered prompt
// otherwise.
#include <unistd.h>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "sessions/session_display.hpp"
#include "sessions/store_entries.hpp"

namespace vantu::sessions {

class HistoryManager;

inline constexpr std::size_t MAX_SESSIONS = 30;

// True when the menu can run: standard input and output are both terminals.
// Decided on first use; it never changes afterwards.
bool HAS_TERM_MENU();

// What resuming the chosen session needs.
struct PickedSession {
    std::string project_path;
    std::string session_id;
    std::string title;            // the display title, whole
    std::string project_id = {};  // the project's stored folder id (SessionRow::project_id)
    bool operator==(const PickedSession&) const = default;
};

// Lists the newest 30 sessions of every project whose name holds `filter_project`
// (ignoring case), starts naming the untitled ones in the background, and lets the
// user choose. Nothing when there are no sessions or the user leaves. A Ctrl+C in
// the menu throws common::UserInterrupt.
std::optional<PickedSession> show_session_picker(const HistoryManager& history_manager,
                                                 const std::optional<std::string>& filter_project = std::nullopt);

// Lists the projects of the index and returns the chosen ProjectEntry as stored,
// or nothing when there are none or the user leaves.
std::optional<ProjectEntry> show_project_picker(const HistoryManager& history_manager);

// Prints `items` numbered from 1 under `title` and reads "Select: " replies from
// `in_fd` until one is a row number (its 0-based position comes back) or "q",
// an empty reply, Ctrl+C or the end of input (nothing comes back).
std::optional<std::size_t> numbered_picker(const std::vector<std::string>& items, std::string_view title,
                                           int in_fd = STDIN_FILENO);

// One session row of the list: title (40), project (15), age (8+) and count (3+).
std::string session_row_text(const SessionRow& row, common::Clock& clock = common::system_clock());
// The status bar for a row: its title and its description, or its path and duration.
std::string session_status_text(const SessionRow& row);
// "name  3h ago | 2 sessions | 14 msgs"
std::string project_row_text(const ProjectEntry& project, common::Clock& clock = common::system_clock());
// The project picker's details pane for one project.
std::string project_preview_text(const ProjectEntry& project, common::Clock& clock = common::system_clock());

}  // namespace vantu::sessions
