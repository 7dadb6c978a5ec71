/*
 * Handles the commands that list projects or pick up an earlier session, and tells the caller
 * whether one of them applied. Looking things up goes through the history manager, while picking,
 * formatting times and resuming go through a set of replaceable functions, whose defaults are
 * built at the end. A chosen session is handed on as project path, session id and project id, and
 * the status of the resumed conversation becomes the command's own.
 */
#include "cli/session_commands.hpp"

#include <nlohmann/json.hpp>

#include "cli/output.hpp"
#include "common/json.hpp"
#include "common/project_folders.hpp"
#include "common/shown_text.hpp"
#include "common/utf8.hpp"
#include "sessions/history_manager.hpp"
#include "sessions/session_display.hpp"

namespace vantu::cli {

namespace {

using sessions::count_text;

// The first word after "ls" narrows the picker and further words are not used. Leaving the picker
// without a choice is a normal end with status 0.
int pick_session(const Options& args, sessions::HistoryManager& history, const SessionCommandServices& services) {
    std::optional<std::string> filter;
    if (!args.args.empty()) filter = args.args.front();
    std::optional<sessions::PickedSession> choice = services.show_session_picker(history, filter);
    if (!choice) return 0;
    return services.resume_session(choice->project_path, choice->session_id, choice->project_id);
}

int list_projects(sessions::HistoryManager& history, const SessionCommandServices& services) {
    const std::vector<sessions::ProjectEntry> projects = history.get_all_projects();
    if (projects.empty()) {
        out_line("\nNo projects found yet.\n");
        return 0;
    }
    // The whole listing is gathered first and printed in one call at the end.
    std::string text = "\nYour Vantu Projects:\n\n" + repeated("─", 70) + "\n";
    int number = 0;
    for (const sessions::ProjectEntry& project : projects) {
        const std::string ago = services.format_time_ago(project.last_active);
        // The number is raised before use, so the list starts at 1. Names and paths are stored
        // data and are made fit for a single terminal line.
        text += std::to_string(++number) + ". " + common::terminal_safe_line(project.name) + "\n";
        text += "   Path: " + common::terminal_safe_line(project.path) + "\n";
        text += "   Last active: " + ago + "\n";
        text += "   " + count_text(project.message_count) + " messages, " + count_text(project.session_count) +
                " sessions\n";
        text += "\n";
    }
    out(text);
    return 0;
}

// An unknown name and a project without sessions both end with status 1 before anything is
// resumed.
int resume_project(const std::string& name, sessions::HistoryManager& history, const SessionCommandServices& services) {
    std::optional<sessions::ProjectEntry> project = history.find_project_by_name(name);
    if (!project) {
        out_line("\n[ERROR] Project '" + common::terminal_safe_line(name) + "' not found.");
        out_line("   Run 'vantu --projects' to see all projects\n");
        return 1;
    }
    const std::string path = project->path;
    // Looked up in the folder of the entry matched, not in another whose path stores alike.
    const common::FolderOfProject folder(path, project->id);
    // The folder object above is a named local, so it exists during this lookup, the title search
    // and the resumed conversation. As an unnamed temporary it would be gone before this line.
    std::optional<std::string> session_id = history.get_latest_session(path);
    if (!session_id) {
        out_line("\n[ERROR] No sessions found for project '" + common::terminal_safe_line(name) + "'\n");
        return 1;
    }
    // The fallback covers a session that is not listed, one without a title and one whose title is
    // empty.
    std::string title = "Untitled";
    for (const sessions::SessionEntry& session : history.get_all_sessions(path)) {
        if (session.id != *session_id) continue;
        if (session.title && !session.title->empty()) title = *session.title;
        break;
    }
    out_line("\nResuming project: " + common::terminal_safe_line(project->name));
    out_line("   Path: " + common::terminal_safe_line(path));
    out_line("   Session: " + common::terminal_safe_line(title));
    out_line(repeated("=", 60) + "\n");
    return services.resume_session(path, *session_id, project->id);
}

}  // namespace

// The order settles combinations: "ls" comes before --projects, and --projects before --project.
// nullopt means none applied and the caller goes on to start a conversation; an empty name, as in
// "--project=", also leads there.
std::optional<int> handle_session_commands(const Options& args, sessions::HistoryManager& history,
                                           const std::string& /*current_dir*/, const SessionCommandServices& services) {
    if (args.command && *args.command == "ls") return pick_session(args, history, services);
    if (args.projects) return list_projects(history, services);
    if (args.project && !args.project->empty()) return resume_project(*args.project, history, services);
    return std::nullopt;
}

}  // namespace vantu::cli

#include "cli/launch.hpp"

namespace vantu::cli {

// Each member is filled here, since the handlers call them without checking for an empty function.
SessionCommandServices default_session_command_services() {
    SessionCommandServices services;
    services.show_session_picker = [](sessions::HistoryManager& history, const std::optional<std::string>& filter) {
        return sessions::show_session_picker(history, filter);
    };
    services.format_time_ago = [](const std::optional<std::string>& stamp) { return sessions::time_ago(stamp); };
    // The folder must be chosen before the conversation starts, because start_agent_session
    // receives only the path and looks up, claims and records by it.
    services.resume_session = [](const std::string& project_path, const std::string& session_id,
                                 const std::string& project_id) {
        // Every part of the conversation, its other threads too, saves in that folder.
        common::choose_project_folder(project_path, project_id);
        // Resuming with no task makes the launch show the preview of the last exchanges and skip
        // the first prompt.
        return start_agent_session(project_path, session_id, std::nullopt, true);
    };
    return services;
}

}  // namespace vantu::cli
