// The vantu binary with analytics: self-hosted against the fake model service,
// posting to the fake analytics service, in a pseudo-terminal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/text_forms.hpp"
#include "common/utf8.hpp"
#include "fakes/fake_analytics.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bound for each wait on the terminal or on the program's exit, not an expected duration; a
// wait ends as soon as its condition holds.
constexpr auto kLimit = 30s;

// The home folder and both fake services last for the whole test, so a second run_once in one test
// finds the profile and id of the first, and analytics_ still holds the earlier batches.
class AnalyticsEndToEnd : public ::testing::Test {
protected:
    fakes::TempDir home_{"vantu-analytics-e2e"};
    fakes::FakeModelServer models_;
    fakes::FakeAnalytics analytics_;
    fs::path project_ = home_.path() / "proj";

    void SetUp() override {
        fs::create_directories(project_);
        // The scripted model asks to read this file by its relative name, which works because the
        // program starts in project_. Having no extension, it also covers the case where file_type
        // is null.
        std::ofstream(project_ / "Makefile") << "all:\n\techo hi\n";
    }

    std::unique_ptr<fakes::PtyHarness> start(std::vector<std::pair<std::string, std::string>> extra_env) {
        fakes::PtyOptions options;
        options.argv = {fakes::vantu_binary(), "--read the makefile"};
        options.home = home_.path().string();
        options.cwd = project_.string();
        options.env = {{"VANTU_LLM_URL", models_.origin()},
                       {"VANTU_POSTHOG_HOST", analytics_.origin()},
                       {"VANTU_POSTHOG_API_KEY", "phc_e2e"}};
        // Extra entries follow the defaults. The opt-out test passes VANTU_POSTHOG_API_KEY again
        // this way, so it depends on the later entry winning.
        for (auto& entry : extra_env) options.env.push_back(entry);
        options.rows = 50;
        options.cols = 120;
        return std::make_unique<fakes::PtyHarness>(options);
    }

    static bool wait_for_prompt(fakes::PtyHarness& vantu) {
        return vantu.wait_for_screen(
            [](const std::string& screen) {
                // Only the last screen line counts, and it must match the bare prompt exactly. A
                // prompt further up, or one with text already typed after it, does not pass; a
                // screen without a line break is compared whole.
                const std::size_t start = screen.rfind('\n');
                return screen.substr(start == std::string::npos ? 0 : start + 1) == "  You ›";
            },
            kLimit);
    }

