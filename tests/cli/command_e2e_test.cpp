// The vantu binary end to end: option cases through pipes, conversations through a
// pseudo-terminal against the fake chat-completions service in self-hosted mode.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "cli_test_support.hpp"
#include "common/process.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::cli {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelServer;
using fakes::Key;
using fakes::PtyHarness;
using fakes::PtyOptions;
using fakes::Reply;
using namespace std::chrono_literals;

// An upper bound, not a delay: the waits return as soon as their condition holds, so a generous
// limit costs time only when a test fails.
constexpr auto kLimit = 30s;
// A file no larger than this: the store cannot save a message.
constexpr rlim_t kFullDiskBytes = 8;

// Sessions lie in a folder named by a hash of the project path, so the path given here must be
// spelled as the program saw it.
fs::path project_dir(const fakes::TempHome& home, const fs::path& project_path) {
    return test_support::project_dir(home.path(), project_path.string());
}

// ---- option cases through pipes, standard input empty ----

struct OptionCase {
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> in_output = {};      // each must appear on standard output
    std::vector<std::string> not_in_output = {};  // none may appear on standard output
    std::string in_errors = "";                   // must appear on the error output
};

// GoogleTest calls this to describe a failing parameter; the brackets keep an argument with
// spaces, such as a task, recognisable as one word.
void PrintTo(const OptionCase& c, std::ostream* out) {
    for (const std::string& argument : c.arguments) *out << "[" << argument << "] ";
}

class OptionCases : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionCases, ExitStatusAndOutput) {
    fakes::TempHome home;
    fakes::ScopedTimeZone utc{"UTC"};
    common::ProcessOptions options;
    options.argv = {VANTU_BINARY};
    // The case's words follow the program name unchanged, each as one argument with no shell in
    // between, so nothing in them needs quoting.
    options.argv.insert(options.argv.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    options.cwd = home.path().string();
    // Self-hosted, so no run offers sign-in; nothing listens on port 9, model or backend.
    options.env_set = {{"HOME", home.path().string()},
                       {"VANTU_LLM_URL", "http://127.0.0.1:9"},
                       {"TERM", "dumb"},
                       {"FERROLT_API_URL", "http://127.0.0.1:9"}};
    // These would otherwise come in from the developer's shell and could change the mode or the
    // colours of a run.
    options.env_unset = {"USE_DIRECT_API", "COLORFGBG", "VANTU_THEME"};
    options.timeout_seconds = 60;
    const common::ProcessResult result = common::run_process(options);

    EXPECT_EQ(result.exit_code, GetParam().status) << result.out << result.err;
    for (const std::string& text : GetParam().in_output)
        EXPECT_NE(result.out.find(text), std::string::npos) << "missing: " << text << "\n" << result.out;
    for (const std::string& text : GetParam().not_in_output)
        EXPECT_EQ(result.out.find(text), std::string::npos) << "unexpected: " << text << "\n" << result.out;
    // For a case without an expected error the text is empty, which is found at position 0, so the
    // check passes whatever was printed.
    EXPECT_NE(result.err.find(GetParam().in_errors), std::string::npos) << result.err;
}

// The version number stands in the banner check of FirstRunDialogue as well, so both places change
// together.
const std::string kVersionLine =
    "Vantu v0.7.11 - Zarn\n   Interactive Autonomous Coding Agent\n"
    "   Built with Nodeflow framework\n";
// One row of the block letters is enough to tell whether the banner was printed.
const std::string kBannerArt = "██╗   ██╗ █████╗ ███╗   ██╗████████╗██╗   ██╗";
const std::string kHelpHead = "\nHow to use Vantu Interactive:\n";
const std::string kUsage = "usage: vantu ";

// Rows with two requests pin down which one wins: version over help, login over logout, logout
// over whoami, telemetry on over off. Shortened options work while they are unique, so --vers is
// accepted but --proj fits both --project and --projects. A bare --host means port 8000, and --tun
// alone also starts the web mode, whereas port 0 counts as no web mode and leads to a
// conversation. Commands are matched by case: Login is no command.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionCases,
    testing::Values(OptionCase{{"--version"}, 0, {kVersionLine}, {kBannerArt}},
                    OptionCase{{"-v", "--help"}, 0, {kVersionLine}, {kBannerArt, kHelpHead}},
                    OptionCase{{"--vers"}, 0, {kVersionLine}},
                    OptionCase{{"--help", "--tui"},
                               0,
                               {kBannerArt, kHelpHead, "⚡ vantu-glm5", "swarm: vantu-glm5"},
                               {"TUI not available"}},
                    OptionCase{{"-h", "update"}, 0, {kHelpHead}, {"update command"}},
                    // Usage errors: status 2, no banner, the usage line on the error output.
                    OptionCase{{"--proj"}, 2, {}, {kBannerArt}, "vantu: error: ambiguous option: --proj could match"},
                    OptionCase{{"--t", "--version"}, 2, {}, {kVersionLine}, kUsage},
                    OptionCase{{"--host", "abc"}, 2, {}, {kBannerArt}, "argument --host: invalid int value: 'abc'"},
                    OptionCase{{"--project"}, 2, {}, {}, "argument --project: expected one argument"},
                    // Requests of facilities this build lacks fail plainly, in the order they are tested.
                    // The account commands, in the order they are tested; the backend cannot be reached.
                    OptionCase{{"login"}, 1, {"Signing in to Vantu...", "Login error: "}, {"Opening browser"}},
                    OptionCase{{"--login", "logout"}, 1, {"Login error: "}, {"Logged out"}},
                    OptionCase{{"logout", "--whoami"}, 0, {"✓ Logged out"}, {"Not logged in"}},
                    OptionCase{{"whoami"}, 0, {"Not logged in.", "vantu login"}},
                    OptionCase{{"--telemetry-on", "--telemetry-off"},
                               0,
                               {"Telemetry enabled. Thank you for helping improve Vantu!\n"},
                               {"Telemetry disabled"}},
                    OptionCase{{"budget", "--list"}, 0, {"\n  Budget Section: default\n  Input: 0\n"}},
                    OptionCase{{"--tui", "ls"}, 1, {"[ERROR] TUI not available: "}, {kBannerArt, "Install with: "}},
                    OptionCase{{"--host"},
                               1,
                               {"🌐 Starting Web Vantu Mode\n   Port: 8000\n   Tunnel: No\n",
                                "✗ Missing dependency: vantu-web not found on the search path"},
                               {"Install with:"}},
                    OptionCase{
                        {"--host", "9000", "--tunnel"}, 1, {"   Port: 9000\n   Tunnel: Yes\n", "✗ Missing dependency"}},
                    OptionCase{{"--tun"}, 1, {"   Port: 8000\n   Tunnel: Yes\n"}, {"Creating tunnel..."}},
                    // A conversation starts when nothing else was asked; the empty input ends it at once.
                    OptionCase{{"--host", "0"}, 0, {kBannerArt, "\nExiting.\n"}, {"Web mode"}},
                    OptionCase{{"Login"}, 0, {kBannerArt, "\nExiting.\n"}, {"Sign-in"}},
                    OptionCase{{"--continue", "--new"}, 0, {"\nExiting.\n"}, {"Resuming"}},
                    OptionCase{{"--continue"}, 0, {"\nExiting.\n"}, {"Resuming"}},
                    OptionCase{{"ls", "--host"}, 0, {"No sessions found."}, {"Web mode"}},
                    OptionCase{{"--projects"}, 0, {"\nNo projects found yet.\n\n"}},
                    OptionCase{{"--project", "nothing"}, 1, {"[ERROR] Project 'nothing' not found."}}));

