#include "search/glob.hpp"

#include <dirent.h>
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
    GlobRun(const GlobArgs& args, std::string root) : args_(args), root_(std::move(root)) {}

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

    const std::string& root() const { return root_; }

private:
    const GlobArgs& args_;
    std::string root_;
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

bool exists_following_links(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_not_link(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Directory globbing level by level below the search folder; false once the cap is passed.
bool glob_direct(const std::vector<std::string_view>& parts, GlobRun& run) {
    std::vector<std::string> current{""};
    for (std::size_t k = 0; k < parts.size(); ++k) {
        bool last = k + 1 == parts.size();
        std::vector<std::string> next;
        std::string_view part = parts[k];
        std::optional<NameMatcher> matcher;
        if (has_wildcard(part)) matcher.emplace(part);
        for (const auto& rel : current) {
            std::string base = rel.empty() ? run.root() : join_path(run.root(), rel);
            if (!matcher) {
                std::string path = join_path(base, part);
                if (last ? exists_following_links(path) : is_dir_following_links(path)) {
                    next.push_back(rel.empty() ? std::string(part) : join_path(rel, part));
                }
                continue;
            }
            DIR* dir = ::opendir(base.c_str());
            if (!dir) continue;
            while (dirent* entry = ::readdir(dir)) {
                std::string_view name = entry->d_name;
                if (name == "." || name == "..") continue;
                if (!matcher->matches(name)) continue;
                std::string child = rel.empty() ? std::string(name) : join_path(rel, name);
                if (!last && !is_dir_following_links(join_path(base, name))) continue;
                next.push_back(std::move(child));
            }
            ::closedir(dir);
        }
        current = std::move(next);
    }
    for (const auto& rel : current) {
        std::string full = join_path(run.root(), rel);
        if (is_regular_not_link(full) && !run.add(full)) return false;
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
    GlobRun run(args, root);

    if (args.pattern.find("**") != std::string::npos) {
        std::vector<PathPattern> patterns;
        for (const auto& p : expanded) patterns.emplace_back(p);
        GlobWalkVisitor visitor(run, patterns, deadline);
        pruned_walk(root, args.max_depth, visitor);
        return run.result();
    }

    std::vector<std::vector<std::string_view>> all_parts;
    for (const auto& p : expanded) {
        if (!p.empty() && p.front() == '/') return failure_record("Non-relative patterns are unsupported", kGlobHint);
        all_parts.push_back(path_components(p));
        if (all_parts.back().empty()) return failure_record("Unacceptable pattern: '" + p + "'", kGlobHint);
    }
    for (const auto& parts : all_parts) {
        if (!glob_direct(parts, run)) break;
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
