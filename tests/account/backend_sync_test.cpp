/*
 * Tests BackendSync, which copies conversations, messages and titles to the backend through a
 * queue emptied by one worker thread. Calls such as add_message only queue an action; the worker
 * takes it, creates the conversation if there is none yet and sends the request, with retries and,
 * after a 401, a token refresh. Some tests start the worker and wait until the fake backend has
 * received enough requests; others leave it off and call the methods directly on the test's own
 * thread. Log lines, fake-clock waits and the stored sign-in file are checked beside the requests.
 */
#include "account/backend_sync.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "engine/credentials.hpp"
#include "engine/engine_test_support.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::account {
namespace {

namespace fs = std::filesystem;
using fakes::BackendAnswer;
using fakes::FakeBackend;
using namespace std::chrono_literals;

class BackendSyncTest : public ::testing::Test {
public:
    // The logger is looked up by name and outlives the fixture, so the destructor resets its
    // level. DEBUG lets the quieter messages through to logs, whose lines several tests count
    // exactly.
    BackendSyncTest() { engine::logger_named("vantu.backend_sync").set_level(engine::DEBUG); }
    ~BackendSyncTest() override { engine::logger_named("vantu.backend_sync").set_level(engine::NOTSET); }

    // Writes raw text and does not go through save_auth, so a test can plant a record with an
    // empty access token or without a refresh token.
    void sign_in(const std::string& text = R"({"access_token": "at", "refresh_token": "rt", "user": {"id": "u"}})") {
        fs::create_directories(home.vantu());
        std::ofstream(engine::auth_file()) << text;
    }
    // Each call makes a mirror that holds no tokens and knows no conversations yet, and no worker
    // runs until start_worker is called. It is given a pointer to the fixture's clock, so it must
    // be gone before the fixture is; a local variable in the test is.
    std::unique_ptr<BackendSync> mirror() {
        return std::make_unique<BackendSync>(BackendSync::Options{backend.origin(), &clock});
    }
    std::vector<std::string> lines() { return logs.lines(); }

