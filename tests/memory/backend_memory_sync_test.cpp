// The memory sync against the fake backend: queueing while signed in, one
// worker, addresses, token refresh by the shared rules, the download and the merge.
#include "memory/backend_memory_sync.hpp"
#include "common/file_reader.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "engine/engine_test_support.hpp"
#include "memory_test_support.hpp"

namespace vantu::memory {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using fakes::BackendAnswer;
using namespace std::chrono_literals;

// Adds log capture to the shared fixture, because several outcomes of the sync show up as nothing
// more than an empty result plus a debug line.
class SyncTest : public ::testing::Test, public MemoryFixture {
public:
    // The level belongs to a logger looked up by name, not to this fixture, so the destructor has
    // to put it back; otherwise later tests in the same process would run with DEBUG on.
    SyncTest() { engine::logger_named("vantu.memory").set_level(engine::DEBUG); }
    ~SyncTest() override { engine::logger_named("vantu.memory").set_level(engine::NOTSET); }
    // Built before the constructor body runs and destroyed after the destructor body, so the
    // capture is in place for the whole time the level is lowered.
    engine::testing::LogCapture logs{"vantu.memory"};
};

// Counts this process's threads by kernel name, which shows how many workers really run rather
// than what the sync reports about itself. Linux lists one folder per thread under
// /proc/self/task, and its comm file ends in a line feed, hence the one in the comparison. A
// thread that ends between the listing and the read gives no text and is not counted.
std::size_t memory_workers() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/task"))
        if (common::read_file(entry.path() / "comm", common::kStoreFileBytes).value_or("") == "vantu-memory\n") ++n;
    return n;
}

// A push made while signed out is dropped rather than kept for later: the queue stays empty and no
// worker starts. The same sync object then notices the sign-in by itself, without being rebuilt.
TEST_F(SyncTest, SignedOutQueuesNothingUntilASignInAppears) {
    sync->push_write("global", "t", "x", std::nullopt);
    sync->push_delete("global", "t", std::nullopt);
    EXPECT_EQ(sync->queued(), 0u);
    EXPECT_FALSE(sync->worker_running());
    EXPECT_EQ(sync->pull_all(), Json::array());
    EXPECT_EQ(backend.request_count(), 0u);
    sign_in();
    sync->push_write("global", "t", "x", std::nullopt);
    // Pushes return before anything is sent, since the worker does the sending, so the test has to
    // wait for the request to arrive.
    ASSERT_TRUE(backend.wait_for_requests(1, 10s));
    EXPECT_TRUE(sync->worker_running());
}

// Eight threads race to make the first push, which is when the worker gets started. A start that
// was not guarded could leave two workers, and then uploads could overtake each other.
TEST_F(SyncTest, ConcurrentPushesShareOneWorkerAndKeepTheirOrder) {
    sign_in();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back(
            [this, t] { sync->push_write("global", std::string("t").append(std::to_string(t)), "x", std::nullopt); });
    // Joining first means all eight pushes have returned before the workers are counted. The order
    // among t0 to t7 depends on the race, so it is not checked.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(memory_workers(), 1u);
    ASSERT_TRUE(backend.wait_for_requests(8, 10s));
    // One worker sends one at a time, in queue order: a later push follows its predecessors.
    sync->push_write("global", "last", "x", std::nullopt);
    // Waiting for the ninth request makes back() below the last push and not one of the eight.
    ASSERT_TRUE(backend.wait_for_requests(9, 10s));
    EXPECT_EQ(backend.requests().back().target, "/api/v1/memory/last");
}

