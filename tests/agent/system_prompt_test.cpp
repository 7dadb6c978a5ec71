// The system prompt a conversation starts with: built-in prompt, skills,
// environment and memories, in that order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "agent/agent_test_access.hpp"
#include "common/hashing.hpp"
#include "engine/protected.hpp"
#include "extensions/skill_loader.hpp"
#include "fakes/scoped_env.hpp"
#include "memory/memory.hpp"

namespace vantu::agent {
namespace {

namespace fs = std::filesystem;

// Gives each test a home folder of its own and points HOME at it, so that the skills and memories
// in the prompt are just those the test wrote.
class SystemPromptTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep runs at the same time out of each other's
        // folders.
        home_ = fs::temp_directory_path() / ("vantu_agent_prompt_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        project_ = home_ / "work" / "shop";
        fs::create_directories(project_);
        home_env_.emplace("HOME", home_.string());
        // The loader is reset once HOME has changed, and again in TearDown, so that skills found
        // under one home are not carried into the next.
        extensions::reset_loader();
    }
    void TearDown() override {
        home_env_.reset();
        extensions::reset_loader();
        fs::remove_all(home_);
    }
    // No key and a local address are enough, since these tests only build the prompt and hold no
    // conversation with a model.
    std::shared_ptr<InteractiveChatAgent> agent() {
        llm::ModelSettings settings;
        settings.use_self_hosted = true;
        settings.orchestrator_base_url = settings.swarm_base_url = "http://127.0.0.1:9/v1";
        settings.user_key = [] { return std::optional<std::string>(); };
        return std::make_shared<InteractiveChatAgent>(5, settings);
    }
    static void write(const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        // The unnamed stream is destroyed at the end of the statement, so the text is flushed and
        // the file closed before the test goes on.
        std::ofstream(file) << text;
    }

    fs::path home_, project_;
    // Optional because the folder is known only in SetUp, and so that TearDown can end the
    // override before it deletes the folder.
    std::optional<fakes::ScopedEnv> home_env_;
};

TEST_F(SystemPromptTest, WithoutSkillsOrMemoriesTheEnvironmentFollowsTheBuiltInPrompt) {
    const std::string prompt = AgentTestAccess(*agent()).build_system_prompt(project_.string());
    const std::string builtin = engine::get_system_prompt();
    // rfind from position 0 can match only at the very start, which makes this a test for a
    // prefix.
    ASSERT_EQ(prompt.rfind(builtin, 0), 0u);
    const std::string rest = prompt.substr(builtin.size());
    // Matching at the start of the rest shows that no skills section stands between the built-in
    // prompt and the environment.
    EXPECT_EQ(rest.rfind("\n\n<environment>\n- Username: ", 0), 0u) << rest;
    EXPECT_NE(rest.find("\n- Home directory: " + home_.string() + "\n"), std::string::npos);
    EXPECT_NE(rest.find("\n- Project directory: " + project_.string() + "\n"), std::string::npos);
    EXPECT_TRUE(rest.ends_with("unless the user specifies otherwise.\n</environment>\n")) << rest;
    // Building the prompt has a side effect: it also binds the memory code to this project.
    EXPECT_EQ(memory::bound_memory_project(), project_.string());
}

TEST_F(SystemPromptTest, SkillsAndMemoriesJoinInTheirPlaces) {
    write(home_ / ".vantu" / "skills" / "pdf" / "SKILL.md", "---\nname: pdf\ndescription: Make PDF files\n---\nBody\n");
    write(home_ / ".vantu" / "memory" / "MEMORY.md", "Prefers tabs.");
    // A project's data folder is named by the first 12 hex digits of the MD5 of its path, so this
    // must hash the same string that is passed to build_system_prompt.
    const std::string hash = common::md5_hex(project_.string()).substr(0, 12);
    write(home_ / ".vantu" / "projects" / hash / "memory" / "MEMORY.md", "Tests run with make check.");

    const std::string prompt = AgentTestAccess(*agent()).build_system_prompt(project_.string());
    const std::size_t skills = prompt.find(
        "\n\n<available_skills>\nUse the skill tool to load any of these:\n- /pdf — Make "
        "PDF files\n</available_skills>\n");
    const std::size_t environment = prompt.find("\n\n<environment>\n");
    const std::size_t memories = prompt.find(
        "\n\n<memory>\n# Your Memory\n\n## Global (all projects)\nPrefers tabs.\n\n## This Project: shop\nTests run "
        "with make check.\n\nMemory tools: memory_read, memory_write, memory_search, memory_list\n");
    // All three must be found before the positions are compared: npos is the largest size_t, so a
    // missing memory section would still count as coming after the environment.
    ASSERT_NE(skills, std::string::npos) << prompt;
    ASSERT_NE(environment, std::string::npos);
    ASSERT_NE(memories, std::string::npos) << prompt;
    EXPECT_LT(skills, environment);
    EXPECT_LT(environment, memories);
    EXPECT_TRUE(prompt.ends_with("Update existing memories, don't duplicate.\n</memory>\n"));
}

TEST_F(SystemPromptTest, UnwritableDataFolderLeavesOutTheMemoriesSilently) {
    // A plain file at this path makes creating the folder fail for any user, where permission bits
    // would not stop root.
    write(home_ / ".vantu" / "memory", "a file where the folder should be");
    const std::string prompt = AgentTestAccess(*agent()).build_system_prompt(std::nullopt);
    EXPECT_EQ(prompt.find("<memory>"), std::string::npos);
    // Without a project folder the prompt names the current one, and it is still built although
    // the memories could not be read.
    EXPECT_NE(prompt.find("\n- Project directory: " + fs::current_path().string() + "\n"), std::string::npos);
}

}  // namespace
}  // namespace vantu::agent
