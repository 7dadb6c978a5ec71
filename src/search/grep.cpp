#include "search/grep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/search_budget.hpp"
#include "common/text_file.hpp"
#include "common/utf8.hpp"
#include "search/failure_record.hpp"
#include "search/file_buffer.hpp"
#include "search/held_bytes.hpp"
#include "search/line_regex.hpp"
#include "search/piece_lines.hpp"
#include "search/text_lines.hpp"

namespace vantu::search {

using common::Json;

namespace {

constexpr std::size_t kContentLimit = 200;  // code points of a line kept in a record
// Files up to this size are searched in one piece; larger ones are read in
// pieces (search/piece_lines.hpp), so memory does not grow with the file.
constexpr std::size_t kWholeFileBytes = 32u << 20;
const char* const kPatternHint = "Check that the pattern is a valid regular expression";
// What a record of three members takes beside its texts, charged to the bound
// on what one search's records may hold.
constexpr std::size_t kRecordBytes = 512;

using common::agreeing;
using common::count_lines;
using common::kGivenUpLimit;
using common::lines_text;

std::string errno_text(int err, const std::string& path) {
    return std::string(std::strerror(err)) + ": '" + path + "'";
}

class GrepRun {
public:
    GrepRun(const GrepArgs& args, const LineRegex& regex, common::SearchBudget& budget)
        : args_(args), regex_(regex), budget_(budget) {}

    // Searches one file; `label` is what its records carry in `file`.
    void search_file(int dir_fd, const char* name, const std::string& label, bool follow_links) {
        FileBuffer::Size file_size;
        const int fd = FileBuffer::open_regular(dir_fd, name, follow_links, file_size);
        if (fd < 0) return;
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        if (file_size.bytes > kWholeFileBytes) return search_large_file(fd, label, file_size.bytes);
        // A file that holds more than it reports (a /proc file reports 0) is
        // searched as a large one once it passes the bound.
        const FileBuffer::Outcome read = buffer_.read_open(fd, file_size, kWholeFileBytes, budget_);
        if (read == FileBuffer::Outcome::PastBound) return search_large_file(fd, label, file_size.bytes);
        if (read == FileBuffer::Outcome::Failed) return;
        const std::string_view text(buffer_.data(), buffer_.size());
        if (text.empty()) return;
        const std::size_t from = regex_.prefilter(text.data(), text.size());
        if (from == LineRegex::kNone) return;
        const common::Utf8Scan scan = common::scan_utf8(text);
        if (!scan.valid) return;
        LineSearch search(regex_, text, scan, from, budget_);
        if (args_.context_lines > 0) return offer_with_context(text, scan, search, label);
        for (;;) {
            const LineSearch::Step step = search.next();
            if (step == LineSearch::Step::End) return;
            if (step == LineSearch::Step::OutOfTime) return run_out(label, search.line().number(), text, search.line());
            if (step == LineSearch::Step::GivenUp) {
                if (give_up_line(label, search.line().number())) continue;
                return;
            }
            if (!offer(text, label, search.line(), std::nullopt)) return;
        }
    }

    // The walk stops once a record has been refused (the cap or the bound on what
    // records hold was passed), once too many lines were given up, or once the
    // time budget is spent.
    bool done() const { return stopped_at_ || ran_out_ || seen_ > static_cast<long long>(matches_.size()); }

    // The search folder itself could not be listed, for `error`.
    void folder_unlisted(int error) { unlisted_error_ = error; }

    // Once, at the end: the records move into the result.
    Json result() {
        const std::size_t kept = matches_.size();
        const std::size_t match_count = count_matches(matches_);
        Json out = Json::object();
        out["success"] = true;
        out["pattern"] = args_.pattern;
        out["matches"] = std::move(matches_);
        out["match_count"] = match_count;
        out["total_results"] = seen_;
        bool truncated = seen_ > static_cast<long long>(kept);
        out["truncated"] = truncated;
        std::string warning;
        if (truncated) {
            warning = "Results truncated: showing " + std::to_string(kept) + " of " + std::to_string(seen_) +
                      " matches (max_results=" + std::to_string(args_.max_results) + ")";
            if (held_.full()) {
                warning += "; their records reached " + HeldBytes::bound_text() + ", so the search stopped there";
            }
        }
        if (unlisted_error_ != 0) {
            if (!warning.empty()) warning += "; ";
            warning += unlisted_folder_warning(args_.directory, unlisted_error_);
        }
        if (!warning.empty()) out["warning"] = std::move(warning);
        if (given_up_ > 0) out["given_up_lines"] = given_up_;
        if (given_up_ > 0 || ran_out_) out["given_up_note"] = given_up_note();
        return out;
    }

private:
    // A line of a file: its label and number (from 1).
    struct Place {
        std::string file;
        std::size_t line;
    };