// Nobody could answer the sign-in offer without a terminal: it is not made.
TEST(FirstRunOffer, NotMadeWhenStandardInputIsNoTerminal) {
    fakes::TempHome home;
    fakes::ScopedTimeZone utc{"UTC"};
    // The fake speaks the Anthropic form here, because direct mode sends its requests to the
    // address in ANTHROPIC_BASE_URL.
    FakeModelServer server(fakes::ModelApi::Anthropic);
    server.push_sse(fakes::anthropic::text_reply("Hello from the task."));
    common::ProcessOptions options;
    // The task is a single argument, dashes and space included; split into two words it would be a
    // different command line.
    options.argv = {VANTU_BINARY, "--say hello"};
    options.cwd = home.path().string();
    options.env_set = {{"HOME", home.path().string()},
                       {"TERM", "dumb"},
                       {"USE_DIRECT_API", "true"},
                       {"ORCHESTRATOR_API_KEY", "sk-orchestrator"},
                       {"SWARM_API_KEY", "sk-swarm"},
                       {"ANTHROPIC_BASE_URL", server.origin()},
                       {"ORCHESTRATOR_MODEL", "test-model"},
                       {"FERROLT_API_KEY", "sk-user"},
                       {"DO_NOT_TRACK", "1"}};
    // With this variable set the run would be self-hosted, a mode that makes no sign-in offer
    // anyway, and the test would prove nothing.
    options.env_unset = {"VANTU_LLM_URL"};
    options.timeout_seconds = 60;
    const common::ProcessResult result = common::run_process(options);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("Sign in now?"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Welcome to Vantu!"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Hello from the task."), std::string::npos) << result.out;
    // The task was really carried out, and with a single request, so the run neither stopped at a
    // question nor asked the model twice.
    EXPECT_EQ(server.request_count(), 1u);
}

// Ctrl+D is the end of input, not an empty answer: an empty line accepts the offer, as
// FirstRunDialogue shows, while this ends the program with status 1.
TEST(FirstRunOffer, EndOfInputAtTheSignInPromptFails) {
    fakes::TempHome home;
    fakes::ScopedTimeZone utc{"UTC"};
    PtyOptions options;
    options.argv = {fakes::vantu_binary()};
    options.home = home.path().string();
    PtyHarness vantu(options);
    ASSERT_TRUE(vantu.wait_for_text("Sign in now? (Y/n):", kLimit)) << vantu.screen_text();
    vantu.key(Key::CtrlD);
    ASSERT_TRUE(vantu.wait_for_text("Error: no answer: end of input", kLimit)) << vantu.screen_text();
    EXPECT_EQ(vantu.wait_exit(kLimit), 1);
}

