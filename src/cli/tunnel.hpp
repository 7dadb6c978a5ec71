#pragma once
// The public tunnel of web mode: `cloudflared` pointed at the local server, a
// monitor that picks the public address out of its output, shows it and keeps
// it in ~/.vantu/web/logs/tunnel.txt.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/process.hpp"

namespace vantu::cli {

// The first quick-tunnel address in a line of the tunnel's output.
std::optional<std::string> find_tunnel_address(const std::string& line);

class PublicTunnel {
public:
    struct Settings {
        std::string program = "cloudflared";
        std::filesystem::path record;              // ~/.vantu/web/logs/tunnel.txt
        std::function<void(double seconds)> wait;  // the pause after the start
        std::string address_suffix;                // shown after the address ("/?token=...")
    };
    static Settings default_settings();

    // Starts the tunnel for `port` (the two warning lines when it cannot start).
    PublicTunnel(int port, Settings settings);
    // Ends the child (SIGTERM to its group, SIGKILL after 5 s) and the monitor.
    ~PublicTunnel();
    PublicTunnel(const PublicTunnel&) = delete;
    PublicTunnel& operator=(const PublicTunnel&) = delete;

    bool running() const { return child_ != nullptr; }

private:
    void monitor();

    int port_;
    Settings settings_;
    std::unique_ptr<common::ChildProcess> child_;
    std::thread monitor_;
};

}  // namespace vantu::cli