    // Where the time budget ran out: the file's label, the line (from 1) and how
    // many lines from there to the file's end were not searched.
    struct RunOut {
        std::string file;
        std::size_t line;
        long long lines;
        // `rest_unread`: the reading stopped before the end of a file that holds
        // more than the `reported` bytes its size tells; `reading`: the time ran
        // out while that file was read, not while it was searched.
        bool rest_unread = false;
        bool reading = false;
        std::size_t reported = 0;
    };

    std::string given_up_note() const {
        const long long costly = given_up_ - (ran_out_ ? ran_out_->lines : 0);
        const std::string skipped = "The pattern was too costly on " + lines_text(costly) + ", which " +
                                    agreeing(costly, "was", "were") + " skipped";
        if (!ran_out_) {
            std::string note = skipped + "; simplify it (avoid nested repetition such as (a+)+)";
            if (stopped_at_) {
                note += ". The search stopped after line " + std::to_string(stopped_at_->line) + " of " +
                        stopped_at_->file + ", so later lines and files were not searched";
            }
            return note;
        }
        std::string note;
        if (costly > 0) note = skipped + ". ";
        const std::string larger =
            "holds more than the " + std::to_string(ran_out_->reported) + " bytes its size tells";
        if (ran_out_->reading) {
            return note + "The search ran out of time reading line " + std::to_string(ran_out_->line) + " of " +
                   ran_out_->file + ", a file that " + larger +
                   ": the rest of that file was not read, and no later file was searched";
        }
        const std::string skipped_lines =
            ran_out_->rest_unread
                ? lines_text(ran_out_->lines) + " read from there " + agreeing(ran_out_->lines, "was", "were") +
                      " skipped, the rest of that file (which " + larger + ") was not read,"
                : lines_text(ran_out_->lines) + " from there to the end of that file " +
                      agreeing(ran_out_->lines, "was", "were") + " skipped,";
        return note + "The search ran out of time at line " + std::to_string(ran_out_->line) + " of " + ran_out_->file +
               ": the " + skipped_lines +
               " and no later file was searched; simplify the pattern (avoid nested repetition such as (a+)+)";
    }

    // The budget was spent before the rest of a file that holds more than its
    // `reported` size was read, at line `number` (from 0).
    void cut_short(const std::string& label, std::size_t number, std::size_t reported) {
        if (!ran_out_) ran_out_ = RunOut{label, number + 1, 0, true, true, reported};
        ran_out_->rest_unread = true;
        ran_out_->reported = reported;
    }

    // The budget ran out at line `number` (from 0) of the file: its lines from
    // `rest` on are given up.
    void run_out(const std::string& label, std::size_t number, std::string_view text, const LineCursor& rest) {
        const auto lines = static_cast<long long>(count_lines(text.substr(rest.line().start)));
        ran_out_ = RunOut{label, number + 1, lines};
        given_up_ += lines;
    }

    // ---- Large files, read in pieces ----

    // A record a large file will give, found by line number in a first pass; its
    // content is read in a second.
    struct Wanted {
        std::size_t line;
        std::optional<bool> is_match;
        std::string content;
    };

