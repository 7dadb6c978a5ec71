#pragma once
// `grep` inside the process: the lines of files that match a regular expression,
// over one file, one folder or the pruned walk below it.
#include <optional>
#include <string>

#include "common/json_text.hpp"
#include "common/search_budget.hpp"
#include "search/directory_walk.hpp"

namespace vantu::search {

struct GrepArgs {
    std::string pattern;
    std::optional<std::string> file_path;  // empty counts as absent
    std::string directory = ".";
    bool recursive = true;
    bool case_insensitive = false;
    long long context_lines = 0;
    long long max_depth = 10;
    long long max_results = 500;
};

// {success, pattern, matches, match_count, total_results, truncated[, warning]
// [, given_up_lines, given_up_note]} or {success: false, error, hint}. The
// records stop at max_results, or before when what they hold passes a bound in
// bytes (the warning says which). The warning also says when the search folder
// itself could not be listed (the search is still a success). The last two tell of lines the engine gave up
// on (the pattern cost too much there) and of those left unsearched when the
// engine's time budget ran out (the rest of that file; later files are not
// searched). Never throws (except UserInterrupt: Ctrl+C is checked between
// files and lines and inside the engine's calls).
common::Json grep(const GrepArgs& args, const PathResolver& resolve);
common::Json grep(const GrepArgs& args, const PathResolver& resolve, common::SearchBudget& budget);

// Records whose `is_match` is true or absent.
std::size_t count_matches(const common::Json& results);

}  // namespace vantu::search
