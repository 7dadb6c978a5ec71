// Peak resident memory and time of the whole vantu program on large texts, against
// the fake chat-completions service (and, for the cases named direct_*, in direct
// mode against the fake Messages service): a whole read of a 5-50 MB file, a write
// of 5 and 20 MB, a write replacing every line of a 13 and a 30 MB file (a call
// within the bound on one reply), --continue of sessions of 200,000 and 1,000,000
// lines, and a todo list of 100,000 items; the write of 20 MB and the todo list
// once more signed in (signed_in_*), so the account mirror holds what it sends.
// The largest previews: writes of 1,000,000 to 10,000,002 one-letter lines with
// the first and the last changed (preview_letters_*), of 100,000 lines shuffled;
// and an edit of, and a write of 18 bytes over, a log grown to 600 MB since it
// was read.
// Texts are source-like (lines of 40-100 characters). Each case runs in a child of
// its own, so the peak of the vantu it starts is its largest child's (ru_maxrss,
// the whole run up to its exit); the time runs from vantu's start to its answer on
// screen.
//
//   text_memory_bench                 every case
//   text_memory_bench read_50 write_20   the named ones
//   VANTU_BINARY=<other vantu> text_memory_bench ...   another build's figures
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/large_text_runs.hpp"
#include "sessions/history_manager.hpp"

