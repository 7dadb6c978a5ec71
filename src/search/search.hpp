#pragma once
// File search inside the process: `grep` over file contents and `glob` over file
// names, both over one pruned directory walk.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_text.hpp"

namespace vantu::search {

namespace fs = std::filesystem;

// Folder names the recursive walk never enters (the search folder itself excepted).
inline constexpr std::array<std::string_view, 30> EXCLUDED_DIRS = {
    "bower_components", "build", ".cache", ".cargo", ".coverage", "coverage", "dist", ".eggs",
    "env", ".git", ".hg", ".idea", "Library", ".mypy_cache", ".next", "node_modules", ".nox",
    ".npm", ".nuxt", "__pycache__", ".pytest_cache", ".ruff_cache", ".rustup", ".svn", ".tox",
    ".Trash", ".venv", "venv", ".vscode", ".yarn"};
bool is_excluded_dir(std::string_view name);

// Turns a path argument into the path searched (relative ones against the
// session working directory). May throw; the tools report that as a failure.
using PathResolver = std::function<fs::path(const std::string&)>;

struct GrepArgs {
    std::string pattern;
    std::optional<std::string> file_path;   // empty counts as absent
    std::string directory = ".";
    bool recursive = true;
    bool case_insensitive = false;
    long long context_lines = 0;
    long long max_depth = 10;
    long long max_results = 500;
};

struct GlobArgs {
    std::string pattern;
    std::string directory = ".";
    long long max_depth = 10;
    long long max_files = 1000;
    double timeout = 30.0;               // seconds, for the recursive walk
    std::string timeout_text = "30.0";   // the time-out as the caller wrote it, for the warning
};

// {success, pattern, matches, match_count, total_results, truncated[, warning]}
// or {success: false, error, hint}. Never throws (except UserInterrupt).
common::Json grep(const GrepArgs& args, const PathResolver& resolve);
// {success, pattern, files, count, truncated[, warning]} or {success: false, error, hint}.
common::Json glob(const GlobArgs& args, const PathResolver& resolve);

// The tool entries: named arguments as the model or a swarm task passes them,
// relative paths resolved against the session working directory.
common::Json grep_tool(const common::Json& args);
common::Json glob_tool(const common::Json& args);
// Registers `grep` and `glob` with the tool registry; called once at start-up.
void register_file_search_tools();

// The patterns a glob pattern's brace groups stand for, leftmost group varying
// slowest. Throws std::length_error when they would exceed MAX_BRACE_EXPANSIONS.
inline constexpr std::size_t MAX_BRACE_EXPANSIONS = 10000;
std::vector<std::string> _expand_braces(const std::string& pattern);
// Records whose `is_match` is true or absent.
std::size_t _count_matches(const common::Json& results);
// Whether the path's trailing components match one of the patterns ("**" spans
// zero or more folders; a pattern starting with "/" must match the whole path).
bool _matches_any(const std::string& file_path, const std::vector<std::string>& patterns);
bool _has_wildcard(std::string_view pattern);

}  // namespace vantu::search
