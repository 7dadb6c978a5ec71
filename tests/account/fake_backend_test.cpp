// The fake backend itself: its scripted answers must reach a real client as
// scripted, or every test built on it proves nothing.
#include "fakes/fake_backend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/http.hpp"
#include "common/json.hpp"

namespace vantu::fakes {
namespace {

// Sends one blocking request to the fake and returns its answer. A body that is not empty goes out
// as JSON with its content type; an empty one leaves the request's body unset.
common::HttpResponse send(const FakeBackend& backend, const std::string& method, const std::string& target,
                          const std::string& body = "", double timeout = 5) {
    common::HttpRequest request;
    request.method = method;
    request.url = backend.origin() + target;
    if (!body.empty()) {
        request.body = body;
        request.headers.emplace_back("Content-Type", "application/json");
    }
    // This token passes while no tokens are enforced. Once enforce_tokens is on it is refused with
    // 401, as the next test checks.
    request.headers.emplace_back("Authorization", "Bearer t");
    request.timeout = timeout;
    request.interruptible = false;
    return common::http_request(request);
}

TEST(FakeBackendTest, ScriptedAnswersComeFirstThenTheBuiltInRoutes) {
    FakeBackend backend;
    backend.script("POST", "/api/v1/conversations", BackendAnswer::json(503, {{"detail", "busy"}}));
    // The trailing * covers deeper paths such as /conversations/conv-1/messages but not the bare
    // /conversations: the second create below still gets 201, and requests_to counts 2 and 1 for
    // the two patterns.
    backend.script("POST", "/api/v1/conversations/*", BackendAnswer::text(200, "not json"));
    auto first = send(backend, "POST", "/api/v1/conversations", "{}");
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.body, R"({"detail":"busy"})");
    // The scripted 503 was used up by the first create, so the same request now falls through to
    // the built-in route.
    EXPECT_EQ(send(backend, "POST", "/api/v1/conversations", "{}").status, 201);
    EXPECT_EQ(send(backend, "POST", "/api/v1/conversations/conv-1/messages", "{}").body, "not json");
    EXPECT_EQ(backend.scripted_left(), 0u);
    EXPECT_EQ(backend.requests_to("POST", "/api/v1/conversations").size(), 2u);
    EXPECT_EQ(backend.requests_to("POST", "/api/v1/conversations/*").size(), 1u);
}

TEST(FakeBackendTest, EnforcedTokensRotateAndAReusedRefreshTokenRevokesTheSignIn) {
    FakeBackend backend;
    backend.enforce_tokens("a0", "r0");
    const auto with_token = [&](const std::string& token) {
        common::HttpRequest request;
        request.url = backend.origin() + "/api/v1/memory";
        request.headers.emplace_back("Authorization", "Bearer " + token);
        request.interruptible = false;
        return common::http_request(request).status;
    };
    // send() adds the token "t" here too, yet the first refresh succeeds: this route goes by the
    // refresh token in the body, not by the access token.
    const auto refresh = [&](const std::string& token) {
        return send(backend, "POST", "/auth/refresh", R"({"refresh_token": ")" + token + R"("})");
    };
    EXPECT_EQ(with_token("a0"), 200);
    EXPECT_EQ(with_token("t"), 401);
    const auto rotated = refresh("r0");
    ASSERT_EQ(rotated.status, 200);
    EXPECT_EQ(Json::parse(rotated.body), (Json{{"access_token", "access-1"}, {"refresh_token", "refresh-1"}}));
    EXPECT_EQ(with_token("a0"), 401);
    EXPECT_EQ(with_token("access-1"), 200);
    // A token the backend does not know is turned down without counting as reuse, so the sign-in
    // lives on.
    EXPECT_EQ(refresh("unknown").status, 401);
    EXPECT_FALSE(backend.revoked());
    // The retired token again: the whole sign-in ends.
    EXPECT_EQ(refresh("r0").status, 401);
    EXPECT_TRUE(backend.revoked());
    // After the revocation even the newest pair, refresh-1 and access-1, is refused.
    EXPECT_EQ(refresh("refresh-1").status, 401);
    EXPECT_EQ(with_token("access-1"), 401);
}

TEST(FakeBackendTest, HeldRequestsWaitForTheirCondition) {
    FakeBackend backend;
    backend.hold("POST", "/auth/refresh", [](const std::vector<RecordedRequest>& seen) {
        for (const auto& r : seen)
            if (r.path == "/api/v1/keys") return true;
        return false;
    });
    std::atomic<bool> answered{false};
    // A plain object written by the thread; it may be read only after join().
    common::HttpResponse held;
    std::thread refreshing([&] {
        held = send(backend, "POST", "/auth/refresh", R"({"refresh_token": "r"})", 30);
        answered = true;
    });
    // The refresh has to arrive before the keys request is sent. Otherwise the condition could
    // already hold when it comes in, and the check of answered would prove nothing.
    ASSERT_TRUE(backend.wait_for_requests(1));
    EXPECT_FALSE(answered);  // recorded, but not answered before its condition holds
    EXPECT_EQ(send(backend, "POST", "/api/v1/keys", "{}").status, 201);  // other routes are not held
    refreshing.join();
    EXPECT_EQ(held.status, 200);
}

TEST(FakeBackendTest, DroppedAndDelayedAnswers) {
    FakeBackend backend;
    backend.script("GET", "/auth/cli/poll/x", BackendAnswer::dropped());
    backend.script("GET", "/auth/cli/poll/y", BackendAnswer::json(200, {{"status", "pending"}}).after(3));
    EXPECT_FALSE(send(backend, "GET", "/auth/cli/poll/x").error.empty());
    // The client waits 0.5 against a delay of 3, so its own timeout ends the request and the error
    // text is set.
    const auto late = send(backend, "GET", "/auth/cli/poll/y", "", 0.5);
    EXPECT_FALSE(late.error.empty());  // the client gave up first
}

TEST(FakeBackendTest, SignInRoutes) {
    FakeBackend backend;
    const auto start = send(backend, "POST", "/auth/cli/start");
    ASSERT_EQ(start.status, 200);
    const auto body = Json::parse(start.body);
    const std::string session = body["session_id"];
    EXPECT_EQ(body["auth_url"], backend.origin() + "/signin/" + session);
    EXPECT_EQ(Json::parse(send(backend, "GET", "/auth/cli/poll/" + session).body)["status"], "pending");
    EXPECT_EQ(send(backend, "GET", "/auth/cli/poll/unknown").status, 404);
    // Fetching the sign-in page is what completes the session: the poll before it says pending,
    // the one after it complete.
    EXPECT_EQ(send(backend, "GET", "/signin/" + session).status, 200);
    const auto done = Json::parse(send(backend, "GET", "/auth/cli/poll/" + session).body);
    EXPECT_EQ(done["status"], "complete");
    EXPECT_EQ(done["user"]["email"], "dev@example.com");
}

TEST(FakeBackendTest, MemoryRoutesKeepTopicsAndRecordTheRawTarget) {
    FakeBackend backend;
    EXPECT_EQ(
        send(backend, "PUT", "/api/v1/memory/a%2Fb%3Fc", R"({"scope": "global", "content": "x", "mode": "replace"})")
            .status,
        200);
    // The recorded target keeps its percent escapes, while the stored topic is decoded: a%2Fb%3Fc
    // becomes a/b?c. A client that forgot to escape the topic would show up here.
    EXPECT_EQ(backend.requests().back().target, "/api/v1/memory/a%2Fb%3Fc");
    ASSERT_EQ(backend.memories().size(), 1u);
    EXPECT_EQ(backend.memories()[0].topic, "a/b?c");
    const auto list = Json::parse(send(backend, "GET", "/api/v1/memory?include_content=true").body);
    EXPECT_EQ(list["memories"][0]["content"], "x");
    EXPECT_EQ(send(backend, "DELETE", "/api/v1/memory/a%2Fb%3Fc?scope=global").status, 204);
    EXPECT_TRUE(backend.memories().empty());
}

}  // namespace
}  // namespace vantu::fakes
