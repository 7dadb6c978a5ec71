/*
 * Exercises the in-memory counters of a session and the summary computed from them. Each test
 * feeds record calls into a local SessionMetrics and compares the JSON from get_summary, looking
 * at key order, null against zero, rounding and percentiles. The last test checks that a summary
 * is a detached copy and that concurrent recording loses no calls.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/json.hpp"
#include "common/json_text.hpp"
#include "telemetry/session_metrics.hpp"

namespace vantu::telemetry {
namespace {

TEST(SessionMetricsSummary, FreshRecordHasZerosAndNulls) {
    SessionMetrics metrics;
    // Compares the dumped text rather than single values, so key order and the difference between
    // 0, 0.0 and null are fixed too. Rates and response times without data are null, while counts
    // and duration totals start at zero.
    EXPECT_EQ(
        common::dumps(metrics.get_summary()),
        R"({"tools_unique_count": 0, "tools_total_calls": 0, "tools_success_rate": null, "tools_most_used": null, )"
        R"("tools_total_duration_ms": 0.0, "models_unique_count": 0, "models_total_calls": 0, "total_input_tokens": 0, )"
        R"("total_output_tokens": 0, "total_tokens": 0, "api_total_duration_ms": 0.0, "swarm_invocations": 0, )"
        R"("swarm_total_tasks": 0, "swarm_success_rate": null, "swarm_avg_tasks_per_invocation": null, )"
        R"("user_messages": 0, "iterations": 0, "features_used_count": 0, "features_used_list": [], "error_count": 0, )"
        R"("error_types_count": 0, "retries": 0, "first_response_time_ms": null, "avg_response_time_ms": null, )"
        R"("p95_response_time_ms": null, "commands_used_count": 0})");
}

TEST(SessionMetricsSummary, CountsRatesAndFirstUsedTool) {
    SessionMetrics metrics;
    // The double nearest to 1234.55 lies just below it, so one decimal gives 1234.5, not 1234.6.
    // Scaling by ten before rounding could land on the tie and go up.
    metrics.record_tool_use("read", true, 1234.55);
    metrics.record_tool_use("bash", true, 0);
    metrics.record_tool_use("bash", false, 0);
    metrics.record_tool_use("read", true, 0);
    // The durations add up to a double just under 10.05, which gives 10.0 at one decimal. Tokens
    // add up as 1200 + 300 + 1 + 2 = 1503.
    metrics.record_model_call("m1", 1200, 300, 10.04);
    metrics.record_model_call("m2", 1, 2, 0.01);
    // The rate is taken over tasks, not runs: (4 + 2) / (5 + 3) = 0.75. The average is 8 tasks
    // over 2 runs, so 4.0.
    metrics.record_swarm_use(5, 4);
    metrics.record_swarm_use(3, 2);
    metrics.record_feature("swarm");
    metrics.record_feature("swarm");
    metrics.record_error("tool_timeout");
    metrics.record_error("tool_timeout");
    metrics.record_error("crash");
    metrics.record_command("/help");
    metrics.record_user_message();
    metrics.record_iteration();
    metrics.record_retry();
    const Json s = metrics.get_summary();
    EXPECT_EQ(s["tools_unique_count"], 2);
    EXPECT_EQ(s["tools_total_calls"], 4);
    EXPECT_EQ(s["tools_success_rate"], 0.75);
    EXPECT_EQ(s["tools_most_used"], "read") << "equal counts: the first used";
    EXPECT_EQ(s["tools_total_duration_ms"], 1234.5);
    EXPECT_EQ(s["models_total_calls"], 2);
    EXPECT_EQ(s["total_tokens"], 1503);
    EXPECT_EQ(s["api_total_duration_ms"], 10.0);
    EXPECT_EQ(s["swarm_success_rate"], 0.75);
    EXPECT_EQ(s["swarm_avg_tasks_per_invocation"], 4.0);
    EXPECT_EQ(s["features_used_count"], 1);
    EXPECT_EQ(s["features_used_list"], Json::array({"swarm"}));
    EXPECT_EQ(s["error_count"], 3);
    EXPECT_EQ(s["error_types_count"], 2);
    EXPECT_EQ(s["commands_used_count"], 1);
    EXPECT_EQ(s["user_messages"], 1);
    EXPECT_EQ(s["iterations"], 1);
    EXPECT_EQ(s["retries"], 1);

    SessionMetrics two_of_three;
    for (bool ok : {true, true, false}) two_of_three.record_tool_use("x", ok, 0);
    EXPECT_EQ(two_of_three.get_summary()["tools_success_rate"].get<double>(), 2.0 / 3.0) << "never rounded";

    SessionMetrics empty_swarms;
    // A run with no tasks has nothing to divide by for the success rate, hence null, but it still
    // counts as one run, so the average is 0 / 1 = 0.0.
    empty_swarms.record_swarm_use(0, 0);
    EXPECT_TRUE(empty_swarms.get_summary()["swarm_success_rate"].is_null());
    EXPECT_EQ(empty_swarms.get_summary()["swarm_avg_tasks_per_invocation"], 0.0);
}

TEST(SessionMetricsSummary, ResponseTimesAveragePercentileAndZeros) {
    // The percentile appears from 20 samples on; 19 give null. A value of zero is reported as null
    // for the first sample and for the average, yet zeros still count in the mean: {0, 4} averages
    // 2.0.
    struct Case {
        const char* label;
        std::vector<double> samples;
        Json first, average, p95;
    } cases[] = {
        {"19 samples: no percentile", std::vector<double>(19, 10.0), 10.0, 10.0, nullptr},
        {"1..20 shuffled: the largest",
         {20, 3, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
         20.0,
         10.5,
         20.0},
        {"first sample zero", {0, 4}, nullptr, 2.0, nullptr},
        {"all zero", {0, 0}, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SessionMetrics metrics;
        for (double sample : c.samples) metrics.record_response_time(sample);
        const Json s = metrics.get_summary();
        EXPECT_EQ(s["first_response_time_ms"], c.first) << c.label;
        EXPECT_EQ(s["avg_response_time_ms"], c.average) << c.label;
        EXPECT_EQ(s["p95_response_time_ms"], c.p95) << c.label;
    }
    // The expected index is 95 percent of the count, rounded down: 21 gives 19.95 and so 19, 40
    // gives 38, 100 gives 95.
    for (auto [count, index] : {std::pair{21, 19}, {40, 38}, {100, 95}}) {
        SessionMetrics metrics;
        // Samples arrive in descending order, so the result is right only if they are sorted
        // first. Sorted, the values are 1 to count, and index i holds i + 1.
        for (int i = count; i >= 1; --i) metrics.record_response_time(i);
        EXPECT_EQ(metrics.get_summary()["p95_response_time_ms"], static_cast<double>(index + 1)) << count;
    }
}

TEST(SessionMetricsSummary, SnapshotsDoNotChangeAndThreadsLoseNothing) {
    SessionMetrics metrics;
    const Json before = metrics.get_summary();
    EXPECT_EQ(metrics.get_summary(), before);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Even values of i succeed, so each thread adds 500 successes in 1000 calls; eight
            // threads make 8000 calls at a rate of 0.5.
            for (int i = 0; i < 1000; ++i) metrics.record_tool_use("bash", i % 2 == 0, 1.0);
        });
    }
    // All threads must be joined before the totals are read, or the summary could miss calls still
    // under way.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(before["tools_total_calls"], 0);
    EXPECT_EQ(metrics.get_summary()["tools_total_calls"], 8000);
    EXPECT_EQ(metrics.get_summary()["tools_success_rate"], 0.5);
}

}  // namespace
}  // namespace vantu::telemetry
