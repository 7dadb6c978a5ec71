// The vantu binary with something other than a regular file where the store
// keeps a session file or a lock file: a FIFO, a socket, a device. Nothing waits
// on it or writes into it; vantu answers, Ctrl+C works, and the conversation can
// be resumed and listed afterwards.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cli_test_support.hpp"
#include "common/text_forms.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the machine may be busy; a wait that hangs never ends at all.
constexpr auto kLimit = 60s;
const std::string kSession = "3f2a9c1e-0000-4000-8000-00000000000d";

class SpecialStoreFile : public ::testing::Test {
protected:
    fakes::TempHome home;
    fakes::FakeModelServer server;
    fs::path project = home.path() / "proj";

    void SetUp() override {
        fs::create_directories(project);
        sessions::HistoryManager store;
        store.save_message(project.string(), kSession, llm::ChatMessage::user("tell me about pipes"));
        store.save_message(project.string(), kSession, llm::ChatMessage::assistant("Pipes are fine."));
        common::wait_for_pending_flushes();
    }

    fs::path project_store() const { return test_support::project_dir(home.path(), project.string()); }

    std::unique_ptr<fakes::PtyHarness> start(std::vector<std::string> arguments) {
        fakes::PtyOptions options;
        options.argv = {fakes::vantu_binary()};
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.home = home.path().string();
        options.cwd = project.string();
        options.env = {{"VANTU_LLM_URL", server.origin()}};
        options.rows = 50;
        options.cols = 160;
        return std::make_unique<fakes::PtyHarness>(options);
    }

    // A conversation resumed with --continue in the terminal: the prompt comes,
    // a message is answered, Ctrl+C at the prompt is heard (it asks again), and
    // an end word ends vantu.
    void continue_and_answer(const std::string& reply) {
        auto vantu = start({"--continue"});
        ASSERT_TRUE(test_support::wait_for_prompt(*vantu, kLimit)) << vantu->screen_text();
        EXPECT_EQ(vantu->screen_text().find("open in another vantu"), std::string::npos) << vantu->screen_text();
        server.push_sse(fakes::openai::text_reply(reply));
        vantu->type("carry on\r");
        ASSERT_TRUE(vantu->wait_for_text(reply, kLimit)) << vantu->screen_text();
        ASSERT_TRUE(test_support::wait_for_prompt(*vantu, kLimit)) << vantu->screen_text();
        const auto prompts = [](const std::string& screen) { return common::count_occurrences(screen, "You \u203a"); };
        const std::size_t before = prompts(vantu->screen_text());
        vantu->key(fakes::Key::CtrlC);
        ASSERT_TRUE(vantu->wait_for_screen([&](const std::string& screen) { return prompts(screen) > before; }, kLimit))
            << vantu->screen_text();
        ASSERT_TRUE(test_support::wait_for_prompt(*vantu, kLimit)) << vantu->screen_text();
        vantu->type("exit\r");
        EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    }

    // `vantu ls` lists the conversation; q leaves the list.
    void list_the_conversation() {
        auto vantu = start({"ls"});
        ASSERT_TRUE(vantu->wait_for_text("q quit", kLimit)) << vantu->screen_text();
        ASSERT_TRUE(vantu->wait_for_text("tell me about pipes", kLimit)) << vantu->screen_text();
        vantu->type("q");
        EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    }
};

// The preview of the last exchanges reads the session file through the one
// reader: a FIFO there is refused at once instead of holding the session's lock.
TEST_F(SpecialStoreFile, FifoAtTheSessionFileLeavesContinueAnsweringAndResumable) {
    const fs::path session_file = project_store() / (kSession + ".jsonl");
    fs::remove(session_file);
    ASSERT_EQ(::mkfifo(session_file.c_str(), 0600), 0) << session_file;
    continue_and_answer("Still answering.");
    // The lock went with the first run: a second --continue is not refused.
    continue_and_answer("Answering again.");
}

enum class Kind { Fifo, Socket, Device };

struct LockCase {
    std::string name;
    std::string place;  // "<home>/...", "<project>/..." (the project's store folder)
    Kind kind;
};

void PrintTo(const LockCase& c, std::ostream* out) { *out << c.name; }

// A Unix socket bound at `path`: bound under a short name (a socket's path has
// room for 107 bytes only), then moved into place.
void make_socket(const fs::path& path) {
    char dir[] = "/tmp/vantu-sock-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string bound = std::string(dir) + "/s";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, bound.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
    std::error_code ec;
    fs::rename(bound, path, ec);
    if (ec) {  // another file system: the socket is bound where it belongs after all
        fs::remove(bound);
        GTEST_SKIP() << "a socket cannot be moved to " << path << ": " << ec.message();
    }
    fs::remove(dir);
}

class SpecialFileAtALockName : public SpecialStoreFile, public ::testing::WithParamInterface<LockCase> {
protected:
    fs::path place_of(std::string place) const {
        if (const auto at = place.find("<session>"); at != std::string::npos) place.replace(at, 9, kSession);
        if (place.starts_with("<project>/")) return project_store() / place.substr(10);
        return home.vantu() / place.substr(7);
    }
};

TEST_P(SpecialFileAtALockName, VantuStartsAnswersAndLists) {
    const fs::path lock = place_of(GetParam().place);
    fs::remove(lock);
    switch (GetParam().kind) {
        case Kind::Fifo:
            ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0) << lock;
            break;
        case Kind::Socket:
            make_socket(lock);
            if (IsSkipped()) return;
            break;
        case Kind::Device:
            // The null device, made anew: only where this test may make devices.
            if (::mknod(lock.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
                GTEST_SKIP() << "no device can be made here: " << std::strerror(errno);
            }
            break;
    }
    ASSERT_TRUE(fs::exists(fs::symlink_status(lock)));
    continue_and_answer("Still answering.");
    list_the_conversation();
    // It was kept aside, as a folder in its place would be, and a regular lock
    // file took its place.
    fs::path aside = lock;
    aside += ".bad";
    EXPECT_TRUE(fs::exists(fs::symlink_status(aside))) << aside;
    EXPECT_FALSE(fs::exists(lock) && !fs::is_regular_file(fs::symlink_status(lock))) << lock;
}

std::vector<LockCase> lock_cases() {
    const std::vector<std::pair<std::string, std::string>> names = {{"index", "<home>/.index.json.lock"},
                                                                    {"session_list", "<project>/.metadata.json.lock"},
                                                                    {"session", "<project>/.<session>.lock"}};
    const std::vector<std::pair<std::string, Kind>> kinds = {
        {"fifo", Kind::Fifo}, {"socket", Kind::Socket}, {"device", Kind::Device}};
    std::vector<LockCase> cases;
    for (const auto& [name, place] : names) {
        for (const auto& [kind_name, kind] : kinds) cases.push_back({kind_name + "_at_" + name, place, kind});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(LockFiles, SpecialFileAtALockName, ::testing::ValuesIn(lock_cases()),
                         [](const ::testing::TestParamInfo<LockCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantu::cli
