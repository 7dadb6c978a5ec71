#pragma once
// The whole vantu program on large texts: source-like text made from a fixed
// seed, a tool call streamed in pieces as a service streams it, a stored session
// of many lines, and one run of vantu in a pseudo-terminal against the fake
// chat-completions service, with its peak resident memory when the answer shows.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_model_server.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::fakes {

// Lines of 40-100 characters, as code looks.
class SourceLines {
public:
    std::string next();

private:
    std::uint64_t draw();
    std::uint64_t state_ = 0x5eed;
};

// At least `bytes` of SourceLines, each ended by a line feed.
std::string source_text(std::size_t bytes);

// The chunks of a reply that calls `name` once, its arguments streamed in pieces
// of `piece` bytes, in the protocol of `api`.
std::vector<std::string> tool_call_stream(const std::string& name, const nlohmann::json& arguments,
                                          std::size_t piece = 4096, ModelApi api = ModelApi::OpenAI);

// Writes `<folder>/<id>.jsonl` with `lines` messages, users and answers in turn,
// each content `content_line()`, and a metadata.json that lists it.
void write_stored_session(const std::filesystem::path& folder, const std::string& project_path, const std::string& id,
                          std::size_t lines, const std::function<std::string(SourceLines&)>& content_line);

struct ProgramRun {
    bool answered = false;
    double seconds = 0;              // from vantu's start to its answer on the screen
    double answer_peak_mib = 0;      // vantu's VmHWM then
    double exit_peak_mib = 0;        // vantu's VmHWM before it is told to exit
    std::optional<int> exit_status;  // once told to exit
    std::string screen;              // when there was no answer
};

// Whether the runs' home holds a sign-in. A signed-in run also mirrors every
// message it saves to the backend (here an address where nothing listens).
enum class Account { None, SignedIn };

// A home with a project folder and a fake service: run() starts vantu there, in
// the default mode against a chat-completions fake or, for ModelApi::Anthropic, in
// direct mode against a Messages fake. Direct mode without a sign-in declines the
// first run's sign-in offer.
class LargeTextRuns {
public:
    explicit LargeTextRuns(const std::string& prefix = "vantu-large-text", ModelApi api = ModelApi::OpenAI,
                           Account account = Account::None);
    explicit LargeTextRuns(ModelApi api, Account account = Account::None)
        : LargeTextRuns("vantu-large-text", api, account) {}

    // Starts vantu with `arguments`, waits for `answer` on its screen and takes its
    // figures there; then tells it to exit and waits for that.
    ProgramRun run(const std::vector<std::string>& arguments, const std::string& answer,
                   std::chrono::seconds limit = std::chrono::seconds(600));
    // The content of the (first) tool result of the request at `index`, or null.
    nlohmann::json tool_content(std::size_t index) const;
    // The chunks of a text answer in the runs' protocol, in pieces of `piece` bytes.
    std::vector<std::string> text_reply(const std::string& text, std::size_t piece = 4) const;
    // The chunks of one call in the runs' protocol, as tool_call_stream makes them.
    std::vector<std::string> tool_call(const std::string& name, const nlohmann::json& arguments) const;

    ModelApi api;
    Account account;
    std::string backend_origin = "http://127.0.0.1:9";  // the backend's address; nothing listens here
    // Called once the answer showed and the prompt is back, before "exit" is typed.
    std::function<void()> before_exit;
    // When set, vantu is ended should its peak pass this many MiB before the answer
    // shows, so a run that fails its bound does not take the machine's memory.
    double stop_past_mib = 0;
    TempHome home;
    FakeModelServer server;
    std::filesystem::path project;
};

}  // namespace vantu::fakes
