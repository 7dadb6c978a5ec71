// The two background uploaders, the conversation mirror and the memory sync,
// share one request layer: the same rule for a token refresh's answer and the
// same single refresh after a rejected token. Only their retries differ: the
// mirror repeats a server error twice, the memory sync never.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "account/backend_sync.hpp"
#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "engine/credentials.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/temp_folders.hpp"
#include "memory/backend_memory_sync.hpp"

namespace vantu::account {
namespace {

namespace fs = std::filesystem;
using fakes::BackendAnswer;

// One uploader as these tests drive it: its refresh and one request of its own.
struct User {
    std::string name;
    std::string method;
    std::string path;
    std::size_t attempts_on_server_errors;
    std::function<bool()> signed_in;  // loads the tokens from the file
    std::function<bool()> refresh;
    std::function<void()> send;
    std::function<engine::TokenPair()> held;
};

class BackendUsers : public ::testing::Test {
protected:
    void sign_in() {
        fs::create_directories(home.vantu());
        std::ofstream(engine::auth_file()) << R"({"access_token": "at", "refresh_token": "rt", "api_key": "k"})";
    }
    // Both uploaders, made afresh so each starts from the file.
    std::vector<User> users() {
        mirror = std::make_unique<BackendSync>(BackendSync::Options{backend.origin(), &clock});
        memory_sync = std::make_unique<memory::BackendMemorySync>(backend.origin());
        return {
            User{"mirror", "POST", "/api/v1/conversations", 3, [this] { return mirror->is_authenticated(); },
                 [this] { return mirror->refresh_access_token(); },
                 [this] {
                     mirror->do_create_conversation(Json{{"session_id", "s"}, {"project_path", "/p"}});
                 },
                 [this] { return mirror->tokens().held(); }},
            User{"memory sync", "PUT", "/api/v1/memory/t", 1, [this] { return memory_sync->is_authenticated(); },
                 [this] { return memory_sync->refresh_access_token(); },
                 [this] { memory_sync->api_request("PUT", "/t", Json::object()); },
                 [this] { return memory_sync->tokens().held(); }},
        };
    }
    std::vector<std::string> seen(std::size_t from) const {
        std::vector<std::string> lines;
        const auto requests = backend.requests();
        for (std::size_t i = from; i < requests.size(); ++i)
            lines.push_back(requests[i].method + " " + requests[i].path + " " +
                            requests[i].header("authorization").value_or("-"));
        return lines;
    }

    fakes::TempHome home;
    fakes::FakeBackend backend;
    common::FakeClock clock;
    std::unique_ptr<BackendSync> mirror;
    std::unique_ptr<memory::BackendMemorySync> memory_sync;
};

TEST_F(BackendUsers, OneRuleForTheRefreshAnswer) {
    struct Case {
        const char* name;
        BackendAnswer answer;
        bool refreshed;
        engine::TokenPair held_after;
    };
    const std::vector<Case> cases = {
        {"rotated",
         BackendAnswer::json(200, {{"access_token", "at2"}, {"refresh_token", "rt2"}}),
         true,
         {"at2", "rt2"}},
        {"refresh token kept", BackendAnswer::json(200, {{"access_token", "at2"}}), true, {"at2", "rt"}},
        {"empty access token", BackendAnswer::json(200, {{"access_token", ""}}), false, {"at", "rt"}},
        {"access token not text", BackendAnswer::json(200, {{"access_token", 1}}), false, {"at", "rt"}},
        {"not an object", BackendAnswer::json(200, Json::array({"at2"})), false, {"at", "rt"}},
        {"not JSON", BackendAnswer::text(200, "at2"), false, {"at", "rt"}},
        {"201", BackendAnswer::json(201, {{"access_token", "at2"}}), false, {"at", "rt"}},
        {"dropped", BackendAnswer::dropped(), false, {"at", "rt"}},
    };
    for (const Case& c : cases) {
        for (const User& user : users()) {
            SCOPED_TRACE(std::string(c.name) + ", " + user.name);
            sign_in();
            ASSERT_TRUE(user.signed_in());
            backend.script("POST", "/auth/refresh", c.answer);
            EXPECT_EQ(user.refresh(), c.refreshed);
            EXPECT_EQ(user.held(), c.held_after);
            const Json file = Json::parse(*common::read_file(engine::auth_file(), common::kStoreFileBytes));
            EXPECT_EQ(file["access_token"], *c.held_after.access_token);
            EXPECT_EQ(file["api_key"], "k");
        }
    }
}

TEST_F(BackendUsers, ARejectedTokenIsRefreshedOnceAndTheRequestSentOnceMore) {
    for (const User& user : users()) {
        SCOPED_TRACE(user.name);
        sign_in();  // the mirror's refresh rewrote it; the memory sync reads it first now
        const std::size_t from = backend.request_count();
        backend.script(user.method, user.path, BackendAnswer::json(401, {}));
        backend.script("POST", "/auth/refresh", BackendAnswer::json(200, {{"access_token", "at2"}}));
        backend.script(user.method, user.path, BackendAnswer::json(401, {}));
        user.send();
        const std::string request = user.method + " " + user.path;
        EXPECT_EQ(seen(from),
                  (std::vector<std::string>{request + " Bearer at", "POST /auth/refresh -", request + " Bearer at2"}));
        EXPECT_EQ(backend.scripted_left(), 0u);
    }
}

TEST_F(BackendUsers, ServerErrorsAreRepeatedByTheMirrorOnly) {
    sign_in();
    for (const User& user : users()) {
        SCOPED_TRACE(user.name);
        const std::size_t from = backend.request_count();
        // A repeat beyond these would meet the fake's own answer and count all the same.
        for (std::size_t i = 0; i < user.attempts_on_server_errors; ++i)
            backend.script(user.method, user.path, BackendAnswer::json(503, {}));
        user.send();
        EXPECT_EQ(backend.request_count() - from, user.attempts_on_server_errors);
        EXPECT_EQ(backend.scripted_left(), 0u);
    }
    EXPECT_EQ(clock.sleeps, (std::vector<double>{1, 2}));  // the mirror's waits
}

}  // namespace
}  // namespace vantu::account
