// The backend request layer against the fake backend: the rule for a token
// refresh's answer, the retries and the one refresh after a rejected token.
#include "engine/backend_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "engine/engine_test_support.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::engine {
namespace {

namespace fs = std::filesystem;
using fakes::BackendAnswer;

// Leaves `error` empty, which is what marks an exchange that got an answer; the status alone does
// not.
common::HttpResponse answered(long status, std::string body) {
    common::HttpResponse answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

// The second argument is the refresh token that was sent. An answer without a refresh token keeps
// that one ("sent"), whereas one whose refresh token is not text gives a pair with none at all.
// The access token decides whether there is a pair.
TEST(RefreshedPair, OnlyA200WithANonEmptyAccessTokenCounts) {
    common::HttpResponse dropped;
    dropped.error = "connection reset";
    struct Case {
        const char* name;
        common::HttpResponse answer;
        std::optional<TokenPair> pair;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"rotated", answered(200, R"({"access_token": "a2", "refresh_token": "r2"})"), TokenPair{"a2", "r2"}, ""},
        {"refresh token kept", answered(200, R"({"access_token": "a2"})"), TokenPair{"a2", "sent"}, ""},
        {"refresh token not text", answered(200, R"({"access_token": "a2", "refresh_token": 5})"),
         TokenPair{"a2", std::nullopt}, ""},
        {"empty access token", answered(200, R"({"access_token": ""})"), std::nullopt, "Token refresh failed: 200"},
        {"access token not text", answered(200, R"({"access_token": 7})"), std::nullopt, "Token refresh failed: 200"},
        {"no access token", answered(200, R"({"refresh_token": "r2"})"), std::nullopt, "Token refresh failed: 200"},
        {"a list", answered(200, "[]"), std::nullopt, "Token refresh error: the refresh answer is not a JSON object"},
        {"no JSON", answered(200, "<html>"), std::nullopt,
         "Token refresh error: the refresh answer is not a JSON object"},
        {"201 with tokens", answered(201, R"({"access_token": "a2"})"), std::nullopt, "Token refresh failed: 201"},
        {"401", answered(401, "{}"), std::nullopt, "Token refresh failed: 401"},
        {"no answer", dropped, std::nullopt, "Token refresh error: connection reset"},
    };
    for (const Case& c : cases) {
        // Fresh for each case, so a successful refresh is also shown to leave the reason empty.
        std::string why;
        EXPECT_EQ(refreshed_pair(c.answer, "sent", &why), c.pair) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
}

class BackendClientTest : public ::testing::Test {
protected:
    BackendClientTest() {
        // The logger is found by name and outlives the test, so the destructor puts its level back
        // to NOTSET.
        logger_named("test.backend_client").set_level(DEBUG);
        fs::create_directories(home.vantu());
        // The members, `client` among them, are built before this body runs, so the client must
        // pick up these tokens after its construction. The temporary stream closes at the end of
        // the statement, which leaves the file complete for the first request.
        std::ofstream(auth_file()) << R"({"access_token": "at", "refresh_token": "rt", "user": {"id": "u"}})";
    }
    ~BackendClientTest() override { logger_named("test.backend_client").set_level(NOTSET); }

    // `max_retries` counts the sends after the first: 2 allows three requests in all, and a
    // negative number allows just the one.
    BackendClient::Request post(int max_retries) const {
        return BackendClient::Request{"POST", backend.origin() + "/x", R"({"a": 1})", 10.0, max_retries};
    }
    // A request without an authorization header shows "-", which lets the tests see that the
    // refresh goes out without the rejected access token.
    std::vector<std::string> seen() const {
        std::vector<std::string> lines;
        for (const auto& r : backend.requests())
            lines.push_back(r.method + " " + r.path + " " + r.header("authorization").value_or("-"));
        return lines;
    }

    // The order of these members matters: `client` is given the backend's origin and a pointer to
    // `clock`, so both must be built before it and destroyed after it.
    fakes::TempHome home;
    fakes::FakeBackend backend;
    common::FakeClock clock;
    testing::LogCapture logs{"test.backend_client"};
    BackendClient client{
        BackendClient::Options{backend.origin(), nullptr, &clock, 10.0, &logger_named("test.backend_client")}};
};

TEST_F(BackendClientTest, RetriesServerErrorsAndFailedExchangesWithGrowingWaits) {
    // Puts the status in the body too.
    const auto s = [](int status) { return BackendAnswer::json(status, {{"n", status}}); };
    struct Case {
        const char* name;
        int max_retries;
        std::vector<BackendAnswer> answers;
        long status;  // 0: no answer
        std::vector<double> waits;
    };
    const std::vector<Case> cases = {
        {"no retries", 0, {s(503)}, 503, {}},
        {"503 then 200", 2, {s(503), s(200)}, 200, {1}},
        {"the last 5xx is answered", 2, {s(500), s(502), s(503)}, 503, {1, 2}},
        {"a 4xx is not retried", 3, {s(404)}, 404, {}},
        {"failures, then 201", 3, {BackendAnswer::dropped(), BackendAnswer::dropped(), s(201)}, 201, {1, 2}},
        {"only failures", 1, {BackendAnswer::dropped(), BackendAnswer::dropped()}, 0, {1}},
        {"negative counts as none", -1, {s(500)}, 500, {}},
    };
    // The cases share one backend and one client, so each must use up its whole script; an answer
    // left over would be served to the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& answer : c.answers) backend.script("POST", "/x", answer);
        // The backend's count grows over all cases, so the requests of this one are the
        // difference.
        const std::size_t before = backend.request_count();
        // The fake clock records the waits asked of it. Two failures before a 201 must leave {1,
        // 2}, and no wait follows the last attempt.
        clock.sleeps.clear();
        const common::HttpResponse answer = client.send(post(c.max_retries), {{"Authorization", "Bearer z"}});
        // An exchange that failed has no status worth comparing, so it is mapped to the 0 of the
        // table.
        EXPECT_EQ(answer.error.empty() ? answer.status : 0, c.status);
        EXPECT_EQ(backend.request_count() - before, c.answers.size());
        EXPECT_EQ(clock.sleeps, c.waits);
        EXPECT_EQ(backend.scripted_left(), 0u);
    }
    EXPECT_EQ(backend.requests().back().body, R"({"a": 1})");
}

// The resend after a refresh is not one of the retries: post(0) allows none, and the request still
// goes out a second time with the new token.
TEST_F(BackendClientTest, ARejectedTokenIsRefreshedOnceAndTheRequestSentOnceMore) {
    backend.script("POST", "/x", BackendAnswer::json(401, {}));
    backend.script("POST", "/auth/refresh", BackendAnswer::json(200, {{"access_token", "at2"}}));
    backend.script("POST", "/x", BackendAnswer::json(401, {}));
    const auto answer = client.request(post(0));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);  // the second rejection is answered as it came
    EXPECT_EQ(seen(), (std::vector<std::string>{"POST /x Bearer at", "POST /auth/refresh -", "POST /x Bearer at2"}));
    EXPECT_EQ(backend.requests()[1].body, R"({"refresh_token": "rt"})");
    // The refresh answer held only an access token, so that entry alone changes in the file; the
    // refresh token and the user entry must survive the rewrite.
    const Json file = Json::parse(*common::read_file(auth_file(), common::kStoreFileBytes));
    EXPECT_EQ(file, (Json{{"access_token", "at2"}, {"refresh_token", "rt"}, {"user", {{"id", "u"}}}}));
    EXPECT_EQ(logs.lines().back(), "Token refreshed successfully");
}

