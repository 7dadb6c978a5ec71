#include "search/glob.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "search/brace_expansion.hpp"
#include "search/failure_record.hpp"
#include "search/glob_pattern.hpp"

namespace vantu::search {

using common::Json;

namespace {

const char* const kGlobHint = "Check that the glob pattern is valid (e.g., '*.py', '**/*.js')";

using SteadyClock = std::chrono::steady_clock;

class GlobRun {
public:
    explicit GlobRun(const GlobArgs& args) : args_(args) {}

    // False once the cap is passed: a further match was found beyond max_files.
    bool add(std::string path) {
        if (static_cast<long long>(files_.size()) >= args_.max_files) {
            stop_warning_ =
                "Reached max_files limit (" + std::to_string(args_.max_files) + ") - use more specific pattern";
            return false;
        }
        files_.push_back(std::move(path));
        return true;
    }
    void timed_out() {
        stop_warning_ = "Search timed out after " + args_.timeout_text + "s - use more specific pattern or directory";
    }

    Json result() const {
        Json out = Json::object();
        out["success"] = true;
        out["pattern"] = args_.pattern;
        out["files"] = files_;
        out["count"] = files_.size();
        out["truncated"] = !stop_warning_.empty();
        if (!stop_warning_.empty()) out["warning"] = stop_warning_;
        return out;
    }

private:
    const GlobArgs& args_;
    std::vector<std::string> files_;
    std::string stop_warning_;
};

class GlobWalkVisitor : public WalkVisitor {
public:
    GlobWalkVisitor(GlobRun& run, const std::vector<PathPattern>& patterns, SteadyClock::time_point deadline)
        : run_(run), patterns_(patterns), deadline_(deadline) {}

    bool enter_folder() override {
        if (SteadyClock::now() > deadline_) {
            run_.timed_out();
            return false;
        }
        return true;
    }
    bool entry(const std::string& folder, int, const WalkEntry& e) override {
        if (e.kind == EntryKind::Link) return true;
        if (folder != current_folder_) {
            current_folder_ = folder;
            folder_parts_ = path_components(current_folder_);
        }
        for (const auto& pattern : patterns_) {
            if (pattern.matches(folder_parts_, e.name)) return run_.add(join_path(folder, e.name));
        }
        return true;
    }

private:
    GlobRun& run_;
    const std::vector<PathPattern>& patterns_;
    SteadyClock::time_point deadline_;
    std::string current_folder_;
    std::vector<std::string_view> folder_parts_;
};

bool is_dir_following_links(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_not_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One component of a direct-mode pattern: a literal name, or a name pattern.
struct PatternLevel {
    std::string_view literal;
    std::optional<NameMatcher> matcher;
};

// Directory globbing below the search folder: `levels[k]` is matched in the
// folder `base`, depth-first, so each folder's matches are used as they are
// listed and only the names of the sub-folders still to search are kept. The
// paths come in the order level-by-level globbing gives them. False once the cap
// is passed.
bool glob_direct(const std::vector<PatternLevel>& levels, std::size_t k, const std::string& base, GlobRun& run) {
    check_search_interrupt();
    const bool last = k + 1 == levels.size();
    const PatternLevel& level = levels[k];
    if (!level.matcher) {
        std::string path = join_path(base, level.literal);
        if (last) return !is_regular_not_link(path) || run.add(std::move(path));
        return !is_dir_following_links(path) || glob_direct(levels, k + 1, path, run);
    }
    std::string subfolders;  // matching names, each closed by a NUL
    {
        FolderReader reader(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        WalkEntry entry;
        while (reader.next(entry)) {
            check_search_interrupt();
            if (!level.matcher->matches(entry.name)) continue;
            if (last) {
                if (entry.kind == EntryKind::File && !run.add(join_path(base, entry.name))) return false;
            } else if (entry.kind == EntryKind::Folder ||
                       (entry.kind == EntryKind::Link && is_dir_following_links(join_path(base, entry.name)))) {
                subfolders.append(entry.name).push_back('\0');
            }
        }
    }
    for (std::size_t at = 0; at < subfolders.size();) {
        const std::size_t end = subfolders.find('\0', at);
        const std::string path = join_path(base, std::string_view(subfolders).substr(at, end - at));
        at = end + 1;
        if (!glob_direct(levels, k + 1, path, run)) return false;
    }
    return true;
}

Json run_glob(const GlobArgs& args, const PathResolver& resolve) {
    std::string root = resolve(args.directory).string();
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return failure_record("Directory not found: " + args.directory, kDirectoryHint);
    if (!S_ISDIR(st.st_mode)) return failure_record("Not a directory: " + args.directory, kDirectoryHint);

    // Clamped so an absurd time-out cannot overflow the clock.
    double seconds = std::clamp(args.timeout, -1e9, 1e9);
    auto deadline =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::string> expanded;
    try {
        expanded = expand_braces(args.pattern);
    } catch (const std::length_error& e) {
        return failure_record(e.what(), kGlobHint);
    }
    GlobRun run(args);

    if (args.pattern.find("**") != std::string::npos) {
        std::vector<PathPattern> patterns;
        for (const auto& p : expanded) patterns.emplace_back(p);
        GlobWalkVisitor visitor(run, patterns, deadline);
        pruned_walk(root, args.max_depth, visitor);
        return run.result();
    }

    std::vector<std::vector<PatternLevel>> all_levels;
    for (const auto& p : expanded) {
        if (!p.empty() && p.front() == '/') return failure_record("Non-relative patterns are unsupported", kGlobHint);
        const std::vector<std::string_view> parts = path_components(p);
        if (parts.empty()) return failure_record("Unacceptable pattern: '" + p + "'", kGlobHint);
        std::vector<PatternLevel>& levels = all_levels.emplace_back();
        for (std::string_view part : parts) {
            PatternLevel& level = levels.emplace_back();
            level.literal = part;
            if (has_wildcard(part)) level.matcher.emplace(part);
        }
    }
    for (const auto& levels : all_levels) {
        if (!glob_direct(levels, 0, root, run)) break;
    }
    return run.result();
}

}  // namespace

Json glob(const GlobArgs& args, const PathResolver& resolve) {
    try {
        return run_glob(args, resolve);
    } catch (const std::exception& e) {
        return failure_record(e.what(), kGlobHint);
    }
}

}  // namespace vantu::search
