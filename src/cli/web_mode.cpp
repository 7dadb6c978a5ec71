/*
 * Starts the separate vantu-web program and stays with it until it ends or the user presses
 * Ctrl+C. start_web_mode finds the program, settles the port, makes a token, prints the addresses,
 * opens the tunnel if asked and then calls serve. There one thread copies the child's output while
 * the calling thread watches for its end or an interrupt. The token ties the parts together: it
 * goes to the child through the environment and to the user in the printed addresses.
 */
#include "cli/web_mode.hpp"

#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli/banner.hpp"
#include "cli/output.hpp"
#include "common/hashing.hpp"
#include "common/interrupt.hpp"
#include "common/os_error.hpp"
#include "common/process.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "engine/config.hpp"
#include "ui/terminal_line.hpp"

namespace vantu::cli {

namespace {

constexpr double kStopGrace = 5.0;
const std::string kRule(60, '=');

// Bytes are taken as unsigned because a negative char would index outside the digit table. Byte
// 175 gives "af": 175 >> 4 is 10 and 175 & 15 is 15.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// At most nine digits are taken, so the largest value is 999999999: std::stoll cannot overflow and
// the result fits a 32-bit int or pid_t. Signs, inner spaces and empty text give none.
std::optional<long long> whole_number(const std::string& text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(text);
}

// The port prompt: an empty entry takes the next port; anything but a whole
// number from 1 to 65535 is refused and asked again. None at the end of input.
std::optional<int> ask_for_port(int port, const WebModeServices& services) {
    for (;;) {
        std::optional<std::string> entry =
            services.read_line("Enter different port (or press Enter for " + std::to_string(port + 1) + "): ");
        if (!entry) return std::nullopt;
        const std::string text = common::strip(*entry);
        if (text.empty()) return port + 1;
        std::optional<long long> number = whole_number(text);
        if (number && *number >= 1 && *number <= 65535) return static_cast<int>(*number);
        out_line("Please enter a port number from 1 to 65535.");
    }
}

// The busy-port dialogue; the port to serve, or none when input ended.
std::optional<int> settle_port(int port, const WebModeServices& services) {
    if (!is_port_in_use(port)) return port;
    out_line("⚠️  Port " + std::to_string(port) + " is already in use!");
    std::optional<std::string> answer = services.read_line("Kill existing process? (y/n): ");
    if (!answer) return std::nullopt;
    // " Y " counts as yes after stripping and lowering, but "yes" does not; any other answer leads
    // to the port prompt.
    if (common::to_lower(common::strip(*answer)) == "y") {
        kill_process_on_port(port, services);
        services.wait(1.0);
        return port;
    }
    std::optional<int> chosen = ask_for_port(port, services);
    if (chosen) out_line("\nUsing port " + std::to_string(*chosen) + "\n");
    return chosen;
}

// Copies the program's output to ours as it arrives.
std::thread forward_output(int fd) {
    return std::thread([fd] {
        char buffer[4096];
        // A character cut between two reads waits here for its other bytes;
        // one still incomplete at the end shows in its visible form.
        std::string pending;
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(got));
            // When a read brings "abc" and the first byte of a two-byte character, whole is 4 - 1
            // = 3: "abc" is printed now and the odd byte stays in pending until the next read
            // completes it.
            const std::size_t whole = pending.size() - common::incomplete_utf8_tail(pending);
            out(std::string_view(pending).substr(0, whole));
            pending.erase(0, whole);
        }
        out(pending);
    });
}

// Waits for the program to end or for the user's Ctrl+C; true when interrupted.
bool wait_for_exit_or_interrupt(common::ChildProcess& program) {
    for (;;) {
        // The child is checked before the interrupt, so a program that has already ended reports
        // its own status even if Ctrl+C came too.
        if (program.poll()) return false;
        if (common::interrupt_pending()) {
            common::clear_interrupt();
            return true;
        }
        // Waiting on the interrupt descriptor lets Ctrl+C cut the wait short. The child's end does
        // not wake this poll, so the 100 ms limit bounds how late it is noticed.
        pollfd fds[1] = {{common::interrupt_fd(), POLLIN, 0}};
        ::poll(fds, 1, 100);
    }
}

int serve(const std::string& program, int port, const std::string& token, const std::string& project_path) {
    common::ProcessOptions options;
    options.argv = {program, "--host", "0.0.0.0", "--port", std::to_string(port), "--log-level", "warning"};
    options.cwd = project_path;
    // The server does vantu's own work with its settings: it is handed the keys.
    options.env_set = engine::held_key_variables();
    // Has to follow the assignment above, which replaces the whole map. In the environment the
    // token stays out of the argument list that process listings show.
    options.env_set["VANTU_WEB_TOKEN"] = token;
    options.merge_stderr = true;
    common::ChildProcess server(options);
    std::thread forwarder = forward_output(server.stdout_fd());
    const bool interrupted = wait_for_exit_or_interrupt(server);
    int status = 0;
    if (interrupted) {
        out_line("\n\nShutting down Web Vantu...");
        server.terminate(kStopGrace);
    } else {
        status = server.wait();
    }
    // Joining after the child has ended puts its last output before the error line. It must also
    // come before server goes away, whose descriptor the thread reads, and destroying a joinable
    // std::thread would end this process.
    forwarder.join();
    if (!interrupted && status != 0) {
        out_line("\n\nError: vantu-web exited with status " + std::to_string(status));
        return 1;
    }
    return 0;
}

}  // namespace