    // Linux keeps one folder per thread under /proc/<pid>/task, with the thread's name and a line
    // break in comm. Names are cut at 15 characters there, and "vantu-telemetry" is exactly 15
    // long, so it can be compared in full.
    static std::vector<std::string> thread_names(pid_t pid) {
        std::vector<std::string> names;
        std::error_code ec;
        // The error code keeps a process that has already gone from throwing here; the list is
        // then empty. A thread that ends before its comm is read adds an empty name instead of
        // failing.
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            names.push_back(common::strip_chars(
                common::read_file(task.path() / "comm", common::kStoreFileBytes).value_or(""), "\n"));
        }
        return names;
    }

    // One conversation: the model reads Makefile, then answers; the user leaves.
    std::vector<std::string> run_once(std::vector<std::pair<std::string, std::string>> extra_env = {}) {
        // Both replies are queued before the program starts. The first makes it run the read tool
        // and the second ends the turn, which is why one conversation counts two model requests
        // and one tool call.
        models_.push_sse(fakes::openai::tool_call_reply("call_1", "read", Json{{"file_path", "Makefile"}}));
        models_.push_sse(fakes::openai::text_reply("It has one target."));
        auto vantu = start(std::move(extra_env));
        EXPECT_TRUE(vantu->wait_for_text("It has one target.", kLimit)) << vantu->screen_text();
        EXPECT_TRUE(wait_for_prompt(*vantu)) << vantu->screen_text();
        // The threads must be listed while the program waits at its prompt, since nothing is left
        // to list after exit. The caller uses the list to tell whether the telemetry worker was
        // started.
        std::vector<std::string> threads = thread_names(vantu->pid());
        vantu->type("exit\r");
        EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
        return threads;
    }

    Json profile() const {
        // A file that cannot be read becomes a JSON null, so a missing profile shows up as a
        // failed comparison in the test.
        return common::parse_json(
            common::read_file(home_.path() / ".vantu" / "user_profile.json", common::kStoreFileBytes).value_or("null"));
    }

    // Tallies events by name and ignores their order. Compared with a whole map, the result
    // exposes both missing and unexpected events.
    static std::map<std::string, int> counts(const Json& body) {
        std::map<std::string, int> out;
        for (const Json& envelope : body["batch"]) ++out[envelope["event"].get<std::string>()];
        return out;
    }
};

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Two runs share one home folder. The first must create the identity and the profile, and the
// second must pick both up and add to them.
TEST_F(AnalyticsEndToEnd, EachRunPostsOneBatchAtExitUnderOneIdentity) {
    const auto threads = run_once();
    EXPECT_TRUE(contains(threads, "vantu-telemetry"));
    ASSERT_TRUE(analytics_.wait_for_batches(1));
    const Json first = analytics_.batches()[0];
    EXPECT_EQ(first["api_key"], "phc_e2e");
    // These add up to eight events, fewer than the ten that fill a batch, so they can all travel
    // together in the post made at exit.
    EXPECT_EQ(counts(first), (std::map<std::string, int>{{"activation", 1},
                                                         {"file_operation", 1},
                                                         {"first_run", 1},
                                                         {"model_request", 2},
                                                         {"session_end", 1},
                                                         {"session_start", 1},
                                                         {"tool_used", 1}}));
    EXPECT_EQ(first["batch"][0]["event"], "session_start");
    EXPECT_EQ(first["batch"][0]["properties"]["mode"], "cli");
    EXPECT_EQ(first["batch"][0]["properties"]["session_number"], 1);
    const Json& batch = first["batch"];
    EXPECT_EQ(batch.back()["event"], "session_end");
    EXPECT_EQ(batch.back()["properties"]["tools_total_calls"], 1);
    EXPECT_EQ(batch.back()["properties"]["models_total_calls"], 2);
    for (const Json& envelope : batch) {
        if (envelope["event"] == "file_operation") {
            EXPECT_TRUE(envelope["properties"]["file_type"].is_null()) << "Makefile has no extension";
            EXPECT_EQ(envelope["properties"]["operation"], "read");
        }
    }
    // The id file is compared as it stands, so it has to hold the bare id without a trailing line
    // break.
    const std::string distinct_id = batch[0]["distinct_id"];
    EXPECT_EQ(distinct_id,
              common::read_file(home_.path() / ".vantu" / ".anonymous_id", common::kStoreFileBytes).value_or(""));
    EXPECT_EQ(profile()["total_sessions"], 1);

    // The same conversation again, now with a stored profile: first_run and activation do not come
    // back, and retention_check appears instead, which makes seven events.
    run_once();
    ASSERT_TRUE(analytics_.wait_for_batches(2));
    EXPECT_EQ(analytics_.batches().size(), 2u);
    const Json second = analytics_.batches()[1];
    EXPECT_EQ(counts(second), (std::map<std::string, int>{{"file_operation", 1},
                                                          {"model_request", 2},
                                                          {"retention_check", 1},
                                                          {"session_end", 1},
                                                          {"session_start", 1},
                                                          {"tool_used", 1}}));
    EXPECT_EQ(second["batch"][0]["distinct_id"], distinct_id);
    EXPECT_EQ(second["batch"][0]["properties"]["total_sessions"], 2);
    const Json stored = profile();
    // Totals grow across runs: one session and one tool call from each give 2 and 2.
    EXPECT_EQ(stored["total_sessions"], 2);
    EXPECT_EQ(stored["total_tool_calls"], 2);
    std::vector<std::string> keys;
    for (const auto& item : stored.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"first_seen", "first_seen_version", "total_sessions", "total_tool_calls",
                                              "total_swarm_tasks", "features_discovered", "models_used", "last_seen",
                                              "activations"}));
}

