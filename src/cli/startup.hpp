#pragma once
// The start-up steps of every run that reaches a conversation, a session command
// or a launcher: configuration, analytics, account and tools, shown under the
// start-up line in an interactive run. No step can stop the program: a step that
// fails is recorded on the line and start-up goes on.
#include <functional>
#include <string>

#include "cli/options.hpp"
#include "cli/startup_loader.hpp"

namespace vantu::cli {

// What the steps call; bound to the real components by default_startup_services().
struct StartupServices {
    std::function<void()> load_configuration;
    std::function<bool()> is_notice_shown;
    std::function<void()> show_first_run_telemetry_notice;
    std::function<void()> init_telemetry;
    std::function<void(const std::string& version, const std::string& model, const std::string& mode)>
        track_session_start;
    std::function<void(const std::string& version)> register_device;
    std::function<std::string()> orchestrator_model;
    std::function<bool()> use_self_hosted;
    std::function<bool()> has_stored_auth;
    std::function<void()> load_tools;
    // Whether someone can answer a question on standard input.
    std::function<bool()> input_is_terminal = [] { return true; };
    StartupLoader::Writer loader_writer;  // empty: standard output
};

StartupServices default_startup_services();

struct StartupResult {
    bool needs_login = false;
    bool is_interactive = false;
};

// Interactive unless --host (with a port other than 0), --tunnel or --tui was given.
bool is_interactive_run(const Options& args);

// A user interrupt is not caught: it leaves at once, with the line still drawing.
StartupResult run_startup_loader(const Options& args, const StartupServices& services = default_startup_services());

}  // namespace vantu::cli
