// Peak resident memory and time of the whole vantu program on large texts, against
// the fake chat-completions service: a whole read of a 5-50 MB file, a write of 5
// and 20 MB, and --continue of sessions of 200,000 and 1,000,000 lines. Texts are
// source-like (lines of 40-100 characters). Each case runs in a child of its own,
// so the peak of the vantu it starts is its largest child's (ru_maxrss, the whole
// run up to its exit); the time runs from vantu's start to its answer on screen.
//
//   text_memory_bench                 every case
//   text_memory_bench read_50 write_20   the named ones
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"
#include "sessions/history_manager.hpp"

namespace {

namespace fs = std::filesystem;
using vantu::Json;
using vantu::fakes::FakeModelServer;
using vantu::fakes::PtyHarness;
using vantu::fakes::PtyOptions;
using namespace std::chrono_literals;

constexpr auto kLimit = 600s;
constexpr std::size_t kMB = 1000000;
const std::string kSession = "5b1d7c2e-0000-4000-8000-000000000056";

// Lines of 40-100 characters drawn from a fixed seed, as code looks.
class SourceLines {
public:
    std::string next() {
        static const char* const kWords[] = {"value",   "index", "return", "const",  "auto", "std::string", "count",
                                             "if",      "for",   "result", "buffer", "text", "size_t",      "->",
                                             "=",       "+=",    "(",      ")",      "{",    "}",           ";",
                                             "// note", "0",     "1",      "name_",  "first"};
        const std::size_t target = 40 + draw() % 61;
        std::string line(4 * (draw() % 3), ' ');
        while (line.size() < target) {
            line += kWords[draw() % (sizeof kWords / sizeof kWords[0])];
            line += ' ';
        }
        line.resize(target);
        return line;
    }

private:
    std::uint64_t state_ = 0x5eed;
    std::uint64_t draw() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return state_ >> 33;
    }
};

std::string source_text(std::size_t bytes) {
    SourceLines lines;
    std::string text;
    text.reserve(bytes + 128);
    while (text.size() < bytes) {
        text += lines.next();
        text += '\n';
    }
    return text;
}

long vm_hwm_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

struct Outcome {
    double seconds = 0;
    double answer_peak_mib = 0;  // VmHWM when the answer is on the screen
    double peak_mib = 0;         // the whole run's, once vantu has ended
    bool ok = false;
    std::string note;
};

class Run {
public:
    vantu::fakes::TempHome home{"vantu-text-bench"};
    FakeModelServer server;
    fs::path project = home.path() / "proj";

    Run() { fs::create_directories(project); }

    // Starts vantu with `arguments`, waits for `answer` on its screen and takes its
    // figures there; then it is told to exit.
    Outcome measure(const std::vector<std::string>& arguments, const std::string& answer) {
        PtyOptions options;
        options.argv = {vantu::fakes::vantu_binary()};
        if (const char* wrap = std::getenv("WRAP")) options.argv.insert(options.argv.begin(), {"heaptrack", "-o", wrap});
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.home = home.path().string();
        options.cwd = project.string();
        options.env = {{"VANTU_LLM_URL", server.origin()}};
        options.rows = 50;
        options.cols = 160;
        const auto start = std::chrono::steady_clock::now();
        PtyHarness vantu(options);
        Outcome outcome;
        outcome.ok = vantu.wait_for_text(answer, kLimit);
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        outcome.answer_peak_mib = static_cast<double>(vm_hwm_kib(vantu.pid())) / 1024.0;
        if (!outcome.ok) outcome.note = "no answer: " + vantu.screen_text().substr(0, 400);
        // Typed before the input field is back, "exit" would wait behind the turn's end.
        vantu.wait_for_screen(
            [](const std::string& screen) {
                const std::size_t start = screen.rfind('\n');
                return screen.substr(start == std::string::npos ? 0 : start + 1) == "  You \u203a";
            },
            kLimit);
        vantu.type("exit\r");
        const auto code = vantu.wait_exit(std::getenv("WRAP") ? 900s : 60s);
        if (std::getenv("WRAP")) std::fprintf(stderr, "exit %d\n%s\n", code ? *code : -999, vantu.screen_text().c_str());
        return outcome;
    }

    // The content of the tool message of the request at `index`.
    Json tool_content(std::size_t index) const {
        const Json request = server.request(index).json();
        for (const Json& message : request["messages"]) {
            if (message.value("role", "") == "tool") return message["content"];
        }
        return nullptr;
    }
};

// A tool call whose arguments come in pieces of `piece` bytes, as a service streams them.
std::vector<std::string> tool_call_stream(const std::string& name, const Json& arguments, std::size_t piece) {
    const std::string text = vantu::common::dumps(arguments);
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += piece) pieces.push_back(text.substr(at, piece));
    return vantu::fakes::openai::Stream()
        .role()
        .tool_call(0, "call_big", name, pieces)
        .finish("tool_calls")
        .usage(10, 10)
        .chunks();
}