// The topic holds the characters that would change the meaning of an address: a slash splits the
// path, a question mark starts the query and a hash starts the fragment. Encoded as one segment,
// "a/b?c#d e" becomes a%2Fb%3Fc%23d%20e.
TEST_F(SyncTest, AddressesEncodeEachValueAsOneSegment) {
    sign_in();
    // An empty project id counts as none: the body expected below has no project_id member, and
    // the delete of "t" further down has no project_id in its query.
    sync->push_write("global", "a/b?c#d e", "x", "");
    sync->push_write("project", "t", "y", "/work/my app");
    sync->push_delete("project", "a/b?c#d e", "/work/my app");
    sync->push_delete("global", "t", "");
    ASSERT_TRUE(backend.wait_for_requests(4, 10s));
    // One thread pushed and one worker sends, so the index of a request equals the order of its
    // push.
    const auto requests = backend.requests();
    EXPECT_EQ(requests[0].target, "/api/v1/memory/a%2Fb%3Fc%23d%20e");
    // Bodies are compared as exact text, so the member order (scope, content, mode, project_id)
    // and the space after each colon and comma are part of what is checked.
    EXPECT_EQ(requests[0].body, R"({"scope": "global", "content": "x", "mode": "replace"})");
    EXPECT_EQ(requests[1].body,
              R"({"scope": "project", "content": "y", "mode": "replace", "project_id": "/work/my app"})");
    EXPECT_EQ(requests[2].target, "/api/v1/memory/a%2Fb%3Fc%23d%20e?scope=project&project_id=%2Fwork%2Fmy%20app");
    EXPECT_EQ(requests[3].target, "/api/v1/memory/t?scope=global");
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("authorization"), "Bearer at");
        EXPECT_EQ(r.header("content-type"), "application/json");
    }
    // A delete says everything in its address; the content type header is still sent although the
    // body is empty.
    EXPECT_EQ(requests[2].body, "");
}

// Pins how api_request turns each kind of answer into a value or nothing, how many requests that
// costs, and whether it leaves a log line. Plain refusals such as 404 are silent, while a dropped
// connection or an unreadable body is logged.
TEST_F(SyncTest, RequestResultsTable) {
    sign_in();
    struct Case {
        const char* name;
        std::string method;
        std::vector<BackendAnswer> answers;
        std::optional<std::string> result;  // dump of the result, none: nothing
        // Counts everything the backend saw during the row, token refreshes included.
        std::size_t requests;
        // The expected start of the one new log line; none means that the row must log nothing.
        std::optional<std::string> log;
    };
    // An empty 204 becomes {"ok":true}, so a success without a body differs from a failure, which
    // gives nothing. The last row costs three requests: the GET answered 401, the refresh, and the
    // repeated GET, whose second 401 ends the attempt. PATCH is turned away before anything is
    // sent, hence its zero.
    const Case cases[] = {
        {"200", "GET", {BackendAnswer::json(200, {{"a", 1}})}, R"({"a":1})", 1, std::nullopt},
        {"204", "DELETE", {BackendAnswer::empty(204)}, R"({"ok":true})", 1, std::nullopt},
        {"404", "GET", {BackendAnswer::json(404, {})}, std::nullopt, 1, std::nullopt},
        {"200 not json", "GET", {BackendAnswer::text(200, "<html>")}, std::nullopt, 1, "Memory API error (GET ?q=1): "},
        {"dropped", "PUT", {BackendAnswer::dropped()}, std::nullopt, 1, "Memory API error (PUT ?q=1): "},
        {"other method", "PATCH", {}, std::nullopt, 0, std::nullopt},
        {"401, refresh, 401",
         "GET",
         {BackendAnswer::json(401, {}), BackendAnswer::json(401, {})},
         std::nullopt,
         3,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& a : c.answers) backend.script(c.method == "PATCH" ? "GET" : c.method, "/api/v1/memory", a);
        // The backend and the log capture keep collecting over all rows, so each row is judged by
        // the difference from these two counts.
        const auto before = backend.request_count();
        const auto lines_before = logs.lines().size();
        const auto result = sync->api_request(c.method, "?q=1", Json{{"b", 1}});
        EXPECT_EQ(result ? std::optional<std::string>(result->dump()) : std::nullopt, c.result);
        EXPECT_EQ(backend.request_count() - before, c.requests);
        const auto lines = logs.lines();
        if (c.log) {
            ASSERT_EQ(lines.size(), lines_before + 1);
            // rfind with position 0 is a prefix test; the rest of the line is left open and
            // printed on failure.
            EXPECT_EQ(lines.back().rfind(*c.log, 0), 0u) << lines.back();
        } else {
            EXPECT_EQ(lines.size(), lines_before);
        }
        // An answer left unused would be served to a later row and spoil its result, so each row
        // must use up its script.
        EXPECT_EQ(backend.scripted_left(), 0u);
    }
    EXPECT_EQ(backend.requests_to("POST", "/auth/refresh").size(), 1u);  // one refresh, no second
}

