// The real vantu against the fake backend: sign-in in a pseudo-terminal with a
// recording browser, the account commands through pipes, and a conversation
// mirrored while signed in.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::account {
namespace {

namespace fs = std::filesystem;
using fakes::FakeBackend;
using fakes::PtyHarness;
using fakes::PtyOptions;
using namespace std::chrono_literals;

// Upper limit for each wait on the screen, the exit or the backend, generous so that a slow
// machine does not fail a test.
constexpr auto kLimit = 30s;

// GoogleTest builds a new fixture for each test, so each has its own home folder, backend and
// browser script, and no sign-in carries over. Both ways of starting the program point it at
// these.
class AccountEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The "browser": records the address it was asked to open, and nothing else.
        browser = home.path() / "browser.sh";
        // The script writes to a ".part" file and renames it, so wait_for_opened cannot read half
        // an address. printf adds no newline, which lets the test compare the text exactly. The
        // temporary stream closes at the end of this statement, before the script can be run.
        std::ofstream(browser) << "#!/bin/bash\nprintf '%s' \"$1\" > \"" << (home.path() / "opened.txt").string()
                               << ".part\" && mv \"" << (home.path() / "opened.txt").string() << ".part\" \""
                               << (home.path() / "opened.txt").string() << "\"\n";
        fs::permissions(browser, fs::perms::owner_all);
    }

    PtyOptions vantu(std::vector<std::string> arguments) {
        PtyOptions options;
        options.argv = {fakes::vantu_binary()};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.home = home.path().string();
        options.env = {{"FERROLT_API_URL", backend.origin()}, {"BROWSER", browser.string()}};
        options.rows = 40;
        options.cols = 120;
        return options;
    }

    common::ProcessResult run_piped(std::vector<std::string> arguments) {
        common::ProcessOptions options;
        options.argv = {fakes::vantu_binary()};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.cwd = home.path().string();
        options.env_set = {{"HOME", home.path().string()}, {"FERROLT_API_URL", backend.origin()}, {"TERM", "dumb"}};
        // Values inherited from the shell that runs the tests would reach the program; COLORFGBG
        // and VANTU_THEME, for one, steer its theme detection.
        options.env_unset = {"VANTU_LLM_URL", "USE_DIRECT_API", "COLORFGBG", "VANTU_THEME"};
        options.timeout_seconds = 60;
        return common::run_process(options);
    }

    // Polls 3000 times at 10 ms, about the same 30 s as kLimit, and returns nothing if the file
    // never appears.
    std::optional<std::string> wait_for_opened() {
        const fs::path opened = home.path() / "opened.txt";
        for (int i = 0; i < 3000; ++i) {
            if (auto text = common::read_file(opened, common::kStoreFileBytes)) return text;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    fakes::TempHome home;
    FakeBackend backend;
    fs::path browser;
};

TEST_F(AccountEndToEnd, LoginThroughTheBrowserThenWhoamiAndLogout) {
    PtyHarness login(vantu({"login"}));
    // The login must already be waiting before the test plays the user's part in the browser.
    ASSERT_TRUE(login.wait_for_text("Waiting...", kLimit)) << login.screen_text();
    const auto opened = wait_for_opened();
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, backend.origin() + "/signin/cli-session-1");
    // The user finishes on the page.
    common::HttpRequest page;
    // The script only records the address, so the test fetches the page itself to complete the
    // sign-in.
    page.url = *opened;
    page.interruptible = false;
    ASSERT_EQ(common::http_request(page).status, 200);
    ASSERT_TRUE(login.wait_for_text("✓ Logged in as dev@example.com", kLimit)) << login.screen_text();
    EXPECT_EQ(login.wait_exit(kLimit), 0);
    // The spinner goes back to its line's start: a carriage return, never its visible form.
    EXPECT_EQ(login.raw_output().find("^M"), std::string::npos) << login.raw_output();
    EXPECT_NE(login.raw_output().find("\r"), std::string::npos);
    EXPECT_EQ(login.screen_text().find(*opened), std::string::npos);  // the page address is never shown
    struct stat st {};
    ASSERT_EQ(::stat((home.vantu() / "auth.json").c_str(), &st), 0);
    // The mask drops the file type bits. The file holds the sign-in, so only its owner may read or
    // write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A separate process, so this also shows that the sign-in was stored on disk and can be read
    // back.
    const auto whoami = run_piped({"whoami"});
    EXPECT_EQ(whoami.exit_code, 0);
    EXPECT_NE(whoami.out.find("  Email: dev@example.com\n  Name:  Dev\n"), std::string::npos) << whoami.out;

    const auto logout = run_piped({"logout"});
    EXPECT_EQ(logout.exit_code, 0);
    EXPECT_NE(logout.out.find("✓ Logged out"), std::string::npos) << logout.out;
    EXPECT_FALSE(fs::exists(home.vantu() / "auth.json"));
    // Asks a new process once more, so the logout is checked by its effect as well as by the
    // missing file.
    EXPECT_NE(run_piped({"whoami"}).out.find("Not logged in."), std::string::npos);
}

