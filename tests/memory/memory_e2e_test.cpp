// The real vantu against the fake model: what run 1 saves with memory_write is
// in the system prompt of run 2.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/file_reader.hpp"
#include "common/json.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/pty_harness.hpp"
#include "memory_test_support.hpp"

namespace vantu::memory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeModelServer;
using fakes::PtyHarness;
using fakes::PtyOptions;

// An upper limit for each wait on the screen or the exit, not a delay: a wait ends as soon as its
// condition holds.
constexpr auto kLimit = 30s;

// Both runs share one home, so the memory file is the link between them, and one model server, so
// its requests are numbered across both.
TEST(MemoryEndToEnd, WhatOneRunSavesTheNextRunKnows) {
    fakes::TempHome home;
    const fs::path project = home.path() / "shop";
    fs::create_directories(project);
    FakeModelServer server;
    const auto run = [&](const std::string& task) {
        PtyOptions options;
        options.argv = {fakes::vantu_binary(), "--" + task};
        options.home = home.path().string();
        options.cwd = project.string();
        options.env = {{"VANTU_LLM_URL", server.origin()}};
        options.rows = 50;
        options.cols = 120;
        return std::make_unique<PtyHarness>(options);
    };

    // Scripted replies are handed out in order: the first request is answered with the tool call,
    // and the request that carries the tool's result gets "Noted."
    server.push_sse(fakes::openai::tool_call_reply(
        "call_1", "memory_write",
        Json{{"scope", "global"}, {"topic", "MEMORY"}, {"content", "The user prefers tabs."}}));
    server.push_sse(fakes::openai::text_reply("Noted."));
    {
        auto vantu = run("remember that I prefer tabs");
        ASSERT_TRUE(vantu->wait_for_text("Noted.", kLimit)) << vantu->screen_text();
        ASSERT_TRUE(vantu->wait_for_text("You ›", kLimit)) << vantu->screen_text();
        // Typed after the prompt has appeared, so the program is ready to read it; \r is what the
        // Enter key sends on a terminal.
        vantu->type("exit\r");
        EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    }
    // The tool result went back to the model as a success.
    ASSERT_EQ(server.request_count(), 2u);
    const std::string second = server.request(1).body;
    EXPECT_NE(second.find("Memory 'MEMORY' saved to global scope."), std::string::npos) << second;
    EXPECT_EQ(common::read_file(home.vantu() / "memory" / "MEMORY.md", common::kStoreFileBytes),
              "The user prefers tabs.");

    server.push_sse(fakes::openai::text_reply("Tabs it is."));
    {
        auto vantu = run("format the code");
        ASSERT_TRUE(vantu->wait_for_text("Tabs it is.", kLimit)) << vantu->screen_text();
        ASSERT_TRUE(vantu->wait_for_text("You ›", kLimit)) << vantu->screen_text();
        vantu->type("exit\r");
        EXPECT_EQ(vantu->wait_exit(kLimit), 0) << vantu->screen_text();
    }
    // Run one used requests 0 and 1, so 2 is the first request of run two, sent before any tool
    // could have read the memory.
    const Json first_of_run_two = server.request(2).json();
    const std::string system = first_of_run_two["messages"][0]["content"];
    EXPECT_EQ(first_of_run_two["messages"][0]["role"], "system");
    // The heading and the start of the tool hint are matched along with the sentence, which pins
    // where in the prompt the memory stands.
    EXPECT_NE(system.find(
                  "\n\n<memory>\n# Your Memory\n\n## Global (all projects)\nThe user prefers tabs.\n\nMemory tools: "),
              std::string::npos)
        << system;
}

}  // namespace
}  // namespace vantu::memory