TEST(DirectMode, MissingKeysStopTheProgramBeforeAnyOption) {
    fakes::TempHome home;
    fakes::ScopedTimeZone utc{"UTC"};
    common::ProcessOptions options;
    options.argv = {VANTU_BINARY, "--version"};
    options.env_set = {{"HOME", home.path().string()}, {"USE_DIRECT_API", "true"}};
    // Both keys are removed, as one exported in the developer's shell could let the settings load
    // and the version be printed.
    options.env_unset = {"VANTU_LLM_URL", "ORCHESTRATOR_API_KEY", "SWARM_API_KEY"};
    options.timeout_seconds = 60;
    const common::ProcessResult result = common::run_process(options);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out.find("Vantu v"), std::string::npos) << result.out;
    // Comparing the whole output shows that the settings are read before the options: even
    // --version gets no further than the notice.
    EXPECT_EQ(result.out, "Direct API Mode\n");  // the settings' notice, shown before they fail
    EXPECT_NE(result.err.find("Error: "), std::string::npos) << result.err;
}

// ---- conversations in a pseudo-terminal ----

struct ConversationTest : ::testing::Test {
    fakes::TempHome home;
    fakes::ScopedTimeZone utc{"UTC"};
    FakeModelServer server;
    // Built from home, so home has to stay declared above it; members are initialised in the order
    // of their declaration.
    fs::path project = home.path() / "proj";

    // The two file names are what later checks look for, both in the tool's output sent to the
    // model and in the scripted answer.
    void SetUp() override {
        fs::create_directories(project);
        std::ofstream(project / "alpha.txt") << "a\n";
        std::ofstream(project / "beta.txt") << "b\n";
    }

    // Starts the program self-hosted against the fixture's server. With answer_colour_query false
    // the harness leaves the background colour query unanswered, so that a test can send the
    // answer itself at a moment of its choosing. The caller ends the run, mostly by typing exit
    // and waiting for the status.
    std::unique_ptr<PtyHarness> start(std::vector<std::string> arguments, const fs::path& cwd,
                                      bool answer_colour_query = true) {
        PtyOptions options;
        if (!answer_colour_query) options.background_color = std::nullopt;
        options.argv = {fakes::vantu_binary()};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.home = home.path().string();
        options.cwd = cwd.string();
        options.env = {{"VANTU_LLM_URL", server.origin()}};
        options.rows = 50;
        options.cols = 120;
        return std::make_unique<PtyHarness>(options);
    }

    // The input field waits, empty, on the last line: typing now reaches it.
    static bool wait_for_prompt(PtyHarness& vantu) {
        bool ok = vantu.wait_for_screen(
            [](const std::string& screen) {
                // The whole last line has to equal the bare prompt, so text already typed, or a
                // status line still below it, does not count. On a screen without a newline the
                // comparison starts at 0.
                const std::size_t start = screen.rfind('\n');
                const std::string last = screen.substr(start == std::string::npos ? 0 : start + 1);
                return last == "  You ›";
            },
            kLimit);
        if (!ok) {
            // The screen alone hides what overwrote the prompt; the last bytes show it.
            const std::string& raw = vantu.raw_output();
            // At most the last 900 bytes are printed, with control sequences made visible by the
            // escaping; shorter output is printed from its start.
            std::cerr << "last output bytes: "
                      << ::testing::PrintToString(raw.substr(raw.size() > 900 ? raw.size() - 900 : 0)) << "\n";
        }
        return ok;
    }

    // A missing folder gives an empty list, which is how a test sees that no session was created.
    // The project's metadata.json lies in the same folder and is left out by the extension.
    std::vector<fs::path> session_files(const fs::path& project_path) const {
        std::vector<fs::path> files;
        const fs::path dir = project_dir(home, project_path);
        if (!fs::exists(dir)) return files;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
        return files;
    }

    // Runs the task conversation that lists the files: a tool call, then the answer.
    void run_listing_conversation() {
        // The replies are handed out in the order they are pushed: the tool call answers the task,
        // the text answers the request that brings the tool's result. Tests that use this as their
        // preparation count on what it leaves behind, one stored session and two requests.
        server.push_sse(fakes::openai::tool_call_reply("call_1", "bash", Json{{"command", "ls"}}));
        server.push_sse(fakes::openai::text_reply("The folder holds alpha.txt and beta.txt."));
        auto vantu = start({"--list the files"}, project);
        ASSERT_TRUE(vantu->wait_for_text("The folder holds alpha.txt and beta.txt.", kLimit)) << vantu->screen_text();
        ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
        // Typed only once the prompt has been seen, since the input field may not take keys while
        // the answer is still being written.
        vantu->type("exit\r");
        EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    }
};

TEST_F(ConversationTest, TaskFromTheCommandLineRunsAToolAndAnswers) {
    run_listing_conversation();
    ASSERT_EQ(server.request_count(), 2u);
    const Json first = server.request(0).json();
    // The leading dashes only mark the argument as a task; the model receives the words without
    // them.
    EXPECT_EQ(first["messages"].back()["content"], "list the files");
    // The second request carries the shell tool's output.
    const Json second = server.request(1).json();
    // The listing is searched for in the text of each whole tool message, so the check does not
    // depend on whether content is a string or a list of parts.
    bool saw_output = false;
    for (const Json& message : second["messages"])
        if (message.value("role", "") == "tool" && message.dump().find("alpha.txt") != std::string::npos)
            saw_output = true;
    EXPECT_TRUE(saw_output) << second.dump(2);

    const std::vector<fs::path> files = session_files(project);
    ASSERT_EQ(files.size(), 1u);
    // The stored file is checked as plain text for the question and the answer, which leaves the
    // layout of its lines open.
    std::ifstream in(files[0]);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("list the files"), std::string::npos);
    EXPECT_NE(text.find("The folder holds alpha.txt and beta.txt."), std::string::npos);
}