// Follows one refresh from end to end: a 401, a new token from the service, the repeated request,
// and the auth file rewritten with the new token.
TEST_F(SyncTest, RefreshRewritesTheFileKeepingItsOtherMembers) {
    sign_in(R"({"access_token": "at", "refresh_token": "rt", "user": {"id": "u"}, "api_key": "k"})");
    // One 401 is scripted, so it meets the first PUT and the repeated PUT gets the fake's ordinary
    // answer.
    backend.script("PUT", "/api/v1/memory/t", BackendAnswer::json(401, {}));
    backend.script("POST", "/auth/refresh", BackendAnswer::json(200, {{"access_token", "at2"}}));
    const auto result = sync->api_request("PUT", "/t", Json{{"scope", "global"}});
    ASSERT_TRUE(result.has_value());
    const auto puts = backend.requests_to("PUT", "/api/v1/memory/t");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[1].header("authorization"), "Bearer at2");
    EXPECT_EQ(backend.requests_to("POST", "/auth/refresh")[0].body, R"({"refresh_token": "rt"})");
    // Comparing the whole text shows that just access_token changed. The refresh answer brought no
    // refresh token, so the old one stays, and members that play no part in the refresh, such as
    // user and api_key, keep their values and places.
    EXPECT_EQ(read_text(engine::auth_file()),
              "{\n  \"access_token\": \"at2\",\n  \"refresh_token\": \"rt\",\n  \"user\": {\n    \"id\": \"u\"\n  },\n"
              "  \"api_key\": \"k\"\n}");
    // The mode is octal: the owner may read and write, others nothing. A rewrite that made a new
    // file with default permissions would expose the tokens.
    EXPECT_EQ(mode_of(engine::auth_file()), 0600u);
    // The rewrite must not leave a temporary file with a copy of the tokens beside the real one.
    for (const auto& entry : fs::directory_iterator(home.vantu()))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

// The auth file can change while this process holds tokens in memory. Three cases are told apart:
// the file is gone when a 401 arrives, the file is gone but the held token still works, and the
// file now belongs to another account.
TEST_F(SyncTest, SignInsElsewhereAreRespected) {
    sign_in();
    // This check makes the sync hold the tokens before the file disappears, which is the state the
    // first case needs.
    ASSERT_TRUE(sync->is_authenticated());
    // Logged out elsewhere, then a 401: no refresh is sent and the file is not re-created.
    engine::clear_auth();
    backend.script("PUT", "/api/v1/memory/t", BackendAnswer::json(401, {}));
    EXPECT_EQ(sync->api_request("PUT", "/t", Json::object()), std::nullopt);
    EXPECT_EQ(backend.requests_to("POST", "/auth/refresh").size(), 0u);
    EXPECT_FALSE(fs::exists(engine::auth_file()));
    // The 401 together with the missing file also makes the sync forget the tokens it held.
    EXPECT_FALSE(sync->is_authenticated());

    // With tokens held, a removed file does not stop uploads.
    sign_in();
    ASSERT_TRUE(sync->is_authenticated());
    engine::clear_auth();
    // Unlike the first case, no 401 arrives here, so nothing sends the sync back to the file.
    EXPECT_TRUE(sync->api_request("PUT", "/t", Json::object()).has_value());

    // Another account signed in meanwhile: its token is used, its file untouched.
    const std::string other = R"({"access_token": "other", "refresh_token": "other-rt"})";
    sign_in(other);
    // The 401 makes the sync look at the file again. It finds a different token there and repeats
    // the request with that one; refreshing with the old account's token would have overwritten
    // the new sign-in.
    backend.script("PUT", "/api/v1/memory/t", BackendAnswer::json(401, {}));
    EXPECT_TRUE(sync->api_request("PUT", "/t", Json::object()).has_value());
    EXPECT_EQ(backend.requests_to("PUT", "/api/v1/memory/t").back().header("authorization"), "Bearer other");
    EXPECT_EQ(backend.requests_to("POST", "/auth/refresh").size(), 0u);
    EXPECT_EQ(read_text(engine::auth_file()), other);
}