    fakes::TempHome home;
    FakeBackend backend;
    common::FakeClock clock;
    engine::testing::LogCapture logs{"vantu.backend_sync"};
};

// What get_headers should give for the default sign_in record, whose access token is at.
const common::HttpHeaders kHeaders = {{"Authorization", "Bearer at"}, {"Content-Type", "application/json"}};

// A 5xx answer or a failed connection is tried again; a lower status is returned at once. The
// pause is 1 s, then 2 s, and none follows the last attempt. Traced for 503 then two failures: the
// 503 is logged and waits 1, the first failure is logged and waits 2, the second uses up the
// attempts, logs the closing error and yields no response, although a 503 had been seen.
TEST_F(BackendSyncTest, RequestRetryTable) {
    struct Case {
        const char* name;
        std::string method;
        // Repeats after the first request: 2 allows three requests, 0 allows one and -1 none at
        // all.
        int max_retries;
        std::vector<BackendAnswer> answers;
        std::size_t requests;
        // Taken from the last attempt, so a final 5xx is handed back as a response and, unlike a
        // final failure, has no closing log line.
        std::optional<long> status;  // none: no response
        std::vector<double> waits;
        std::vector<std::string> log_starts;
    };
    const auto s = [](int status) { return BackendAnswer::json(status, {{"n", status}}); };
    const auto drop = BackendAnswer::dropped();
    // GET and lower-case post send and log nothing: the method is matched exactly, and of the ones
    // tried here POST and PATCH go through.
    const std::vector<Case> cases = {
        {"201", "POST", 2, {s(201)}, 1, 201, {}, {}},
        {"204", "PATCH", 2, {BackendAnswer::empty(204)}, 1, 204, {}, {}},
        {"401 is not retried", "POST", 2, {s(401)}, 1, 401, {}, {}},
        {"499", "POST", 2, {s(499)}, 1, 499, {}, {}},
        {"503 then 200", "POST", 2, {s(503), s(200)}, 2, 200, {1}, {"Retrying after 503 (attempt 1)"}},
        {"503 three times",
         "POST",
         2,
         {s(503), s(500), s(503)},
         3,
         503,
         {1, 2},
         {"Retrying after 503 (attempt 1)", "Retrying after 500 (attempt 2)"}},
        {"three failures",
         "POST",
         2,
         {drop, drop, drop},
         3,
         std::nullopt,
         {1, 2},
         {"Retrying after error: ", "Retrying after error: ", "Backend sync error after 3 attempts: "}},
        {"failure then 503 twice",
         "POST",
         2,
         {drop, s(503), s(502)},
         3,
         502,
         {1, 2},
         {"Retrying after error: ", "Retrying after 503 (attempt 2)"}},
        {"503 then two failures",
         "POST",
         2,
         {s(503), drop, drop},
         3,
         std::nullopt,
         {1, 2},
         {"Retrying after 503 (attempt 1)", "Retrying after error: ", "Backend sync error after 3 attempts: "}},
        {"GET", "GET", 2, {}, 0, std::nullopt, {}, {}},
        {"lower case", "post", 2, {}, 0, std::nullopt, {}, {}},
        {"no retries, 5xx", "POST", 0, {s(503)}, 1, 503, {}, {}},
        {"no retries, failure", "POST", 0, {drop}, 1, std::nullopt, {}, {"Backend sync error after 1 attempts: "}},
        {"negative retries", "POST", -1, {}, 0, std::nullopt, {}, {}},
    };
    auto sync = mirror();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& answer : c.answers) backend.script(c.method == "PATCH" ? "PATCH" : "POST", "/x", answer);
        // Backend and log keep growing over the whole table, so differences against these two
        // counts isolate one case.
        const auto before_requests = backend.request_count();
        const auto before_lines = lines().size();
        clock.sleeps.clear();
        const auto answer =
            sync->request_with_retry(c.method, backend.origin() + "/x", kHeaders, Json{{"a", "é"}}, c.max_retries);
        EXPECT_EQ(answer ? std::optional<long>(answer->status) : std::nullopt, c.status);
        EXPECT_EQ(backend.request_count() - before_requests, c.requests);
        EXPECT_EQ(clock.sleeps, c.waits);
        const auto logged = lines();
        // An ASSERT, because the loop below indexes logged by the expected count and would run
        // past its end if lines were missing.
        ASSERT_EQ(logged.size() - before_lines, c.log_starts.size());
        for (std::size_t i = 0; i < c.log_starts.size(); ++i)
            EXPECT_EQ(logged[before_lines + i].rfind(c.log_starts[i], 0), 0u) << logged[before_lines + i];
        EXPECT_EQ(backend.scripted_left(), 0u);
    }
    const auto request = backend.requests().back();
    EXPECT_EQ(request.body, R"({"a": "\u00e9"})");
    EXPECT_EQ(request.header("authorization"), "Bearer at");
    EXPECT_EQ(request.header("content-type"), "application/json");
}