WebModeServices default_web_mode_services() {
    WebModeServices services;
    services.read_line = [](const std::string& prompt) { return ui::read_terminal_line(prompt); };
    services.find_program = common::find_on_path;
    services.run = common::run_process;
    services.wait = [](double seconds) { common::interruptible_sleep(seconds); };
    services.local_ip = get_local_ip;
    // 32 random bytes become 64 hex digits, which need no escaping in an address.
    services.new_token = [] { return hex(common::random_bytes(32)); };
    services.tunnel_settings = PublicTunnel::default_settings;
    return services;
}

bool is_port_in_use(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Success means that something listens on the IPv4 loopback address. A refused connection,
    // like a socket that could not be made, counts as not in use.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

void kill_process_on_port(int port, const WebModeServices& services) {
    try {
        common::ProcessOptions options;
        // Listeners only: a plain "tcp:N" also names clients of some remote port N.
        options.argv = {"lsof", "-ti", "tcp:" + std::to_string(port), "-sTCP:LISTEN"};
        const common::ProcessResult result = services.run(options);
        if (result.spawn_failed) throw std::runtime_error(result.err);
        // lsof exits with a non-zero status when it finds nothing, so there is no one to signal.
        if (result.exit_code != 0) return;
        for (const std::string& piece : common::split(common::strip(result.out), "\n")) {
            const std::string text = common::strip(piece);
            if (text.empty()) continue;
            std::optional<long long> pid = whole_number(text);
            if (!pid) throw std::runtime_error("invalid literal for int() with base 10: '" + text + "'");
            // Pid 0 would signal the whole process group of this program, so it is skipped along
            // with this process itself.
            if (*pid <= 0 || *pid == ::getpid()) continue;
            if (::kill(static_cast<pid_t>(*pid), SIGTERM) != 0) {
                throw std::runtime_error(common::errno_text(errno));
            }
            out_line("Killed process " + text + " on port " + std::to_string(port));
        }
    } catch (const std::exception& error) {
        out_line("Warning: Could not kill process on port " + std::to_string(port) + ": " + error.what());
    }
}

std::string get_local_ip() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "127.0.0.1";
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(80);
    ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);  // connecting a datagram socket sends nothing
    std::string answer = "127.0.0.1";
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // connect makes the system choose a route and a local address, which getsockname then reads
    // back. If either fails, for example without a route, the loopback answer stays.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) answer = text;
    }
    ::close(fd);
    return answer;
}

int start_web_mode(long long port_value, bool create_tunnel, const std::string& project_path,
                   const WebModeServices& services) {
    int port = static_cast<int>(port_value);
    print_banner();
    out_line("\n🌐 Starting Web Vantu Mode");
    out_line("   Port: " + std::to_string(port));
    out_line(std::string("   Tunnel: ") + (create_tunnel ? "Yes" : "No"));
    out_line("   Project: " + common::terminal_safe_line(project_path) + "\n");

    // The program is looked for before any process is signalled on its behalf.
    const std::optional<std::string> program = services.find_program("vantu-web");
    if (!program) {
        out_line("✗ Missing dependency: vantu-web not found on the search path");
        return 1;
    }
    out_line("✓ vantu-web found");
    std::optional<int> settled = settle_port(port, services);
    if (!settled) return 1;
    port = *settled;

    // Served on every interface and maybe through a public tunnel: only
    // requests carrying this token may reach the agent.
    const std::string token = services.new_token();
    const std::string suffix = "/?token=" + token;
    const Colors& c = colors();
    out_line("\n" + c.GREEN("✓ Web server starting..."));
    out_line("\nAccess URLs:");
    out_line("  Local:    http://localhost:" + std::to_string(port) + suffix);
    out_line("  Network:  http://" + services.local_ip() + ":" + std::to_string(port) + suffix);

    // Held in this scope so that the tunnel object outlives the server: it is destroyed after
    // serve has returned.
    std::unique_ptr<PublicTunnel> tunnel;
    if (create_tunnel) {
        PublicTunnel::Settings settings = services.tunnel_settings();
        settings.address_suffix = suffix;
        tunnel = std::make_unique<PublicTunnel>(port, settings);
    }
    out_line("\n" + kRule);
    out_line("Press Ctrl+C to stop the server");
    out_line(kRule + "\n");
    return serve(*program, port, token, project_path);
}

}  // namespace vantu::cli