TEST_F(ConversationTest, ProjectHooksRunOnlyOnceTheUserTrustsThem) {
    fs::create_directories(project / ".vantu");
    const Json hook = Json{{"type", "command"}, {"command", "echo from-project-hook"}};
    // The temporary stream is closed at the end of this statement, so the hooks file is complete
    // before the program is started.
    std::ofstream(project / ".vantu" / "hooks.json")
        << Json{{"hooks", {{"SessionStart", Json::array({Json{{"hooks", Json::array({hook})}}})}}}}.dump();

    // Each run may ask for a session title too, even from a process that has just
    // ended; every reply is the same, so whichever request takes one, the
    // conversation still finds its answer.
    const auto push_replies = [this] {
        server.push_sse(fakes::openai::text_reply("Hello."));
        server.push_sse(fakes::openai::text_reply("Hello."));
    };

    // Refused: the conversation goes on without the hook.
    push_replies();
    auto refused = start({"--say hi"}, project);
    ASSERT_TRUE(refused->wait_for_text("Trust this file and let its hooks run? [y/N]", kLimit))
        << refused->screen_text();
    // The refusal holds for this run alone: the first of the later runs on the same file is asked
    // again.
    refused->type("n\r");
    ASSERT_TRUE(refused->wait_for_text("Hello.", kLimit)) << refused->screen_text();
    EXPECT_EQ(refused->screen_text().find("[Hook] from-project-hook"), std::string::npos);
    ASSERT_TRUE(wait_for_prompt(*refused)) << refused->screen_text();
    refused->type("exit\r");
    EXPECT_EQ(refused->wait_exit(kLimit), 0);

    // Trusted: the hook runs, and the same file is not asked about again.
    for (int run = 0; run < 2; ++run) {
        push_replies();
        auto vantu = start({"--say hi"}, project);
        // Only the first of the two runs is asked. The second is a new process, so the consent
        // must have been stored under the home, which both share.
        if (run == 0) {
            ASSERT_TRUE(vantu->wait_for_text("[y/N]", kLimit)) << vantu->screen_text();
            vantu->type("y\r");
        }
        ASSERT_TRUE(vantu->wait_for_text("[Hook] from-project-hook", kLimit)) << vantu->screen_text();
        ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
        // Looked for after the hook's output and the prompt have appeared, when a question would
        // already have been on the screen.
        if (run == 1) {
            EXPECT_EQ(vantu->screen_text().find("[y/N]"), std::string::npos);
        }
        vantu->type("exit\r");
        EXPECT_EQ(vantu->wait_exit(kLimit), 0);
    }
}