// A 200 with an empty access token is a refusal. The caller then gets nullopt rather than the 401,
// and the two retries allowed here are not used.
TEST_F(BackendClientTest, ARefusedRefreshSendsNothingMore) {
    backend.script("POST", "/x", BackendAnswer::json(401, {}));
    backend.script("POST", "/auth/refresh", BackendAnswer::json(200, {{"access_token", ""}}));
    EXPECT_EQ(client.request(post(2)), std::nullopt);
    EXPECT_EQ(seen(), (std::vector<std::string>{"POST /x Bearer at", "POST /auth/refresh -"}));
    EXPECT_EQ(logs.lines().back(), "Token refresh failed: 200");
    // The failed refresh must leave the old pair in place, not overwrite it with the empty token.
    EXPECT_EQ(client.tokens().held(), (TokenPair{"at", "rt"}));
}

TEST_F(BackendClientTest, SignedOutSendsNothingAndAClientWithoutAddressCannotRefresh) {
    fs::remove(auth_file());
    // The file went after the client was built, so the answer has to come from the file as it is
    // now.
    EXPECT_FALSE(client.is_authenticated());
    EXPECT_EQ(client.request(post(2)), std::nullopt);
    EXPECT_EQ(backend.request_count(), 0u);

    // With tokens stored again, the missing address is the one thing that can make the refresh
    // below fail.
    std::ofstream(auth_file()) << R"({"access_token": "at", "refresh_token": "rt"})";
    BackendClient nowhere{BackendClient::Options{std::nullopt, nullptr, &clock, 5.0, nullptr}};
    EXPECT_TRUE(nowhere.is_authenticated());
    EXPECT_FALSE(nowhere.refresh_access_token());
    EXPECT_EQ(backend.request_count(), 0u);
}

}  // namespace
}  // namespace vantu::engine
