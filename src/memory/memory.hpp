#pragma once
// Long-lived Markdown notes: a global scope under ~/.vantu/memory and one scope
// per project under ~/.vantu/projects/<ProjectHash>/memory, one file per topic.
// This part holds what the system prompt needs: the store, the binding of the
// memory tools, the prompt block and the backend pull.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vantu::memory {

class FileMemoryStore {
public:
    // Creates the global memory folder; throws std::runtime_error when it cannot.
    FileMemoryStore();

    std::filesystem::path global_dir;

    // The project's memory folder (not created).
    std::filesystem::path project_dir(const std::string& project_path) const;
    // A topic's text, or none when the topic file does not exist or cannot be read.
    std::optional<std::string> read_topic(const std::string& topic,
                                          const std::optional<std::string>& project_path = std::nullopt) const;

    // Two-way merge with the backend memory service. Without a backend mirror
    // there is nothing to pull or push; never fails.
    void sync_from_backend(const std::optional<std::string>& project_id = std::nullopt);

    // Held by every reader and writer of the topic files, on any thread.
    std::mutex& lock() const { return mutex_; }

private:
    mutable std::mutex mutex_;
};

// Binds the store and project folder the memory tools use until the next call.
void init_memory_tools(std::shared_ptr<FileMemoryStore> store,
                       const std::optional<std::string>& project_path = std::nullopt);
// The store and project folder of the last binding (none before the first).
std::shared_ptr<FileMemoryStore> bound_memory_store();
std::optional<std::string> bound_memory_project();

// The memory block of the system prompt; empty when neither the global nor the
// project topic "MEMORY" has content.
std::string load_memories_for_prompt(const FileMemoryStore& store,
                                     const std::optional<std::string>& project_path = std::nullopt);

}  // namespace vantu::memory
