#include "cli/startup.hpp"

#include <exception>

#include "cli/version.hpp"
#include "engine/config.hpp"
#include "engine/credentials.hpp"
#include "engine/logger.hpp"
#include "telemetry/client.hpp"
#include "telemetry/heartbeat.hpp"
#include "telemetry/notice.hpp"
#include "telemetry/session_start.hpp"
#include "ui/terminal.hpp"

#include <nlohmann/json.hpp>

namespace vantu::cli {

namespace {

// Runs one step; an error inside it ends only that step.
template <class Work>
void guarded_step(StartupLoader& loader, const char* key, Work&& work) {
    loader.step(key);
    try {
        work();
    } catch (const std::exception& error) {
        engine::get_logger("cli").debug(std::string("Start-up step ") + key + " failed: " + error.what());
        loader.fail(key);
    }
}

}  // namespace

StartupServices default_startup_services() {
    StartupServices services;
    services.load_configuration = [] { engine::settings(); };
    services.is_notice_shown = [] { return telemetry::is_notice_shown(); };
    // Analytics starts on a thread of its own (identity, hardware facts, usage
    // profile, their file writes); the notice record and the events follow it there.
    services.show_first_run_telemetry_notice = [] {
        telemetry::start_client_in_background([] { telemetry::show_first_run_telemetry_notice(); });
    };
    services.init_telemetry = [] { telemetry::start_client_in_background(); };
    services.track_session_start = [](const std::string& version, const std::string& model, const std::string& mode) {
        telemetry::track_session_start(version, model, mode);
    };
    services.register_device = [](const std::string& version) { telemetry::register_device(version); };
    services.orchestrator_model = [] { return engine::settings().ORCHESTRATOR_MODEL; };
    services.use_self_hosted = [] { return engine::settings().USE_SELF_HOSTED; };
    services.has_stored_auth = [] { return engine::get_stored_auth().has_value(); };
    // The tool table was filled when the program loaded.
    services.load_tools = [] {};
    services.input_is_terminal = [] { return ui::stdin_is_terminal(); };
    return services;
}

bool is_interactive_run(const Options& args) {
    const bool host_given = args.host && *args.host != 0;
    return !host_given && !args.tunnel && !args.tui;
}

StartupResult run_startup_loader(const Options& args, const StartupServices& services) {
    StartupLoader loader(services.loader_writer);
    StartupResult result;
    result.is_interactive = is_interactive_run(args);
    if (result.is_interactive) loader.start();

    guarded_step(loader, "config", [&] { services.load_configuration(); });
    guarded_step(loader, "telemetry", [&] {
        services.load_configuration();
        if (!services.is_notice_shown()) {
            loader.stop();
            services.show_first_run_telemetry_notice();
            if (result.is_interactive) loader.start();
        }
        services.init_telemetry();
        services.track_session_start(kVersion, services.orchestrator_model(), "cli");
        services.register_device(kVersion);
    });
    guarded_step(loader, "auth", [&] {
        services.load_configuration();
        // Without a terminal to answer at (a pipe, a script) the sign-in offer is not made.
        result.needs_login = result.is_interactive && services.input_is_terminal() && !services.use_self_hosted() &&
                             !services.has_stored_auth();
    });
    guarded_step(loader, "tools", [&] { services.load_tools(); });

    if (result.is_interactive) loader.stop();
    return result;
}

}  // namespace vantu::cli
