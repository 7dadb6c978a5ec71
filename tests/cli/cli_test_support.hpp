#pragma once
// A temporary $HOME for tests of the command line, and stored sessions written
// the way the session store keeps them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/json_text.hpp"
#include "sessions/history_manager.hpp"

namespace vantu::cli::test_support {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class TempHome {
public:
    TempHome() {
        std::string pattern = (fs::temp_directory_path() / "vantu-cli-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = fs::canonical(pattern);
        if (const char* home = ::getenv("HOME")) old_home_ = home;
        ::setenv("HOME", path_.c_str(), 1);
    }
    ~TempHome() {
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const fs::path& path() const { return path_; }
    fs::path vantu() const { return path_ / ".vantu"; }
    fs::path project_dir(const std::string& project_path) const {
        return vantu() / "projects" / sessions::HistoryManager::_get_project_hash(project_path);
    }

    // The project index, most recently active first.
    void write_index(const Json& projects) const {
        common::write_file_atomic(vantu() / "index.json", common::dumps_file(Json{{"projects", projects}}));
    }
    // A project's session list, newest first.
    void write_sessions(const std::string& project_path, const Json& sessions) const {
        common::write_file_atomic(project_dir(project_path) / "metadata.json",
                                  common::dumps_file(Json{{"project_path", project_path}, {"sessions", sessions}}));
    }

private:
    fs::path path_;
    std::optional<std::string> old_home_;
};

}  // namespace vantu::cli::test_support