// One bad entry must not cost the others: entries are judged one by one, and an answer of the
// wrong shape gives an empty array instead of an error.
TEST_F(SyncTest, PullAllReadsOnlyWellFormedEntries) {
    sign_in();
    // Of the five entries two survive. The first lacks all but its content and gets the defaults
    // global, MEMORY, null and an empty time; the last is complete. Empty content, a non-object
    // and a numeric topic each drop their entry.
    backend.script(
        "GET", "/api/v1/memory",
        BackendAnswer::json(200, {{"memories", Json::array({{{"content", "only content"}},
                                                            {{"scope", "project"}, {"topic", "t"}, {"content", ""}},
                                                            "not an object",
                                                            {{"topic", 5}, {"content", "bad topic"}},
                                                            {{"scope", "project"},
                                                             {"topic", "p"},
                                                             {"content", "c"},
                                                             {"project_id", "/w"},
                                                             {"updated_at", "2026-01-01T00:00:00Z"}}})}}));
    // The project id goes into the query, where its space becomes %20. The records that come back
    // are not filtered by it, so the entry for "/w" is still returned.
    const Json records = sync->pull_all("/w x");
    EXPECT_EQ(
        records.dump(),
        R"([{"scope":"global","topic":"MEMORY","content":"only content","project_id":null,"updated_at":""},)"
        R"({"scope":"project","topic":"p","content":"c","project_id":"/w","updated_at":"2026-01-01T00:00:00Z"}])");
    EXPECT_EQ(backend.requests().back().target, "/api/v1/memory?include_content=true&project_id=%2Fw%20x");
    // An empty 204 is a success without any memories member, so the result is an empty array.
    backend.script("GET", "/api/v1/memory", BackendAnswer::empty(204));
    EXPECT_EQ(sync->pull_all(), Json::array());
    backend.script("GET", "/api/v1/memory", BackendAnswer::json(200, {{"memories", "text"}}));
    EXPECT_EQ(sync->pull_all(), Json::array());
}

// stop is not final: the worker ends even while it waits for work, and the next push starts a
// fresh one.
TEST_F(SyncTest, StopEndsAWaitingWorkerAndAPushStartsANewOne) {
    sign_in();
    sync->push_write("global", "a", "x", std::nullopt);
    // Once the request has arrived the queue is empty, so stop meets a worker with nothing left to
    // send.
    ASSERT_TRUE(backend.wait_for_requests(1, 10s));
    sync->stop();
    // The end of the worker is polled for, with a limit, so the test does not rely on stop waiting
    // for the thread.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sync->worker_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(sync->worker_running());
    sync->push_write("global", "b", "x", std::nullopt);
    ASSERT_TRUE(backend.wait_for_requests(2, 10s));
}

// ---- the merge ----

class MergeTest : public SyncTest {};

