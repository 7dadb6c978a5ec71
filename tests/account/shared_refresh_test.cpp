// The conversation mirror and the memory sync share one sign-in: against a
// backend that rotates refresh tokens and revokes a sign-in whose refresh
// token comes back, both must get past an expired access token with one refresh.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/backend_sync.hpp"
#include "common/clock.hpp"
#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "engine/credentials.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/temp_folders.hpp"
#include "memory/backend_memory_sync.hpp"

namespace vantu::account {
namespace {

namespace fs = std::filesystem;

TEST(SharedRefresh, TwoComponentsMeetingAnExpiredTokenAtOnceRefreshOnceAndBothGoOn) {
    fakes::TempHome home;
    fs::create_directories(home.vantu());
    std::ofstream(engine::auth_file()) << R"({"access_token": "at", "refresh_token": "rt", "user": {"id": "u"}})";
    fakes::FakeBackend backend;
    backend.put_memory({"global", "MEMORY", "remote notes", std::nullopt, "2026-01-01T00:00:00+00:00"});
    backend.enforce_tokens("", "rt");  // the access token has expired; the refresh token is good once
    const auto rejected_at = [](const std::vector<fakes::RecordedRequest>& seen) {
        std::size_t n = 0;
        for (const auto& r : seen)
            if (r.path.rfind("/api/v1/", 0) == 0 && r.header("authorization") == "Bearer at") ++n;
        return n;
    };
    // The refresh is answered only once both components were turned away, so
    // both meet the 401 before either has a new token.
    backend.hold("POST", "/auth/refresh", [&](const auto& seen) { return rejected_at(seen) >= 2; });

    engine::TokenHolder shared;
    common::FakeClock clock;
    BackendSync mirror(BackendSync::Options{backend.origin(), &clock, &shared});
    memory::BackendMemorySync memories(backend.origin(), &shared);

    Json pulled;
    std::thread conversation([&] { mirror.do_create_conversation(Json{{"session_id", "s"}, {"project_path", "/p"}}); });
    std::thread download([&] { pulled = memories.pull_all(); });
    conversation.join();
    download.join();

    EXPECT_EQ(rejected_at(backend.requests()), 2u);
    EXPECT_EQ(backend.requests_to("POST", "/auth/refresh").size(), 1u);
    EXPECT_FALSE(backend.revoked());
    EXPECT_TRUE(mirror.conversation_id("s").has_value());
    ASSERT_EQ(pulled.size(), 1u);
    EXPECT_EQ(pulled[0]["content"], "remote notes");
    for (const auto& r : backend.requests()) {
        if (r.path.rfind("/api/v1/", 0) == 0 && r.header("authorization") != "Bearer at") {
            EXPECT_EQ(r.header("authorization"), "Bearer access-1") << r.method << " " << r.target;
        }
    }
    const Json stored = Json::parse(*common::read_file(engine::auth_file(), common::kStoreFileBytes));
    EXPECT_EQ(stored["access_token"], "access-1");
    EXPECT_EQ(stored["refresh_token"], "refresh-1");
    EXPECT_EQ(stored["user"]["id"], "u");
}

TEST(SharedRefresh, TheProcessWideMirrorAndMemorySyncUseTheOneHolder) {
    fakes::TempHome home;
    EXPECT_EQ(&get_sync().tokens(), &engine::shared_token_holder());
    EXPECT_EQ(&memory::get_sync().tokens(), &engine::shared_token_holder());
}

}  // namespace
}  // namespace vantu::account
