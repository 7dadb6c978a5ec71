#pragma once
// Keeping aside whatever stands where a file of vantu's own belongs (a damaged
// file, a folder, a FIFO, a device or a socket at a store or lock name): it is
// moved to the first free one of "<name>.bad", "<name>.bad.1", ... and never
// over anything already there, so nothing kept aside earlier is ever lost.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/files.hpp"

namespace vantu::common {

// How many names a thing may be kept under before keeping gives up: the plain
// suffix and 99 numbered ones.
inline constexpr unsigned long kAsideNames = 100;

// `file` with `suffix` added, and ".N" after it for a `number` past 0.
std::filesystem::path numbered_name(const std::filesystem::path& file, const std::string& suffix, unsigned long number);

// Moves `file` (whatever it is; a link is moved, never followed) to the first
// name of "<file>.bad", "<file>.bad.1", ... up to kAsideNames that nothing holds;
// the move never replaces what holds a name, even one taken meanwhile. Returns
// the name used. Throws an OsError when `file` cannot be moved, and
// std::runtime_error when every name is taken.
std::filesystem::path set_aside(const std::filesystem::path& file);

// What stood at a file's name and where it was kept.
struct KeptAside {
    std::filesystem::path aside;
    bool folder = false;  // a folder; otherwise a FIFO, device or socket
};

// Keeps a folder, FIFO, device or socket at `file` aside (set_aside); nothing
// for a regular file, a link or no entry at all.
std::optional<KeptAside> set_aside_unless_regular(const std::filesystem::path& file);

// Told the warning (kept_aside_warning) for a thing kept aside.
using KeptAsideNotice = std::function<void(const std::string& warning)>;

// The exclusive lock of `lock_file` (FileLock, a missing file made with `mode`).
// A folder, FIFO, device or socket at its name is kept aside first, and
// `notice` told where; a failure to keep it aside throws as set_aside does.
std::unique_ptr<FileLock> lock_setting_aside(const std::filesystem::path& lock_file, const KeptAsideNotice& notice,
                                             unsigned mode = 0600);

// "⚠ <file> was a folder where a file belongs; it was kept as <aside>." (or
// "was not a regular file"), the warning its keeper gives.
std::string kept_aside_warning(const std::filesystem::path& file, const KeptAside& kept);

}  // namespace vantu::common