// Each local file stands for one way of comparing its time with that of the remote record. Files
// are written directly and not through the store, so no push is queued for them and the uploads
// seen later come from the merge.
TEST_F(MergeTest, NewerRemoteTopicsComeDownAndLocalOnlyOnesGoUp) {
    sign_in();
    FileMemoryStore store = make_store();
    write_text(global_dir() / "older-local.md", "local");
    write_text(global_dir() / "newer-local.md", "local");
    write_text(global_dir() / "offset.md", "local");
    write_text(global_dir() / "short-fraction.md", "local");
    write_text(global_dir() / "no-time.md", "local");
    write_text(global_dir() / "bad-time.md", "local");
    write_text(global_dir() / "local-only.md", "mine");
    write_text(project_dir("/w") / "project-only.md", "project mine");
    const long t = 1767225600;  // 2026-01-01T00:00:00Z
    // All six files get the time 00:00:00.5, since the last argument is in microseconds. The half
    // second lets the records below differ from it by a tenth either way.
    for (const char* name : {"older-local", "newer-local", "offset", "short-fraction", "no-time", "bad-time"})
        set_mtime(global_dir() / (std::string(name) + ".md"), t, 500000);
    // The content names its topic and starts with "remote", so reading a file afterwards tells
    // which side won.
    const auto record = [](const std::string& topic, const std::string& updated, const std::string& scope = "global",
                           Json pid = nullptr) {
        return Json{{"scope", scope},
                    {"topic", topic},
                    {"content", "remote " + topic},
                    {"project_id", pid},
                    {"updated_at", updated}};
    };
    // With the local time at .5, "offset" is 00:00:00.6 once its hour is taken off and wins, while
    // .4 must be read as 400 milliseconds and loses. "bad-time" lies far in the future but has no
    // valid form, so it counts as not newer. "missing" has no time either, yet is taken because
    // there is no local file to protect.
    backend.script("GET", "/api/v1/memory",
                   BackendAnswer::json(
                       200, {{"memories", Json::array({
                                              record("missing", ""),
                                              record("older-local", "2026-01-01T00:00:01Z"),       // newer: taken
                                              record("newer-local", "2025-12-31T23:59:59.9Z"),     // older: kept
                                              record("offset", "2026-01-01T01:00:00.6+01:00"),     // newer by 0.1 s
                                              record("short-fraction", "2026-01-01T00:00:00.4Z"),  // older by 0.1 s
                                              record("no-time", ""),
                                              record("bad-time", "2099-01-01 00:00:00"),
                                              record("remote-project", "", "project", "/w"),
                                          })}}));
    // Downloads are on disk when this returns, so the files can be checked at once; uploads go
    // through the worker and have to be waited for.
    store.sync_from_backend("/w");
    EXPECT_EQ(read_text(global_dir() / "missing.md"), "remote missing");
    EXPECT_EQ(read_text(global_dir() / "older-local.md"), "remote older-local");
    EXPECT_EQ(read_text(global_dir() / "newer-local.md"), "local");
    EXPECT_EQ(read_text(global_dir() / "offset.md"), "remote offset");
    EXPECT_EQ(read_text(global_dir() / "short-fraction.md"), "local");
    EXPECT_EQ(read_text(global_dir() / "no-time.md"), "local");
    EXPECT_EQ(read_text(global_dir() / "bad-time.md"), "local");
    EXPECT_EQ(read_text(project_dir("/w") / "remote-project.md"), "remote remote-project");
    // Only the topics the service did not list go up.
    ASSERT_TRUE(backend.wait_for([](const auto& seen) {
        int puts = 0;
        // The comparison adds 1 for a PUT and 0 for anything else, so the download's own GET is
        // not counted.
        for (const auto& r : seen) puts += r.method == "PUT";
        return puts >= 2;
    }));
    // A set, because the order in which the two topics go up is not part of the rule.
    std::set<std::string> uploaded;
    for (const auto& r : backend.requests_to("PUT", "/api/v1/memory/*")) uploaded.insert(r.target + " " + r.body);
    EXPECT_EQ(
        uploaded,
        (std::set<std::string>{
            R"(/api/v1/memory/local-only {"scope": "global", "content": "mine", "mode": "replace"})",
            R"(/api/v1/memory/project-only {"scope": "project", "content": "project mine", "mode": "replace", "project_id": "/w"})",
        }));
}

