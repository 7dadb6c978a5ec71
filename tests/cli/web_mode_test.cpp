// Web mode through the real vantu in a pseudo-terminal, with stand-in
// `vantu-web` and `cloudflared` programs on a per-test search path and real lsof.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/tunnel.hpp"
#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Bounds each single wait, not a whole test, so a test with several waits can take longer.
constexpr auto kLimit = 30s;

// A process listening on the port, and one holding a client connection to it.
struct PortHolders {
    pid_t listener = -1;
    pid_t client = -1;

    explicit PortHolders(int port) {
        // The pipe lets the constructor wait until the port is really taken: the child writes one
        // byte after listen succeeds, and the parent blocks in read until then.
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        listener = ::fork();
        if (listener == 0) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // _exit leaves the forked child at once, without running the test program's exit
            // handlers or flushing its copied buffers.
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
                _exit(9);
            [[maybe_unused]] ssize_t n = ::write(ready[1], "x", 1);
            // Accepted sockets are deliberately left open, which keeps the client's connection
            // established. After a failed accept the process sleeps instead of spinning.
            for (;;) {
                const int peer = ::accept(fd, nullptr, nullptr);
                if (peer < 0) ::pause();
            }
        }
        char byte = 0;
        if (::read(ready[0], &byte, 1) != 1) throw std::runtime_error("listener did not start");
        ::close(ready[0]);
        ::close(ready[1]);
        // Forked after the ready byte was read, so the port is already listening when the client
        // connects.
        client = ::fork();
        if (client == 0) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(8);
            // pause returns after a handled signal, hence the loop: the client has to stay alive
            // and hold its connection.
            for (;;) ::pause();
        }
    }
    ~PortHolders() {
        for (pid_t pid : {listener, client}) {
            // Skips a process that was never forked or was already reaped. The check matters
            // because kill with -1 would signal every process the user is allowed to signal.
            if (pid <= 0) continue;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // How the listener ended (its signal), once it has; waits generously.
    std::optional<int> listener_signal() {
        // Polls 2000 times at 10 ms, about 20 seconds. No value means the listener is still
        // running, and -1 means it exited without a signal.
        for (int i = 0; i < 2000; ++i) {
            int status = 0;
            if (::waitpid(listener, &status, WNOHANG) == listener) {
                // The process is reaped now and its number may be reused, so the destructor must
                // not signal it again.
                listener = -1;
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    // Signal 0 also succeeds for a child that has exited but was not reaped; waitpid returning 0
    // is what shows it is still running.
    bool client_alive() const { return ::kill(client, 0) == 0 && ::waitpid(client, nullptr, WNOHANG) == 0; }
};

// The processes asked about are started by vantu, not by this test, so waitpid can't be used on
// them. Signal 0 delivers nothing and fails once the process no longer exists; the limit is about
// 20 seconds.
bool process_gone(pid_t pid) {
    for (int i = 0; i < 2000; ++i) {
        if (::kill(pid, 0) != 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Gives each test its own home with a bin folder for scripts and a project folder to start in.
// Scripts must be in place before start, and what they record is read from files in the home
// afterwards.
class WebMode : public ::testing::Test {
protected:
    fakes::TempDir home_{"vantu-web"};
    fs::path bin() const { return home_.path() / "bin"; }
    fs::path project() const { return home_.path() / "proj"; }
    fs::path record(const std::string& name) const { return home_.path() / name; }

    void SetUp() override {
        fs::create_directories(bin());
        fs::create_directories(project());
    }
    void stand_in(const std::string& name, const std::string& body) {
        common::write_file_atomic(bin() / name, "#!/bin/sh\n" + body + "\n", 0755);
    }
    // vantu-web records its pid, arguments, folder and token, then ends with `end`.
    void web_program(const std::string& end) {
        // The pid is that of the shell, and exec keeps it, so an ending such as "exec /bin/sleep
        // 600" leaves the recorded number valid for the sleeping program. The text file holds one
        // item per line: the arguments, then the folder, then the token.
        stand_in("vantu-web", "echo $$ > '" + record("web.pid").string() +
                                  "'\nprintf '%s\\n' \"$@\" \"$(pwd)\" \"$VANTU_WEB_TOKEN\" > '" +
                                  record("web.txt").string() + "'\n" + end);
    }
    std::unique_ptr<fakes::PtyHarness> start(std::vector<std::string> arguments) {
        fakes::PtyOptions options;
        options.argv = {fakes::vantu_binary()};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.home = home_.path().string();
        options.cwd = project().string();
        // The sbin folders are included because some systems keep lsof there.
        options.env = {{"PATH", bin().string() + ":/usr/bin:/bin:/usr/sbin:/sbin"},
                       {"VANTU_LLM_URL", "http://127.0.0.1:9"}};
        options.rows = 60;
        options.cols = 160;
        return std::make_unique<fakes::PtyHarness>(options);
    }
    std::vector<std::string> web_record() {
        return common::split(common::read_file(record("web.txt"), common::kStoreFileBytes).value_or(""), "\n");
    }
};

TEST_F(WebMode, ServesThroughVantuWebWithATokenAndReportsItsFailure) {
    web_program("exit 3");
    const int port = fakes::free_loopback_port();
    auto vantu = start({"--host", std::to_string(port)});
    ASSERT_EQ(vantu->wait_exit(kLimit), 1) << vantu->screen_text();
    const std::string screen = vantu->screen_text();
    const auto lines = web_record();
    // Six arguments, the folder and the token make eight lines, and the newline at the end adds an
    // empty ninth piece. The token is therefore at index 7.
    ASSERT_GE(lines.size(), 9u) << screen;
    // The expected folder is made canonical because the temporary folder may be reached through a
    // symbolic link, which the started shell would show resolved.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7),
              (std::vector<std::string>{"--host", "0.0.0.0", "--port", std::to_string(port), "--log-level", "warning",
                                        fs::canonical(project()).string()}));
    const std::string token = lines[7];
    // 64 hexadecimal digits stand for 32 bytes.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(screen.find("✓ vantu-web found"), std::string::npos) << screen;
    EXPECT_NE(screen.find("  Local:    http://localhost:" + std::to_string(port) + "/?token=" + token),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find(":" + std::to_string(port) + "/?token=" + token), screen.rfind("Local:")) << screen;
    EXPECT_NE(screen.find("Press Ctrl+C to stop the server"), std::string::npos);
    EXPECT_NE(screen.find("Error: vantu-web exited with status 3"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Kill existing process"), std::string::npos) << "a free port asks nothing";
}

TEST_F(WebMode, BusyPortAnsweredYesSignalsOnlyTheListener) {
    web_program("exit 0");
    const int port = fakes::free_loopback_port();
    // The port has to be held before vantu starts, or there would be no question to answer.
    PortHolders holders(port);
    auto vantu = start({"--host", std::to_string(port)});
    ASSERT_TRUE(vantu->wait_for_text("Kill existing process? (y/n):", kLimit)) << vantu->screen_text();
    EXPECT_NE(vantu->screen_text().find("⚠️  Port " + std::to_string(port) + " is already in use!"),
              std::string::npos);
    // Copied now because listener_signal sets the field to -1 once the process is reaped, and the
    // message below needs the number.
    const pid_t listener = holders.listener;
    // Spaces around the answer and a capital letter are accepted as yes.
    vantu->type(" Y \r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    // Ending by SIGTERM shows that the listener was asked to stop and not killed with SIGKILL.
    EXPECT_EQ(holders.listener_signal(), SIGTERM);
    EXPECT_TRUE(holders.client_alive()) << "a client of the port is not a holder of it";
    EXPECT_NE(
        vantu->screen_text().find("Killed process " + std::to_string(listener) + " on port " + std::to_string(port)),
        std::string::npos)
        << vantu->screen_text();
    // Index 3 is the value that follows --port.
    EXPECT_EQ(web_record().at(3), std::to_string(port)) << "the same port is served";
}

TEST_F(WebMode, BusyPortDeclinedAsksForAnotherUntilItIsValid) {
    web_program("exit 0");
    const int port = fakes::free_loopback_port();
    PortHolders holders(port);
    auto vantu = start({"--host", std::to_string(port)});
    ASSERT_TRUE(vantu->wait_for_text("Kill existing process? (y/n):", kLimit)) << vantu->screen_text();
    // The whole word "yes" does not count as consent: it leads to the question for another port,
    // and the listener stays alive.
    vantu->type("yes\r");
    const std::string prompt = "Enter different port (or press Enter for " + std::to_string(port + 1) + "):";
    ASSERT_TRUE(vantu->wait_for_text(prompt, kLimit)) << vantu->screen_text();
    vantu->type("abc\r");
    ASSERT_TRUE(vantu->wait_for_text("Please enter a port number from 1 to 65535.", kLimit)) << vantu->screen_text();
    // A number above 65535 is refused with the same message as text that is no number.
    vantu->type("70000\r");
    // The first refusal is still on the screen, so waiting for the text alone would succeed at
    // once; two occurrences show that the second answer was handled.
    ASSERT_TRUE(vantu->wait_for_screen(
        [](const std::string& screen) { return common::count_occurrences(screen, "Please enter a port number") == 2; },
        kLimit))
        << vantu->screen_text();
    // An empty answer takes the suggested port, which is one above the busy one.
    vantu->type("\r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    EXPECT_NE(vantu->screen_text().find("Using port " + std::to_string(port + 1)), std::string::npos);
    EXPECT_EQ(web_record().at(3), std::to_string(port + 1));
    EXPECT_TRUE(holders.client_alive());
    EXPECT_EQ(::kill(holders.listener, 0), 0) << "nothing signalled";
}

// No vantu-web script is written, yet the port is busy. The missing program must therefore be
// reported before the port is looked at, so that no process is stopped for a server that can't
// start.
TEST_F(WebMode, WithoutVantuWebNothingIsSignalledOrAsked) {
    const int port = fakes::free_loopback_port();
    PortHolders holders(port);
    auto vantu = start({"--host", std::to_string(port)});
    EXPECT_EQ(vantu->wait_exit(kLimit), 1) << vantu->screen_text();
    const std::string screen = vantu->screen_text();
    EXPECT_NE(screen.find("✗ Missing dependency: vantu-web not found on the search path"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Install with:"), std::string::npos);
    EXPECT_EQ(screen.find("already in use"), std::string::npos);
    EXPECT_EQ(::kill(holders.listener, 0), 0);
}

TEST_F(WebMode, CtrlCEndsTheProgramAndTheTunnelAfterTheAddressIsRecorded) {
    web_program("exec /bin/sleep 600");
    const std::string marker = record("drained").string();
    // The script prints two addresses on one line, then 262144 bytes of filler, then a third
    // address, and creates the marker last. The filler is larger than a usual pipe buffer, so a
    // reader that stopped at the first address would block the script and the marker would not
    // appear. Arguments other than "tunnel --url" end it with status 5.
    stand_in("cloudflared",
             "echo $$ > '" + record("tunnel.pid").string() +
                 "'\n"
                 "[ \"$1 $2\" = \"tunnel --url\" ] || exit 5\n"
                 "/bin/sleep 0.2\n"
                 "echo 'INF |  https://quick-fox-12.trycloudflare.com  https://other.trycloudflare.com |'\n"
                 "/usr/bin/head -c 262144 /dev/zero | /usr/bin/tr '\\0' 'x'\n"
                 "echo\necho 'https://later.trycloudflare.com'\n"
                 ": > '" +
                 marker +
                 "'\n"
                 "exec /bin/sleep 600");
    const int port = fakes::free_loopback_port();
    auto vantu = start({"--host", std::to_string(port), "--tunnel"});
    ASSERT_TRUE(vantu->wait_for_text("✨ PUBLIC URL: https://quick-fox-12.trycloudflare.com/?token=", kLimit))
        << vantu->screen_text();
    const fs::path tunnel_record = home_.path() / ".vantu" / "web" / "logs" / "tunnel.txt";
    for (int i = 0; i < 2000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(marker)) << "the tunnel's output was drained to its end";
    const std::string text = common::read_file(tunnel_record, common::kStoreFileBytes).value_or("");
    const auto lines = common::split(text, "\n");
    // Three lines of text, and an empty piece after the last newline.
    ASSERT_EQ(lines.size(), 4u) << text;
    EXPECT_EQ(lines[0], "URL: https://quick-fox-12.trycloudflare.com");
    EXPECT_EQ(lines[1], "Port: " + std::to_string(port));
    // Searching backwards from position 0 tests for a prefix; the time itself changes with each
    // run and is not compared.
    EXPECT_EQ(lines[2].rfind("Time: ", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(tunnel_record.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. The record is readable and
    // writable by its owner alone, and its folder is closed to others as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(tunnel_record.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An address printed after the first one must not reach the screen.
    EXPECT_EQ(vantu->screen_text().find("later.trycloudflare"), std::string::npos);

    ASSERT_TRUE(vantu->wait_for_text("Press Ctrl+C to stop the server", kLimit));
    // The program has written what it records (its last step before it waits).
    for (int i = 0; i < 2000 && web_record().size() < 9; ++i) std::this_thread::sleep_for(10ms);
    // Nine pieces mean that the script's printf has finished, so Ctrl+C can't arrive while the
    // record is half written.
    ASSERT_GE(web_record().size(), 9u);
    vantu->key(fakes::Key::CtrlC);
    EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    EXPECT_NE(vantu->screen_text().find("Shutting down Web Vantu..."), std::string::npos);
    // A missing file gives -1, which the assertions below reject before the number is used to look
    // for a process. stoi stops at the newline that echo adds.
    const pid_t web = std::stoi(common::read_file(record("web.pid"), common::kStoreFileBytes).value_or("-1"));
    const pid_t tunnel = std::stoi(common::read_file(record("tunnel.pid"), common::kStoreFileBytes).value_or("-1"));
    ASSERT_GT(web, 0);
    ASSERT_GT(tunnel, 0);
    EXPECT_TRUE(process_gone(web));
    EXPECT_TRUE(process_gone(tunnel));
}

// The server's output is read in pieces that cut characters apart: each is
// joined again before it is shown.
TEST_F(WebMode, ServerOutputIsShownWithItsCharactersWhole) {
    // One single-byte letter and 100000 three-byte characters make 300002 bytes with the line
    // feed. The characters start at offsets 1, 4, 7 and so on, so a piece that ends after 8192
    // bytes cuts one apart.
    std::string line = "A";
    for (int i = 0; i < 100000; ++i) line += "\u2500";
    line += "\n";
    const fs::path output = record("output.txt");
    common::write_file_atomic(output, line);
    // dd hands the whole file to one write.
    web_program("/bin/dd if='" + output.string() + "' bs=1M status=none\nexit 0");
    const int port = fakes::free_loopback_port();
    auto vantu = start({"--host", std::to_string(port)});
    ASSERT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    const std::string raw = vantu->raw_output();
    std::string shown = line;
    // The terminal turns a line feed into carriage return and line feed, so the expected text gets
    // a carriage return before its last byte.
    shown.insert(shown.size() - 1, "\r");
    EXPECT_NE(raw.find(shown), std::string::npos);
    // This pair is how an escape character looks in caret notation.
    EXPECT_EQ(raw.find("^["), std::string::npos);
    // The exact count shows that no character was lost or drawn twice.
    EXPECT_EQ(common::count_occurrences(raw, "\u2500"), 100000u);
    EXPECT_EQ(common::to_u32(raw).find(U'\ufffd'), std::u32string::npos) << "no stray byte";
}

// Gives find_tunnel_address single strings, without starting a program.
TEST(TunnelAddress, FirstMatchOfTheQuickTunnelDomain) {
    EXPECT_EQ(find_tunnel_address("a https://x-y.trycloudflare.com b https://z.trycloudflare.com"),
              "https://x-y.trycloudflare.com");
    // The match runs on to the last occurrence of the domain, not just to the first.
    EXPECT_EQ(find_tunnel_address("|https://a.trycloudflare.com.trycloudflare.com|"),
              "https://a.trycloudflare.com.trycloudflare.com");
    // The scheme has to be https, and at least one name must come before the domain.
    EXPECT_FALSE(find_tunnel_address("http://a.trycloudflare.com"));
    EXPECT_FALSE(find_tunnel_address("https://trycloudflare.com"));
    // Nothing but letters, digits, hyphens and dots comes before the domain.
    EXPECT_FALSE(find_tunnel_address("https://\x1b[38;2;1;2;3mx.trycloudflare.com"));
    // A terminal control sequence inside the name breaks the match, so such bytes can't travel
    // into the printed address.
    EXPECT_FALSE(find_tunnel_address("https://a\x1b]0;t\x07b.trycloudflare.com"));
    // The literal is split because a hexadecimal escape takes in every following hex digit:
    // written together, the 1 would become part of \x9b.
    EXPECT_FALSE(
        find_tunnel_address("https://a\x9b"
                            "1mb.trycloudflare.com"));
    // Letters here are the ASCII ones; an accented letter is refused like the underscore below.
    EXPECT_FALSE(find_tunnel_address("https://\u00e9t\u00e9.trycloudflare.com"));
    EXPECT_FALSE(find_tunnel_address("https://a_b.trycloudflare.com"));
    // Control sequences around the address do no harm and are left out of the result. Capitals and
    // several dotted names are accepted.
    EXPECT_EQ(find_tunnel_address("\x1b[31mhttps://A-1.b2.trycloudflare.com\x1b[0m"),
              "https://A-1.b2.trycloudflare.com");
}

}  // namespace
}  // namespace vantu::cli
