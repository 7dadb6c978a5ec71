#pragma once
// The local memory store: one UTF-8 file per topic, global topics in
// <vantu_home>/memory and a project's in <vantu_home>/projects/<ProjectHash>/memory
// (files 0600, folders 0700). Every change is handed to the backend memory
// sync; the merge with the service runs in sync_from_backend.
#include <filesystem>
#include <optional>
#include <string>

#include "memory/memory_store.hpp"

namespace vantu::memory {

class BackendMemorySync;

class FileMemoryStore : public MemoryStore {
public:
    // `vantu_home` empty or absent: ~/.vantu. Creates the data folder and the
    // global topic folder (throws when it cannot) and moves a legacy MEMORY.md.
    explicit FileMemoryStore(const std::optional<std::filesystem::path>& vantu_home = std::nullopt);
    // The same with a sync of the caller's (tests).
    FileMemoryStore(const std::optional<std::filesystem::path>& vantu_home, BackendMemorySync& sync);

    std::string read(const std::string& scope, const std::string& topic = "MEMORY",
                     const OptionalText& project_id = std::nullopt) override;
    bool holds_undecodable_text(const std::string& scope, const std::string& topic,
                                const OptionalText& project_id = std::nullopt) override;
    WriteOutcome write(const std::string& scope, const std::string& topic, const std::string& content,
                       const OptionalText& project_id = std::nullopt, const std::string& mode = "replace") override;
    Json search(const std::string& query, const OptionalText& scope = std::nullopt,
                const OptionalText& project_id = std::nullopt) override;
    // Throws std::filesystem::filesystem_error when a folder cannot be listed.
    Json list(const OptionalText& scope = std::nullopt, const OptionalText& project_id = std::nullopt) override;
    bool remove(const std::string& scope, const std::string& topic,
                const OptionalText& project_id = std::nullopt) override;

    // Downloads newer remote topics and uploads local ones the service lacks.
    // Never throws: what escapes is logged at debug level on "vantu.memory".
    void sync_from_backend(const OptionalText& project_id = std::nullopt);

    // Throws std::invalid_argument for another scope or a project scope without id;
    // creates the project's topic folder.
    std::filesystem::path get_memory_path(const std::string& scope, const std::string& topic,
                                          const OptionalText& project_id);
    static std::string get_project_hash(const std::string& project_path);
    void migrate_legacy_global();

    const std::filesystem::path vantu_home;
    const std::filesystem::path global_memory_dir_;

private:
    std::filesystem::path project_memory_dir(const std::string& project_id) const;
    void merge(const OptionalText& project_id);
    BackendMemorySync& sync_;
};

// The file name of a topic: "/", "\" and ".." as "_", ".md" added unless present.
std::string topic_file_name(const std::string& topic);
// A file's modification time as "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00".
std::string utc_time_text(const std::filesystem::path& file);

}  // namespace vantu::memory
