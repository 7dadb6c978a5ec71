#include "fakes/proc_scan.hpp"

#include <filesystem>
#include <sstream>

#include "common/file_reader.hpp"
#include "common/files.hpp"

namespace vantu::fakes {

namespace fs = std::filesystem;

std::optional<ProcessEntry> process_entry(pid_t pid) {
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    // common::read_file reports a failed open or read as nullopt, where a stream
    // would throw when the process ends between the two.
    const auto stat = common::read_file(dir / "stat", common::kStoreFileBytes);
    if (!stat) return std::nullopt;
    // The command name in parentheses may hold blanks and parentheses itself.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    ProcessEntry entry;
    entry.pid = pid;
    std::istringstream fields(stat->substr(close + 1));
    if (!(fields >> entry.state >> entry.parent >> entry.group)) return std::nullopt;
    const auto cmdline = common::read_file(dir / "cmdline", common::kStoreFileBytes);
    if (!cmdline) return std::nullopt;
    entry.cmdline = *cmdline;
    return entry;
}

std::vector<ProcessEntry> running_processes() {
    std::vector<ProcessEntry> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (auto entry = process_entry(static_cast<pid_t>(std::stol(name)))) found.push_back(std::move(*entry));
    }
    return found;
}

bool process_alive(pid_t pid) {
    const auto entry = process_entry(pid);
    return entry && entry->state != 'Z';
}

}  // namespace vantu::fakes
