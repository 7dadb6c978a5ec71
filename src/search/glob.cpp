#include "search/glob.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "search/brace_expansion.hpp"
#include "search/failure_record.hpp"
#include "search/glob_pattern.hpp"
#include "search/held_bytes.hpp"

namespace vantu::search {

using common::Json;

namespace {

const char* const kGlobHint = "Check that the glob pattern is valid (e.g., '*.py', '**/*.js')";

using SteadyClock = std::chrono::steady_clock;

// What a path in the list takes beside its text (the string and its place in
// the list), charged to the bound on what one search may hold.
constexpr std::size_t kPathBytes = 64;

class GlobRun {
public:
    GlobRun(const GlobArgs& args, SteadyClock::time_point deadline) : args_(args), deadline_(deadline) {}

    // False once the cap is passed (a further match was found beyond max_files)
    // or the paths would pass the bound on what one search may hold.
    bool add(std::string path) {
        if (static_cast<long long>(files_.size()) >= args_.max_files) {
            stop_warning_ =
                "Reached max_files limit (" + std::to_string(args_.max_files) + ") - use more specific pattern";
            return false;
        }
        if (!held_.hold_entry(path.size())) {
            stopped_by_bytes();
            return false;
        }
        files_.push_back(std::move(path));
        return true;
    }
    // Paths beyond those found were let go for the bound on what one search may hold.
    void stopped_by_bytes() {
        if (!stop_warning_.empty()) return;
        stop_warning_ = "Stopped at " + std::to_string(files_.size()) + " files: their paths reached " +
                        HeldBytes::bound_text() + " - use more specific pattern";
    }
    // The search folder itself could not be listed, for `error`.
    void folder_unlisted(int error) { unlisted_error_ = error; }
    // Read between entries, so that no folder, however large, holds the search past its time.
    bool out_of_time() {
        if (SteadyClock::now() <= deadline_) return false;
        timed_out_ = true;
        return true;
    }

    Json result() {
        if (timed_out_) {
            stop_warning_ =
                "Search timed out after " + args_.timeout_text + "s - use more specific pattern or directory";
        }
        Json out = Json::object();
        out["success"] = true;
        out["pattern"] = args_.pattern;
        const std::size_t count = files_.size();
        out["files"] = std::move(files_);
        out["count"] = count;
        out["truncated"] = !stop_warning_.empty();
        std::string warning = stop_warning_;
        if (unlisted_error_ != 0) {
            if (!warning.empty()) warning += "; ";
            warning += unlisted_folder_warning(args_.directory, unlisted_error_);
        }
        if (!warning.empty()) out["warning"] = std::move(warning);
        return out;
    }

private:
    const GlobArgs& args_;
    SteadyClock::time_point deadline_;
    std::vector<std::string> files_;
    HeldBytes held_{kPathBytes};
    std::string stop_warning_;
    bool timed_out_ = false;
    int unlisted_error_ = 0;
};

class GlobWalkVisitor : public WalkVisitor {
public:
    GlobWalkVisitor(GlobRun& run, const std::vector<PathPattern>& patterns) : run_(run), patterns_(patterns) {
        for (std::size_t id = 0; id < patterns_.size(); ++id) by_name_.add(patterns_[id].name_pattern(), id);
    }

    bool enter_folder() override { return !run_.out_of_time(); }
    bool entry(const std::string& folder, int, const WalkEntry& e) override {
        if (run_.out_of_time()) return false;
        if (e.kind == EntryKind::Link) return true;
        if (folder != current_folder_) {
            current_folder_ = folder;
            folder_parts_ = path_components(current_folder_);
        }
        by_name_.candidates(e.name, candidates_);
        for (const std::size_t id : candidates_) {
            if (patterns_[id].matches(folder_parts_, e.name)) return run_.add(join_path(folder, e.name));
        }
        return true;
    }

private:
    GlobRun& run_;
    const std::vector<PathPattern>& patterns_;
    LiteralStartIndex by_name_;
    std::vector<std::size_t> candidates_;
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
    std::string_view text;
    std::optional<NameMatcher> matcher;
};
using DirectPattern = std::vector<PatternLevel>;

// Direct mode's files in the order that globbing each expanded pattern in turn
// gives them: by pattern, then in the order that pattern's own globbing finds
// them. Only the first max_files + 1 are kept, which tells whether there were
// more, and no more of the first than the bound on what one search may hold.
class RankedFiles {
public:
    RankedFiles(std::size_t patterns, long long max_files)
        : found_per_pattern_(patterns, 0), keep_(static_cast<std::size_t>(std::max(0LL, max_files)) + 1) {}

