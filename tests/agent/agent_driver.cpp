// Runs one conversation the way the command line does: a session store, a new
// session id and the project folder in the shared store, then one run of the
// agent flow. Prints the outcome on a last line the tests read.
//
//   agent_driver [--task TEXT] [--session-id ID] [--resume] [--fake-clock] [--no-titles]
//
// --fake-clock makes the waits between attempts instant, recording them;
// --no-titles keeps the title request off the model service.
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent/flow.hpp"
#include "common/clock.hpp"
#include "common/hashing.hpp"
#include "common/interrupt.hpp"
#include "common/json_text.hpp"
#include "engine/config.hpp"
#include "sessions/history_manager.hpp"
#include "sessions/mirror_listener.hpp"
#include "ui/input_field.hpp"
#include "ui/terminal.hpp"
#include "ui/theme.hpp"

int main(int argc, char** argv) {
    using namespace vantu;
    std::string task;
    std::string session_id = common::uuid4();
    bool resume = false;
    bool fake_clock = false;
    bool titles = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--task" && i + 1 < argc) task = argv[++i];
        else if (arg == "--session-id" && i + 1 < argc) session_id = argv[++i];
        else if (arg == "--resume") resume = true;
        else if (arg == "--fake-clock") fake_clock = true;
        else if (arg == "--no-titles") titles = false;
    }
    common::install_signal_handlers();
    engine::set_settings_notice([](const std::string& line) { ui::print_out(line + "\n"); });
    ui::load_theme();
    ui::load_input_field();

    engine::SharedStore shared;
    shared.set("task", task);
    shared.set("session_id", session_id);
    shared.set("project_path", std::filesystem::current_path().string());
    shared.set("history_manager", std::make_shared<sessions::HistoryManager>(&sessions::account_mirror_listener()));
    shared.set("resume", resume);

    common::FakeClock clock;
    std::string status = "unknown";
    bool failed = false;
    try {
        agent::AgentServices services;
        if (fake_clock) services.clock = &clock;
        if (!titles) services.generate_title = agent::TitleGenerator();
        auto flow = agent::create_vantu_agent(std::move(services));
        flow->run(shared);
        if (auto* found = shared.find<std::string>("status")) status = *found;
        failed = agent::conversation_failed(shared);
    } catch (const std::exception& failure) {
        ui::print_out(std::string("FAILED ") + failure.what() + "\n");
        return 1;
    }
    if (status == "error") ui::print_out("\n[ERROR] Session ended due to error\n");
    const int* turns = shared.find<int>("turns");
    std::string waits;
    for (double wait : clock.sleeps) waits += (waits.empty() ? "" : ",") + common::format_double(wait);
    ui::print_out("STATUS=" + status + " TURNS=" + std::to_string(turns ? *turns : -1) + " SESSION=" + session_id +
                  " WAITS=[" + waits + "]\n");
    return failed ? 1 : 0;
}
