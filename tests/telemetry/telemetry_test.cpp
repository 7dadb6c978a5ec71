/*
 * Pins down the event each tracking function queues, and the counters and milestones it updates
 * along the way. The functions are free functions acting on the installed client, so the fixture
 * installs one per test and reads three places: the delivery queue, the stored profile and the
 * session metrics. The profile lives in the test's folder and outlasts a client, whereas session
 * metrics start again with each new one. Milestones depend on the profile, so a test that needs a
 * first use again must remove the folder.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/hashing.hpp"
#include "common/json_text.hpp"
#include "fakes/temp_folders.hpp"
#include "telemetry/client.hpp"
#include "telemetry/telemetry.hpp"
#include "telemetry_test_support.hpp"

namespace vantu::telemetry {
namespace {

using testing::ManualClock;
using testing::RecordingTransport;

class Catalogue : public ::testing::Test {
protected:
    fakes::TempDir home_{"vantu-telemetry-catalogue"};
    ManualClock clock_;
    RecordingTransport transport_;
    // Points to the client installed last; use_client replaces it, and the helpers below then read
    // the new one.
    TelemetryClient* client_ = nullptr;

    void SetUp() override { use_client(true); }
    void use_client(bool enabled) {
        ClientOptions options = testing::test_options(home_.path(), clock_, transport_);
        // Switched off, the client still counts but queues nothing, which the analytics-off test
        // relies on.
        options.settings.usable = enabled;
        client_ = &install_client_for_test(options);
    }
    // Own properties of every queued event, as "name {props}" texts.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const Json& envelope : client_->delivery().queued()) {
            out.push_back(envelope["event"].get<std::string>() + " " +
                          common::dumps(event_properties_for_test(envelope)));
        }
        return out;
    }
    Json profile() { return client_->profile().snapshot(); }
    Json summary() { return client_->session_metrics().get_summary(); }
};

TEST_F(Catalogue, EveryEventCarriesItsPropertiesInOrder) {
    // Repeats a key the function computes itself: the caller's value wins and keeps the key's
    // place, and "where" is added after it.
    const Json context = Json{{"is_first_use", "mine"}, {"where", "repl"}};
    // The same rule for commands: "command" from the arguments replaces "/help" in the event.
    const Json args = Json{{"command", "/x"}, {"n", 1}};
    struct Case {
        const char* label;
        std::function<void()> call;
        // Exact texts, so key order, null and the difference between 0 and 0.0 all count. An empty
        // list means nothing may be queued, as for a tool pattern with a single tool.
        std::vector<std::string> events;
    } cases[] = {
        {"model request",
         [] {
             // The speed counts output tokens only: 300 in 2000 ms is 150 per second. The total
             // covers both directions, 1200 + 300 = 1500.
             track_model_request({"gpt-4-0613", 1200, 300, 2000.0, true, true, false, 0, std::nullopt});
         },
         {R"(model_request {"model": "gpt-4-0613", "input_tokens": 1200, "output_tokens": 300, "total_tokens": 1500, "duration_ms": 2000.0, "tokens_per_second": 150.0, "success": true, "is_streaming": true, "is_retry": false, "retry_count": 0, "error_type": null, "estimated_cost_usd": 0.054})"}},
        {"model request of 0 ms",
         [] {
             // A duration of zero cannot be divided by, so the speed is a plain 0, written without
             // a decimal point unlike the 0.0 of the duration.
             track_model_request({"vantu-glm5", 1, 100, 0.0, true, false, false, 0, std::nullopt});
         },
         {R"(model_request {"model": "vantu-glm5", "input_tokens": 1, "output_tokens": 100, "total_tokens": 101, "duration_ms": 0.0, "tokens_per_second": 0, "success": true, "is_streaming": false, "is_retry": false, "retry_count": 0, "error_type": null, "estimated_cost_usd": 0.0})"}},
        {"api error",
         [] {
             track_api_error({"ferrolt", "RateLimitError", 429, true, false});
         },
         {R"(api_error {"provider": "ferrolt", "error_type": "RateLimitError", "status_code": 429, "is_rate_limit": true, "will_retry": false})"}},
        {"fallback",
         [] { track_model_fallback("a", "b", "down"); },
         {R"(model_fallback {"from_model": "a", "to_model": "b", "reason": "down"})"}},
        {"thinking",
         [] { track_thinking_block("m", 10, 12.34); },
         {R"(thinking_block {"model": "m", "thinking_tokens": 10, "duration_ms": 12.3})"}},
        {"tool pattern of one", [] { track_tool_pattern({"read"}); }, {}},
        {"tool pattern",
         [] {
             // The hash is made from the sorted names, "bash,read", while the tools list keeps the
             // order of use. The same set of tools thus gets the same hash in whatever order it
             // was used.
             track_tool_pattern({"read", "bash"});
         },
         {R"(tool_pattern {"tools": ["read", "bash"], "tool_count": 2, "pattern_hash": ")" +
          common::md5_hex("bash,read").substr(0, 8) + R"("})"}},
        {"swarm task",
         [] { track_swarm_task("t1", "prompt", true, 10.04, 2); },
         {R"(swarm_task {"task_id": "t1", "task_type": "prompt", "success": true, "duration_ms": 10.0, "worker_id": 2})"}},
        {"error: no message sent",
         [] { track_error("crash", "failed at /home/u/secret.txt", std::nullopt, false); },
         {R"(error {"error_type": "crash", "error_message": null, "tool": null, "is_recoverable": false, "recovery_action": null})"}},
        {"retry",
         [] { track_retry("post", 2, 3, "timeout", 100.06); },
         {R"(retry {"operation": "post", "attempt": 2, "max_attempts": 3, "reason": "timeout", "delay_ms": 100.1})"}},
        {"feature with context",
         [&] { track_feature_use("swarm", &context); },
         {R"(feature_used {"feature": "swarm", "is_first_use": "mine", "where": "repl"})"}},
        {"command with args",
         [&] { track_command_use("/help", &args); },
         {R"(command_used {"command": "/x", "n": 1})"}},
        {"user message 49",
         [] { track_user_message(49); },
         {R"(user_message {"message_length": 49, "message_length_bucket": "tiny", "has_code": false, "has_file_reference": false, "is_follow_up": false})"}},
        {"user message 1000",
         [] { track_user_message(1000, true, true, true); },
         {R"(user_message {"message_length": 1000, "message_length_bucket": "xlarge", "has_code": true, "has_file_reference": true, "is_follow_up": true})"}},
        {"iteration",
         [] { track_iteration(3, 2, 1234.55, true); },
         {R"(iteration {"iteration_number": 3, "tools_called": 2, "duration_ms": 1234.5, "had_error": true})"}},
        {"failed task",
         [] {
             // 12.25 is an exact tie in binary and goes to the even digit, 12.2; 0.375 further
             // down becomes 0.38 by the same rule, and 2.675 gives 2.67 because its double lies
             // just below. Repeated tools stay in the list but count once, giving 2 unique. Being
             // a failure, the task adds no activation event.
             track_task_complete("fix", 4, 12.25, {"read", "read", "bash"}, false);
         },
         {R"(task_complete {"task_type": "fix", "iterations": 4, "duration_seconds": 12.2, "tools_used": ["read", "read", "bash"], "unique_tools": 2, "success": false})"}},
        {"performance",
         [] { track_performance("startup", 2.675); },
         {R"(performance {"metric": "startup", "value": 2.67, "unit": "ms"})"}},
        {"performance half",
         [] { track_performance("x", 0.375, "s"); },
         {R"(performance {"metric": "x", "value": 0.38, "unit": "s"})"}},
        {"memory", [] { track_memory_usage(512.26); }, {R"(memory_usage {"rss_mb": 512.3, "peak_mb": null})"}},
        {"memory zero peak", [] { track_memory_usage(1, 0.0); }, {R"(memory_usage {"rss_mb": 1.0, "peak_mb": null})"}},
        {"benchmark",
         [] { track_benchmark("b", 0.5, 7, 8, 3.0); },
         {R"(benchmark_run {"benchmark": "b", "score": 0.5, "passed": 7, "total": 8, "pass_rate": 0.875, "duration_seconds": 3.0})"}},
        {"benchmark empty",
         [] { track_benchmark("b", 1, 0, 0); },
         {R"(benchmark_run {"benchmark": "b", "score": 1.0, "passed": 0, "total": 0, "pass_rate": 0, "duration_seconds": null})"}},
        {"upgrade",
         [] { track_upgrade_prompt("free", "swarm"); },
         {R"(upgrade_prompt {"from_plan": "free", "feature_requested": "swarm"})"}},
        {"feedback", [] { track_feedback(5); }, {R"(feedback {"rating": 5, "category": null})"}},
        {"share", [] { track_share("link", "x"); }, {R"(share {"share_type": "link", "destination": "x"})"}},
        {"session end simple",
         [] { track_session_end(10.04, 3, 7); },
         {R"(session_end_simple {"duration_seconds": 10.0, "iterations": 3, "tools_used": 7})"}},
        {"activation",
         [] { track_activation("first_tool_use"); },
         {R"(activation {"activation_type": "first_tool_use"})"}},
    };
    for (const auto& c : cases) {
        // Clears only the queue. The client and its profile carry over from case to case, so a
        // case that reached a milestone by itself would add an activation to its expected list.
        client_->delivery().clear_queue();
        c.call();
        EXPECT_EQ(sent(), c.events) << c.label;
    }
}

TEST_F(Catalogue, ToolUseCountsAndReachesTheFirstMilestoneOnlyOnSuccess) {
    // The failed call still counts towards the profile total, and its error type adds one session
    // error.
    track_tool_use({"bash", false, 5.0, "timeout", std::nullopt, false});
    EXPECT_EQ(
        sent(),
        (std::vector<std::string>{
            R"(tool_used {"tool": "bash", "success": false, "duration_ms": 5.0, "error_type": "timeout", "file_type": null, "is_swarm": false})"}));
    EXPECT_EQ(profile()["total_tool_calls"], 1);
    EXPECT_EQ(summary()["error_count"], 1);
    // The milestone is tied to the very first call, not the first success. With one call already
    // counted, this success queues its own event and no activation.
    track_tool_use({"read", true, 1.0, std::nullopt, ".md", false});
    EXPECT_EQ(sent().size(), 2u) << "the first call failed: the milestone is never reached";
    EXPECT_EQ(profile()["total_tool_calls"], 2);

    use_client(true);
    // A new client alone would start from the stored total of 2 calls. With the folder gone, the
    // client installed next begins with an empty profile, and its first call can reach the
    // milestone.
    std::filesystem::remove_all(home_.path() / ".vantu");
    use_client(true);
    track_tool_use({"read", true, 1.0, std::nullopt, std::nullopt, false});
    // The activation is queued after the tool event that caused it, so it is the last entry.
    EXPECT_EQ(sent().back(), R"(activation {"activation_type": "first_tool_use"})");
    EXPECT_EQ(profile()["activations"], Json::array({"first_tool_use"}));
    track_tool_use({"bash", false, 1.0, std::nullopt, std::nullopt, false});
    EXPECT_EQ(summary()["error_count"], 0) << "no error type: no error counted";
}

TEST_F(Catalogue, ModelRequestRecordsErrorsAndRetries) {
    // A failure without an error type counts as a model call but not as an error; the next call
    // has a type and the retry flag, so it raises both counters.
    track_model_request({"m", 1, 1, 1.0, false, false, false, 0, std::nullopt});
    EXPECT_EQ(summary()["error_count"], 0);
    track_model_request({"m", 1, 1, 1.0, false, false, true, 1, "APIError"});
    EXPECT_EQ(summary()["error_count"], 1);
    EXPECT_EQ(summary()["retries"], 1);
    EXPECT_EQ(summary()["models_total_calls"], 2);
}

TEST_F(Catalogue, FileEditsReachTheirMilestoneOnce) {
    // Neither a successful read nor a failed edit counts as a file edit, so the milestone stays
    // open for the write below.
    track_file_operation({"read", std::nullopt, true, 3, false});
    track_file_operation({"edit", ".c", false, 1, false});
    EXPECT_EQ(sent().size(), 2u) << "a read and a failed edit reach nothing";
    track_file_operation({"write", ".c", true, 2, true});
    track_file_operation({"multi_edit", ".c", true, 2, false});
    const auto events = sent();
    // Four operations plus one activation. The activation sits at index 3, straight after the
    // write, and multi_edit adds no second one.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3], R"(activation {"activation_type": "first_file_edit"})");
    EXPECT_EQ(profile()["activations"], Json::array({"first_file_edit"}));
}

TEST_F(Catalogue, SwarmRunsCountTasksAndReachTheirMilestone) {
    // The average uses the unrounded time: 10.04 s over 4 tasks is 2510 ms, though the duration
    // itself is shown as 10.0. Three successes out of 4 leave 1 failure and a rate of 0.75. The
    // factor 3 fits the smaller of tasks and workers.
    track_swarm_use(4, 3, 3, 10.04);
    auto events = sent();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(
        events[0],
        R"(swarm_used {"num_tasks": 4, "num_workers": 3, "success_count": 3, "failure_count": 1, "success_rate": 0.75, "duration_seconds": 10.0, "avg_task_duration_ms": 2510.0, "parallelization_factor": 3, "task_types": []})");
    EXPECT_EQ(events[1], R"(activation {"activation_type": "first_swarm_use"})");
    track_swarm_use(2, 1, 2, 1.0, std::vector<std::string>{"read"});
    EXPECT_EQ(sent().size(), 3u) << "a second run reaches nothing";
    // Tasks add up across runs, 4 + 2, whereas the feature "swarm" is listed once however many
    // runs there are.
    EXPECT_EQ(profile()["total_swarm_tasks"], 6);
    EXPECT_EQ(summary()["features_used_list"], Json::array({"swarm"}));

    use_client(true);
    std::filesystem::remove_all(home_.path() / ".vantu");
    use_client(true);
    // With no tasks, the rate and the average are 0 instead of a division by zero, and the factor
    // is 0 although there are 2 workers.
    track_swarm_use(0, 2, 0, 0.0);
    events = sent();
    EXPECT_EQ(
        events[0],
        R"(swarm_used {"num_tasks": 0, "num_workers": 2, "success_count": 0, "failure_count": 0, "success_rate": 0, "duration_seconds": 0.0, "avg_task_duration_ms": 0, "parallelization_factor": 0, "task_types": []})");
    EXPECT_EQ(events.size(), 2u) << "0 tasks on a profile without any: the milestone";
}

TEST_F(Catalogue, FeaturesAreDiscoveredOnceAndTasksReachTheirMilestone) {
    track_feature_use("memory");
    // The flag turns false because the first call has already put the name into the profile, where
    // it must appear once.
    track_feature_use("memory");
    const auto events = sent();
    EXPECT_EQ(events[0], R"(feature_used {"feature": "memory", "is_first_use": true})");
    EXPECT_EQ(events[1], R"(feature_used {"feature": "memory", "is_first_use": false})");
    EXPECT_EQ(profile()["features_discovered"], Json::array({"memory"}));
    client_->delivery().clear_queue();
    track_task_complete("t", 1, 1.0, {"read"});
    track_task_complete("t", 1, 1.0, {"read"});
    // Two task events and one activation; the second success finds the milestone already recorded.
    EXPECT_EQ(sent().size(), 3u) << "the milestone once";
    track_activation("first_successful_task");
    EXPECT_EQ(sent().size(), 4u) << "a direct call always sends";
    // The direct call queued an event, but the profile still lists the name once: repeated sending
    // must not duplicate the entry.
    EXPECT_EQ(profile()["activations"], Json::array({"first_successful_task"}));
}

TEST_F(Catalogue, AnalyticsOffStillCountsButQueuesNothing) {
    use_client(false);
    track_tool_use({"read", true, 1.0, std::nullopt, std::nullopt, false});
    track_iteration(1, 1, 5.0);
    track_feature_use("x");
    // Only the queue stays empty. Session counts, the profile total and even the milestone are
    // kept up to date, so switching analytics off does not stop local statistics.
    EXPECT_TRUE(client_->delivery().queued().empty());
    EXPECT_EQ(summary()["tools_total_calls"], 1);
    EXPECT_EQ(summary()["iterations"], 1);
    EXPECT_EQ(profile()["total_tool_calls"], 1);
    EXPECT_EQ(profile()["activations"], Json::array({"first_tool_use"}));
}

TEST_F(Catalogue, EightThreadsLoseNoProfileCount) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value, since the loop changes t while earlier threads
        // are still running.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                track_tool_use({"bash", true, 1.0, std::nullopt, std::nullopt, false});
                // i % 4 + t % 2 gives 0 to 3 for even threads and 1 to 4 for odd ones, so there
                // are five names. f1 to f3 are used by every thread, which makes a race between
                // checking and appending show up as a duplicate.
                track_feature_use(std::string("f").append(std::to_string(i % 4 + t % 2)));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Eight threads with 200 calls each. An update that reads and writes the total without a lock
    // could lose some of the 1600.
    EXPECT_EQ(profile()["total_tool_calls"], 1600);
    EXPECT_EQ(profile()["features_discovered"].size(), 5u) << "each name appended once";
    EXPECT_EQ(summary()["tools_total_calls"], 1600);
}

}  // namespace
}  // namespace vantu::telemetry