// Analytics starts on a thread of its own; the events of a conversation still
// carry every common property, in the same order, with the values a start in
// place gave them: one identity and session, numbers and times in capture order,
// the machine's facts on every event.
TEST_F(AnalyticsEndToEnd, EveryEventOfAConversationCarriesTheCommonProperties) {
    run_once();
    ASSERT_TRUE(analytics_.wait_for_batches(1));
    const Json batch = analytics_.batches()[0]["batch"];
    // The keys each event adds itself, in the order it sends them. retention_check is absent
    // because this test makes a single run in a new home folder. An event added to the
    // conversation needs an entry here, or the assertion in the loop stops the test.
    const std::map<std::string, std::vector<std::string>> own_keys = {
        {"session_start", {"vantu_version", "model", "mode", "session_number", "is_first_session"}},
        {"first_run", {"install_timestamp"}},
        {"model_request",
         {"model", "input_tokens", "output_tokens", "total_tokens", "duration_ms", "tokens_per_second", "success",
          "is_streaming", "is_retry", "retry_count", "error_type", "estimated_cost_usd"}},
        {"tool_used", {"tool", "success", "duration_ms", "error_type", "file_type", "is_swarm"}},
        {"file_operation", {"operation", "file_type", "success", "lines_affected", "is_new_file"}},
        {"activation", {"activation_type"}},
    };
    const std::vector<std::string> leading = {"$lib",       "$lib_version",    "session_id", "os",
                                              "os_version", "runtime_version", "arch"};
    const std::vector<std::string> trailing = {"user_tenure_days", "total_sessions", "is_new_user",
                                               "session_event_number", "session_duration_seconds"};
    // Read after the program has exited; the assertion below keeps a missing id file from passing
    // as an empty id.
    const std::string anonymous_id =
        common::read_file(home_.path() / ".vantu" / ".anonymous_id", common::kStoreFileBytes).value_or("");
    ASSERT_FALSE(anonymous_id.empty());
    const Json& first = batch[0]["properties"];
    double last_duration = 0;
    std::string last_time;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Json& envelope = batch[i];
        const std::string event = envelope["event"];
        const Json& properties = envelope["properties"];
        SCOPED_TRACE(event + " #" + std::to_string(i + 1));
        std::vector<std::string> keys;
        for (const auto& item : properties.items()) keys.push_back(item.key());
        std::vector<std::string> expected = leading;
        // The hw_ keys are copied from the event itself, so the test does not fix which of them a
        // machine reports. It still fixes their place: after arch and before user_tenure_days.
        for (const std::string& key : keys) {
            if (key.rfind("hw_", 0) == 0) expected.push_back(key);
        }
        expected.insert(expected.end(), trailing.begin(), trailing.end());
        // session_end is left out of the exact comparison because it closes with the long session
        // summary, which own_keys does not list. The checks further down apply to it as well.
        if (event != "session_end") {
            ASSERT_TRUE(own_keys.count(event)) << event;
            expected.insert(expected.end(), own_keys.at(event).begin(), own_keys.at(event).end());
            EXPECT_EQ(keys, expected);
        }
        // Each value is compared with that of the first event. A key missing from both gives null
        // on both sides and passes, while one that is missing from only some events fails unless
        // its value is null.
        for (const char* key : {"session_id", "os", "os_version", "runtime_version", "arch", "hw_cpu_cores_logical",
                                "hw_cpu_cores_physical", "hw_cpu_brand", "hw_ram_total_gb", "hw_disk_total_gb"}) {
            EXPECT_EQ(properties.value(key, Json()), first.value(key, Json())) << key;
        }
        EXPECT_EQ(properties["hw_cpu_cores_physical"], ::sysconf(_SC_NPROCESSORS_CONF));
        EXPECT_EQ(properties["$lib"], "vantu");
        EXPECT_EQ(envelope["distinct_id"], anonymous_id);
        // Numbers start at 1 and match the position in the batch, so the event at index 0 has
        // number 1. This shows at once that nothing was lost and that the batch kept the capture
        // order.
        EXPECT_EQ(properties["session_event_number"], static_cast<long long>(i + 1));
        EXPECT_EQ(properties["total_sessions"], 1);
        EXPECT_EQ(properties["is_new_user"], true);
        EXPECT_EQ(properties["user_tenure_days"], 0);
        // Equal neighbours are allowed, since two events may be captured at the same moment; only
        // a step back in duration or time is an error.
        const double duration = properties["session_duration_seconds"];
        EXPECT_GE(duration, last_duration);
        last_duration = duration;
        const std::string time = envelope["timestamp"];
        EXPECT_GE(time, last_time);
        last_time = time;
    }
    EXPECT_EQ(first["session_id"].get<std::string>().size(), 8u);
}

