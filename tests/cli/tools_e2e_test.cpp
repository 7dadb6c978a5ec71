// The model's document and web tools run by the real vantu binary in a
// pseudo-terminal against the fake chat-completions service (self-hosted mode).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli_test_support.hpp"
#include "common/process.hpp"
#include "common/shown_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/duckduckgo_pages.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_http_server.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::cli {
namespace {

namespace fs = std::filesystem;
using fakes::FakeModelServer;
using fakes::PtyHarness;
using fakes::PtyOptions;
using namespace std::chrono_literals;

constexpr auto kLimit = 60s;

struct ToolsE2E : ::testing::Test {
    fakes::TempHome home;
    fakes::ScopedTimeZone utc{"UTC"};
    FakeModelServer server;
    fs::path project = home.path() / "proj";

    void SetUp() override { fs::create_directories(project); }

    std::unique_ptr<PtyHarness> start(const std::string& task,
                                      std::vector<std::pair<std::string, std::string>> env = {}) {
        PtyOptions options;
        options.argv = {fakes::vantu_binary(), "--" + task};
        options.home = home.path().string();
        options.cwd = project.string();
        env.emplace_back("VANTU_LLM_URL", server.origin());
        options.env = std::move(env);
        options.rows = 50;
        options.cols = 160;
        return std::make_unique<PtyHarness>(options);
    }

    // Ctrl+C while a tool runs: the prompt comes back, the turn says it was
    // interrupted, and no request went out after the `requests` made so far.
    void interrupt_the_running_tool(PtyHarness& vantu, std::size_t requests) {
        const auto prompts = [](const std::string& screen) { return common::count_occurrences(screen, "You \u203a"); };
        const std::size_t before = prompts(vantu.screen_text());
        vantu.key(fakes::Key::CtrlC);
        ASSERT_TRUE(vantu.wait_for_screen([&](const std::string& screen) { return prompts(screen) > before; }, kLimit))
            << vantu.screen_text();
        EXPECT_NE(vantu.screen_text().find("(interrupted)"), std::string::npos) << vantu.screen_text();
        EXPECT_EQ(server.request_count(), requests) << "the turn ended without a further request";
    }

    // After a turn that Ctrl+C ended with `requests` made, the interrupt is spent:
    // the next message's tool runs and its turn ends.
    void expect_the_next_tool_to_run(PtyHarness& vantu, std::size_t requests = 1) {
        server.push_sse(fakes::openai::tool_call_reply("call_bash", "bash", Json{{"command", "touch after.txt"}}));
        server.push_sse(fakes::openai::text_reply("Done after the interrupt."));
        vantu.type("go on\r");
        ASSERT_TRUE(vantu.wait_for_text("Done after the interrupt.", kLimit)) << vantu.screen_text();
        EXPECT_TRUE(fs::exists(project / "after.txt"));
        EXPECT_EQ(server.request_count(), requests + 2);
    }