    // The records of a large file are held until it has decoded to its end (a file
    // that does not decode gives none), and their contents are read only then.
    void search_large_file(int fd, const std::string& label, std::size_t reported) {
        const long long room = std::max(0LL, args_.max_results - seen_);
        const bool context = args_.context_lines > 0;
        const std::size_t k = context ? static_cast<std::size_t>(args_.context_lines) : 0;
        std::vector<Wanted> wanted;
        bool refused = false;
        std::size_t next = 0;         // the first line no record has covered
        std::size_t after_until = 0;  // context after the last match reaches here
        bool after_open = false;
        // A record's content is counted as kContentLimit bytes when it is wanted
        // (a byte for each code point it may keep), and by the bytes it takes
        // past that once read.
        auto want = [&](std::size_t line, std::optional<bool> is_match) {
            if (refused) return;
            if (static_cast<long long>(wanted.size()) >= room || !held_.hold_entry(label.size() + kContentLimit)) {
                refused = true;
                return;
            }
            wanted.push_back({line, is_match, {}});
            next = line + 1;
        };
        // Context lines after the last match, up to `last` (lines that exist).
        auto flush_after = [&](std::size_t last) {
            if (!after_open) return;
            for (std::size_t l = next; l <= std::min(after_until, last) && !refused; ++l) want(l, false);
            if (next > after_until) after_open = false;
        };
        auto on_match = [&](std::size_t m) {
            if (!context) return want(m, std::nullopt);
            if (m > 0) flush_after(m - 1);
            for (std::size_t l = std::max(next, m >= k ? m - k : 0); l < m && !refused; ++l) want(l, false);
            want(m, true);
            after_until = m + k < m ? SIZE_MAX : m + k;
            after_open = true;
        };
        const LinesTaker search = [&](std::string_view text, std::size_t first_line, std::size_t count) {
            if (ran_out_) {
                // The budget ran out in an earlier run of this file: its lines are given up.
                ran_out_->lines += static_cast<long long>(count);
                given_up_ += static_cast<long long>(count);
                return true;
            }
            if (refused || stopped_at_) return true;  // the rest is only checked
            const std::size_t from = regex_.prefilter(text.data(), text.size());
            if (from != LineRegex::kNone) {
                LineSearch search(regex_, text, common::scan_utf8(text), from, budget_);
                for (LineSearch::Step step; !refused && (step = search.next()) != LineSearch::Step::End;) {
                    if (step == LineSearch::Step::Match) {
                        on_match(first_line + search.line().number());
                    } else if (step == LineSearch::Step::OutOfTime) {
                        const std::size_t at = first_line + search.line().number();
                        if (at > 0) flush_after(at - 1);
                        run_out(label, at, text, search.line());
                        return true;
                    } else if (!give_up_line(label, first_line + search.line().number())) {
                        return true;
                    }
                }
            }
            if (count > 0) flush_after(first_line + count - 1);
            return true;
        };
        const PieceWalk first = walk_lines(fd, reported, SIZE_MAX, budget_, search);
        if (first.end == PieceWalk::End::OutOfTime) cut_short(label, first.line, reported);
        const bool decoded = first.end != PieceWalk::End::Failed;
        if (!decoded || wanted.empty()) {
            if (decoded && refused) ++seen_;
            return;
        }
        // The second pass reads no further than the first did.
        std::size_t index = 0;
        walk_lines(
            fd, SIZE_MAX, first.bytes, budget_, [&](std::string_view text, std::size_t first_line, std::size_t count) {
                if (wanted[index].line >= first_line + count) return true;
                LineCursor cursor(text, common::scan_utf8(text).plain_breaks);
                while (index < wanted.size() && wanted[index].line < first_line + count) {
                    while (cursor.number() < wanted[index].line - first_line) cursor.next();
                    const Line l = cursor.line();
                    std::string content = common::cp_prefix(text.substr(l.start, l.end - l.start), kContentLimit);
                    if (!held_.hold(content.size() - std::min(content.size(), kContentLimit))) {
                        // This record and those after it are refused.
                        wanted.resize(index);
                        refused = true;
                        return false;
                    }
                    wanted[index].content = std::move(content);
                    ++index;
                }
                return index < wanted.size();
            });
        for (Wanted& w : wanted) {
            ++seen_;
            Json record = Json::object();
            record["file"] = label;
            record["line"] = w.line + 1;
            record["content"] = std::move(w.content);
            if (w.is_match) record["is_match"] = *w.is_match;
            matches_.push_back(std::move(record));
        }
        if (refused) ++seen_;
    }

    // Gives up line `number` (from 0) of the file; false when the search must
    // stop there: too many lines given up.
    bool give_up_line(const std::string& label, std::size_t number) {
        if (++given_up_ >= kGivenUpLimit) stopped_at_ = Place{label, number + 1};
        return !stopped_at_;
    }