// A terminal that answers its queries late (a slow link, a busy machine): the
// answers arrive while a reply streams and while the prompt waits, and are
// neither an ESC press nor typed text.
TEST_F(ConversationTest, LateTerminalAnswersAreNeitherKeysNorText) {
    // Two answers to a background colour query, one ended by ESC backslash and one by BEL, then a
    // cursor position report and a device attributes report. Each begins with the ESC byte, which
    // taken by itself would be a press of that key.
    const std::vector<std::string> answers = {"\x1b]11;rgb:0000/0000/0000\x1b\\", "\x1b]11;rgb:ffff/ffff/ffff\x07",
                                              "\x1b[12;40R", "\x1b[?62;22c"};
    std::string late;
    for (const auto& answer : answers) late += answer;
    server.push(
        Reply::sse(fakes::openai::text_reply("Opening words of the reply. Closing words of the reply.", 30)).gate());
    // The session title is asked for too; it may take either of these.
    server.push_sse(fakes::openai::text_reply("Second reply."));
    server.push_sse(fakes::openai::text_reply("Second reply."));
    auto vantu = start({"--say hi"}, project, /*answer_colour_query=*/false);
    // The query changes nothing on the screen, so the raw bytes are watched; past this point the
    // program has asked and is owed an answer.
    ASSERT_TRUE(vantu->wait_for_raw("\x1b]11;?", kLimit));
    server.release(2);
    ASSERT_TRUE(vantu->wait_for_text("Opening words", kLimit)) << vantu->screen_text();
    // The gated reply has shown its opening and cannot finish before release_all, so these answers
    // surely arrive in the middle of the stream.
    for (const auto& answer : answers) vantu->send(answer);
    server.release_all();
    ASSERT_TRUE(vantu->wait_for_text("Closing words of the reply.", kLimit)) << vantu->screen_text();
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    // All the answers go in one piece directly before the typed text, so the input reader has to
    // find exactly where the last one ends for the question to survive.
    vantu->send(late);
    vantu->type("next question\r");
    ASSERT_TRUE(vantu->wait_for_text("Second reply.", kLimit)) << vantu->screen_text();
    const std::string screen = vantu->screen_text();
    EXPECT_EQ(screen.find("(interrupted)"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("rgb:"), std::string::npos) << screen;
    Json messages;
    // A title request may stand anywhere among the recorded ones, so the conversation's is found
    // by its last message. The comparison is exact: a single leftover character of a terminal
    // answer would leave messages null.
    for (const auto& request : server.requests()) {
        const Json sent = request.json()["messages"];
        if (sent.size() >= 2 && sent.back().value("content", Json()) == "next question") messages = sent;
    }
    ASSERT_FALSE(messages.is_null()) << "the typed text did not reach the model as typed";
    // The message before the question is the reply at full length, so the answers sent during the
    // stream did not cut it short.
    EXPECT_EQ(messages[messages.size() - 2]["content"], "Opening words of the reply. Closing words of the reply.");
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    vantu->type("exit\r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0);
}

// ---- the scrollback of a real terminal (tmux) ----

// A tmux server of the test's own, with no user configuration.
class Tmux {
public:
    explicit Tmux(const fs::path& folder) : socket_((folder / "tmux.sock").string()) {}
    // Also ends whatever still runs in the pane. In a test the object is a local, so it goes
    // before the fixture removes the temporary home that holds the socket.
    ~Tmux() { run({"kill-server"}); }
    // Each call is a tmux client of its own, tied to this server by the socket path; the server
    // options have to stand before the command.
    common::ProcessResult run(std::vector<std::string> arguments) const {
        common::ProcessOptions options;
        options.argv = {"tmux", "-S", socket_, "-f", "/dev/null"};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.timeout_seconds = 30;
        return common::run_process(options);
    }
    // The pane's whole history and screen.
    std::string history() const { return run({"capture-pane", "-p", "-J", "-S", "-", "-E", "-", "-t", "main"}).out; }
    // Looks at the history every 50 milliseconds. As wrapped lines come back joined, a searched
    // text is found even where the pane broke it.
    bool wait_for(const std::function<bool(const std::string&)>& ready) const {
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready(history())) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    std::string socket_;
};

// The answer has 120 lines and the pane 30 rows, so most of it scrolls away while it is written. A
// line redrawn after it had scrolled off would be in the history twice, which the counts below
// would show.
TEST_F(ConversationTest, TallAnswerIsLeftInTheScrollbackOnce) {
    std::string answer = "- First line of the answer\n";
    for (int i = 2; i <= 120; ++i) answer += "- Answer line " + std::to_string(i) + "\n";
    server.push_sse(fakes::openai::text_reply(answer, 200));
    server.push_sse(fakes::openai::text_reply("Title"));
    Tmux tmux(home.path());
    // tmux runs this as shell text, so the folder and the environment are set inside it. The
    // single quotes hold as long as no path contains one.
    const std::string command = "cd '" + project.string() + "' && env HOME='" + home.path().string() +
                                "' VANTU_LLM_URL='" + server.origin() + "' DO_NOT_TRACK=1 '" + fakes::vantu_binary() +
                                "' '--say hi'";
    const auto started = tmux.run({"new-session", "-d", "-s", "main", "-x", "100", "-y", "30", command});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    // The last line alone may be seen while the answer is still being drawn; the prompt as well
    // tells that the program is done with it.
    ASSERT_TRUE(tmux.wait_for([](const std::string& text) {
        return text.find("Answer line 120") != std::string::npos && text.find("You ›") != std::string::npos;
    })) << tmux.history();
    const std::string text = tmux.history();
    EXPECT_EQ(common::count_occurrences(text, "First line of the answer"), 1u) << text;
    EXPECT_EQ(common::count_occurrences(text, "Answer line 2\n"), 1u) << text;
    tmux.run({"send-keys", "-t", "main", "exit", "Enter"});
}

// ---- signals that end a conversation ----

struct SignalCase {
    int signal_number;
    std::string moment;  // "streaming", "spinner" or "tool"
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << strsignal(c.signal_number) << " while " << c.moment; }

// ConversationTest is already a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class EndingSignals : public ConversationTest, public ::testing::WithParamInterface<SignalCase> {};

// The cursor was shown again after it was last hidden (or never hidden).
bool cursor_shown(const std::string& raw) {
    const std::size_t hidden = raw.rfind("\x1b[?25l");
    return hidden == std::string::npos || raw.rfind("\x1b[?25h") > hidden;
}

// The shell creates the file before it writes to it, so an empty file means not yet and is read
// again. The number is the process id of the command's shell, which the test uses as the id of its
// process group.
std::optional<int> group_written_to(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(file);
        std::string text;
        if (std::getline(in, text) && !text.empty()) return std::stoi(text);
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Each moment first gets a server reply that keeps the program in that state: a gated stream, a
// request without an answer, or a command that outlasts the test. The signal is sent only after a
// visible sign that the state was reached.
TEST_P(EndingSignals, PutTheTerminalBackAndEndTheToolCommands) {
    const SignalCase& c = GetParam();
    const fs::path group_file = home.path() / "tool-group";
    if (c.moment == "streaming") {
        server.push(Reply::sse(fakes::openai::text_reply("First line of a long answer.\nSecond line", 40)).gate());
    } else if (c.moment == "spinner") {
        server.push(Reply::stall());
    } else {
        // The shell leaves its process id in the file and then sleeps for 300 seconds, far beyond
        // the 30-second limit, so the command cannot have ended by itself when the group is
        // checked.
        server.push_sse(fakes::openai::tool_call_reply(
            "call_1", "bash", Json{{"command", "echo $$ > '" + group_file.string() + "'; sleep 300"}}));
    }
    auto vantu = start({"--go"}, project);
    std::optional<int> group;
    if (c.moment == "streaming") {
        server.release(2);
        ASSERT_TRUE(vantu->wait_for_text("First line of a long answer.", kLimit)) << vantu->screen_text();
    } else if (c.moment == "spinner") {
        // The request alone could arrive before anything is drawn; the sequence that hides the
        // cursor shows that there is something to put back.
        ASSERT_TRUE(server.wait_for_requests(1, kLimit));
        ASSERT_TRUE(vantu->wait_for_raw("\x1b[?25l", kLimit)) << vantu->screen_text();
    } else {
        group = group_written_to(group_file);
        ASSERT_TRUE(group) << vantu->screen_text();
        // Without members now, the empty group after the signal would prove nothing.
        ASSERT_FALSE(common::running_group_members(*group).empty());
    }

    ::kill(vantu->pid(), c.signal_number);
    // A negative status stands for death by that signal, so SIGTERM, number 15, gives -15. An
    // ordinary exit after the clean-up would fail here.
    EXPECT_EQ(vantu->wait_exit(kLimit), -c.signal_number) << vantu->screen_text();
    // Released only after the exit, so the reply cannot run to its end before the signal has taken
    // effect.
    server.release_all();
    // The comparison is with the modes of an untouched terminal, so any input mode the program
    // switched has to be switched back.
    EXPECT_EQ(vantu->terminal_modes(), PtyHarness::fresh_terminal_modes());
    EXPECT_TRUE(cursor_shown(vantu->raw_output()));
    if (group) {
        EXPECT_EQ(common::running_group_members(*group), std::vector<int>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, EndingSignals,
                         testing::Values(SignalCase{SIGTERM, "streaming"}, SignalCase{SIGHUP, "streaming"},
                                         SignalCase{SIGTERM, "spinner"}, SignalCase{SIGHUP, "spinner"},
                                         SignalCase{SIGQUIT, "spinner"}, SignalCase{SIGTERM, "tool"},
                                         SignalCase{SIGHUP, "tool"}));

TEST_F(ConversationTest, ContinueResumesTheLatestSessionWithAPreview) {
    run_listing_conversation();
    // A shortened --continue, started in the project's folder, as the session to resume is looked
    // up there.
    auto vantu = start({"--cont"}, project);
    ASSERT_TRUE(vantu->wait_for_text("Resuming session: ", kLimit)) << vantu->screen_text();
    ASSERT_TRUE(vantu->wait_for_text("last exchanges:", kLimit)) << vantu->screen_text();
    EXPECT_TRUE(vantu->wait_for_text("You: list the files", kLimit)) << vantu->screen_text();
    EXPECT_TRUE(vantu->wait_for_text("Vantu: The folder holds alpha.txt and beta.txt.", kLimit));
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    vantu->type("exit\r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    // Still the two requests of the first run: the preview comes from the stored session and the
    // model is not asked until the user writes something.
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(session_files(project).size(), 1u);
}

TEST_F(ConversationTest, ContinueWithATaskAddsItToTheStoredConversation) {
    run_listing_conversation();
    server.push_sse(fakes::openai::text_reply("Still two files."));
    auto vantu = start({"--continue", "--how many files now?"}, project);
    ASSERT_TRUE(vantu->wait_for_text("Still two files.", kLimit)) << vantu->screen_text();
    // With a task on the command line the conversation goes straight on, and the preview of the
    // last exchanges is left out.
    EXPECT_EQ(vantu->screen_text().find("last exchanges:"), std::string::npos);
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    vantu->type("exit\r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0);
    ASSERT_EQ(server.request_count(), 3u);
    // Index 2 is the first request after the two of the preparation. It must carry the old
    // question somewhere and the new task as its last message.
    const Json messages = server.request(2).json()["messages"];
    EXPECT_NE(messages.dump().find("list the files"), std::string::npos);
    EXPECT_EQ(messages.back()["content"], "how many files now?");
    EXPECT_EQ(session_files(project).size(), 1u);
}

// A whole (not streamed) chat completion, as the session titles are asked for.
fakes::Reply completion(const std::string& content) {
    return fakes::Reply::json(
        200, Json{{"id", "chatcmpl-title"},
                  {"object", "chat.completion"},
                  {"model", "fake-model"},
                  {"choices", Json::array({Json{{"index", 0},
                                                {"message", Json{{"role", "assistant"}, {"content", content}}},
                                                {"finish_reason", "stop"}}})}});
}

TEST_F(ConversationTest, NewConversationAsksForTheFirstMessage) {
    server.push_sse(fakes::openai::text_reply("Hello there."));
    // Second in the queue because the title is asked for only after the first answer; in the other
    // order the conversation would take the title's reply.
    server.push(completion("Greeting"));
    auto vantu = start({}, project);
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    // Help is recognised in any case and answered by the program itself: the first request the
    // server gets is the greeting typed after it.
    vantu->type("HELP\r");
    ASSERT_TRUE(vantu->wait_for_text("How to use Vantu Interactive:", kLimit)) << vantu->screen_text();
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    vantu->type("say hello\r");
    ASSERT_TRUE(vantu->wait_for_text("Hello there.", kLimit)) << vantu->screen_text();
    EXPECT_TRUE(vantu->wait_for_text(project.string(), kLimit));
    // The first answer has the session named in the background.
    ASSERT_TRUE(server.wait_for_requests(2, kLimit));
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    // Another word that ends the conversation, besides the exit typed in the other tests.
    vantu->type("done\r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    EXPECT_EQ(server.request(0).json()["messages"].back()["content"], "say hello");
    ASSERT_EQ(session_files(project).size(), 1u);
}

TEST_F(ConversationTest, LsPicksAStoredSessionAndResumesIt) {
    run_listing_conversation();
    server.push(completion("Listing the files"));
    // Started in the home folder, so the session is found through the filter and not the working
    // folder. PRO matches proj, which shows that case is ignored.
    auto vantu = start({"ls", "PRO"}, home.path());
    ASSERT_TRUE(vantu->wait_for_text("list the files", kLimit)) << vantu->screen_text();
    // The list's only entry is chosen without moving the selection, as the filter and the
    // preparation leave a single session.
    vantu->key(Key::Enter);
    ASSERT_TRUE(vantu->wait_for_text("last exchanges:", kLimit)) << vantu->screen_text();
    EXPECT_TRUE(vantu->wait_for_text("Vantu: The folder holds alpha.txt and beta.txt.", kLimit));
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    vantu->type("exit\r");
    EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    EXPECT_EQ(session_files(project).size(), 1u);
}

TEST_F(ConversationTest, LsWithAFilterThatMatchesNoProject) {
    run_listing_conversation();
    auto vantu = start({"ls", "elsewhere"}, home.path());
    ASSERT_TRUE(vantu->wait_for_text("No sessions found.", kLimit)) << vantu->screen_text();
    EXPECT_TRUE(vantu->wait_for_text("(Filtered by: elsewhere)", kLimit));
    // Nothing is typed in this test: with no session to choose from, the program ends by itself,
    // and an empty result is no failure.
    EXPECT_EQ(vantu->wait_exit(kLimit), 0);
}

TEST_F(ConversationTest, EmptyFirstMessageCreatesNoSession) {
    auto vantu = start({}, project);
    ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
    // An empty line at the first prompt means leaving; no session file and no request may come of
    // it.
    vantu->type("\r");
    ASSERT_TRUE(vantu->wait_for_text("Exiting.", kLimit)) << vantu->screen_text();
    EXPECT_EQ(vantu->wait_exit(kLimit), 0);
    EXPECT_TRUE(session_files(project).empty());
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ConversationTest, ConversationThatEndsWithAnErrorFails) {
    // Saving the first message fails: vantu's files cannot grow (a full disk, as
    // the limit on file size it inherits makes one; the limit's signal ignored, so
    // a write fails rather than ends vantu).
    {
        // The store as an earlier run left it: starting writes nothing to it.
        sessions::HistoryManager store;
        store.save_message(project.string(), "3f2a9c1e-0000-4000-8000-00000000000e", llm::ChatMessage::user("earlier"));
        // The save may still be on its way to the disk; it has to finish before the size limit is
        // lowered, which applies to this process too.
        common::wait_for_pending_flushes();
    }
    server.push_sse(fakes::openai::text_reply("Never stored."));
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Only the soft limit is lowered. The hard one keeps its value, since a process without
    // privileges could not raise it again afterwards.
    const rlimit full_disk{kFullDiskBytes, before.rlim_max};
    // An ignored signal stays ignored in the program that is started, whereas a handler function
    // would be reset to the default there.
    const auto handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full_disk), 0);
    // The child takes over limit and signal setting as it starts, so both are put back right after
    // and the test process can write normally again.
    auto vantu = start({"--do something"}, project);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
    ASSERT_TRUE(vantu->wait_for_text("[ERROR] ", kLimit)) << vantu->screen_text();
    EXPECT_EQ(vantu->wait_exit(kLimit), 1) << vantu->screen_text();
}

TEST_F(ConversationTest, ProjectByExactAndPartialName) {
    // Two projects, each with one stored exchange; "web" names Web exactly, "app" only webapp.
    const fs::path webapp = home.path() / "webapp";
    // The name web is also part of webapp, so the exact match, found regardless of case, has to
    // win over the partial one.
    const fs::path web = home.path() / "Web";
    for (const fs::path& dir : {webapp, web}) {
        fs::create_directories(dir);
        // The scripted answer names the folder, so the preview shown on resuming tells which
        // project's session was really opened.
        server.push_sse(fakes::openai::tool_call_reply("call_1", "bash", Json{{"command", "pwd"}}));
        server.push_sse(fakes::openai::text_reply("Answer in " + dir.filename().string() + "."));
        auto vantu = start({"--where am I"}, dir);
        ASSERT_TRUE(vantu->wait_for_text("Answer in " + dir.filename().string() + ".", kLimit)) << vantu->screen_text();
        ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
        vantu->type("exit\r");
        ASSERT_EQ(vantu->wait_exit(kLimit), 0);
    }
    struct Case {
        std::string name;
        fs::path expected;
    };
    for (const Case& c : {Case{"web", web}, Case{"APP", webapp}}) {
        // Run from the home folder, which is neither project, so only the given name can lead to
        // the right one.
        auto vantu = start({"--project", c.name}, home.path());
        ASSERT_TRUE(vantu->wait_for_text("Resuming project: " + c.expected.filename().string(), kLimit))
            << vantu->screen_text();
        EXPECT_TRUE(vantu->wait_for_text("   Path: " + c.expected.string(), kLimit));
        EXPECT_TRUE(vantu->wait_for_text("Vantu: Answer in " + c.expected.filename().string() + ".", kLimit))
            << vantu->screen_text();
        ASSERT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
        vantu->type("exit\r");
        EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    }
    // Two projects with two requests each make 4; resuming them by name has added none.
    EXPECT_EQ(server.request_count(), 4u);
}

}  // namespace
}  // namespace vantu::cli

namespace vantu::cli {
namespace {

// The first interactive run outside self-hosted mode offers sign-in once, banner included.
struct FirstRunCase {
    std::string answer;
    std::string reply_line;
};

void PrintTo(const FirstRunCase& c, std::ostream* out) { *out << "answer [" << c.answer << "]"; }

class FirstRunDialogue : public ::testing::TestWithParam<FirstRunCase> {};

// A plain `vantu` outside self-hosted mode.
PtyOptions proxy_mode_run(const fakes::TempHome& home) {
    // VANTU_LLM_URL is left unset here, unlike in the conversation tests, because the sign-in
    // offer is made only outside self-hosted mode.
    PtyOptions options;
    options.argv = {fakes::vantu_binary()};
    options.home = home.path().string();
    options.rows = 60;
    options.cols = 120;
    options.env = {{"FERROLT_API_URL", "http://127.0.0.1:9"}};  // sign-in fails at once: nothing listens
    return options;
}

TEST_P(FirstRunDialogue, OffersSignInThenStartsTheConversation) {
    fakes::TempHome home;
    fakes::ScopedTimeZone utc{"UTC"};
    PtyHarness vantu(proxy_mode_run(home));
    ASSERT_TRUE(vantu.wait_for_text("Sign in now? (Y/n):", kLimit)) << vantu.screen_text();
    EXPECT_TRUE(vantu.wait_for_text("Welcome to Vantu!", kLimit));
    vantu.type(GetParam().answer + "\r");
    ASSERT_TRUE(vantu.wait_for_text(GetParam().reply_line, kLimit)) << vantu.screen_text();
    // Whatever became of the sign-in, the conversation starts: a failed or declined one does not
    // end the program.
    ASSERT_TRUE(vantu.wait_for_text("You ›", kLimit)) << vantu.screen_text();
    // The welcome showed the banner; the conversation does not show it again.
    EXPECT_EQ(common::count_occurrences(vantu.screen_text(), "v0.7.11  ⚡ ferrolt-zid"), 1u) << vantu.screen_text();
    // The empty line ends the conversation before any request, which matters as this run has no
    // model server to answer.
    vantu.type("\r");
    ASSERT_TRUE(vantu.wait_for_text("Exiting.", kLimit)) << vantu.screen_text();
    // Both kinds of browser control are built in: the tool check warns of nothing.
    EXPECT_EQ(vantu.screen_text().find("control unavailable"), std::string::npos) << vantu.screen_text();
    EXPECT_EQ(vantu.wait_exit(kLimit), 0);
}

// An empty answer and YES with spaces around it both count as consent; the sign-in then fails, as
// nothing listens, and ends in the same line. Only n gives the other text, so the line shows which
// way was taken.
INSTANTIATE_TEST_SUITE_P(Answers, FirstRunDialogue,
                         testing::Values(FirstRunCase{"", "You can sign in later with: vantu login"},
                                         FirstRunCase{" YES ", "You can sign in later with: vantu login"},
                                         FirstRunCase{"n", "No problem! Sign in anytime with: vantu login"}));

TEST(FirstRunOfferSkipped, StoredSignInMeansNoOffer) {
    fakes::TempHome home;
    fakes::ScopedTimeZone utc{"UTC"};
    fs::create_directories(home.path() / ".vantu");
    // The file is written before the start, as the offer would come ahead of the first prompt; its
    // content only has to look like an earlier sign-in.
    std::ofstream(home.path() / ".vantu" / "auth.json") << R"({"access_token": "token", "user": {}})";
    PtyHarness vantu(proxy_mode_run(home));
    ASSERT_TRUE(vantu.wait_for_text("You ›", kLimit)) << vantu.screen_text();
    EXPECT_EQ(vantu.screen_text().find("Welcome to Vantu!"), std::string::npos);
    // Ctrl+C at an empty prompt leaves the conversation like an empty line does, with status 0 and
    // not as a death by signal.
    vantu.key(Key::CtrlC);
    ASSERT_TRUE(vantu.wait_for_text("Exiting.", kLimit)) << vantu.screen_text();
    EXPECT_EQ(vantu.wait_exit(kLimit), 0);
}

}  // namespace
}  // namespace vantu::cli
