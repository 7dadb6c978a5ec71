// The vantu binary with a FIFO where one of its stored files belongs: nothing
// waits on it, the conversation goes on and is saved.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "cli_test_support.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"

namespace vantu::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The limit holds for one wait, not for the whole test. Opening a FIFO blocks until the other end
// is opened, so a program that did so would show up as a wait that runs out.
constexpr auto kLimit = 60s;
const std::string kSession = "3f2a9c1e-0000-4000-8000-00000000000c";

struct StoreFile {
    std::string name;
    // Under ~/.vantu, or "<project>/..." in the project's store folder, or
    // "<cwd>/..." in the folder vantu runs in.
    std::string place;
};

// GoogleTest finds this by argument type and prints the name in place of the struct's raw bytes.
void PrintTo(const StoreFile& file, std::ostream* out) { *out << file.name; }

class FifoInPlaceOfAStoreFile : public ::testing::TestWithParam<StoreFile> {
protected:
    fakes::TempHome home;
    fakes::FakeModelServer server;
    fs::path project = home.path() / "proj";

    // The numbers are the lengths of the marks: 9 for "<session>", 10 for "<project>/", 6 for
    // "<cwd>/". The session mark is replaced first, so "<project>/<session>.jsonl" becomes the
    // session's file in the project's store folder.
    fs::path place_of(std::string place) const {
        if (const auto at = place.find("<session>"); at != std::string::npos) place.replace(at, 9, kSession);
        if (place.starts_with("<project>/"))
            return test_support::project_dir(home.path(), project.string()) / place.substr(10);
        if (place.starts_with("<cwd>/")) return project / place.substr(6);
        return home.vantu() / place;
    }
};

TEST_P(FifoInPlaceOfAStoreFile, TheProgramStartsAndAnswers) {
    fs::create_directories(project);
    sessions::HistoryManager store;
    store.save_message(project.string(), kSession, llm::ChatMessage::user("tell me about pipes"));
    store.save_message(project.string(), kSession, llm::ChatMessage::assistant("Pipes are fine."));
    // The stored conversation has to be on disk before the FIFO takes a file's place; a flush
    // still under way could otherwise meet the FIFO or undo it.
    common::wait_for_pending_flushes();
    const fs::path fifo = place_of(GetParam().place);
    // Some places lie in folders that storing a conversation need not have made, such as
    // "<cwd>/.vantu". The remove accepts a missing file, while mkfifo fails if the name is taken.
    fs::create_directories(fifo.parent_path());
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;

    // The reply is queued before the start because the task is on the command line: the request
    // goes out without anything being typed.
    server.push_sse(fakes::openai::text_reply("Still answering."));
    fakes::PtyOptions options;
    options.argv = {fakes::vantu_binary(), "--continue", "--carry on"};
    options.home = home.path().string();
    options.cwd = project.string();
    options.env = {{"VANTU_LLM_URL", server.origin()}};
    options.rows = 50;
    options.cols = 160;
    fakes::PtyHarness vantu(options);
    ASSERT_TRUE(vantu.wait_for_text("Still answering.", kLimit)) << vantu.screen_text();
    ASSERT_TRUE(test_support::wait_for_prompt(vantu, kLimit)) << vantu.screen_text();
    vantu.type("exit\r");
    EXPECT_EQ(vantu.wait_exit(kLimit), 0) << vantu.screen_text();
}

// The name of each case becomes part of the test's name, so it may hold letters, digits and
// underscores but no spaces.
INSTANTIATE_TEST_SUITE_P(
    StoreFiles, FifoInPlaceOfAStoreFile,
    ::testing::Values(StoreFile{"index", "index.json"}, StoreFile{"session_list", "<project>/metadata.json"},
                      StoreFile{"session", "<project>/<session>.jsonl"},
                      StoreFile{"telemetry_settings", "telemetry.json"}, StoreFile{"anonymous_id", ".anonymous_id"},
                      StoreFile{"user_profile", "user_profile.json"}, StoreFile{"hooks", "hooks.json"},
                      StoreFile{"project_hooks", "<cwd>/.vantu/hooks.json"},
                      StoreFile{"memory_topic", "memory/MEMORY.md"},
                      StoreFile{"project_memory_topic", "<project>/memory/notes.md"}),
    [](const ::testing::TestParamInfo<StoreFile>& info) { return info.param.name; });

}  // namespace
}  // namespace vantu::cli