    // The tool's result as the model's next request carries it.
    Json tool_result_sent(std::size_t request_index) {
        const Json request = server.request(request_index).json();
        for (const Json& message : request["messages"]) {
            if (message.value("role", "") == "tool") return Json::parse(message["content"].get<std::string>());
        }
        return nullptr;
    }
};

TEST_F(ToolsE2E, CreatePdfWritesTheFileThroughHeadlessChromium) {
    server.push_sse(fakes::openai::tool_call_reply(
        "call_pdf", "create_pdf", Json{{"content", "# Report\n\nAll done."}, {"output_path", "out/report.pdf"}}));
    server.push_sse(fakes::openai::text_reply("The report is written."));
    auto vantu = start("write the report");
    const std::string created = "[PDF] Created: " + (project / "out/report.pdf").string() + " (headless-browser)";
    ASSERT_TRUE(vantu->wait_for_text(created, kLimit)) << vantu->screen_text();
    ASSERT_TRUE(vantu->wait_for_text("The report is written.", kLimit)) << vantu->screen_text();
    EXPECT_TRUE(fs::is_regular_file(project / "out/report.pdf"));
    ASSERT_EQ(server.request_count(), 2u);
    const Json result = tool_result_sent(1);
    ASSERT_TRUE(result.is_object()) << server.request(1).json().dump(2);
    EXPECT_EQ(result["engine"], "headless-browser") << result.dump();
    EXPECT_EQ(result["path"], (project / "out/report.pdf").string());
}

TEST_F(ToolsE2E, WebSearchFallsBackToDuckDuckGoAndSaysSo) {
    fakes::ScriptedHttpServer crawl, tavily, duckduckgo;
    crawl.answer_post("/v1/search", fakes::ScriptedAnswer::json(500, Json{{"error", "down"}}));
    tavily.answer_post("/search", fakes::ScriptedAnswer::json(
                                      401, Json{{"detail", {{"error", "Unauthorized: missing or invalid API key."}}}}));
    duckduckgo.answer_post("/html/",
                           fakes::ScriptedAnswer::html(
                               200, fakes::duckduckgo_page({{"Vantu home", "https://vantu.example/", "An agent"}})));
    server.push_sse(fakes::openai::tool_call_reply("call_web", "web_search", Json{{"query", "vantu agent"}}));
    server.push_sse(fakes::openai::text_reply("Found it."));
    auto vantu = start("look it up", {{"FERROLT_CRAWL_URL", crawl.origin()},
                                      {"TAVILY_API_KEY", "tk"},
                                      {"VANTU_TAVILY_URL", tavily.origin()},
                                      {"VANTU_DUCKDUCKGO_URL", duckduckgo.origin()}});
    ASSERT_TRUE(
        vantu->wait_for_text("Tavily Search failed: Tavily API error 401: Unauthorized: missing or invalid API "
                             "key., falling back to DuckDuckGo",
                             kLimit))
        << vantu->screen_text();
    ASSERT_TRUE(vantu->wait_for_text("Found it.", kLimit)) << vantu->screen_text();
    ASSERT_EQ(server.request_count(), 2u);
    const Json result = tool_result_sent(1);
    ASSERT_TRUE(result.is_object()) << server.request(1).json().dump(2);
    EXPECT_EQ(result["provider"], "duckduckgo");
    EXPECT_EQ(result["results"][0]["url"], "https://vantu.example/");
    EXPECT_EQ(crawl.request_count(), 1u);
    EXPECT_EQ(tavily.request_count(), 1u);
}

// Ctrl+C while web_search reads result pages that cost the parser most (each
// of 10 MB, within what a page is read for, and offering a next one) ends the
// turn without a further request, and the next message's tool runs.
TEST_F(ToolsE2E, CtrlCStopsAWebSearchOverCostlyPages) {
    std::string page = fakes::duckduckgo_page({{"Costly", "https://costly.example/", "x"}}, 30);
    std::string paragraphs;
    for (int i = 0; i < 62000; ++i) paragraphs += "<p>" + std::string(165, 'x');
    page.insert(page.find("</body>"), paragraphs);
    fakes::ScriptedHttpServer duckduckgo;
    duckduckgo.answer_post("/html/", fakes::ScriptedAnswer::html(200, page));
    server.push_sse(fakes::openai::tool_call_reply("call_web", "web_search",
                                                   Json{{"query", "costly pages"}, {"max_results", 1000}}));
    auto vantu = start("look it up", {{"VANTU_DUCKDUCKGO_URL", duckduckgo.origin()}});
    ASSERT_TRUE(vantu->wait_for_text("costly pages", kLimit)) << vantu->screen_text();
    // The first page asked for: its reading and parsing follow.
    const auto asked_by = std::chrono::steady_clock::now() + kLimit;
    while (duckduckgo.request_count() == 0 && std::chrono::steady_clock::now() < asked_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(duckduckgo.request_count(), 0u);
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(interrupt_the_running_tool(*vantu, 1));
    std::cout
        << "prompt back "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed).count()
        << " ms after Ctrl+C, after " << duckduckgo.request_count() << " result pages\n";
    EXPECT_LT(duckduckgo.request_count(), static_cast<std::size_t>(10)) << "the search ended before its page bound";
    expect_the_next_tool_to_run(*vantu);
}

// Ctrl+C during a long grep ends the turn at once and brings the prompt back.
TEST_F(ToolsE2E, CtrlCStopsALongGrep) {
    {
        // Nested repetition on lines of fifteen "a" and a "!" costs just under the
        // engine's limit, a fifth of a millisecond a line: each line is decided, and
        // the whole file would take a minute or more.
        std::ofstream out(project / "slow.txt");
        const std::string line = std::string(15, 'a') + "!\n";
        for (int i = 0; i < 400000; ++i) out << line;
    }
    server.push_sse(
        fakes::openai::tool_call_reply("call_grep", "grep", Json{{"pattern", "(a+)+$"}, {"file_path", "slow.txt"}}));
    auto vantu = start("search the slow file");
    ASSERT_TRUE(vantu->wait_for_text("grep  \"(a+)+$\"", kLimit)) << vantu->screen_text();
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(interrupt_the_running_tool(*vantu, 1));
    const auto waited = std::chrono::steady_clock::now() - pressed;
    std::cout << "prompt back " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
              << " ms after Ctrl+C\n";
    EXPECT_LT(waited, 10s) << "far less than the whole search takes";

    expect_the_next_tool_to_run(*vantu);
}

// Ctrl+C while the edit preview of a write aligns lines costly to align (drawn
// from a few dozen values, seconds of work): the preview ends, the turn ends
// without a further request, the file keeps its text, and the next tool runs.
TEST_F(ToolsE2E, CtrlCEndsACostlyEditPreviewBeforeTheFileIsWritten) {
    std::string old_text, new_text;
    std::mt19937 rng(100000);
    for (int k = 0; k < 50000; ++k) {
        old_text += std::to_string(rng() % 40) + "\n";
        new_text += std::to_string(rng() % 40) + "\n";
    }
    std::ofstream(project / "values.txt", std::ios::binary) << old_text;
    server.push_sse(fakes::openai::tool_call_reply("call_write", "write",
                                                   Json{{"file_path", "values.txt"}, {"content", new_text}}));
    auto vantu = start("rewrite the numbers");
    ASSERT_TRUE(vantu->wait_for_text("values.txt", kLimit)) << vantu->screen_text();
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(interrupt_the_running_tool(*vantu, 1));
    const auto waited = std::chrono::steady_clock::now() - pressed;
    std::cout << "prompt back " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
              << " ms after Ctrl+C\n";
    EXPECT_LT(waited, 10s);
    std::ifstream in(project / "values.txt", std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == old_text) << "the file was written";

    expect_the_next_tool_to_run(*vantu);
}

// Ctrl+C as the line of a write of a new 3 MB file is drawn, turn after turn:
// the file is either not made, or the model's next request carries the write's
// answer; either way the turn ends at the prompt.
TEST_F(ToolsE2E, CtrlCAtANewFilesWriteLeavesItUnmadeOrTellsTheModel) {
    std::string content;
    while (content.size() < (3u << 20)) content += "line " + std::to_string(content.size()) + " of the new file\n";
    const auto prompts = [](const std::string& screen) { return common::count_occurrences(screen, "You \u203a"); };
    std::unique_ptr<PtyHarness> vantu;
    int made = 0;
    const int runs = 3;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string name = "big_" + std::to_string(run) + ".txt";
        const std::string id = "call_write_" + std::to_string(run);
        const std::string noted = "Noted, turn " + std::to_string(run) + ".";
        server.push_sse(
            fakes::openai::tool_call_reply(id, "write", Json{{"file_path", name}, {"content", content}}, 1 << 16));
        server.push_sse(fakes::openai::text_reply(noted));
        const std::size_t asked = server.request_count();  // the request the write answers
        if (vantu) {
            vantu->type("the next one\r");
        } else {
            vantu = start("write the files");
        }
        ASSERT_TRUE(vantu->wait_for_text(name, kLimit)) << vantu->screen_text();
        const std::size_t before = prompts(vantu->screen_text());
        vantu->key(fakes::Key::CtrlC);
        ASSERT_TRUE(vantu->wait_for_screen([&](const std::string& screen) { return prompts(screen) > before; }, kLimit))
            << vantu->screen_text();
        // Unless the write's answer went out before Ctrl+C was heard, the next
        // message's request is the first after it.
        if (server.replies_left() > 0) {
            vantu->type("go on\r");
            ASSERT_TRUE(vantu->wait_for_text(noted, kLimit)) << vantu->screen_text();
        }
        ASSERT_TRUE(server.wait_for_requests(asked + 2, kLimit));
        Json told;  // the write's answer in that request
        for (const Json& message : server.request(asked + 1).json()["messages"]) {
            if (message.value("tool_call_id", "") == id) told = Json::parse(message["content"].get<std::string>());
        }
        if (fs::exists(project / name)) {
            ++made;
            ASSERT_TRUE(told.is_object()) << "the write was made and the model was not told";
            EXPECT_EQ(told["success"], true) << told.dump();
            EXPECT_EQ(fs::file_size(project / name), content.size());
        } else {
            EXPECT_TRUE(told.is_null()) << told.dump();
        }
    }
    std::cout << made << " of " << runs << " writes made\n";
}