namespace {

namespace fs = std::filesystem;
using vantu::Json;
using vantu::fakes::Account;
using vantu::fakes::ModelApi;
using vantu::fakes::SourceLines;

constexpr std::size_t kMB = 1000000;
const std::string kSession = "5b1d7c2e-0000-4000-8000-000000000056";

struct Outcome {
    double seconds = 0;
    double answer_peak_mib = 0;  // VmHWM when the answer is on the screen
    double peak_mib = 0;         // the whole run's, once vantu has ended
    bool ok = false;
    std::string note;
};

Outcome measured(vantu::fakes::LargeTextRuns& runs, const std::vector<std::string>& arguments,
                 const std::string& answer) {
    const vantu::fakes::ProgramRun run = runs.run(arguments, answer);
    Outcome outcome;
    outcome.seconds = run.seconds;
    outcome.answer_peak_mib = run.answer_peak_mib;
    outcome.ok = run.answered;
    if (!run.answered) outcome.note = "no answer: " + run.screen.substr(0, 400);
    return outcome;
}

Outcome whole_read(std::size_t mb, ModelApi api) {
    vantu::fakes::LargeTextRuns run(api);
    const std::string text = vantu::fakes::source_text(mb * kMB);
    std::ofstream(run.project / "big.txt", std::ios::binary) << text;
    run.server.push_sse(run.tool_call("read", Json{{"file_path", "big.txt"}}));
    run.server.push_sse(run.text_reply("Read it all."));
    Outcome outcome = measured(run, {"--read big.txt"}, "Read it all.");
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

// A write of `mb` of text; with `replacing`, over a file of as many other lines,
// so the edit preview has every line changed to show.
Outcome file_write(std::size_t mb, ModelApi api, bool replacing = false, Account account = Account::None,
                   bool backend_answers = false) {
    vantu::fakes::LargeTextRuns run(api, account);
    vantu::fakes::FakeBackend backend;
    if (backend_answers) {
        run.backend_origin = backend.origin();
        // The mirror's worker ends with the program: its send of the call is waited for.
        run.before_exit = [&backend] {
            backend.wait_for(
                [](const auto& requests) {
                    return std::any_of(requests.begin(), requests.end(), [](const auto& request) {
                        return request.path.find("/messages") != std::string::npos &&
                               request.json()["tool_calls"].is_array();
                    });
                },
                std::chrono::seconds(300));
        };
    }
    const std::string text = vantu::fakes::source_text(mb * kMB);
    if (replacing) {
        std::string old = text;
        for (char& c : old) c = c == ' ' ? '_' : c;
        std::ofstream(run.project / "out.txt", std::ios::binary) << old;
    }
    run.server.push_sse(run.tool_call("write", Json{{"file_path", "out.txt"}, {"content", text}}));
    run.server.push_sse(run.text_reply("Written."));
    Outcome outcome = measured(run, {"--write out.txt"}, "Written.");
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

// A write of `lines` one-letter lines over as many, the first and the last
// changed: every line lies between the changes, so the preview sets none aside.
// With `shuffled`, the old text's lines are numbered and the new one holds them
// in another order, so every line moved and none is new.
Outcome preview_write(std::size_t lines, bool shuffled = false) {
    vantu::fakes::LargeTextRuns run;
    std::string old_text, text;
    if (shuffled) {
        std::vector<std::string> numbered;
        for (std::size_t n = 0; n < lines; ++n) numbered.push_back("line " + std::to_string(n) + "\n");
        for (const std::string& line : numbered) old_text += line;
        std::shuffle(numbered.begin(), numbered.end(), std::mt19937(static_cast<unsigned>(lines)));
        for (const std::string& line : numbered) text += line;
    } else {
        old_text.reserve(2 * lines);
        for (std::size_t n = 0; n < lines; ++n) old_text += "a\n";
        text = "b\n" + old_text.substr(4) + "b\n";
    }
    std::ofstream(run.project / "out.txt", std::ios::binary) << old_text;
    old_text = {};
    run.server.push_sse(run.tool_call("write", Json{{"file_path", "out.txt"}, {"content", text}}));
    run.server.push_sse(run.text_reply("Written."));
    Outcome outcome = measured(run, {"--write out.txt"}, "Written.");
    if (outcome.ok) {
        std::ifstream in(run.project / "out.txt", std::ios::binary);
        outcome.ok = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) == text;
        if (!outcome.ok) outcome.note = "the file is wrong";
    }
    return outcome;
}

// A log of 600 MB (sparse) that was read when it was one line: an edit of it, or
// a write of 18 bytes over it.
Outcome grown_log(bool edit) {
    vantu::fakes::LargeTextRuns run;
    const fs::path log = run.project / "app.log";
    std::ofstream(log, std::ios::binary) << "started\n";
    run.server.push_sse(run.tool_call("read", Json{{"file_path", "app.log"}}));
    run.server.push_sse(run.tool_call("bash", Json{{"command", "truncate -s 600M app.log"}}));
    if (edit) {
        run.server.push_sse(
            run.tool_call("edit", Json{{"file_path", "app.log"}, {"old_text", "started"}, {"new_text", "begun"}}));
    } else {
        run.server.push_sse(run.tool_call("write", Json{{"file_path", "app.log"}, {"content", "eighteen bytes!!!\n"}}));
    }
    run.server.push_sse(run.text_reply("Done."));
    Outcome outcome = measured(run, {"--change the log"}, "Done.");
    if (outcome.ok) {
        const std::string last = run.server.request(3).body;
        outcome.ok = edit ? last.find("too large to edit") != std::string::npos : fs::file_size(log) == 18;
        if (!outcome.ok) outcome.note = edit ? "no refusal" : "the log was not written";
    }
    return outcome;
}

// A stored session of `lines` messages, users and answers in turn, each content
// `content_line()`; then --continue with a new task. The summary of compaction
// and the answer come from the fake.
Outcome resume(std::size_t lines, ModelApi api, const std::function<std::string(SourceLines&)>& content_line) {
    vantu::fakes::LargeTextRuns run(api);
    const std::string project_path = run.project.string();
    const fs::path folder =
        run.home.vantu() / "projects" / vantu::sessions::HistoryManager::get_project_hash(project_path);
    vantu::fakes::write_stored_session(folder, project_path, kSession, lines, content_line);
    run.server.push(vantu::fakes::Reply::json(
        200, Json{{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", "It was long."}}}}})}}));
    run.server.push_sse(run.text_reply("Going on."));
    return measured(run, {"--continue", "--go on"}, "Going on.");
}

// todo_write with `items` items, streamed as a service streams them.
Outcome todo_list(std::size_t items, ModelApi api, Account account = Account::None) {
    vantu::fakes::LargeTextRuns run(api, account);
    Json todos = Json::array();
    for (std::size_t n = 1; n <= items; ++n) {
        const std::string part = std::to_string(n);
        todos.push_back({{"content", "Write part " + part + " of the plan"},
                         {"status", n == 1 ? "in_progress" : "pending"},
                         {"activeForm", "Writing part " + part + " of the plan"}});
    }
    run.server.push_sse(run.tool_call("todo_write", Json{{"todos", std::move(todos)}}));
    run.server.push_sse(run.text_reply("Planned."));
    Outcome outcome = measured(run, {"--plan it"}, "Planned.");
    if (outcome.ok) {
        const Json sent = run.tool_content(1);
        outcome.ok = sent.is_string() && sent.get<std::string>().find("Write part " + std::to_string(items) +
                                                                      " of the plan") != std::string::npos;
        if (!outcome.ok) outcome.note = "the record sent lacks the last item";
    }
    return outcome;
}

struct Case {
    std::string name;
    std::function<Outcome()> run;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const ModelApi api : {ModelApi::OpenAI, ModelApi::Anthropic}) {
        const std::string mode = api == ModelApi::OpenAI ? "" : "direct_";
        for (std::size_t mb : {5, 10, 25, 50}) {
            all.push_back({mode + "read_" + std::to_string(mb), [mb, api] { return whole_read(mb, api); }});
        }
        for (std::size_t mb : {5, 20}) {
            all.push_back({mode + "write_" + std::to_string(mb), [mb, api] { return file_write(mb, api); }});
        }
        for (std::size_t mb : {13, 30}) {
            all.push_back({mode + "rewrite_" + std::to_string(mb), [mb, api] { return file_write(mb, api, true); }});
        }
        all.push_back({mode + "continue_200k_lines",
                       [api] { return resume(200000, api, [](SourceLines& s) { return s.next(); }); }});
        all.push_back({mode + "continue_1m_lines", [api] {
                           std::size_t n = 0;
                           return resume(1000000, api, [&n](SourceLines&) { return "step " + std::to_string(n++); });
                       }});
        all.push_back({mode + "todo_write_100k", [api] { return todo_list(100000, api); }});
        all.push_back({mode + "signed_in_write_20", [api] { return file_write(20, api, false, Account::SignedIn); }});
        all.push_back({mode + "signed_in_write_20_backend_up",
                       [api] { return file_write(20, api, false, Account::SignedIn, true); }});
        all.push_back(
            {mode + "signed_in_todo_write_100k", [api] { return todo_list(100000, api, Account::SignedIn); }});
    }
    for (std::size_t lines : {1'000'000, 2'200'000, 10'000'002}) {
        all.push_back({"preview_letters_" + std::to_string(lines), [lines] { return preview_write(lines); }});
    }
    all.push_back({"preview_shuffled_100000", [] { return preview_write(100000, true); }});
    all.push_back({"edit_grown_log_600", [] { return grown_log(true); }});
    all.push_back({"write_over_grown_log_600", [] { return grown_log(false); }});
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
    std::printf("%-28s %10s %16s %12s  %s\n", "case", "seconds", "MiB at answer", "peak MiB", "result");
    for (const Case& c : cases()) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end()) continue;
        const Outcome outcome = run_apart(c);
        std::printf("%-28s %10.2f %16.1f %12.1f  %s %s\n", c.name.c_str(), outcome.seconds, outcome.answer_peak_mib,
                    outcome.peak_mib, outcome.ok ? "ok" : "FAILED", outcome.note.c_str());
        std::fflush(stdout);
    }
    return 0;
}
