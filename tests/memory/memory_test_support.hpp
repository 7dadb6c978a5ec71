/*
 * Lets a test plant topic files straight on disk, run a store over them and then look at the
 * bytes, modes and times left behind. MemoryFixture names the global and project folders, the
 * latter by the store's own hash of the project identifier, so planted files lie where the store
 * looks. A store from make_store works on the fixture's home and sync.
 */
#pragma once
// Shared by the memory tests: a temp HOME, a fake backend and a sync pointed at it.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <sys/time.h>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "engine/credentials.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/temp_folders.hpp"
#include "memory/memory.hpp"

namespace vantu::memory::testing {

inline void write_text(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// When read_file yields no value the marker text comes back, so a comparison fails readably.
inline std::string read_text(const std::filesystem::path& file) {
    return common::read_file(file, common::kStoreFileBytes).value_or("<missing>");
}

// Sets a file's modification time to `seconds` since the epoch plus `micros`.
inline void set_mtime(const std::filesystem::path& file, long seconds, long micros = 0) {
    struct timeval times[2] = {{seconds, micros}, {seconds, micros}};
    ::utimes(file.c_str(), times);
}

inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class MemoryFixture {
public:
    // Reads backend.origin(), so backend must stay declared before sync: members are initialised
    // in declaration order.
    MemoryFixture() : sync(std::make_unique<BackendMemorySync>(backend.origin())) {}

    void sign_in(const std::string& text = R"({"access_token": "at", "refresh_token": "rt", "user": {"id": "u"}})") {
        write_text(engine::auth_file(), text);
    }
    FileMemoryStore make_store() { return FileMemoryStore(home.vantu(), *sync); }
    std::filesystem::path global_dir() const { return home.vantu() / "memory"; }
    std::filesystem::path project_dir(const std::string& project) const {
        return home.vantu() / "projects" / FileMemoryStore::get_project_hash(project) / "memory";
    }

    fakes::TempHome home;
    fakes::FakeBackend backend;
    std::unique_ptr<BackendMemorySync> sync;
};

}  // namespace vantu::memory::testing