TEST_F(AccountEndToEnd, CtrlCWhileWaitingCancelsAndKeepsTheEarlierSignIn) {
    fs::create_directories(home.vantu());
    // Stands for a sign-in made earlier; a cancelled login must not replace or remove it.
    const std::string earlier = R"({"access_token": "old", "user": {"email": "old@example.com"}})";
    std::ofstream(home.vantu() / "auth.json") << earlier;
    PtyHarness login(vantu({"login"}));
    ASSERT_TRUE(login.wait_for_text("Waiting...", kLimit)) << login.screen_text();
    // The byte that Ctrl+C sends from a keyboard, delivered through the pseudo-terminal.
    login.send("\x03");
    ASSERT_TRUE(login.wait_for_text("Login cancelled.", kLimit)) << login.screen_text();
    EXPECT_EQ(login.wait_exit(kLimit), 1);
    // read_file returns an optional, so a deleted file fails this comparison just as a changed one
    // does.
    EXPECT_EQ(common::read_file(home.vantu() / "auth.json", common::kStoreFileBytes), earlier);
}

TEST_F(AccountEndToEnd, LogoutThatCannotDeleteReportsTheError) {
    // A directory in the file's place cannot be unlinked, even by root, whom permission bits would
    // not stop.
    fs::create_directories(home.vantu() / "auth.json");
    const auto logout = run_piped({"logout"});
    EXPECT_EQ(logout.exit_code, 1);
    // A failed logout must not claim success on standard output; the error belongs on standard
    // error.
    EXPECT_EQ(logout.out.find("Logged out"), std::string::npos) << logout.out;
    EXPECT_NE(logout.err.find("Error: "), std::string::npos) << logout.err;
}

TEST_F(AccountEndToEnd, SelfHostedConversationIsMirroredInOrder) {
    fakes::FakeModelServer model;
    // Queued before the program starts, so the answer is ready when the first message reaches the
    // model.
    model.push_sse(fakes::openai::text_reply("Hello from the model."));
    fs::create_directories(home.vantu());
    // Signs in by writing the file directly, without the browser steps. Its access token "at" is
    // the one expected in the headers at the end.
    std::ofstream(home.vantu() / "auth.json")
        << R"({"access_token": "at", "refresh_token": "rt", "user": {"email": "e"}})";
    PtyOptions options = vantu({});
    options.env.emplace_back("VANTU_LLM_URL", model.origin());
    PtyHarness chat(options);
    ASSERT_TRUE(chat.wait_for_text("You ›", kLimit)) << chat.screen_text();
    // The carriage return is what the Enter key sends.
    chat.type("hi there\r");
    ASSERT_TRUE(chat.wait_for_text("Hello from the model.", kLimit)) << chat.screen_text();
    // Wait until the backend holds the creation and both messages, then leave.
    const auto all_there = [](const std::vector<fakes::RecordedRequest>& seen) {
        // The reply can be on the screen before its copy reaches the backend. Waiting for two
        // message requests keeps the checks below from depending on what is still sent during
        // exit.
        int messages = 0;
        for (const auto& r : seen)
            if (r.path.find("/messages") != std::string::npos) ++messages;
        return messages >= 2;
    };
    ASSERT_TRUE(backend.wait_for(all_there, kLimit));
    chat.type("exit\r");
    EXPECT_EQ(chat.wait_exit(kLimit), 0) << chat.screen_text();

    // The conversation's requests, apart from the memory merge's own.
    std::vector<fakes::RecordedRequest> requests;
    // rfind with position 0 matches only at the start, so this is a prefix test.
    for (const auto& r : backend.requests())
        if (r.path.rfind("/api/v1/conversations", 0) == 0) requests.push_back(r);
    // An assertion rather than an expectation, because the lines below index the first three
    // requests.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /api/v1/conversations");
    EXPECT_EQ(requests[0].json()["metadata"].contains("session_id"), true);
    // The order matters: the conversation is created first, then the user's message follows, then
    // the assistant's.
    const Json first = requests[1].json();
    const Json second = requests[2].json();
    EXPECT_EQ(first["role"], "user");
    EXPECT_EQ(first["content"], "hi there");
    EXPECT_EQ(second["role"], "assistant");
    EXPECT_EQ(second["content"], "Hello from the model.");
    // Covers all recorded requests, including those filtered out above.
    for (const auto& r : backend.requests()) EXPECT_EQ(r.header("authorization"), "Bearer at");
}

}  // namespace
}  // namespace vantu::account
