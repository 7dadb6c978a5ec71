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
#include "common/temp_files.hpp"
#include "engine/logger.hpp"

namespace vantu::sessions {

namespace fs = std::filesystem;

std::optional<Json> parse_file(const fs::path& file) { return common::parse_json_file(file); }

void warn_once(const fs::path& file, const std::string& text) {
    struct stat st {};
    std::string key = text;
    // The entry itself: a link is told apart by the link, not by what it leads to.
    if (::lstat(file.c_str(), &st) == 0) {
        for (const auto number :
             {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino), static_cast<long long>(st.st_size),
              static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec)}) {
            key += '\n';
            key += std::to_string(number);
        }
    }
    auto& given = common::process_wide<std::set<std::string>, struct GivenWarnings>();
    if (!given.with([&](std::set<std::string>& keys) { return keys.insert(key).second; })) return;
    engine::get_logger("history_manager").warning(text);
}

fs::path keep_aside(const fs::path& file) {
    fs::path aside = file;
    aside += ".bad";
    std::error_code ec;
    fs::rename(file, aside, ec);
    if (ec) {
        // A file cannot replace a folder and the other way round.
        fs::remove_all(aside, ec);
        fs::rename(file, aside, ec);
        if (ec) throw common::os_error(file, ec.value());
    }
    return aside;
}

void make_store_folder(const fs::path& dir) {
    constexpr mode_t kFolderMode = 0700;
    for (int attempt = 0;; ++attempt) {
        if (::mkdir(dir.c_str(), kFolderMode) == 0) return;
        const int error = errno;
        std::error_code ec;
        if (error != EEXIST || attempt > 0) throw common::os_error(dir, error);
        if (fs::is_directory(dir, ec)) return;  // a link to a folder included
        const fs::path aside = keep_aside(dir);
        engine::get_logger("history_manager")
            .warning("⚠ " + dir.string() + " was not a folder; it was kept as " + aside.string() +
                     " and a new folder was made.");
    }
}

bool keep_folder_aside(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return false;
    const fs::path aside = keep_aside(file);
    const char* what = S_ISDIR(st.st_mode) ? " was a folder where a file belongs" : " was not a regular file";
    engine::get_logger("history_manager")
        .warning("⚠ " + file.string() + what + "; it was kept as " + aside.string() + ".");
    return true;
}

std::unique_ptr<common::FileLock> lock_store_file(const fs::path& lock_file) {
    try {
        return std::make_unique<common::FileLock>(lock_file);
    } catch (const common::OsError& error) {
        if (!common::not_regular_file(error.error()) || !keep_folder_aside(lock_file)) throw;
    }
    return std::make_unique<common::FileLock>(lock_file);
}

void remove_replacement_leftovers(const fs::path& dir) { common::remove_replacement_leftovers(dir); }

}  // namespace vantu::sessions