    // Whether a file the pattern finds from now on could be among those kept.
    bool wanted(std::size_t pattern) const {
        return pattern < cut_ && (kept_.size() < keep_ || pattern < kept_.front().pattern);
    }
    // Whether no pattern can add a file any more.
    bool complete() const { return !wanted(0); }
    void add(std::size_t pattern, std::string path) {
        const std::size_t order = found_per_pattern_[pattern]++;
        if (!wanted(pattern)) return;
        Found found{pattern, order, std::move(path)};
        // Room in bytes is made by letting the last in rank go; a file that ranks
        // after all those kept is let go itself. Either way, no file of that
        // pattern or a later one is wanted any more.
        while (!held_.hold_entry(found.path.size())) {
            if (kept_.empty() || !(found < kept_.front())) {
                cut_ = std::min(cut_, pattern);
                return;
            }
            cut_ = std::min(cut_, kept_.front().pattern);
            drop_last();
        }
        kept_.push_back(std::move(found));
        std::push_heap(kept_.begin(), kept_.end());
        if (kept_.size() > keep_) drop_last();
    }
    void hand_to(GlobRun& run) {
        std::sort_heap(kept_.begin(), kept_.end());
        bool taken = true;
        for (Found& file : kept_) {
            if (!(taken = run.add(std::move(file.path)))) break;
        }
        if (taken && held_.full()) run.stopped_by_bytes();
        kept_.clear();
    }

private:
    struct Found {
        std::size_t pattern;
        std::size_t order;
        std::string path;
        bool operator<(const Found& other) const {
            return pattern != other.pattern ? pattern < other.pattern : order < other.order;
        }
    };
    void drop_last() {
        std::pop_heap(kept_.begin(), kept_.end());
        held_.release_entry(kept_.back().path.size());
        kept_.pop_back();
    }

    std::vector<Found> kept_;  // a heap, the last in rank in front
    std::vector<std::size_t> found_per_pattern_;
    std::size_t keep_;
    HeldBytes held_{kPathBytes};
    std::size_t cut_ = SIZE_MAX;  // files of this pattern and later ones are let go
};

// Directory globbing of all the expanded patterns at once: `level` of each pattern
// is matched in one folder, so a folder is listed once whatever the number of
// patterns going on in it, depth-first, each folder's matches used as they are
// listed and only the names of the sub-folders still to search kept.
class DirectGlob {
public:
    DirectGlob(const std::vector<DirectPattern>& patterns, GlobRun& run, RankedFiles& found)
        : patterns_(patterns), run_(run), found_(found) {}

    void search(const std::string& root) {
        std::vector<std::size_t> all(patterns_.size());
        for (std::size_t id = 0; id < all.size(); ++id) all[id] = id;
        visit(root, 0, all);
    }
    // The errno with which listing the search folder failed, else 0 (also when
    // no pattern needed it listed).
    int root_error() const { return root_error_; }

private:
    bool last(std::size_t id, std::size_t level) const { return level + 1 == patterns_[id].size(); }
    const PatternLevel& step(std::size_t id, std::size_t level) const { return patterns_[id][level]; }

    // False ends the search: its time is up or nothing more can be kept.
    bool visit(const std::string& base, std::size_t level, const std::vector<std::size_t>& ids) {
        check_search_interrupt();
        if (run_.out_of_time() || found_.complete()) return false;
        std::vector<std::size_t> literal, listed;
        for (const std::size_t id : ids) {
            if (found_.wanted(id)) (step(id, level).matcher ? listed : literal).push_back(id);
        }
        return visit_literals(base, level, literal) && visit_listing(base, level, listed);
    }

