/*
 * Runs vantu in a pseudo-terminal against a fake model server and reads its peak resident memory
 * from /proc while the process still exists. The free functions make the input: repeatable
 * source-like text, a tool call cut into stream chunks, a session stored on disk. LargeTextRuns
 * owns the home, project and server that run() points vantu at, and tool_content() looks into a
 * request that server received. stop_past_mib, before_exit and backend_origin are read during
 * run(), so they have to be set before it.
 */
#include "fakes/large_text_runs.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <utility>

#include "common/json_text.hpp"
#include "fakes/pty_harness.hpp"

namespace vantu::fakes {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The peak comes from the kernel's own high-water mark, so no sampling is needed to catch it.
// Returns -1 when the line is missing, as for a process that is gone or a zombie, whose status has
// no Vm lines.
long vm_hwm_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The label is 6 characters long; stol skips the blanks after it and stops at " kB".
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The input field waits, empty, on the last line.
bool prompt_is_back(const std::string& screen) {
    const std::size_t start = screen.rfind('\n');
    // The match is exact, so anything after the prompt mark makes it false. A screen without a
    // line feed counts as one line.
    return screen.substr(start == std::string::npos ? 0 : start + 1) == "  You \u203a";
}

// Waits for `answer` on the screen; with `stop_past_mib` set, a second at a time,
// ending vantu once its peak passes it (the peak it had then is `peak_mib`).
bool wait_for_answer(PtyHarness& vantu, const std::string& answer, std::chrono::seconds limit, double stop_past_mib,
                     double& peak_mib) {
    // Without a bound a single wait covers the whole limit, and peak_mib is left as it was.
    if (stop_past_mib <= 0) return vantu.wait_for_text(answer, limit);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (vantu.wait_for_text(answer, std::chrono::seconds(1))) return true;
        // Kept for the caller because a killed process no longer reports its peak. The check comes
        // between waits, so the peak can overshoot the bound before it is noticed.
        peak_mib = static_cast<double>(vm_hwm_kib(vantu.pid())) / 1024.0;
        if (peak_mib > stop_past_mib) {
            ::kill(vantu.pid(), SIGKILL);
            return false;
        }
    }
    return false;
}

}  // namespace

std::uint64_t SourceLines::draw() {
    // A linear congruential step, wrapping modulo 2^64. The shift keeps the upper 31 bits, as the
    // low bits of such a generator repeat after short periods.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_ >> 33;
}

std::string SourceLines::next() {
    static const char* const kWords[] = {"value",   "index", "return", "const",  "auto", "std::string", "count",
                                         "if",      "for",   "result", "buffer", "text", "size_t",      "->",
                                         "=",       "+=",    "(",      ")",      "{",    "}",           ";",
                                         "// note", "0",     "1",      "name_",  "first"};
    // A draw with remainder 25 gives a line of 65 characters. Length, indent and words are drawn
    // in this order from one state, so changing the order changes all text made from the seed.
    const std::size_t target = 40 + draw() % 61;
    std::string line(4 * (draw() % 3), ' ');
    while (line.size() < target) {
        line += kWords[draw() % (sizeof kWords / sizeof kWords[0])];
        line += ' ';
    }
    // The last word usually runs past the target; cutting it makes the length exact.
    line.resize(target);
    return line;
}

std::string source_text(std::size_t bytes) {
    SourceLines lines;
    std::string text;
    // The last line starts at bytes - 1 at the latest and adds at most 101 characters, so the text
    // ends within bytes + 100 and the reserve is enough.
    text.reserve(bytes + 128);
    while (text.size() < bytes) {
        text += lines.next();
        text += '\n';
    }
    return text;
}

std::vector<std::string> tool_call_stream(const std::string& name, const Json& arguments, std::size_t piece,
                                          ModelApi api) {
    const std::string text = common::dumps(arguments);
    std::vector<std::string> pieces;
    // Arguments of 10000 bytes in pieces of 4096 give 4096, 4096 and 1808. The cuts go by bytes
    // and may split a JSON escape. A piece of 0 would never advance, so it must be positive.
    for (std::size_t at = 0; at < text.size(); at += piece) pieces.push_back(text.substr(at, piece));
    if (api == ModelApi::Anthropic) {
        return anthropic::Stream()
            .message_start()
            .tool_use_block("toolu_big", name, pieces)
            .message_delta("tool_use", 10)
            .message_stop()
            .chunks();
    }
    return openai::Stream().role().tool_call(0, "call_big", name, pieces).finish("tool_calls").usage(10, 10).chunks();
}