    // False when the record was refused by the cap or the bound on what records
    // hold, which ends this file's search.
    bool offer(std::string_view text, const std::string& label, const LineCursor& line, std::optional<bool> is_match) {
        if (seen_ >= args_.max_results) {
            ++seen_;
            return false;
        }
        const Line l = line.line();
        std::string content = common::cp_prefix(text.substr(l.start, l.end - l.start), kContentLimit);
        if (!held_.hold_entry(label.size() + content.size())) {
            ++seen_;
            return false;
        }
        ++seen_;
        Json record = Json::object();
        record["file"] = label;
        record["line"] = line.number() + 1;
        record["content"] = std::move(content);
        if (is_match) record["is_match"] = *is_match;
        matches_.push_back(std::move(record));
        return true;
    }

    // Windows of context around each matching line, merged, each line once. A
    // second cursor trails the search: the first line not offered yet.
    void offer_with_context(std::string_view text, const common::Utf8Scan& scan, LineSearch& search,
                            const std::string& label) {
        const auto k = static_cast<std::size_t>(args_.context_lines);
        LineCursor pending(text, scan.plain_breaks);
        std::optional<std::size_t> after_until;  // the context after the last match reaches this line
        auto offer_after = [&](std::size_t before) {
            for (; after_until && !pending.at_end() && pending.number() < before && pending.number() <= *after_until;
                 pending.next()) {
                if (!offer(text, label, pending, false)) return false;
            }
            return true;
        };
        for (;;) {
            const LineSearch::Step step = search.next();
            if (step == LineSearch::Step::End) break;
            if (step == LineSearch::Step::OutOfTime) {
                // Context after the last match reaches no line that was not searched.
                const std::size_t at = search.line().number();
                run_out(label, at, text, search.line());
                offer_after(at);
                return;
            }
            if (step == LineSearch::Step::GivenUp) {
                if (give_up_line(label, search.line().number())) continue;
                return;
            }
            const std::size_t m = search.line().number();
            if (!offer_after(m)) return;
            while (pending.number() + k < m) pending.next();
            for (; pending.number() < m; pending.next()) {
                if (!offer(text, label, pending, false)) return;
            }
            if (!offer(text, label, pending, true)) return;
            pending.next();
            after_until = m + std::min(k, SIZE_MAX - m);
        }
        offer_after(SIZE_MAX);
    }

    const GrepArgs& args_;
    const LineRegex& regex_;
    common::SearchBudget& budget_;
    FileBuffer buffer_;
    Json matches_ = Json::array();
    long long seen_ = 0;
    long long given_up_ = 0;
    std::optional<Place> stopped_at_;  // the line given up last when too many were
    HeldBytes held_{kRecordBytes};     // what the records hold
    int unlisted_error_ = 0;           // the errno of listing the search folder, when that failed
    std::optional<RunOut> ran_out_;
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
        if (const int error = pruned_walk(folder, args.max_depth, visitor)) run.folder_unlisted(error);
        return run.result();
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure_record(errno_text(errno, folder), kPatternHint);
    // The folder's files are searched as they are listed.
    FolderReader reader(fd);
    WalkEntry entry;
    while (reader.next(entry)) {
        check_search_interrupt();
        if (entry.kind != EntryKind::File) continue;
        run.search_file(reader.fd(), entry.name.c_str(), join_path(folder, entry.name), false);
        if (run.done()) return run.result();
    }
    if (!reader.opened() || reader.failed())
        return failure_record("Cannot list the folder '" + folder + "'", kPatternHint);
    return run.result();
}

Json run_grep(const GrepArgs& args, const PathResolver& resolve, common::SearchBudget& budget) {
    std::string error;
    auto regex = LineRegex::compile(args.pattern, args.case_insensitive, &error);
    if (!regex) return failure_record(error, kPatternHint);
    GrepRun run(args, *regex, budget);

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
    common::SearchBudget budget;
    return grep(args, resolve, budget);
}

Json grep(const GrepArgs& args, const PathResolver& resolve, common::SearchBudget& budget) {
    try {
        return run_grep(args, resolve, budget);
    } catch (const std::exception& e) {
        return failure_record(e.what(), kPatternHint);
    }
}

}  // namespace vantu::search
