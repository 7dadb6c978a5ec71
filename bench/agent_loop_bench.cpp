// The agent loop's own time per turn, the model left out: a conversation of 200
// turns, each a reply calling one tool, against a scripted model that answers at
// once, with and without the session store saving every message. Reported per turn for the
// first and the last 20 turns, next to the part of it spent on the token
// estimate, so growth with the conversation's length shows where it comes from.
// Times are the main thread's CPU time. And one turn answering a todo_write of
// 100,000 items (9 MB of arguments), drawn by the terminal renderer, in a forked
// child with its own time and peak memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent/agent_test_access.hpp"
#include "agent/session_services.hpp"
#include "child_figures.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "llm/chat_completions_client.hpp"
#include "sessions/compactor.hpp"
#include "sessions/history_manager.hpp"
#include "tools/todo_manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantu;
using vantu::Json;

// CPU time of the calling thread: what the loop itself costs, whatever else the
// machine is busy with.
struct Clock {
    using time_point = std::chrono::duration<double, std::micro>;
    static time_point now() {
        timespec spec{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spec);
        return time_point(spec.tv_sec * 1e6 + spec.tv_nsec / 1e3);
    }
};

constexpr int kTurns = 200;

class InstantReply : public llm::EventStream::Source {
public:
    explicit InstantReply(std::vector<llm::StreamEvent> events)
        : events_(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end())) {}
    std::optional<llm::StreamEvent> next() override {
        if (events_.empty()) return std::nullopt;
        llm::StreamEvent event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

private:
    std::deque<llm::StreamEvent> events_;
};