// Each variable alone has to turn analytics off. The conversation itself must still run to its
// end, because run_once checks the answer and the exit code in these runs too.
TEST_F(AnalyticsEndToEnd, OptedOutRunsPostNothingAndCountNoSession) {
    const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
        {{"DO_NOT_TRACK", "1"}}, {{"CI", "1"}}, {{"VANTU_POSTHOG_API_KEY", ""}}};
    for (const auto& env : cases) {
        const auto threads = run_once(env);
        EXPECT_FALSE(contains(threads, "vantu-telemetry")) << env[0].first;
        // The three runs share one profile, so the count has to remain 0 through all of them. The
        // file is there to read because it is created even with analytics off.
        EXPECT_EQ(profile()["total_sessions"], 0) << env[0].first;
    }
    EXPECT_EQ(analytics_.request_count(), 0u);
}

// With a stored sign-in, events carry the account id in place of the anonymous one, and a
// heartbeat goes to the backend, a service separate from analytics.
TEST_F(AnalyticsEndToEnd, SignedInRunsIdentifyAndSendTheHeartbeat) {
    fakes::FakeBackend backend;
    // Has to be in place before the program starts, since even the first event is expected under
    // the account id. Mode 0600 lets only the owner read the tokens.
    common::write_file_atomic(home_.path() / ".vantu" / "auth.json",
                              common::dumps(Json{{"access_token", "tok-7"},
                                                 {"refresh_token", "r"},
                                                 {"user", {{"email", "a@b.c"}, {"id", "acct-1"}, {"tier", "pro"}}}}),
                              0600);
    run_once({{"FERROLT_API_URL", backend.origin()}});
    ASSERT_TRUE(backend.wait_for([](const auto& requests) {
        for (const auto& r : requests) {
            if (r.path == "/api/v1/devices/heartbeat") return true;
        }
        return false;
    }));
    EXPECT_EQ(backend.requests_to("POST", "/api/v1/devices/heartbeat")[0].header("authorization"), "Bearer tok-7");
    ASSERT_TRUE(analytics_.wait_for_batches(1));
    const Json batch = analytics_.batches()[0]["batch"];
    // $identify comes ahead of session_start, so the switch to acct-1 happens before anything else
    // is captured and no event goes out under the anonymous id.
    EXPECT_EQ(batch[0]["event"], "$identify");
    EXPECT_EQ(batch[0]["properties"]["$set"]["tier"], "pro");
    for (const Json& envelope : batch) EXPECT_EQ(envelope["distinct_id"], "acct-1") << envelope["event"];
    EXPECT_EQ(batch[1]["event"], "session_start");
    EXPECT_EQ(batch[2]["event"], "first_run");

    // Same sign-in, but with analytics opted out: the heartbeat must still arrive while the number
    // of analytics batches stays at 1.
    run_once({{"FERROLT_API_URL", backend.origin()}, {"DO_NOT_TRACK", "1"}});
    EXPECT_TRUE(backend.wait_for([](const auto& requests) {
        // The backend also keeps the requests of the first run, so one heartbeat from each run
        // makes 2.
        int beats = 0;
        for (const auto& r : requests) beats += r.path == "/api/v1/devices/heartbeat";
        return beats == 2;
    })) << "the heartbeat does not follow the analytics opt-out";
    EXPECT_EQ(analytics_.batches().size(), 1u);
}

}  // namespace
}  // namespace vantu::telemetry
