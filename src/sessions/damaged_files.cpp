#include "sessions/damaged_files.hpp"

#include <chrono>
#include <set>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/process_wide.hpp"
#include "engine/logger.hpp"

namespace vantu::sessions {

namespace fs = std::filesystem;

namespace {

bool is_replacement_leftover(const std::string& name) {
    const std::size_t tmp = name.rfind(".tmp.");
    if (name.empty() || name.front() != '.' || tmp == std::string::npos) return false;
    const std::string target = name.substr(1, tmp - 1);
    return target.ends_with(".json") || target.ends_with(".jsonl");
}

}  // namespace

std::optional<Json> parse_file(const fs::path& file) {
    const auto content = common::read_file(file);
    if (!content) return std::nullopt;
    bool ok = false;
    Json value = common::try_parse_json(*content, &ok);
    if (!ok) return std::nullopt;
    return value;
}

void warn_once(const fs::path& file, const std::string& text) {
    struct stat st {};
    std::string key = text;
    if (::stat(file.c_str(), &st) == 0) {
        for (const auto number : {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
                                  static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                                  static_cast<long long>(st.st_mtim.tv_nsec)}) {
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

void remove_replacement_leftovers(const fs::path& dir) {
    auto& cleaned = common::process_wide<std::set<std::string>, struct CleanedFolders>();
    if (!cleaned.with([&](std::set<std::string>& folders) { return folders.insert(dir.string()).second; })) return;
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_replacement_leftover(it->path().filename().string())) continue;
        std::error_code file_error;
        if (!it->is_regular_file(file_error)) continue;
        const auto written = fs::last_write_time(it->path(), file_error);
        if (!file_error && written < cutoff) fs::remove(it->path(), file_error);
    }
}

}  // namespace vantu::sessions
