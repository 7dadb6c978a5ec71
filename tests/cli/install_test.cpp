// `make install`'s layout: an installed copy, started from another folder, finds
// the token ranks it was installed with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli_test_support.hpp"
#include "common/process.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_folders.hpp"
#include "sessions/history_manager.hpp"

namespace vantu::cli {
namespace {

namespace fs = std::filesystem;

TEST(Install, InstalledCopyCountsTokensWithTheInstalledRanks) {
    fakes::TempHome home;
    fakes::ScopedTimeZone utc{"UTC"};
    const fs::path prefix = home.path() / "prefix";
    common::ProcessOptions install;
    install.argv = {"cmake", "--install", fs::path(VANTU_BINARY).parent_path().string(), "--prefix", prefix.string()};
    install.merge_stderr = true;
    install.timeout_seconds = 120;
    const common::ProcessResult installed = common::run_process(install);
    ASSERT_EQ(installed.exit_code, 0) << installed.out;
    ASSERT_TRUE(fs::is_regular_file(prefix / "bin" / "vantu"));
    ASSERT_TRUE(fs::is_regular_file(prefix / "share" / "vantu" / "cl100k_base.tiktoken"));

    // 200000 pieces " x" are 200000 tokens with the ranks (78% of the context on
    // the resumed conversation's gauge) but about 100000 by the character
    // estimate: the gauge tells which one the installed copy used.
    const fs::path project = home.path() / "proj";
    fs::create_directories(project);
    {
        // HOME for the store while the test writes a session.
        const fakes::ScopedEnv scoped("HOME", home.path().string());
        sessions::HistoryManager store;
        std::string text;
        for (int i = 0; i < 200000; ++i) text += " x";
        store.save_message(project.string(), "session-1", llm::ChatMessage::user(text));
        store.save_message(project.string(), "session-1", llm::ChatMessage::assistant("ok"));
    }

    common::ProcessOptions run;
    run.argv = {(prefix / "bin" / "vantu").string(), "--continue"};
    run.cwd = project.string();
    run.env_set = {{"HOME", home.path().string()},
                   {"TERM", "dumb"},
                   {"VANTU_LLM_URL", "http://127.0.0.1:9"},
                   {"DO_NOT_TRACK", "1"}};
    run.timeout_seconds = 120;
    const common::ProcessResult resumed = common::run_process(run);
    EXPECT_NE(resumed.out.find("78%"), std::string::npos) << resumed.out << resumed.err;
}

}  // namespace
}  // namespace vantu::cli