// A file whose read waits for data that never comes: /proc/kmsg, read as root once
// the kernel's unread messages are taken. Ctrl+C ends the read and the turn, and
// the next message's tool runs.
TEST_F(ToolsE2E, CtrlCEndsAReadThatWaitsForData) {
    const int probe = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) GTEST_SKIP() << "/proc/kmsg cannot be read here (it takes root)";
    ::close(probe);
    server.push_sse(fakes::openai::tool_call_reply("call_read", "read", Json{{"file_path", "/proc/kmsg"}}));
    auto vantu = start("read the kernel log");
    ASSERT_TRUE(vantu->wait_for_text("/proc/kmsg", kLimit)) << vantu->screen_text();
    ASSERT_NO_FATAL_FAILURE(interrupt_the_running_tool(*vantu, 1));

    expect_the_next_tool_to_run(*vantu);
}

// A plan of 20 items: a log of a piped run holds every one, and a terminal of 24
// rows shows the rows that fit between the table's frame and the prompt, then how
// many are left out.
TEST_F(ToolsE2E, TodoListIsWholeInALogAndFitsTheScreenInATerminal) {
    Json todos = Json::array();
    for (int n = 1; n <= 20; ++n)
        todos.push_back({{"content", "Step " + std::to_string(n) + " of the plan"}, {"status", "pending"}});
    const auto plan_reply = [&] {
        server.push_sse(fakes::openai::tool_call_reply("call_todo", "todo_write", Json{{"todos", todos}}));
        server.push_sse(fakes::openai::text_reply("Planned."));
    };
    const auto step_rows = [](const std::string& text) {
        std::vector<std::string> rows;
        for (const std::string& line : common::split_lines_lf(text)) {
            if (line.find(" of the plan") != std::string::npos) rows.push_back(line);
        }
        return rows;
    };

    plan_reply();
    common::ProcessOptions piped;
    piped.argv = {fakes::vantu_binary(), "--plan it"};
    piped.cwd = project.string();
    piped.env_set = {{"HOME", home.path().string()}, {"VANTU_LLM_URL", server.origin()}, {"DO_NOT_TRACK", "1"}};
    piped.env_unset = {"LINES", "COLUMNS", "USE_DIRECT_API"};
    piped.timeout_seconds = 120;
    const common::ProcessResult log = common::run_process(piped);
    ASSERT_EQ(log.exit_code, 0) << log.out << log.err;
    const std::vector<std::string> logged = step_rows(log.out);
    ASSERT_EQ(logged.size(), 20u) << log.out;
    for (int n = 1; n <= 20; ++n) {
        EXPECT_NE(logged[n - 1].find("Step " + std::to_string(n) + " of"), std::string::npos) << logged[n - 1];
    }
    EXPECT_EQ(log.out.find("more"), std::string::npos) << log.out;

    plan_reply();
    PtyOptions options;
    options.argv = {fakes::vantu_binary(), "--plan it"};
    options.home = home.path().string();
    options.cwd = project.string();
    options.env = {{"VANTU_LLM_URL", server.origin()}};
    options.rows = 24;
    options.cols = 100;
    PtyHarness terminal(options);
    ASSERT_TRUE(terminal.wait_for_text("Planned.", kLimit)) << terminal.screen_text();
    // 24 rows less the table's six, the prompt's five and the line for the rest.
    const std::string raw = common::strip_ansi(terminal.raw_output());
    EXPECT_EQ(step_rows(raw).size(), 12u) << raw;
    EXPECT_NE(raw.find("… and 8 more"), std::string::npos) << raw;
}

