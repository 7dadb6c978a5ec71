#pragma once
// Store files that may be damaged: reading one without failing, keeping a
// damaged one aside for its repaired copy, warning once per damage, and clearing
// what interrupted saves left behind.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace vantu::common {
class FileLock;
}

namespace vantu::sessions {

// The parsed file, or nullopt when it cannot be read or is not JSON.
std::optional<Json> parse_file(const std::filesystem::path& file);

// Logs `text` as a warning unless it was given already for the file as it
// stands: the same damage is met by every reader of a command (the listing, the
// resume banner, the preview), while the file damaged anew is worth a new one.
void warn_once(const std::filesystem::path& file, const std::string& text);

// Moves a damaged file (or a folder standing in its place) to the first free
// name of `<name>.bad`, `<name>.bad.1`, ... (common::set_aside), never over what
// an earlier one left, so the repaired file can take its place. Returns the new
// place; throws std::runtime_error when it cannot be moved.
std::filesystem::path keep_aside(const std::filesystem::path& file);

// Makes the folder `dir` (one level, mode 0700) when it is missing. Anything
// else in its place (a file, a link that leads to no folder) is kept aside
// (keep_aside), with a warning naming where, and a new folder made; a link to a folder is
// used as the folder. Throws std::runtime_error when no folder can be made.
void make_store_folder(const std::filesystem::path& dir);

// Keeps a folder that stands where the file `file` belongs aside (keep_aside),
// with a warning naming where; likewise a FIFO, device or socket, which no read
// or write of the store may wait on. True when there was one.
bool keep_folder_aside(const std::filesystem::path& file);

// The exclusive lock of a store lock file (common::FileLock), a folder, FIFO,
// device or socket in its place kept aside first.
std::unique_ptr<common::FileLock> lock_store_file(const std::filesystem::path& lock_file);

// Removes the temp files that killed saves of the store's JSON files (index,
// session lists, sessions) left in `dir` (common::remove_replacement_leftovers).
void remove_replacement_leftovers(const std::filesystem::path& dir);

}  // namespace vantu::sessions
