#pragma once
// Stored sessions written the way the session store keeps them, under the
// temporary home of a test.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "fakes/pty_harness.hpp"
#include "fakes/temp_folders.hpp"
#include "sessions/history_manager.hpp"
#include "sessions/sessions_test_support.hpp"

namespace vantu::cli::test_support {

inline std::filesystem::path project_dir(const std::filesystem::path& home, const std::string& project_path) {
    return home / ".vantu" / "projects" / sessions::HistoryManager::get_project_hash(project_path);
}

// The project index, most recently active first.
inline void write_index(const fakes::TempHome& home, const Json& projects) {
    common::write_file_atomic(home.vantu() / "index.json", common::dumps_file(Json{{"projects", projects}}));
}

// A project's session list, newest first.
inline void write_sessions(const fakes::TempHome& home, const std::string& project_path, const Json& sessions) {
    common::write_file_atomic(project_dir(home.path(), project_path) / "metadata.json",
                              common::dumps_file(Json{{"project_path", project_path}, {"sessions", sessions}}));
}

// A vantu run in a pseudo-terminal of 50 rows and 160 columns, in `cwd`, under
// the test's home, asking the model at `model_origin`.
inline fakes::PtyOptions vantu_in_terminal(const fakes::TempHome& home, const std::vector<std::string>& arguments,
                                           const std::filesystem::path& cwd, const std::string& model_origin) {
    fakes::PtyOptions options;
    options.argv = {fakes::vantu_binary()};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.home = home.path().string();
    options.cwd = cwd.string();
    options.env = {{"VANTU_LLM_URL", model_origin}};
    options.rows = 50;
    options.cols = 160;
    return options;
}

// The input field waits, empty, on the last line of the screen: typing now reaches it.
inline bool wait_for_prompt(fakes::PtyHarness& vantu, std::chrono::milliseconds limit) {
    return vantu.wait_for_screen(
        [](const std::string& screen) {
            const std::size_t start = screen.rfind('\n');
            return screen.substr(start == std::string::npos ? 0 : start + 1) == "  You ›";
        },
        limit);
}

}  // namespace vantu::cli::test_support
