#include "cli/main.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "browser/browser_tools.hpp"
#include "cli/banner.hpp"
#include "cli/exit_signals.hpp"
#include "cli/first_run.hpp"
#include "cli/launch.hpp"
#include "cli/not_in_build.hpp"
#include "cli/options.hpp"
#include "cli/output.hpp"
#include "cli/session_commands.hpp"
#include "cli/simple_commands.hpp"
#include "cli/startup.hpp"
#include "cli/tui_launch.hpp"
#include "cli/update_check.hpp"
#include "common/http.hpp"
#include "common/interrupt.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "desktop/desktop_tools.hpp"
#include "engine/config.hpp"
#include "engine/logger.hpp"
#include "extensions/hooks.hpp"
#include "memory/memory_tools.hpp"
#include "search/pdf.hpp"
#include "search/search.hpp"
#include "search/web_search.hpp"
#include "sessions/history_manager.hpp"
#include "sessions/mirror_listener.hpp"
#include "swarm/swarm_tool.hpp"
#include "telemetry/telemetry.hpp"
#include "ui/input_field.hpp"
#include "ui/rich_output.hpp"
#include "ui/terminal.hpp"
#include "ui/terminal_line.hpp"
#include "ui/theme.hpp"

namespace vantu::cli {

namespace {

// Everything the program sets up before it looks at a single option: the
// settings (direct mode without its keys stops here), the tool modules, the
// theme, the renderer and the input field with its history file.
// A project's hooks file comes with the folder (a cloned repository), so its
// commands run only once the user has seen and trusted them. Without a terminal
// to ask at, untrusted project hooks are skipped.
void install_hook_trust_prompt() {
    if (!ui::stdin_is_terminal() || !ui::stdout_is_terminal()) return;
    extensions::set_hook_trust_prompt([](const extensions::HookTrustRequest& request) {
        const std::optional<std::string> answer = ui::read_terminal_line(extensions::format_trust_question(request));
        if (!answer) return false;
        const std::string word = common::to_lower(common::strip(*answer));
        return word == "y" || word == "yes";
    });
}

void load_program() {
    engine::set_settings_notice([](const std::string& line) { out_line(line); });
    engine::settings();
    search::register_file_search_tools();
    desktop::register_desktop_tools();
    search::register_pdf_tool();
    search::register_web_tools();
    swarm::register_swarm_tools();
    browser::register_browser_tools();
    memory::register_memory_tools();
    ui::load_theme();
    engine::set_log_colors_source([] {
        const ui::Palette& p = ui::palette();
        return engine::LogColors{p.LOG_DEBUG, p.LOG_INFO, p.LOG_WARNING, p.LOG_ERROR, p.LOG_CRITICAL};
    });
    ui::renderer();
    ui::load_input_field();
    colors();
    install_hook_trust_prompt();
}

int run(const std::vector<std::string>& arguments) {
    remember_invocation(arguments);
    ParsedArgs parsed;
    try {
        parsed = parse_args(arguments);
    } catch (const UsageError& error) {
        err(usage_line() + "\nvantu: error: " + error.what() + "\n");
        return 2;
    }
    const Options& args = parsed.options;

    // The version and the help are printed and the program ends: no terminal
    // modes to put back, no commands to end, so no listener thread to start.
    if (!args.version && !args.help) start_exit_signal_listener();
    if (std::optional<int> status = handle_simple_commands(args)) return *status;
    // Every way on from here talks to a service: open the HTTP library meanwhile.
    common::preload_http();

    const StartupResult startup = run_startup_loader(args);
    const bool first_run_handled = handle_first_run(startup.needs_login);

    const std::string current_dir = std::filesystem::current_path().string();
    if (args.tui) return launch_tui(current_dir);

    auto history = std::make_shared<sessions::HistoryManager>(&sessions::account_mirror_listener());
    if (std::optional<int> status = handle_session_commands(args, *history, current_dir)) return *status;
    return start_repl(args, parsed.unknown, history, current_dir, first_run_handled);
}

void report_crash(const std::string& message) {
    try {
        telemetry::track_error("crash", common::cp_prefix(message, 200), std::nullopt, false);
    } catch (...) {
        // Reporting must never hide the error itself.
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts and before any variable is set: the keys then
    // live only in the settings' hold, never in the environment tools can read.
    engine::take_key_variables();
    common::install_signal_handlers();
    install_exit_signal_handling();
    try {
        load_program();
        return run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    } catch (const common::UserInterrupt&) {
        return 0;
    } catch (const std::exception& error) {
        report_crash(error.what());
        // The text may quote a service's answer word for word.
        err("Error: " + common::terminal_safe(error.what()) + "\n");
        return 1;
    }
}

}  // namespace vantu::cli
