/*
 * Thin wrappers over the common file helpers give the session store one way to treat damaged
 * entries, with warnings sent to the history_manager log. A reader pairs parse_file with warn_once
 * and leaves the entry in place; a writer moves it away through keep_aside before writing anew.
 * The set of warnings already given is the only state kept here.
 */
#include "sessions/damaged_files.hpp"

#include <cerrno>
#include <set>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json_read.hpp"
#include "common/json_text.hpp"
#include "common/process_wide.hpp"
#include "common/set_aside.hpp"
#include "common/temp_files.hpp"
#include "engine/logger.hpp"

namespace vantu::sessions {

namespace fs = std::filesystem;

std::optional<Json> parse_file(const fs::path& file) { return common::parse_json_file(file); }

void warn_once(const fs::path& file, const std::string& text) {
    struct stat st {};
    // Without a successful lstat the key is the text alone. Otherwise a file grown from 120 to 150
    // bytes gets a new key, and the same text is logged again.
    std::string key = text;
    // The entry itself: a link is told apart by the link, not by what it leads to.
    if (::lstat(file.c_str(), &st) == 0) {
        for (const auto number :
             {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino), static_cast<long long>(st.st_size),
              static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec)}) {
            // The separator keeps 1, 23 apart from 12, 3.
            key += '\n';
            key += std::to_string(number);
        }
    }
    auto& given = common::process_wide<std::set<std::string>, struct GivenWarnings>();
    if (!given.with([&](std::set<std::string>& keys) { return keys.insert(key).second; })) return;
    engine::get_logger("history_manager").warning(text);
}

fs::path keep_aside(const fs::path& file) { return common::set_aside(file); }

void make_store_folder(const fs::path& dir) {
    constexpr mode_t kFolderMode = 0700;
    for (int attempt = 0;; ++attempt) {
        // Making it before looking lets two processes race: the loser gets EEXIST and finds the
        // folder there.
        if (::mkdir(dir.c_str(), kFolderMode) == 0) return;
        // Saved at once, as later calls may overwrite errno.
        const int error = errno;
        std::error_code ec;
        // Only one retry: a name taken again after the move throws instead of looping.
        if (error != EEXIST || attempt > 0) throw common::os_error(dir, error);
        if (fs::is_directory(dir, ec)) return;  // a link to a folder included
        const fs::path aside = keep_aside(dir);
        engine::get_logger("history_manager")
            .warning("⚠ " + dir.string() + " was not a folder; it was kept as " + aside.string() +
                     " and a new folder was made.");
    }
}

bool keep_folder_aside(const fs::path& file) {
    const std::optional<common::KeptAside> kept = common::set_aside_unless_regular(file);
    if (kept) engine::get_logger("history_manager").warning(common::kept_aside_warning(file, *kept));
    return kept.has_value();
}

std::unique_ptr<common::FileLock> lock_store_file(const fs::path& lock_file) {
    return common::lock_setting_aside(
        lock_file, [](const std::string& warning) { engine::get_logger("history_manager").warning(warning); });
}

void remove_replacement_leftovers(const fs::path& dir) { common::remove_replacement_leftovers(dir); }

}  // namespace vantu::sessions
