#include "cli/session_commands.hpp"

#include <nlohmann/json.hpp>

#include "cli/output.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "sessions/history_manager.hpp"
#include "sessions/session_display.hpp"

namespace vantu::cli {

namespace {

using sessions::count_field;
using sessions::text_field;

int pick_session(const Options& args, sessions::HistoryManager& history, const SessionCommandServices& services) {
    std::optional<std::string> filter;
    if (!args.args.empty()) filter = args.args.front();
    std::optional<sessions::PickedSession> choice = services.show_session_picker(history, filter);
    if (!choice) return 0;
    return services.resume_session(choice->project_path, choice->session_id);
}

int list_projects(sessions::HistoryManager& history, const SessionCommandServices& services) {
    const Json projects = history.get_all_projects();
    if (!projects.is_array() || projects.empty()) {
        out_line("\nNo projects found yet.\n");
        return 0;
    }
    std::string text = "\nYour Vantu Projects:\n\n" + repeated("─", 70) + "\n";
    int number = 0;
    for (const Json& project : projects) {
        const std::string ago = services.format_time_ago(project.value("last_active", Json()));
        text += std::to_string(++number) + ". " + common::terminal_safe_line(text_field(project, "name")) + "\n";
        text += "   Path: " + common::terminal_safe_line(text_field(project, "path")) + "\n";
        text += "   Last active: " + ago + "\n";
        text += "   " + count_field(project, "message_count") + " messages, " + count_field(project, "session_count") +
                " sessions\n";
        text += "\n";
    }
    out(text);
    return 0;
}

int resume_project(const std::string& name, sessions::HistoryManager& history, const SessionCommandServices& services) {
    std::optional<Json> project = history.find_project_by_name(name);
    if (!project) {
        out_line("\n[ERROR] Project '" + common::terminal_safe_line(name) + "' not found.");
        out_line("   Run 'vantu --projects' to see all projects\n");
        return 1;
    }
    const std::string path = text_field(*project, "path");
    std::optional<std::string> session_id = history.get_latest_session(path);
    if (!session_id) {
        out_line("\n[ERROR] No sessions found for project '" + common::terminal_safe_line(name) + "'\n");
        return 1;
    }
    std::string title = "Untitled";
    for (const Json& session : history.get_all_sessions(path)) {
        if (text_field(session, "id") != *session_id) continue;
        if (std::string stored = text_field(session, "title"); !stored.empty()) title = stored;
        break;
    }
    out_line("\nResuming project: " + common::terminal_safe_line(text_field(*project, "name")));
    out_line("   Path: " + common::terminal_safe_line(path));
    out_line("   Session: " + common::terminal_safe_line(title));
    out_line(repeated("=", 60) + "\n");
    return services.resume_session(path, *session_id);
}

}  // namespace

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

SessionCommandServices default_session_command_services() {
    SessionCommandServices services;
    services.show_session_picker = [](sessions::HistoryManager& history, const std::optional<std::string>& filter) {
        return sessions::show_session_picker(history, filter);
    };
    services.format_time_ago = [](const Json& stamp) { return sessions::format_time_ago(stamp); };
    services.resume_session = [](const std::string& project_path, const std::string& session_id) {
        return start_agent_session(project_path, session_id, std::nullopt, true);
    };
    return services;
}

}  // namespace vantu::cli
