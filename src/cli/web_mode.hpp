#pragma once
// Web mode: serves the agent to a browser through the separate program
// `vantu-web`, behind a random access token, optionally through a public tunnel.
#include <functional>
#include <optional>
#include <string>

#include "cli/tunnel.hpp"
#include "common/process.hpp"

namespace vantu::cli {

struct WebModeServices {
    // One plain line after the prompt; none at the end of input.
    std::function<std::optional<std::string>(const std::string& prompt)> read_line;
    std::function<std::optional<std::string>(const std::string& program)> find_program;  // on the search path
    std::function<common::ProcessResult(const common::ProcessOptions&)> run;             // lsof
    std::function<void(double seconds)> wait;
    std::function<std::string()> local_ip;
    std::function<std::string()> new_token;
    std::function<PublicTunnel::Settings()> tunnel_settings;
};
WebModeServices default_web_mode_services();

// 0 when `vantu-web` ended by itself with status 0 or the user stopped it with
// Ctrl+C; 1 when web mode ends unserved or the program failed.
int start_web_mode(long long port, bool create_tunnel, const std::string& project_path,
                   const WebModeServices& services = default_web_mode_services());

// Whether a TCP connection to the port on this machine succeeds.
bool is_port_in_use(int port);
// SIGTERM to every process listening on the port (never this one), one line each.
void kill_process_on_port(int port, const WebModeServices& services);
// The address of the interface that reaches the internet; "127.0.0.1" without a route.
std::string get_local_ip();

}  // namespace vantu::cli