// Standard output goes to /dev/null while the loop draws, and comes back after.
class QuietStdout {
public:
    QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietStdout() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

// The compaction checks of the loop, timed: the token estimate is the one part
// of a turn allowed to grow with the conversation.
agent::CompactionServices timed_compaction(double& spent_us) {
    agent::CompactionServices compaction = agent::default_compaction_services(
        std::make_shared<llm::ChatCompletionsClient>("http://127.0.0.1:9/v1", "key"), "bench");
    compaction.should_compact = [&spent_us](const llm::Conversation& messages) {
        const auto start = Clock::now();
        const bool result = sessions::should_compact(messages);
        spent_us += (Clock::now() - start).count();
        return result;
    };
    compaction.get_context_percentage = [&spent_us](const llm::Conversation& messages) {
        const auto start = Clock::now();
        const double result = sessions::get_context_percentage(messages);
        spent_us += (Clock::now() - start).count();
        return result;
    };
    return compaction;
}

// The renderer draws as in the program; the printed lines are dropped.
class QuietLinesView : public agent::RendererView {
public:
    using agent::RendererView::print;
    void print(const common::StyledText&) override {}
};

// A self-hosted model at a closed port: the scripted stream stands in for it.
llm::ModelSettings bench_model_settings() {
    llm::ModelSettings settings;
    settings.use_self_hosted = true;
    settings.orchestrator_base_url = "http://127.0.0.1:9/v1";
    settings.orchestrator_model = "bench";
    settings.swarm_base_url = "http://127.0.0.1:9/v1";
    settings.swarm_model = "bench";
    settings.user_key = [] { return std::optional<std::string>("key"); };
    return settings;
}

std::shared_ptr<agent::InteractiveChatAgent> scripted_agent(int& turn, double& estimate_us) {
    agent::AgentServices services;
    services.view = std::make_shared<QuietLinesView>();
    services.generate_title = agent::TitleGenerator();
    services.compaction = timed_compaction(estimate_us);
    services.model_stream = [&turn](const llm::Conversation&, const Json&, double, int) {
        // Each reply explains itself in a few sentences and reads one file.
        const std::string id = "call_" + std::to_string(turn);
        const std::string text = "Step " + std::to_string(turn) +
                                 ": reading the notes again to check the details of the plan before editing. ";
        llm::ToolCall call{
            id,
            "function",
            {"read", "{\"file_path\": \"notes.txt\", \"offset\": " + std::to_string(turn % 7 + 1) + "}"}};
        return llm::EventStream(std::make_unique<InstantReply>(
            std::vector<llm::StreamEvent>{llm::StreamEvent::text(text), llm::StreamEvent::call(call),
                                          llm::StreamEvent::done(text, std::vector<llm::ToolCall>{call})}));
    };
    return std::make_shared<agent::InteractiveChatAgent>(kTurns, bench_model_settings(), std::move(services));
}

void BM_AgentTurnsOf200TurnConversation(benchmark::State& state) {
    const fs::path home = fs::temp_directory_path() / ("vantu_agent_bench_" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "project");
    ::setenv("HOME", home.c_str(), 1);
    {
        std::ofstream notes(home / "project" / "notes.txt");
        for (int i = 0; i < 40; ++i) notes << "line " << i << " of the notes about the plan\n";
    }
    auto store = std::make_shared<sessions::HistoryManager>();
    // Loads the tokenizer ranks once, outside the timings.
    benchmark::DoNotOptimize(sessions::estimate_tokens({llm::ChatMessage::user("warm up")}));
    double first_loop = 0, last_loop = 0, first_estimate = 0, last_estimate = 0;
    int run = 0;
    for (auto _ : state) {
        QuietStdout quiet;
        int turn = 0;
        double estimate = 0;
        auto node = scripted_agent(turn, estimate);
        agent::AgentTestAccess steps(*node);
        agent::SessionRefs session;
        if (state.range(0)) session.history_manager = store;
        session.session_id = "bench-" + std::to_string(run++);
        session.project_path = (home / "project").string();
        llm::Conversation messages = {llm::ChatMessage::user("work through the notes")};
        agent::InterruptHandler interrupts;
        agent::EscKeyListener esc;
        agent::ThinkingViewer thinking;
        tools::TodoManager todos;
        const Json tool_list = steps.tool_definitions();
        for (turn = 1; turn <= kTurns; ++turn) {
            estimate = 0;
            const auto start = Clock::now();
            steps.maybe_compact(messages, turn, session);
            const agent::Message reply =
                steps.stream_response(messages, "system prompt", tool_list, esc, interrupts, thinking);
            steps.handle_tool_calls(reply, messages, thinking, todos, interrupts, session);
            const double spent = (Clock::now() - start).count();
            if (turn <= 20) {
                first_loop += spent;
                first_estimate += estimate;
            } else if (turn > kTurns - 20) {
                last_loop += spent;
                last_estimate += estimate;
            }
        }
    }
    const double runs = static_cast<double>(state.iterations()) * 20;
    state.counters["first20_turn_us"] = first_loop / runs;
    state.counters["last20_turn_us"] = last_loop / runs;
    state.counters["first20_estimate_us"] = first_estimate / runs;
    state.counters["last20_estimate_us"] = last_estimate / runs;
    state.counters["growth_beyond_estimate_us"] = (last_loop - last_estimate - (first_loop - first_estimate)) / runs;
    fs::remove_all(home);
}
// Argument: 1 with the session store saving every message, 0 without.
BENCHMARK(BM_AgentTurnsOf200TurnConversation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

std::string todo_write_arguments(int items) {
    std::string arguments = "{\"todos\": [";
    for (int n = 1; n <= items; ++n) {
        const std::string part = std::to_string(n);
        if (n > 1) arguments += ", ";
        arguments += "{\"content\": \"Write part " + part + " of the plan\", \"status\": \"" +
                     (n == 1 ? "in_progress" : "pending") + "\", \"activeForm\": \"Writing part " + part +
                     " of the plan\"}";
    }
    return arguments + "]}";
}

void BM_TodoWriteOf100000Items(benchmark::State& state) {
    const fs::path home = fs::temp_directory_path() / ("vantu_todo_bench_" + std::to_string(::getpid()));
    fs::create_directories(home / "project");
    vantu::bench::report(state, [&] {
        ::setenv("HOME", home.c_str(), 1);  // in the measured child only
        QuietStdout quiet;
        agent::AgentServices services;
        services.generate_title = agent::TitleGenerator();
        // The call's text is held once, by the stream.
        services.model_stream = [](const llm::Conversation&, const Json&, double, int) {
            std::vector<llm::StreamEvent> events;
            events.push_back(
                llm::StreamEvent::call({"call_1", "function", {"todo_write", todo_write_arguments(100000)}}));
            events.push_back(llm::StreamEvent::done("", std::nullopt));
            return llm::EventStream(std::make_unique<InstantReply>(std::move(events)));
        };
        auto node = std::make_shared<agent::InteractiveChatAgent>(1, bench_model_settings(), std::move(services));
        agent::AgentTestAccess steps(*node);
        agent::SessionRefs session;
        session.history_manager = std::make_shared<sessions::HistoryManager>();
        session.session_id = "todo-bench";
        session.project_path = (home / "project").string();
        llm::Conversation messages = {llm::ChatMessage::user("plan it")};
        agent::InterruptHandler interrupts;
        agent::EscKeyListener esc;
        agent::ThinkingViewer thinking;
        tools::TodoManager todos;
        const agent::Message reply =
            steps.stream_response(messages, "system prompt", Json::array(), esc, interrupts, thinking);
        steps.handle_tool_calls(reply, messages, thinking, todos, interrupts, session);
        return messages.size() == 3 && todos.get_current_task() == "Writing part 1 of the plan";
    });
    fs::remove_all(home);
}
BENCHMARK(BM_TodoWriteOf100000Items)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