// A 200 is not enough: without a non-empty access token the refresh fails and is logged with that
// same 200. On success, a missing refresh token keeps the old one, so at and rt become at2 and rt.
// On failure the held pair stays as it was.
TEST_F(BackendSyncTest, RefreshTable) {
    struct Case {
        const char* name;
        BackendAnswer answer;
        bool result;
        std::string log;
        engine::TokenPair held_after;
    };
    const std::vector<Case> cases = {
        {"rotated",
         BackendAnswer::json(200, {{"access_token", "at2"}, {"refresh_token", "rt2"}}),
         true,
         "Token refreshed successfully",
         {"at2", "rt2"}},
        {"no refresh token in the answer",
         BackendAnswer::json(200, {{"access_token", "at2"}}),
         true,
         "Token refreshed successfully",
         {"at2", "rt"}},
        {"empty access token",
         BackendAnswer::json(200, {{"access_token", ""}}),
         false,
         "Token refresh failed: 200",
         {"at", "rt"}},
        {"no access token",
         BackendAnswer::json(200, {{"refresh_token", "x"}}),
         false,
         "Token refresh failed: 200",
         {"at", "rt"}},
        {"401", BackendAnswer::json(401, {}), false, "Token refresh failed: 401", {"at", "rt"}},
        {"500", BackendAnswer::json(500, {}), false, "Token refresh failed: 500", {"at", "rt"}},
        {"not an object",
         BackendAnswer::json(200, Json::array()),
         false,
         "Token refresh error: the refresh answer is not a JSON object",
         {"at", "rt"}},
        {"dropped", BackendAnswer::dropped(), false, "Token refresh error: ", {"at", "rt"}},
    };
    // The file is rewritten and a new mirror made for each case, because a successful refresh
    // changes both the file and the pair in memory.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sign_in(R"({"access_token": "at", "refresh_token": "rt", "user": {"id": "u"}, "api_key": "k"})");
        auto sync = mirror();
        // This call also loads the pair from the file, so that the refresh below has rt to send.
        ASSERT_TRUE(sync->is_authenticated());
        backend.script("POST", "/auth/refresh", c.answer);
        const auto before = backend.requests_to("POST", "/auth/refresh").size();
        EXPECT_EQ(sync->refresh_access_token(), c.result);
        const auto sent = backend.requests_to("POST", "/auth/refresh");
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().body, R"({"refresh_token": "rt"})");
        // The old access token must not go along; the refresh token in the body stands alone.
        EXPECT_FALSE(sent.back().header("authorization").has_value());
        EXPECT_EQ(lines().back().rfind(c.log, 0), 0u) << lines().back();
        EXPECT_EQ(sync->tokens().held(), c.held_after);
        const Json file = Json::parse(*common::read_file(engine::auth_file(), common::kStoreFileBytes));
        // Checked after success and failure alike: file and memory must agree on the access token.
        // The api_key, which the refresh answers do not mention, has to survive, so the stored
        // record is updated and not replaced by the answer.
        EXPECT_EQ(file["access_token"], *c.held_after.access_token);
        EXPECT_EQ(file["api_key"], "k");
        EXPECT_EQ(file.begin().key(), "access_token");
    }
    // Without a refresh token nothing is sent and nothing logged.
    sign_in(R"({"access_token": "at"})");
    auto sync = mirror();
    ASSERT_TRUE(sync->is_authenticated());
    const auto before = backend.request_count();
    const auto before_lines = lines().size();
    EXPECT_FALSE(sync->refresh_access_token());
    EXPECT_EQ(backend.request_count(), before);
    EXPECT_EQ(lines().size(), before_lines);
}

// One mirror is used throughout while the file changes beneath it: absent, empty token, real
// token. As long as it holds no usable token it looks at the file again, so a sign-in made after
// the mirror was created is still picked up.
TEST_F(BackendSyncTest, TokensAreReadWhileNoneIsHeld) {
    auto sync = mirror();
    EXPECT_FALSE(sync->is_authenticated());
    EXPECT_EQ(sync->get_headers(), std::nullopt);
    // Signed out, the message is dropped and not kept for later, which is why the count after
    // signing in is 1 and not 2.
    sync->add_message("s", "/p", Json{{"role", "user"}, {"content", "x"}});
    EXPECT_TRUE(sync->pending_items().empty());
    sign_in(R"({"access_token": ""})");
    EXPECT_TRUE(sync->is_authenticated());  // an empty token counts, but yields no headers
    EXPECT_EQ(sync->get_headers(), std::nullopt);
    sign_in();
    EXPECT_EQ(sync->get_headers(), kHeaders);
    sync->add_message("s", "/p", Json{{"role", "user"}, {"content", "x"}});
    EXPECT_EQ(sync->pending_items().size(), 1u);
}