    bool visit_literals(const std::string& base, std::size_t level, const std::vector<std::size_t>& ids) {
        std::map<std::string_view, std::vector<std::size_t>> folders;  // by name, the patterns going on there
        for (const std::size_t id : ids) {
            if (!last(id, level)) {
                folders[step(id, level).text].push_back(id);
            } else if (std::string path = join_path(base, step(id, level).text); is_regular_not_link(path)) {
                found_.add(id, std::move(path));
            }
        }
        for (const auto& [name, going_on] : folders) {
            const std::string path = join_path(base, name);
            if (is_dir_following_links(path) && !visit(path, level + 1, going_on)) return false;
        }
        return true;
    }

    bool visit_listing(const std::string& base, std::size_t level, const std::vector<std::size_t>& ids) {
        if (ids.empty()) return true;
        LiteralStartIndex by_name;
        for (const std::size_t id : ids) by_name.add(step(id, level).text, id);
        std::vector<std::size_t> candidates;
        std::string subfolders;  // matching names, each closed by a NUL
        {
            FolderReader reader(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            WalkEntry entry;
            while (reader.next(entry)) {
                check_search_interrupt();
                if (run_.out_of_time() || found_.complete()) return false;
                by_name.candidates(entry.name, candidates);
                bool folder_wanted = false;
                for (const std::size_t id : candidates) {
                    if (!found_.wanted(id) || !step(id, level).matcher->matches(entry.name)) continue;
                    if (!last(id, level)) folder_wanted = true;
                    else if (entry.kind == EntryKind::File) found_.add(id, join_path(base, entry.name));
                }
                if (folder_wanted &&
                    (entry.kind == EntryKind::Folder ||
                     (entry.kind == EntryKind::Link && is_dir_following_links(join_path(base, entry.name))))) {
                    subfolders.append(entry.name).push_back('\0');
                }
            }
            if (level == 0 && (!reader.opened() || reader.failed())) root_error_ = reader.error();
        }
        std::vector<std::size_t> going_on;
        for (std::size_t at = 0; at < subfolders.size();) {
            const std::size_t end = subfolders.find('\0', at);
            const std::string_view name = std::string_view(subfolders).substr(at, end - at);
            at = end + 1;
            by_name.candidates(name, candidates);
            going_on.clear();
            for (const std::size_t id : candidates) {
                if (!last(id, level) && found_.wanted(id) && step(id, level).matcher->matches(name))
                    going_on.push_back(id);
            }
            std::sort(going_on.begin(), going_on.end());
            if (!going_on.empty() && !visit(join_path(base, name), level + 1, going_on)) return false;
        }
        return true;
    }

    const std::vector<DirectPattern>& patterns_;
    GlobRun& run_;
    RankedFiles& found_;
    int root_error_ = 0;
};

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
    GlobRun run(args, deadline);

    if (args.pattern.find("**") != std::string::npos) {
        std::vector<PathPattern> patterns;
        for (const auto& p : expanded) patterns.emplace_back(p);
        GlobWalkVisitor visitor(run, patterns);
        if (const int error = pruned_walk(root, args.max_depth, visitor)) run.folder_unlisted(error);
        return run.result();
    }

    std::vector<DirectPattern> patterns;
    for (const auto& p : expanded) {
        if (!p.empty() && p.front() == '/') return failure_record("Non-relative patterns are unsupported", kGlobHint);
        const std::vector<std::string_view> parts = path_components(p);
        if (parts.empty()) return failure_record("Unacceptable pattern: '" + p + "'", kGlobHint);
        DirectPattern& levels = patterns.emplace_back();
        for (std::string_view part : parts) {
            PatternLevel& level = levels.emplace_back();
            level.text = part;
            if (has_wildcard(part)) level.matcher.emplace(part);
        }
    }
    RankedFiles found(patterns.size(), args.max_files);
    DirectGlob direct(patterns, run, found);
    direct.search(root);
    found.hand_to(run);
    if (direct.root_error() != 0) run.folder_unlisted(direct.root_error());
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
