/*
 * Drives TelemetryClient through capture, identify and shutdown, checking the envelopes it builds,
 * the profile it keeps and the body it finally posts. Each fixture test gets its own folder, a
 * clock it moves by hand and a transport that records requests instead of sending them, so times
 * and durations can be compared exactly. With analytics on, building a client already counts a
 * session, so a stored profile has to be written beforehand. Events are read back from the
 * delivery queue, or from the recorded request once shutdown has flushed them. The process-wide
 * client is tested in child processes.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/hashing.hpp"
#include "common/json_read.hpp"
#include "fakes/temp_folders.hpp"
#include "telemetry/client.hpp"
#include "telemetry_test_support.hpp"

namespace vantu::telemetry {
namespace {

using testing::ManualClock;
using testing::RecordingTransport;

// These members outlive a client declared in a test body, which matters because options() hands
// the clock and the transport to it.
class Client : public ::testing::Test {
protected:
    fakes::TempDir home_{"vantu-telemetry-client"};
    ManualClock clock_;
    RecordingTransport transport_;
    ClientOptions options() { return testing::test_options(home_.path(), clock_, transport_); }
    DataFiles files() { return DataFiles{home_.path() / ".vantu"}; }
    // Call this before building the client, whose constructor already takes the stored session
    // count and raises it.
    void write_profile(const std::string& text) { common::write_file_atomic(files().user_profile(), text); }
};

// Key order is part of what the tests compare, hence a list and not a set; Json has to iterate in
// insertion order for this.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

TEST_F(Client, EnvelopeHoldsTheCommonKeysThenTheCallers) {
    clock_.set(common::TimePoint(std::chrono::seconds(1800000000)));
    TelemetryClient client(options());
    clock_.advance(2.5);
    // Two of the three keys collide with common ones: session_id and os keep their usual positions
    // but take the caller's values, null included, while tool is new and goes to the end.
    client.capture("tool_used", Json{{"tool", "read"}, {"session_id", "mine"}, {"os", nullptr}});
    const auto queued = client.delivery().queued();
    ASSERT_EQ(queued.size(), 1u);
    const Json& envelope = queued[0];
    EXPECT_EQ(keys_of(envelope), (std::vector<std::string>{"event", "distinct_id", "timestamp", "properties"}));
    EXPECT_EQ(envelope["event"], "tool_used");
    // The default id is the first 32 hex digits of a SHA-256 over four fields joined by bars, so
    // the same fields give the same id again.
    EXPECT_EQ(envelope["distinct_id"], common::sha256_hex("box|x86_64|Linux|1").substr(0, 32));
    EXPECT_EQ(envelope["timestamp"], "2027-01-15T08:00:02.500000Z");
    const Json& p = envelope["properties"];
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{
                              "$lib", "$lib_version", "session_id", "os", "os_version", "runtime_version", "arch",
                              "hw_cpu_cores_logical", "hw_ram_total_gb", "user_tenure_days", "total_sessions",
                              "is_new_user", "session_event_number", "session_duration_seconds", "tool"}));
    EXPECT_EQ(p["$lib"], "vantu");
    EXPECT_EQ(p["$lib_version"], "2.0.0");
    EXPECT_EQ(p["session_id"], "mine") << "a caller key replaces in place";
    EXPECT_TRUE(p["os"].is_null());
    EXPECT_EQ(p["os_version"], "6.1.0-test");
    EXPECT_EQ(p["runtime_version"], std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
                                        std::to_string(__GNUC_PATCHLEVEL__));
    EXPECT_EQ(p["arch"], "x86_64");
    EXPECT_EQ(p["user_tenure_days"], 0);
    EXPECT_EQ(p["total_sessions"], 1);
    EXPECT_EQ(p["is_new_user"], true);
    EXPECT_EQ(p["session_event_number"], 1);
    EXPECT_EQ(p["session_duration_seconds"], 2.5);
    EXPECT_EQ(client.session_id().size(), 8u);
    // 2.5 and 0.5 add up to a whole 3 seconds, the case in which the timestamp leaves out its six
    // fractional digits.
    clock_.advance(0.5);
    client.capture("x");
    EXPECT_EQ(client.delivery().queued()[1]["timestamp"], "2027-01-15T08:00:03Z") << "no fraction when it is zero";
}

// Each row pairs a stored profile with what the next client must report. The session count is the
// stored number plus one, and text counts as zero, so 4 gives 5 and "many" gives 1; is_new_user
// holds when the result is 1. Tenure is in whole days rounded down: 36 hours give 1, and 12 hours
// in the future give -1, not 0. A first_seen with a zone offset, one that is no date, or a number
// gives 0.
TEST_F(Client, TenureAndSessionCountFollowTheProfile) {
    const common::TimePoint now = clock_.now();
    struct Case {
        const char* label;
        std::string profile;
        Json tenure;
        Json sessions;
        Json is_new;
    } cases[] = {
        {"36 hours", R"({"first_seen": ")" + common::iso_timestamp(now - std::chrono::hours(36)) + R"("})", 1, 1, true},
        {"half a day ahead", R"({"first_seen": ")" + common::iso_timestamp(now + std::chrono::hours(12)) + R"("})", -1,
         1, true},
        {"with a zone", R"({"first_seen": "2020-01-01T00:00:00+00:00", "total_sessions": 4})", 0, 5, false},
        {"not a date", R"({"first_seen": "yesterday", "total_sessions": "many"})", 0, 1, true},
        {"number", R"({"first_seen": 5, "total_sessions": 1})", 0, 2, false},
    };
    for (const auto& c : cases) {
        write_profile(c.profile);
        TelemetryClient client(options());
        client.capture("e");
        const Json p = client.delivery().queued().at(0)["properties"];
        EXPECT_EQ(p["user_tenure_days"], c.tenure) << c.label;
        EXPECT_EQ(p["total_sessions"], c.sessions) << c.label;
        EXPECT_EQ(p["is_new_user"], c.is_new) << c.label;
    }
}

// start_worker is set to show that the unusable setting wins over it. Neither capture nor identify
// leaves a trace, and shutdown does not even post a session_end.
TEST_F(Client, AnalyticsOffQueuesNothingAndCountsNoSession) {
    ClientOptions off = options();
    off.settings.usable = false;
    off.start_worker = true;
    int probes = 0;
    off.hardware = [&] {
        ++probes;
        return Json::object();
    };
    TelemetryClient client(off);
    client.capture("e", Json{{"a", 1}});
    client.identify(Json{{"email", "x"}});
    EXPECT_FALSE(client.enabled());
    EXPECT_TRUE(client.delivery().queued().empty());
    EXPECT_FALSE(client.delivery().worker_running());
    EXPECT_EQ(probes, 1) << "the probe runs all the same";
    EXPECT_EQ(client.profile().snapshot()["total_sessions"], 0);
    EXPECT_TRUE(std::filesystem::exists(files().user_profile())) << "the profile is still created";
    client.shutdown();
    EXPECT_TRUE(transport_.requests().empty());
}

TEST_F(Client, SessionCountedOnceWhenOn) {
    TelemetryClient client(options());
    const Json profile = client.profile().snapshot();
    EXPECT_EQ(profile["total_sessions"], 1);
    EXPECT_EQ(profile["last_seen"], common::iso_timestamp(clock_.now()));
}

// A capture uses up a number even when the queue refuses the event: the first 500 take 1 to 500,
// the refused one takes 501, and the one after clearing gets 502.
TEST_F(Client, FullQueueDropsSilentlyAndTheCountGoesOn) {
    TelemetryClient client(options());
    for (int i = 0; i < 500; ++i) client.capture("e");
    client.capture("dropped");
    client.delivery().clear_queue();
    client.capture("after");
    const auto queued = client.delivery().queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["properties"]["session_event_number"], 502) << "two above the last one queued";
}

// replace_distinct_id hands back the id it displaces, and envelopes built afterwards carry the new
// one. identify queues an ordinary envelope with the caller's object nested under $set, beside the
// common properties.
TEST_F(Client, IdentifyAndDistinctIdReplacement) {
    TelemetryClient client(options());
    const std::string anonymous = client.replace_distinct_id("user-7");
    EXPECT_EQ(anonymous.size(), 32u);
    client.identify(Json{{"email", "a@b.c"}});
    const Json envelope = client.delivery().queued().at(0);
    EXPECT_EQ(envelope["event"], "$identify");
    EXPECT_EQ(envelope["distinct_id"], "user-7");
    EXPECT_EQ(envelope["properties"]["$set"], (Json{{"email", "a@b.c"}}));
    EXPECT_TRUE(envelope["properties"].contains("session_id"));
}

// The 25 captures and the session_end that shutdown adds make 26 events in one post, so the exit
// flush is not bound to the worker's batches of ten.
TEST_F(Client, ExitFlushSendsEverythingPendingInOnePostInOrder) {
    TelemetryClient client(options());
    client.session_metrics().record_tool_use("read", true, 3.0);
    for (int i = 1; i <= 25; ++i) client.capture(std::string("e").append(std::to_string(i)));
    client.profile().update([](Json& profile) { profile["total_tool_calls"] = 9; });
    client.shutdown();
    ASSERT_EQ(transport_.requests().size(), 1u);
    const auto request = transport_.requests()[0];
    EXPECT_EQ(request.url, "http://127.0.0.1:9/batch/");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.timeout, 5.0);
    const Json body = transport_.bodies()[0];
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"api_key", "batch"}));
    EXPECT_EQ(body["api_key"], "phc_test");
    ASSERT_EQ(body["batch"].size(), 26u);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(body["batch"][i]["event"], std::string("e").append(std::to_string(i + 1)));
    const Json end = body["batch"][25];
    EXPECT_EQ(end["event"], "session_end");
    // The summary brings its own session_duration_seconds, which overwrites the common property
    // where it stands. That key therefore comes before tools_unique_count and is not among the 26
    // counted from there to the end.
    const std::vector<std::string> keys = keys_of(end["properties"]);
    const auto first = std::find(keys.begin(), keys.end(), "tools_unique_count");
    ASSERT_NE(first, keys.end());
    EXPECT_EQ(keys.end() - first, 26) << "the 26 summary keys close the properties";
    EXPECT_EQ(keys.back(), "commands_used_count");
    EXPECT_TRUE(end["properties"]["session_duration_seconds"].is_number()) << "replaced in its place";
    EXPECT_EQ(end["properties"]["tools_total_calls"], 1);
    EXPECT_EQ(common::parse_json(
                  common::read_file(files().user_profile(), common::kStoreFileBytes).value())["total_tool_calls"],
              9)
        << "the profile is written at exit";
}

// The threadsafe style runs the statement in a freshly started copy of the test program, where no
// earlier test has built a client. Settings go in before the threads start, since the first
// get_client call builds the client they share. Each thread writes its own slot of seen, which is
// read after the joins, so no lock is needed. _Exit turns the result into the exit code and skips
// exit handlers.
TEST(ClientProcessWide, EightThreadsGetOneClient) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            fakes::TempHome home("vantu-telemetry-once");
            set_analytics_settings_for_test(AnalyticsSettings{"http://127.0.0.1:9", "", false});
            std::vector<std::thread> threads;
            std::vector<TelemetryClient*> seen(8);
            for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &get_client(); });
            for (auto& thread : threads) thread.join();
            const std::set<TelemetryClient*> distinct(seen.begin(), seen.end());
            std::_Exit(distinct.size() == 1 && existing_client() == seen[0] && !is_enabled() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// existing_client only looks and never builds, so it can show that the flush made nothing. A
// client made earlier in the same process would spoil the check, hence the child process.
TEST(ClientProcessWide, ExitFlushWithoutAClientBuildsNone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            run_exit_flush();
            std::_Exit(existing_client() == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantu::telemetry