TEST_F(BackendSyncTest, QueueHoldsAThousandAndTitlesNeedAConversation) {
    sign_in();
    auto sync = mirror();  // no worker: the queue only fills
    Json message = {{"role", "user"}, {"content", "hello"}};
    // No backend conversation is known for this session, so the title has nowhere to go and is not
    // queued.
    sync->update_conversation_title("s", "early title");
    EXPECT_TRUE(sync->pending_items().empty());
    // The model name carries the index, so the last item tells which message was refused: m0 to
    // m999 fill the 1000 places and m1000 is dropped. The call must not wait for room, since no
    // worker would ever make any.
    for (int i = 0; i < 1001; ++i) sync->add_message("s", "/p", message, std::string("m").append(std::to_string(i)));
    const auto items = sync->pending_items();
    ASSERT_EQ(items.size(), 1000u);
    EXPECT_EQ(items.back()["model"], "m999");
    message["content"] = "changed later";
    EXPECT_EQ(items.front()["message"]["content"], "hello");  // each item owns its copy
    // The stop marker does not wait for room, and shutdown returns.
    sync->shutdown(0.5);
    EXPECT_FALSE(sync->worker_running());
}

// One queue and one worker keep the actions in the order of the calls, which is why the requests
// can be checked by index.
TEST_F(BackendSyncTest, WorkerMirrorsAConversationInOrderWithExactBodies) {
    sign_in();
    auto sync = mirror();
    sync->start_worker();
    sync->start_worker();  // still one worker
    // The missing title goes out as null, and the session id travels inside metadata.
    sync->create_conversation("s1", "/work/app", std::nullopt, "vantu-model");
    // timestamp here and tool_call_id in the next message do not show up in the expected bodies: a
    // fixed set of members is sent, with null for those the message lacks.
    sync->add_message("s1", "/work/app", Json{{"role", "user"}, {"content", "hi"}, {"timestamp", "x"}});
    sync->add_message("s1", "/work/app",
                      Json{{"role", "assistant"},
                           {"content", "ok"},
                           {"tool_calls", Json::array({{{"id", "c1"}}})},
                           {"tool_call_id", "t"}},
                      "m2");
    // Once the third request is in, the creation has been answered, because the messages go to an
    // address that contains its id. The title call below needs that id to be known, or it would be
    // dropped.
    ASSERT_TRUE(backend.wait_for_requests(3, 10s));
    ASSERT_TRUE(sync->conversation_id("s1").has_value());
    sync->update_conversation_title("s1", "Fixing the build");
    ASSERT_TRUE(backend.wait_for_requests(4, 10s));
    const auto requests = backend.requests();
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "POST /api/v1/conversations");
    // The bodies are compared as text, so the order of members and the spacing count too.
    EXPECT_EQ(
        requests[0].body,
        R"({"title": null, "project_path": "/work/app", "model": "vantu-model", "metadata": {"session_id": "s1"}})");
    // The id is kept as Json, since a backend may also send a number; here it is text.
    const std::string conversation = sync->conversation_id("s1")->get<std::string>();
    EXPECT_EQ(requests[1].method + " " + requests[1].target,
              "POST /api/v1/conversations/" + conversation + "/messages");
    EXPECT_EQ(requests[1].body,
              R"({"role": "user", "content": "hi", "tool_calls": null, "tool_results": null, "model": null})");
    EXPECT_EQ(
        requests[2].body,
        R"({"role": "assistant", "content": "ok", "tool_calls": [{"id": "c1"}], "tool_results": null, "model": "m2"})");
    EXPECT_EQ(requests[3].method + " " + requests[3].target, "PATCH /api/v1/conversations/" + conversation);
    EXPECT_EQ(requests[3].body, R"({"title": "Fixing the build"})");
    for (const auto& request : requests) EXPECT_EQ(request.header("authorization"), "Bearer at");
    const auto logged = lines();
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Created backend conversation: " + conversation), logged.end());
    sync->shutdown();
    EXPECT_FALSE(sync->worker_running());
}

