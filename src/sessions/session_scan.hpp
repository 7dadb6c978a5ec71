#pragma once
// What the session files of a project folder tell without the session list:
// which files are sessions, the list entry each stands for, their records and
// their first user message.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vantu::sessions {

// The session id a file in a project folder stands for, when it is a session file.
std::optional<std::string> session_id_of(const std::filesystem::path& file);

// The session files of `project_dir` whose ids are not in `listed`, in name
// order: regular files only, as a link is never written and so never listed.
std::vector<std::filesystem::path> unlisted_session_files(const std::filesystem::path& project_dir,
                                                          const std::set<std::string>& listed = {});

// The session entry the file stands for, as far as it tells: its count and the
// stamps of its first and last records (the file's modification time when no
// record carries one), no title. Throws std::runtime_error when it cannot be read.
Json entry_from_session_file(const std::filesystem::path& file);

// A session list of `project_path` with one entry per session file in
// `project_dir`: the damaged list's own entry for it when that is well-formed
// (its title and times kept, its count taken anew), else one made from the file.
// A file that cannot be read is left out.
Json rebuild_session_list(const std::filesystem::path& project_dir, const std::string& project_path,
                          const Json* damaged);

// Every line of the file that is one whole JSON object, handed to `visit` with
// its line number (from 1) in order as the file is read; the numbers of the other
// lines that are not blank go to `skipped`.
void for_each_session_record(const std::filesystem::path& file, std::vector<std::size_t>& skipped,
                             const std::function<void(Json record, std::size_t line)>& visit);
// The same records as one list. With `lines`, the line number of each, in order.
Json read_session_records(const std::filesystem::path& file, std::vector<std::size_t>& skipped,
                          std::vector<std::size_t>* lines = nullptr);

// "line 3" or "lines 1, 2 and 5 more": the first ten numbers, then how many more.
std::string line_numbers_text(const std::vector<std::size_t>& numbers);

// The first non-empty user content of the file, cut to `limit` characters; "" when
// there is none. Reads no further than that message. Throws on a line before it
// that is not JSON.
std::string first_user_message(const std::filesystem::path& file, std::size_t limit);

}  // namespace vantu::sessions