// Ctrl+C ends searches whose pattern runs in one engine call a line (a
// start-dependent assertion, a verb, a callout) over a line of a megabyte, whose
// every start position costs nearly the bound on backtracking, or whose
// lookarounds read the rest of the line again from every start position, in
// grep and in bash_output's filter: the turn ends soon without a further
// request, and the next message's tool runs.
TEST_F(ToolsE2E, CtrlCStopsSearchesInsideLongLinesAndTheNextToolRuns) {
    {
        std::string letters;
        while (letters.size() < (1u << 20)) letters += "abcdefghijklmnopqrstuvwxyz";
        std::ofstream(project / "line.txt") << letters << "\n";
        std::ofstream(project / "rescan.txt") << letters.substr(0, 256u << 10) << "0\n";
        std::ofstream words(project / "words.txt");
        std::ofstream rescan_lines(project / "rescan_lines.txt");
        for (int line = 0; line < 100; ++line) {
            words << letters.substr(static_cast<std::size_t>(line), 4000) << "\n";
            rescan_lines << letters.substr(static_cast<std::size_t>(line), 1990) << "0\n";
        }
    }
    struct Search {
        std::string tool;
        Json arguments;
        std::string shown;                     // the tool call's line on the screen
        std::string lines_file = "words.txt";  // what bash_output's filter reads
    };
    const std::string costly = "(?:\\w{1,60}){3}(?:!|;)";
    std::string rereading;
    for (int i = 0; i < 400; ++i) rereading += "(?=\\w*0)";
    rereading += "\\d\\d";
    const Search searches[] = {
        {"grep", {{"pattern", "x\\G|(\\w+ )+needle"}, {"file_path", "line.txt"}}, "x\\G|(\\w+ )+needle"},
        {"grep", {{"pattern", "(\\w+ )+(*COMMIT)needle"}, {"file_path", "line.txt"}}, "(*COMMIT)needle"},
        {"grep", {{"pattern", "(\\w+ )+(?C1)needle"}, {"file_path", "line.txt"}}, "(?C1)needle"},
        {"grep", {{"pattern", costly}, {"file_path", "words.txt"}}, "grep  \"" + costly},
        {"grep", {{"pattern", rereading}, {"file_path", "rescan.txt"}}, "grep  \"(?=\\w*0)(?=\\w*0)"},
        {"bash_output", {{"bash_id", "bash_1"}, {"filter", costly}}, "bash_id=bash_1"},
        {"bash_output", {{"bash_id", "bash_1"}, {"filter", "x\\G|" + costly}}, "bash_id=bash_1"},
        {"bash_output", {{"bash_id", "bash_1"}, {"filter", rereading}}, "bash_id=bash_1", "rescan_lines.txt"},
    };
    for (const Search& search : searches) {
        SCOPED_TRACE(search.tool + " " + search.arguments.dump().substr(0, 200));
        std::size_t requests = server.request_count() + 1;
        if (search.tool == "bash_output") {
            // The filter's lines wait from a background command.
            server.push_sse(fakes::openai::tool_call_reply(
                "call_start", "bash", Json{{"command", "cat " + search.lines_file}, {"run_in_background", true}}));
            ++requests;
        }
        server.push_sse(fakes::openai::tool_call_reply("call_search", search.tool, search.arguments));
        auto vantu = start("search the costly text");
        ASSERT_TRUE(vantu->wait_for_text(search.shown, kLimit)) << vantu->screen_text();
        const auto pressed = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(interrupt_the_running_tool(*vantu, requests));
        EXPECT_LT(std::chrono::steady_clock::now() - pressed, 10s) << "far less than the whole search takes";
        ASSERT_NO_FATAL_FAILURE(expect_the_next_tool_to_run(*vantu, requests));
        fs::remove(project / "after.txt");
    }
}

}  // namespace
}  // namespace vantu::cli
