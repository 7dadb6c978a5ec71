// The system prompt of a conversation: the stored prompt, the skills on offer,
// the user's environment and the memories of the project.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <pwd.h>
#include <unistd.h>

#include "agent/agent.hpp"
#include "common/files.hpp"
#include "engine/protected.hpp"
#include "extensions/skill_loader.hpp"
#include "memory/memory.hpp"

namespace vantu::agent {

namespace {

std::string user_name() {
    // The password entry of the real user id comes first, and USER then LOGNAME are consulted only
    // when it is missing. An empty string means that none of them gave a name.
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name) return entry->pw_name;
    for (const char* variable : {"USER", "LOGNAME"}) {
        if (const char* value = std::getenv(variable); value && *value) return value;
    }
    return "";
}

}  // namespace

std::string InteractiveChatAgent::build_system_prompt(const std::optional<std::string>& project_path) {
    std::string prompt = engine::get_system_prompt();

    const std::string skills = extensions::get_loader()->get_descriptions();
    if (!skills.empty()) {
        prompt +=
            "\n\n<available_skills>\nUse the skill tool to load any of these:\n" + skills + "\n</available_skills>\n";
    }

    // An absent or empty project path falls back to the process's working directory, and the
    // memory code below is keyed to that same directory.
    const std::string project_dir =
        project_path && !project_path->empty() ? *project_path : std::filesystem::current_path().string();
    prompt += "\n\n<environment>\n- Username: " + user_name() + "\n- Home directory: " + common::home_dir().string() +
              "\n- Project directory: " + project_dir +
              "\n- ALWAYS use the project directory as the base for file operations.\n- NEVER hardcode paths from "
              "other users or systems.\n- When writing files, place them in the project directory unless the user "
              "specifies otherwise.\n</environment>\n";

    // Memories are a bonus: any failure leaves the prompt without them, silently.
    try {
        // Shared ownership is needed because the detached thread below goes on using the store
        // after this function has returned.
        auto store = std::make_shared<memory::FileMemoryStore>();
        memory::init_memory_tools(store, project_dir);
        prompt += memory::load_memories_for_prompt(*store, project_dir);
        // The sync starts only after the memories were read, so the prompt never waits for it and
        // what it fetches is not in this prompt. Both captures are copies, since the locals are
        // gone by the time it runs.
        std::thread([store, project_dir] { store->sync_from_backend(project_dir); }).detach();
    } catch (const std::exception&) {}
    return prompt;
}

}  // namespace vantu::agent