TEST_F(BackendSyncTest, RejectedTokenIsRefreshedOnceAndTheRequestRepeatedOnce) {
    sign_in();
    auto sync = mirror();
    // Creation: 401, refresh, repeat with the new token; the message: 401 twice is a failure.
    backend.script("POST", "/api/v1/conversations", BackendAnswer::json(401, {}));
    // The star matches the message address below a conversation. Two rejections are needed, one
    // for the first try and one for the single repeat.
    backend.script("POST", "/api/v1/conversations/*", BackendAnswer::json(401, {}));
    backend.script("POST", "/api/v1/conversations/*", BackendAnswer::json(401, {}));
    backend.script("POST", "/auth/refresh",
                   BackendAnswer::json(200, {{"access_token", "at2"}, {"refresh_token", "rt2"}}));
    // The session has no conversation yet, so this one call creates it before sending the message.
    // Without a worker it runs on the test's thread, and its requests are complete when it
    // returns.
    sync->do_add_message(Json{{"action", "add_message"},
                              {"session_id", "s"},
                              {"project_path", "/p"},
                              {"message", {{"role", "user"}, {"content", "x"}}},
                              {"model", nullptr}});
    const auto requests = backend.requests();
    std::vector<std::string> seen;
    // A dash marks a request without an authorization header, as the refresh has to be.
    for (const auto& r : requests)
        seen.push_back(r.method + " " + r.path + " " + r.header("authorization").value_or("-"));
    const auto conversation = sync->conversation_id("s")->get<std::string>();
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "POST /api/v1/conversations Bearer at",
                        "POST /auth/refresh -",
                        "POST /api/v1/conversations Bearer at2",
                        // The message still goes with the headers taken before the creation refreshed;
                        // its rejection finds the new token already held: no second refresh.
                        "POST /api/v1/conversations/" + conversation + "/messages Bearer at",
                        "POST /api/v1/conversations/" + conversation + "/messages Bearer at2",
                    }));
    EXPECT_EQ(lines().back(), "Failed to add message: 401");
    // The rotated token has to reach the file and not just memory, or a later start would read the
    // replaced rt.
    EXPECT_EQ(Json::parse(*common::read_file(engine::auth_file(), common::kStoreFileBytes))["refresh_token"], "rt2");
}

// The mirror still holds its tokens while the file is gone. On the 401 it takes the missing file
// as a logout and drops its own pair. Sending a refresh and saving the result would bring back a
// sign-in that the user had ended.
TEST_F(BackendSyncTest, AfterALogoutElsewhereARefreshSignsOut) {
    sign_in();
    auto sync = mirror();
    // Needed to load the tokens before the file disappears; otherwise the mirror would hold none
    // and send nothing.
    ASSERT_TRUE(sync->is_authenticated());
    engine::clear_auth();
    backend.script("POST", "/api/v1/conversations", BackendAnswer::json(401, {}));
    sync->do_create_conversation(Json{{"session_id", "s"}});
    EXPECT_EQ(backend.requests_to("POST", "/auth/refresh").size(), 0u);
    EXPECT_FALSE(fs::exists(engine::auth_file()));
    EXPECT_FALSE(sync->is_authenticated());
}

