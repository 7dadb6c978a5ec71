#pragma once
// `glob` inside the process: the files whose paths match a glob pattern, by
// folder level or, for "**", over the pruned walk.
#include <string>

#include "common/json_text.hpp"
#include "search/directory_walk.hpp"

namespace vantu::search {

struct GlobArgs {
    std::string pattern;
    std::string directory = ".";
    long long max_depth = 10;
    long long max_files = 1000;
    double timeout = 30.0;              // seconds, for the whole search
    std::string timeout_text = "30.0";  // the time-out as the caller wrote it, for the warning
};

// {success, pattern, files, count, truncated[, warning]} or {success: false, error, hint}.
// The paths stop at max_files, or before when they would pass a bound in bytes,
// either way `truncated`; the warning says why, and also when the search folder
// itself could not be listed.
common::Json glob(const GlobArgs& args, const PathResolver& resolve);

}  // namespace vantu::search
