#include "search/grep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "search/failure_record.hpp"
#include "search/file_buffer.hpp"
#include "search/line_regex.hpp"
#include "search/text_lines.hpp"

namespace vantu::search {

using common::Json;

namespace {

constexpr std::size_t kContentLimit = 200;  // code points of a line kept in a record
const char* const kPatternHint = "Check that the pattern is a valid regular expression";

std::string errno_text(int err, const std::string& path) {
    return std::string(std::strerror(err)) + ": '" + path + "'";
}

class GrepRun {
public:
    GrepRun(const GrepArgs& args, const LineRegex& regex) : args_(args), regex_(regex) {}

    // Searches one file; `label` is what its records carry in `file`.
    void search_file(int dir_fd, const char* name, const std::string& label, bool follow_links) {
        if (!buffer_.read(dir_fd, name, follow_links)) return;
        const char* data = buffer_.data();
        std::size_t size = buffer_.size();
        if (size == 0) return;
        std::size_t from = regex_.prefilter(data, size);
        if (from == LineRegex::kNone) return;
        const common::Utf8Scan scan = common::scan_utf8(std::string_view(data, size));
        if (!scan.valid) return;
        from = regex_.first_match(data, size, scan, from);
        if (from == LineRegex::kNone) return;
        index_lines(data, size, scan.plain_breaks, lines_);
        regex_.matching_lines(data, size, lines_, scan, from, matched_);
        if (matched_.empty()) return;
        if (args_.context_lines > 0) offer_with_context(data, label);
        else
            for (std::size_t line : matched_)
                if (!offer(data, label, line, std::nullopt)) return;
    }

    // The walk stops once a record has been refused: the cap was passed.
    bool done() const { return seen_ > static_cast<long long>(matches_.size()); }

    Json result() const {
        Json out = Json::object();
        out["success"] = true;
        out["pattern"] = args_.pattern;
        out["matches"] = matches_;
        out["match_count"] = count_matches(matches_);
        out["total_results"] = seen_;
        bool truncated = seen_ > static_cast<long long>(matches_.size());
        out["truncated"] = truncated;
        if (truncated) {
            out["warning"] = "Results truncated: showing " + std::to_string(matches_.size()) + " of " +
                             std::to_string(seen_) + " matches (max_results=" + std::to_string(args_.max_results) + ")";
        }
        return out;
    }

private:
    // False when the record was refused by the cap, which ends this file's search.
    bool offer(const char* data, const std::string& label, std::size_t line, std::optional<bool> is_match) {
        if (seen_ >= args_.max_results) {
            ++seen_;
            return false;
        }
        ++seen_;
        const Line& l = lines_[line];
        Json record = Json::object();
        record["file"] = label;
        record["line"] = line + 1;
        record["content"] = common::cp_prefix(std::string_view(data + l.start, l.end - l.start), kContentLimit);
        if (is_match) record["is_match"] = *is_match;
        matches_.push_back(std::move(record));
        return true;
    }

    // Windows of context around each matching line, merged, each line once.
    void offer_with_context(const char* data, const std::string& label) {
        std::size_t count = lines_.size();
        std::size_t k =
            static_cast<std::size_t>(std::min<long long>(args_.context_lines, static_cast<long long>(count)));
        std::vector<char> is_match(count, 0);
        for (std::size_t m : matched_) is_match[m] = 1;
        std::size_t next = 0;
        for (std::size_t m : matched_) {
            std::size_t first = std::max(next, m >= k ? m - k : 0);
            std::size_t last = std::min(count - 1, m + k);
            for (std::size_t line = first; line <= last; ++line) {
                if (!offer(data, label, line, is_match[line] != 0)) return;
            }
            next = std::max(next, last + 1);
        }
    }

    const GrepArgs& args_;
    const LineRegex& regex_;
    FileBuffer buffer_;
    std::vector<Line> lines_;
    std::vector<std::size_t> matched_;
    Json matches_ = Json::array();
    long long seen_ = 0;
};

class GrepWalkVisitor : public WalkVisitor {
public:
    explicit GrepWalkVisitor(GrepRun& run) : run_(run) {}
    bool enter_folder() override { return true; }
    bool entry(const std::string& folder, int fd, const WalkEntry& e) override {
        if (e.kind != EntryKind::File) return true;
        run_.search_file(fd, e.name.c_str(), join_path(folder, e.name), false);
        return !run_.done();
    }

private:
    GrepRun& run_;
};

Json grep_directory(const GrepArgs& args, const std::string& folder, GrepRun& run) {
    if (args.recursive) {
        GrepWalkVisitor visitor(run);
        pruned_walk(folder, args.max_depth, visitor);
        return run.result();
    }
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure_record(errno_text(errno, folder), kPatternHint);
    std::vector<WalkEntry> files;
    std::vector<std::string> folders;
    if (!list_folder(fd, files, folders)) {
        ::close(fd);
        return failure_record("Cannot list the folder '" + folder + "'", kPatternHint);
    }
    for (const auto& entry : files) {
        if (entry.kind != EntryKind::File) continue;
        run.search_file(fd, entry.name.c_str(), join_path(folder, entry.name), false);
        if (run.done()) break;
    }
    ::close(fd);
    return run.result();
}

Json run_grep(const GrepArgs& args, const PathResolver& resolve) {
    std::string error;
    auto regex = LineRegex::compile(args.pattern, args.case_insensitive, &error);
    if (!regex) return failure_record(error, kPatternHint);
    GrepRun run(args, *regex);

    bool single_file = args.file_path && !args.file_path->empty();
    if (single_file) {
        std::string path = resolve(*args.file_path).string();
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            return failure_record("File not found: " + *args.file_path,
                                  "Check that the file path is correct and the file exists");
        }
        if (S_ISDIR(st.st_mode)) {
            return failure_record("Not a file: " + *args.file_path, "Use directory to search a folder");
        }
        run.search_file(AT_FDCWD, path.c_str(), *args.file_path, false);
        return run.result();
    }

    std::string folder = resolve(args.directory).string();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return failure_record("Directory not found: " + args.directory, kDirectoryHint);
    if (S_ISREG(st.st_mode)) {
        // A file named as the folder is searched as that file rather than yielding nothing.
        run.search_file(AT_FDCWD, folder.c_str(), args.directory, true);
        return run.result();
    }
    return grep_directory(args, folder, run);
}

}  // namespace

std::size_t count_matches(const Json& results) {
    std::size_t count = 0;
    for (const auto& record : results) {
        if (!record.contains("is_match")) ++count;
        else if (record["is_match"].is_boolean() && record["is_match"].get<bool>()) ++count;
    }
    return count;
}

Json grep(const GrepArgs& args, const PathResolver& resolve) {
    try {
        return run_grep(args, resolve);
    } catch (const std::exception& e) {
        return failure_record(e.what(), kPatternHint);
    }
}

}  // namespace vantu::search