// In these rows a conversation is remembered just when the status is 201 and the id is neither
// missing, empty nor zero. Other statuses are logged as failures, even a 200 with an id, while a
// 201 without a usable id passes without a log line.
TEST_F(BackendSyncTest, CreationAnswersTable) {
    struct Case {
        const char* name;
        BackendAnswer answer;
        bool cached;
        std::optional<std::string> log;
    };
    const std::vector<Case> cases = {
        {"201 with id", BackendAnswer::json(201, {{"id", "c9"}}), true, "Created backend conversation: c9"},
        {"201 numeric id", BackendAnswer::json(201, {{"id", 42}}), true, "Created backend conversation: 42"},
        {"200 with id", BackendAnswer::json(200, {{"id", "c9"}}), false, "Failed to create conversation: 200"},
        {"201 empty id", BackendAnswer::json(201, {{"id", ""}}), false, std::nullopt},
        {"201 zero id", BackendAnswer::json(201, {{"id", 0}}), false, std::nullopt},
        {"201 without id", BackendAnswer::json(201, Json::object()), false, std::nullopt},
        {"400", BackendAnswer::json(400, {}), false, "Failed to create conversation: 400"},
    };
    sign_in();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sync = mirror();
        // A new mirror and a new session id per case (s1, s2 and so on) keep a conversation cached
        // by one case from deciding the next.
        const std::string session = std::string("s").append(std::to_string(++n));
        backend.script("POST", "/api/v1/conversations", c.answer);
        const auto before = lines().size();
        sync->do_create_conversation(Json{{"session_id", session}, {"project_path", "/p"}});
        EXPECT_EQ(sync->conversation_id(session).has_value(), c.cached);
        const auto logged = lines();
        if (c.log) {
            ASSERT_EQ(logged.size(), before + 1);
            EXPECT_EQ(logged.back(), *c.log);
        } else {
            EXPECT_EQ(logged.size(), before);
        }
    }
}

TEST_F(BackendSyncTest, AnActionThatThrowsIsLoggedAndTheWorkerGoesOn) {
    sign_in();
    auto sync = mirror();
    // Only the first creation gets this answer, and its parse error must end that action alone.
    // Session t is then served by the backend's own answer.
    backend.script("POST", "/api/v1/conversations", BackendAnswer::text(201, "not json"));
    sync->start_worker();
    sync->create_conversation("s", "/p");
    sync->create_conversation("t", "/p");
    ASSERT_TRUE(backend.wait_for_requests(2, 10s));
    // Stopping the worker before reading the results lets it finish the second creation; the
    // request count shows only that the request arrived, not that its answer was handled.
    sync->shutdown();
    const auto logged = lines();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0].rfind("Sync worker error processing create_conversation: ", 0), 0u) << logged[0];
    EXPECT_TRUE(sync->conversation_id("t").has_value());
}

TEST_F(BackendSyncTest, ShutdownWaitsAtMostItsTimeoutForABusyWorker) {
    sign_in();
    auto sync = mirror();
    // The delayed answer keeps the worker inside its request for longer than the 0.1 s that
    // shutdown is given below.
    backend.script("POST", "/api/v1/conversations", BackendAnswer::json(201, {{"id", "c"}}).after(3));
    sync->start_worker();
    sync->create_conversation("s", "/p");
    // Without this wait shutdown could come before the worker had taken the action, and the check
    // below would say nothing about a busy worker.
    ASSERT_TRUE(backend.wait_for_requests(1, 10s));
    sync->shutdown(0.1);
    EXPECT_TRUE(sync->worker_running());  // still in its request; it ends once that is done
}

// Eight threads ask for the shared mirror at the same time, so it must be created once, with one
// worker, even when the first calls overlap.
TEST(ProcessWideMirror, IsMadeOnceWithOneWorker) {
    // A fresh home holds no stored sign-in, which the last check of this test relies on.
    fakes::TempHome home;
    // Counts the threads of this process by name. Linux lists them under /proc/self/task, and each
    // comm file holds the thread name followed by a line break, hence the newline in the
    // comparison. An entry that cannot be read counts as no match.
    const auto sync_workers = [] {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/task"))
            if (common::read_file(entry.path() / "comm", common::kStoreFileBytes).value_or("") == "vantu-sync\n") ++n;
        return n;
    };
    // Sized in advance so that each thread writes to its own slot and needs no lock. Joining
    // before the comparison makes those writes visible here.
    std::vector<BackendSync*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &get_sync(); });
    for (auto& t : threads) t.join();
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_TRUE(seen[0]->worker_running());
    EXPECT_EQ(sync_workers(), 1u);
    seen[0]->add_message("s", "/p", Json{{"role", "user"}});  // signed out: nothing queued
    EXPECT_TRUE(seen[0]->pending_items().empty());
}

}  // namespace
}  // namespace vantu::account
