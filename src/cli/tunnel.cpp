#include "cli/tunnel.hpp"

#include <unistd.h>
#include <ctime>

#include "cli/banner.hpp"
#include "cli/output.hpp"
#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "common/regex.hpp"

namespace vantu::cli {

namespace {

constexpr double kStartPause = 2.0;
constexpr double kStopGrace = 5.0;
const std::string kRule(60, '=');

// Only letters, digits, hyphens and dots before the domain: the address is shown
// and stored, so nothing else from the tunnel program's output may come with it.
const common::Regex& address_pattern() {
    static const common::Regex* pattern = new common::Regex(
        *common::Regex::compile(R"(https://[A-Za-z0-9.-]+\.trycloudflare\.com)", common::Regex::Options{.own = true}));
    return *pattern;
}

std::string local_time_text() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

}  // namespace

std::optional<std::string> find_tunnel_address(const std::string& line) {
    std::optional<common::RegexMatch> match = address_pattern().find(line);
    if (!match) return std::nullopt;
    return line.substr(match->start, match->end - match->start);
}

PublicTunnel::Settings PublicTunnel::default_settings() {
    Settings settings;
    settings.record = common::vantu_home() / "web" / "logs" / "tunnel.txt";
    settings.wait = [](double seconds) { common::interruptible_sleep(seconds); };
    return settings;
}

PublicTunnel::PublicTunnel(int port, Settings settings) : port_(port), settings_(std::move(settings)) {
    const Colors& c = colors();
    out_line("\n" + c.YELLOW("Creating tunnel..."));
    try {
        common::ProcessOptions options;
        options.argv = {settings_.program, "tunnel", "--url", "http://localhost:" + std::to_string(port_)};
        options.merge_stderr = true;
        child_ = std::make_unique<common::ChildProcess>(options);
        settings_.wait(kStartPause);
        out_line("\n" + c.BOLD.with(c.GREEN)("Looking for tunnel URL...") + "\n");
        monitor_ = std::thread([this] { monitor(); });
    } catch (const common::UserInterrupt&) {
        // Ctrl+C during the start ends web mode: the tunnel goes with it.
        if (child_) child_->terminate(kStopGrace);
        throw;
    } catch (const std::exception& error) {
        out_line(std::string("⚠️  Could not start tunnel: ") + error.what());
        out_line("Install cloudflared: brew install cloudflare/cloudflare/cloudflared");
    }
}

PublicTunnel::~PublicTunnel() {
    if (!child_) return;
    child_->terminate(kStopGrace);
    if (monitor_.joinable()) monitor_.join();
}

void PublicTunnel::monitor() {
    const int fd = child_->stdout_fd();
    std::string pending;
    bool found = false;
    char buffer[8192];
    // Read to the end even after the address: a pipe nobody drains would stall the tunnel.
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (found) continue;
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t newline;
        while (!found && (newline = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            std::optional<std::string> address = find_tunnel_address(line);
            if (!address) continue;
            found = true;
            const Colors& c = colors();
            out_line("\n" + kRule);
            out_line("✨ PUBLIC URL: " + c.BOLD.with(c.GREEN)(*address + settings_.address_suffix));
            out_line(kRule + "\n");
            try {
                // The record keeps the bare address: the access token never lands in a file.
                common::ensure_dir(settings_.record.parent_path(), 0700);
                common::write_file_atomic(
                    settings_.record,
                    "URL: " + *address + "\nPort: " + std::to_string(port_) + "\nTime: " + local_time_text() + "\n",
                    0600);
            } catch (const std::exception& error) {
                out_line(std::string("Tunnel monitoring error: ") + error.what());
            }
        }
        if (pending.size() > 65536) pending.clear();  // a line that long holds no address worth waiting for
    }
}

}  // namespace vantu::cli