void write_stored_session(const fs::path& folder, const std::string& project_path, const std::string& id,
                          std::size_t lines, const std::function<std::string(SourceLines&)>& content_line) {
    fs::create_directories(folder);
    {
        std::ofstream out(folder / (id + ".jsonl"), std::ios::binary);
        // One source serves the whole session, so each message continues the sequence instead of
        // repeating the first line.
        SourceLines source;
        for (std::size_t i = 0; i < lines; ++i) {
            const Json record{{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", content_line(source)}};
            out << common::dumps(record) << '\n';
        }
    }
    const Json entry{{"id", id},
                     {"started", "2026-01-01T00:00:00"},
                     {"last_message", "2026-01-01T00:00:00"},
                     {"message_count", lines},
                     {"title", "A long session"}};
    // The file is written anew with this one entry, so a second session in the same folder
    // replaces the first in the listing.
    std::ofstream(folder / "metadata.json") << common::dumps_file(
        Json{{"project_name", "proj"}, {"project_path", project_path}, {"sessions", Json::array({entry})}});
}

// The project path is built from home, which works because home is declared before it in the
// class.
LargeTextRuns::LargeTextRuns(const std::string& prefix, ModelApi api, Account account)
    : api(api), account(account), home(prefix), server(api), project(home.path() / "proj") {
    fs::create_directories(project);
    if (account == Account::SignedIn) {
        fs::create_directories(home.vantu());
        std::ofstream(home.vantu() / "auth.json") << R"({"access_token": "token", "user": {}})";
    }
}

std::vector<std::string> LargeTextRuns::text_reply(const std::string& text, std::size_t piece) const {
    return api == ModelApi::Anthropic ? anthropic::text_reply(text, piece) : openai::text_reply(text, piece);
}

std::vector<std::string> LargeTextRuns::tool_call(const std::string& name, const Json& arguments) const {
    return tool_call_stream(name, arguments, 4096, api);
}

ProgramRun LargeTextRuns::run(const std::vector<std::string>& arguments, const std::string& answer,
                              std::chrono::seconds limit) {
    PtyOptions options;
    options.argv = {vantu_binary()};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.home = home.path().string();
    options.cwd = project.string();
    options.env = {{"VANTU_LLM_URL", server.origin()}};
    // This replaces the whole list, so the backend address is appended only afterwards.
    if (api == ModelApi::Anthropic) options.env = direct_mode_env(server);
    options.env.emplace_back("FERROLT_API_URL", backend_origin);
    options.rows = 50;
    options.cols = 160;
    // Taken before vantu is started, so the seconds include its start-up and, where it is offered,
    // the declined sign-in.
    const auto start = std::chrono::steady_clock::now();
    PtyHarness vantu(options);
    ProgramRun outcome;
    // Direct mode offers a sign-in on a first run; a stored one skips the offer.
    if (api == ModelApi::Anthropic && account == Account::None) {
        if (!vantu.wait_for_text("Sign in now? (Y/n):", limit)) {
            outcome.screen = vantu.screen_text();
            return outcome;
        }
        vantu.type("n\r");
    }
    double peak_seen_mib = 0;
    outcome.answered = wait_for_answer(vantu, answer, limit, stop_past_mib, peak_seen_mib);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.answer_peak_mib = static_cast<double>(vm_hwm_kib(vantu.pid())) / 1024.0;
    if (!outcome.answered) {
        // After a kill the reading above can be -1 / 1024, about -0.001, so the last sample taken
        // while waiting wins.
        outcome.answer_peak_mib = std::max(outcome.answer_peak_mib, peak_seen_mib);
        outcome.screen = vantu.screen_text();
        return outcome;
    }
    // Typed before the input field is back, "exit" would wait behind the turn's end.
    vantu.wait_for_screen(prompt_is_back, limit);
    if (before_exit) before_exit();
    // The mark covers the time since vantu's start, including whatever before_exit made it do.
    outcome.exit_peak_mib = static_cast<double>(vm_hwm_kib(vantu.pid())) / 1024.0;
    vantu.type("exit\r");
    outcome.exit_status = vantu.wait_exit(limit);
    return outcome;
}

Json LargeTextRuns::tool_content(std::size_t index) const {
    // Held in a local because the loops below take references into it.
    const Json request = server.request(index).json();
    for (const Json& message : request["messages"]) {
        // Chat-completions puts a tool result in a message of its own with the role "tool"; the
        // Messages protocol puts it in a block inside a message's content array, which the inner
        // loop searches.
        if (message.value("role", "") == "tool") return message["content"];
        if (!message["content"].is_array()) continue;
        for (const Json& block : message["content"]) {
            if (block.is_object() && block.value("type", "") == "tool_result") return block["content"];
        }
    }
    return nullptr;
}

}  // namespace vantu::fakes