Outcome whole_read(std::size_t mb) {
    Run run;
    const std::string text = source_text(mb * kMB);
    std::ofstream(run.project / "big.txt", std::ios::binary) << text;
    run.server.push_sse(tool_call_stream("read", Json{{"file_path", "big.txt"}}, 4096));
    run.server.push_sse(vantu::fakes::openai::text_reply("Read it all."));
    Outcome outcome = run.measure({"--read big.txt"}, "Read it all.");
    if (outcome.ok) {
        // The conversation grew past the compaction limit, so the request carries
        // the record cut to its head and tail (all of it ASCII here).
        const std::string record = vantu::common::dumps(Json{{"success", true},
                                                             {"file_path", "big.txt"},
                                                             {"content", text},
                                                             {"lines", std::count(text.begin(), text.end(), '\n')},
                                                             {"truncated", false}});
        const std::string cut = record.substr(0, 2500) + "\n... [" + std::to_string(record.size() - 5000) +
                                " chars omitted] ...\n" + record.substr(record.size() - 2500);
        outcome.ok = run.tool_content(1) == cut;
        if (!outcome.ok) outcome.note = "the record sent is not the file's";
    }
    return outcome;
}

Outcome new_file_write(std::size_t mb) {
    Run run;
    const std::string text = source_text(mb * kMB);
    run.server.push_sse(tool_call_stream("write", Json{{"file_path", "out.txt"}, {"content", text}}, 4096));
    run.server.push_sse(vantu::fakes::openai::text_reply("Written."));
    Outcome outcome = run.measure({"--write out.txt"}, "Written.");
    if (outcome.ok) {
        std::ifstream in(run.project / "out.txt", std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const Json sent = run.tool_content(1);
        outcome.ok = written == text && sent.is_string() &&
                     Json::parse(sent.get<std::string>()).value("bytes_written", 0u) == text.size();
        if (!outcome.ok) outcome.note = "the file or the record is wrong";
    }
    return outcome;
}

// A stored session of `lines` messages, users and answers in turn, each content
// `content_line()`; then --continue with a new task. The summary of compaction
// and the answer come from the fake.
Outcome resume(std::size_t lines, const std::function<std::string(SourceLines&)>& content_line) {
    Run run;
    const std::string project_path = run.project.string();
    const fs::path folder =
        run.home.vantu() / "projects" / vantu::sessions::HistoryManager::get_project_hash(project_path);
    fs::create_directories(folder);
    {
        std::ofstream out(folder / (kSession + ".jsonl"), std::ios::binary);
        SourceLines source;
        for (std::size_t i = 0; i < lines; ++i) {
            const Json record{{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", content_line(source)}};
            out << vantu::common::dumps(record) << '\n';
        }
    }
    const Json entry{{"id", kSession},
                     {"started", "2026-01-01T00:00:00"},
                     {"last_message", "2026-01-01T00:00:00"},
                     {"message_count", lines},
                     {"title", "A long session"}};
    std::ofstream(folder / "metadata.json") << vantu::common::dumps_file(
        Json{{"project_name", "proj"}, {"project_path", project_path}, {"sessions", Json::array({entry})}});
    run.server.push(vantu::fakes::Reply::json(
        200, Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", "It was long."}}}}})}}));
    run.server.push_sse(vantu::fakes::openai::text_reply("Going on."));
    return run.measure({"--continue", "--go on"}, "Going on.");
}

struct Case {
    std::string name;
    std::function<Outcome()> run;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    for (std::size_t mb : {5, 10, 25, 50}) {
        all.push_back({"read_" + std::to_string(mb), [mb] { return whole_read(mb); }});
    }
    for (std::size_t mb : {5, 20}) {
        all.push_back({"write_" + std::to_string(mb), [mb] { return new_file_write(mb); }});
    }
    all.push_back({"continue_200k_lines", [] { return resume(200000, [](SourceLines& s) { return s.next(); }); }});
    all.push_back({"continue_1m_lines", [] {
                       std::size_t n = 0;
                       return resume(1000000, [&n](SourceLines&) { return "step " + std::to_string(n++); });
                   }});
    return all;
}

// Runs `c` in a child of this program, which then is the only parent of the
// vantu it starts.
Outcome run_apart(const Case& c) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Outcome outcome = c.run();
        rusage usage{};
        ::getrusage(RUSAGE_CHILDREN, &usage);
        outcome.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
        const std::string report = std::to_string(outcome.seconds) + " " + std::to_string(outcome.answer_peak_mib) +
                                   " " + std::to_string(outcome.peak_mib) + " " + (outcome.ok ? "1" : "0") + " " +
                                   outcome.note;
        [[maybe_unused]] const ssize_t written = ::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome outcome;
    char note[2048] = {0};
    int ok = 0;
    if (std::sscanf(report.c_str(), "%lf %lf %lf %d %2047[^\n]", &outcome.seconds, &outcome.answer_peak_mib,
                    &outcome.peak_mib, &ok, note) >= 4) {
        outcome.ok = ok == 1;
        outcome.note = note;
    } else {
        outcome.note = "the case's child failed";
    }
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> wanted(argv + 1, argv + argc);
    std::printf("%-22s %10s %16s %12s  %s\n", "case", "seconds", "MiB at answer", "peak MiB", "result");
    for (const Case& c : cases()) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end()) continue;
        const Outcome outcome = run_apart(c);
        std::printf("%-22s %10.2f %16.1f %12.1f  %s %s\n", c.name.c_str(), outcome.seconds, outcome.answer_peak_mib,
                    outcome.peak_mib, outcome.ok ? "ok" : "FAILED", outcome.note.c_str());
        std::fflush(stdout);
    }
    return 0;
}