TEST_F(MergeTest, FailuresAreLoggedNotThrown) {
    sign_in();
    FileMemoryStore store = make_store();
    // The listing fails: the merge stops there and says so on the debug log.
    fs::permissions(global_dir(), fs::perms::none);
    // Root ignores permission bits, so the listing would succeed and log no failure; in that case
    // just the absence of an exception is checked.
    const bool root = ::geteuid() == 0;
    EXPECT_NO_THROW(store.sync_from_backend("/w"));
    // Restored before any assertion can leave the test, as the second half writes into this folder
    // again.
    fs::permissions(global_dir(), fs::perms::owner_all);
    if (!root) {
        const auto lines = logs.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind("Memory merge failed: ", 0), 0u) << lines.back();
    }
    // A failing download: nothing written, local topics count as local-only.
    backend.script("GET", "/api/v1/memory", BackendAnswer::json(500, {}));
    write_text(global_dir() / "kept.md", "kept");
    EXPECT_NO_THROW(store.sync_from_backend("/w"));
    // A 500 leaves the merge with the same empty list as a service without topics, so "kept"
    // counts as missing there and is uploaded.
    ASSERT_TRUE(backend.wait_for([](const auto& seen) {
        for (const auto& r : seen)
            if (r.target == "/api/v1/memory/kept") return true;
        return false;
    }));
}

// ---- the API store ----

TEST(ApiMemoryStoreTest, RequestsAndAnswers) {
    fakes::FakeBackend backend;
    // The slashes at the end are cut off; otherwise each address built from base_url would have
    // extra slashes before its path.
    APIMemoryStore store(backend.origin() + "//", "key-1");
    EXPECT_EQ(store.base_url, backend.origin());
    // This store talks to the service directly, so the request can be inspected right after the
    // call. The mode "append" is passed on for the service to carry out, whereas the file store
    // appends locally and uploads the full text as a replace.
    EXPECT_TRUE(store.write("global", "a/b", "x", "", "append").saved);
    EXPECT_EQ(backend.requests().back().body, R"({"scope": "global", "content": "x", "mode": "append"})");
    EXPECT_EQ(backend.requests().back().target, "/api/v1/memory/a%2Fb");
    EXPECT_EQ(backend.requests().back().header("authorization"), "Bearer key-1");
    EXPECT_EQ(store.read("global", "a/b"), "x");
    EXPECT_EQ(backend.requests().back().target, "/api/v1/memory/a%2Fb?scope=global");
    // An empty scope is still sent, as "scope=", while an empty project id, as in the write above,
    // is left out.
    store.read("", "a/b", "/p q");
    EXPECT_EQ(backend.requests().back().target, "/api/v1/memory/a%2Fb?scope=&project_id=%2Fp%20q");
    EXPECT_EQ(store.list().size(), 1u);
    EXPECT_EQ(backend.requests().back().target, "/api/v1/memory");
    store.list(std::nullopt, "/p");
    EXPECT_EQ(backend.requests().back().target, "/api/v1/memory?project_id=%2Fp");
    EXPECT_EQ(store.search("").size(), 0u);
    EXPECT_EQ(backend.requests().back().body, R"({"query": ""})");
    EXPECT_FALSE(store.remove("global", "a/b"));  // 204 without a body counts as a failure
    EXPECT_TRUE(backend.memories().empty());
    // A 200 alone does not make a write successful: a body that is just null counts as not saved.
    backend.script("PUT", "/api/v1/memory/n", BackendAnswer::text(200, "null", "application/json"));
    EXPECT_FALSE(store.write("global", "n", "x").saved);
    // The error status decides, so the content member of a 500 answer is ignored and the read
    // gives an empty text.
    backend.script("GET", "/api/v1/memory/e", BackendAnswer::json(500, {{"content", "x"}}));
    EXPECT_EQ(store.read("global", "e"), "");
}

}  // namespace
}  // namespace vantu::memory
