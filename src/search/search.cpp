#include "search/search.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/interrupt.hpp"
#include "common/utf8.hpp"
#include "tools/state.hpp"
#include "tools/tools.hpp"

namespace vantu::search {

using common::Json;

namespace {

constexpr std::size_t CONTENT_LIMIT = 200;   // code points of a line kept in a record
const char* const PATTERN_HINT = "Check that the pattern is a valid regular expression";
const char* const GLOB_HINT = "Check that the glob pattern is valid (e.g., '*.py', '**/*.js')";
const char* const DIRECTORY_HINT = "Check that the directory path is correct";

Json failure(const std::string& error, const std::string& hint) {
    Json result = Json::object();
    result["success"] = false;
    result["error"] = error;
    result["hint"] = hint;
    return result;
}

std::string errno_text(int err, const std::string& path) {
    return std::string(std::strerror(err)) + ": '" + path + "'";
}

std::string join_path(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

// ---------------------------------------------------------------------------
// Text scanning: strict UTF-8 and the kinds of line breaks a text holds.

struct TextScan {
    bool valid = true;
    bool plain_breaks = true;   // only LF and CR LF end lines
    bool record_separators = false;   // FS, GS or RS, which the regex engine does not see as line ends
};

// Bytes m < b < n within an ASCII word (bit-twiddling "hasbetween").
inline std::uint64_t has_between(std::uint64_t x, std::uint64_t m, std::uint64_t n) {
    constexpr std::uint64_t ones = ~0ULL / 255;
    return ((ones * (127 + n) - (x & ones * 127)) & ~x & ((x & ones * 127) + ones * (127 - m))) & (ones * 128);
}

inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

TextScan scan_text(const char* data, std::size_t size) {
    TextScan scan;
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < size) {
        if (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            if ((word & 0x8080808080808080ULL) == 0 && !has_between(word, 0x0A, 0x0E) && !has_between(word, 0x1B, 0x1F)) {
                i += 8;
                continue;
            }
        }
        unsigned char c = s[i];
        if (c < 0x80) {
            if (c == 0x0B || c == 0x0C) scan.plain_breaks = false;
            if (c == 0x0D && (i + 1 >= size || s[i + 1] != '\n')) scan.plain_breaks = false;
            if (c >= 0x1C && c <= 0x1E) scan.plain_breaks = false, scan.record_separators = true;
            ++i;
            continue;
        }
        std::size_t need;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) need = 2, lo = 0xA0;
        else if (c == 0xED) need = 2, hi = 0x9F;
        else if (c >= 0xE1 && c <= 0xEF) need = 2;
        else if (c == 0xF0) need = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) need = 3, hi = 0x8F;
        else return TextScan{false, false, false};
        if (i + need >= size) return TextScan{false, false, false};
        if (s[i + 1] < lo || s[i + 1] > hi) return TextScan{false, false, false};
        for (std::size_t k = 2; k <= need; ++k) {
            if (!is_continuation(s[i + k])) return TextScan{false, false, false};
        }
        if (c == 0xC2 && s[i + 1] == 0x85) scan.plain_breaks = false;                                  // NEL
        if (c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) scan.plain_breaks = false;   // LS, PS
        i += need + 1;
    }
    return scan;
}

struct Line {
    std::size_t start;
    std::size_t end;   // the line's text ends here; its break follows
};

// Length of the line break starting at i, or 0 when none starts there.
std::size_t break_length(const unsigned char* s, std::size_t i, std::size_t size) {
    unsigned char c = s[i];
    if (c == '\r') return (i + 1 < size && s[i + 1] == '\n') ? 2 : 1;
    if (c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) return 1;
    if (c == 0xC2 && i + 1 < size && s[i + 1] == 0x85) return 2;
    if (c == 0xE2 && i + 2 < size && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) return 3;
    return 0;
}

// Lines split at every line break; a break at the very end opens no further line.
void index_lines(const char* data, std::size_t size, bool plain_breaks, std::vector<Line>& lines) {
    lines.clear();
    if (plain_breaks) {
        std::size_t pos = 0;
        while (pos < size) {
            const void* nl = std::memchr(data + pos, '\n', size - pos);
            std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : size;
            std::size_t text_end = (end > pos && data[end - 1] == '\r' && nl) ? end - 1 : end;
            lines.push_back({pos, text_end});
            pos = end + 1;
        }
        return;
    }
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    std::size_t start = 0;
    for (std::size_t i = 0; i < size;) {
        std::size_t len = break_length(s, i, size);
        if (len == 0) {
            ++i;
            continue;
        }
        lines.push_back({start, i});
        i += len;
        start = i;
    }
    if (start < size) lines.push_back({start, size});
}

// ---------------------------------------------------------------------------
// The regular expression of one grep call.

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextDeleter {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};
struct JitStackDeleter {
    void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); }
};
struct CompileContextDeleter {
    void operator()(pcre2_compile_context* context) const { pcre2_compile_context_free(context); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;

// A pattern that holds no regex syntax and no line break is found with memmem.
bool is_plain_literal(std::string_view pattern) {
    if (pattern.empty()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(pattern[i]);
        if (c < 0x20 || std::strchr("\\^$.|?*+()[]{}", c) != nullptr) return false;
        if (c == 0xC2 || c == 0xE2) {
            std::string_view rest = pattern.substr(i);
            if (rest.starts_with("\xC2\x85") || rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return false;
        }
    }
    return true;
}

// Whether searching the whole text at once can stand in for searching line by
// line: true when every construct's meaning inside one line is the same in the
// whole text. Lookaround, atomic groups, possessive repeats, verbs, inline
// options and subject anchors can see or eat past a line's end, so patterns
// with them (or anything that looks like them) are searched line by line.
bool whole_text_search_is_exact(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        if (c == '\\') {
            if (next != '\0' && std::strchr("AzZGKQEgk", next) != nullptr) return false;
            ++i;
            continue;
        }
        if (c == '(' && (next == '?' || next == '*')) return false;
        if ((c == '*' || c == '+' || c == '?' || c == '}') && next == '+') return false;
    }
    return true;
}

bool uses_line_anchors(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            ++i;
            continue;
        }
        if (pattern[i] == '^' || pattern[i] == '$') return true;
    }
    return false;
}

std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    return n < 0 ? "regular expression error " + std::to_string(code) : std::string(reinterpret_cast<char*>(buffer), n);
}

class LineRegex {
public:
    // Null with the engine's description of the fault when the pattern does not compile.
    static std::unique_ptr<LineRegex> compile(const std::string& pattern, bool caseless, std::string* error) {
        auto regex = std::unique_ptr<LineRegex>(new LineRegex);
        uint32_t options = PCRE2_UTF | PCRE2_UCP | (caseless ? PCRE2_CASELESS : 0);
        int code = 0;
        PCRE2_SIZE offset = 0;
        regex->line_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &code, &offset, nullptr));
        if (!regex->line_) {
            *error = pcre2_message(code) + " at position " + std::to_string(offset);
            return nullptr;
        }
        regex->line_jit_ = pcre2_jit_compile(regex->line_.get(), PCRE2_JIT_COMPLETE) == 0;
        if (!caseless && is_plain_literal(pattern)) regex->literal_ = pattern;

        if (regex->literal_.empty() && whole_text_search_is_exact(pattern)) {
            std::unique_ptr<pcre2_compile_context, CompileContextDeleter> context(pcre2_compile_context_create(nullptr));
            pcre2_set_newline(context.get(), PCRE2_NEWLINE_ANY);
            regex->text_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                             options | PCRE2_MULTILINE, &code, &offset, context.get()));
            if (regex->text_) regex->text_jit_ = pcre2_jit_compile(regex->text_.get(), PCRE2_JIT_COMPLETE) == 0;
            regex->anchors_ = uses_line_anchors(pattern);
            if (!caseless) regex->required_byte_ = required_byte(regex->text_.get());
        }
        regex->match_data_.reset(pcre2_match_data_create(1, nullptr));
        regex->match_context_.reset(pcre2_match_context_create(nullptr));
        regex->jit_stack_.reset(pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr));
        if (regex->jit_stack_) pcre2_jit_stack_assign(regex->match_context_.get(), nullptr, regex->jit_stack_.get());
        return regex;
    }

    static constexpr std::size_t NONE = std::string::npos;

    // A byte-level test, before the text is decoded: NONE when no line can match,
    // else the offset from which to look for matches.
    std::size_t prefilter(const char* data, std::size_t size) const {
        if (!literal_.empty()) {
            const void* hit = memmem(data, size, literal_.data(), literal_.size());
            return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data) : NONE;
        }
        if (required_byte_ >= 0 && std::memchr(data, required_byte_, size) == nullptr) return NONE;
        return 0;
    }

    // On valid UTF-8, before the lines are indexed: NONE when the whole-text search
    // finds nothing from `from` on, else where to start.
    std::size_t first_match(const char* data, std::size_t size, const TextScan& scan, std::size_t from) const {
        if (!literal_.empty() || !searches_whole_text(scan)) return from;
        int rc = run(text_.get(), text_jit_, data, size, from);
        if (rc == PCRE2_ERROR_NOMATCH) return NONE;
        if (rc < 0) return from;   // a resource limit: the line-by-line pass decides
        return pcre2_get_ovector_pointer(match_data_.get())[0];
    }

    // Indexes (into `lines`) of the lines that match, in order, looking from the
    // offset `from` on. `data` is valid UTF-8.
    void matching_lines(const char* data, std::size_t size, const std::vector<Line>& lines, const TextScan& scan,
                        std::size_t from, std::vector<std::size_t>& out) const {
        out.clear();
        std::size_t first_line = line_at(lines, 0, from);
        if (!literal_.empty()) return literal_lines(data, size, lines, first_line, out);
        if (searches_whole_text(scan)) return whole_text_lines(data, size, lines, first_line, out);
        for (std::size_t i = first_line; i < lines.size(); ++i) {
            if (line_matches(data + lines[i].start, lines[i].end - lines[i].start)) out.push_back(i);
        }
    }

private:
    LineRegex() = default;

    static int required_byte(const pcre2_code* code) {
        if (!code) return -1;
        uint32_t type = 0, unit = 0;
        if (pcre2_pattern_info(code, PCRE2_INFO_LASTCODETYPE, &type) == 0 && type == 1 &&
            pcre2_pattern_info(code, PCRE2_INFO_LASTCODEUNIT, &unit) == 0) {
            return static_cast<int>(unit);
        }
        if (pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODETYPE, &type) == 0 && type == 1 &&
            pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODEUNIT, &unit) == 0) {
            return static_cast<int>(unit);
        }
        return -1;
    }

    int run(const pcre2_code* code, bool jit, const char* subject, std::size_t size, std::size_t start) const {
        auto s = reinterpret_cast<PCRE2_SPTR>(subject);
        if (jit) return pcre2_jit_match(code, s, size, start, 0, match_data_.get(), match_context_.get());
        return pcre2_match(code, s, size, start, PCRE2_NO_UTF_CHECK, match_data_.get(), match_context_.get());
    }

    // Line anchors differ in the whole text where FS, GS or RS end lines.
    bool searches_whole_text(const TextScan& scan) const { return text_ && !(anchors_ && scan.record_separators); }

    bool line_matches(const char* line, std::size_t size) const {
        return run(line_.get(), line_jit_, line, size, 0) >= 0;
    }

    // First line whose end is at or after `pos`, from `from` on.
    static std::size_t line_at(const std::vector<Line>& lines, std::size_t from, std::size_t pos) {
        while (from < lines.size() && lines[from].end < pos) ++from;
        return from;
    }

    void literal_lines(const char* data, std::size_t size, const std::vector<Line>& lines, std::size_t line,
                       std::vector<std::size_t>& out) const {
        std::size_t pos = line < lines.size() ? lines[line].start : size;
        while (pos < size) {
            const void* hit = memmem(data + pos, size - pos, literal_.data(), literal_.size());
            if (!hit) break;
            line = line_at(lines, line, static_cast<std::size_t>(static_cast<const char*>(hit) - data));
            if (line >= lines.size()) break;
            out.push_back(line);
            pos = lines[line].end;
            ++line;
        }
    }

    // The whole-text expression finds where a match may start; the line it starts
    // in is then tested alone, since a match in the whole text may span lines.
    void whole_text_lines(const char* data, std::size_t size, const std::vector<Line>& lines, std::size_t line,
                          std::vector<std::size_t>& out) const {
        while (line < lines.size()) {
            int rc = run(text_.get(), text_jit_, data, size, lines[line].start);
            if (rc == PCRE2_ERROR_NOMATCH) break;
            if (rc < 0) {
                // A resource limit of the whole-text search: test the rest line by line.
                for (; line < lines.size(); ++line) {
                    if (line_matches(data + lines[line].start, lines[line].end - lines[line].start)) out.push_back(line);
                }
                break;
            }
            std::size_t at = pcre2_get_ovector_pointer(match_data_.get())[0];
            line = line_at(lines, line, at);
            if (line >= lines.size()) break;
            if (line_matches(data + lines[line].start, lines[line].end - lines[line].start)) out.push_back(line);
            ++line;
        }
    }

    CodePtr line_;
    CodePtr text_;
    bool line_jit_ = false;
    bool text_jit_ = false;
    bool anchors_ = false;
    int required_byte_ = -1;
    std::string literal_;
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> match_data_;
    std::unique_ptr<pcre2_match_context, MatchContextDeleter> match_context_;
    std::unique_ptr<pcre2_jit_stack, JitStackDeleter> jit_stack_;
};

// ---------------------------------------------------------------------------
// Reading files whole into one reused buffer.

class FileBuffer {
public:
    // Reads a regular file that is not a symbolic link; false when it is anything
    // else or cannot be read.
    bool read(int dir_fd, const char* name, bool follow_links) {
        int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
        int fd = ::openat(dir_fd, name, flags);
        if (fd < 0) return false;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return false;
        }
        size_ = 0;
        auto expected = static_cast<std::size_t>(st.st_size);
        reserve(expected + 1);
        // A file that reports its size is read in one call; the extra read for the
        // end of file would cost a system call per file on large trees.
        while (expected == 0 || size_ < expected) {
            if (size_ == capacity_) reserve(capacity_ * 2);
            ssize_t n = ::read(fd, data_.get() + size_, capacity_ - size_);
            if (n > 0) {
                size_ += static_cast<std::size_t>(n);
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                ::close(fd);
                return false;
            }
        }
        ::close(fd);
        return true;
    }
    const char* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    void reserve(std::size_t wanted) {
        if (wanted <= capacity_) return;
        std::size_t capacity = std::max<std::size_t>(wanted, 64 * 1024);
        auto bigger = std::unique_ptr<char[]>(new char[capacity]);
        if (size_) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = capacity;
    }
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------
// The pruned directory walk: depth-first, each folder's own entries before its
// sub-folders, file-system order, excluded names and folder links never entered,
// each folder visited once.

enum class EntryKind { File, Link, Other };

struct WalkEntry {
    std::string name;
    EntryKind kind;
};

// Lists a folder; false when it cannot be listed.
bool list_folder(int fd, std::vector<WalkEntry>& files, std::vector<std::string>& folders) {
    int dup_fd = ::dup(fd);
    if (dup_fd < 0) return false;
    DIR* dir = ::fdopendir(dup_fd);
    if (!dir) {
        ::close(dup_fd);
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
        }
        if (type == DT_DIR) folders.emplace_back(name);
        else files.push_back({name, type == DT_REG ? EntryKind::File : type == DT_LNK ? EntryKind::Link : EntryKind::Other});
    }
    ::closedir(dir);
    return ok;
}

// Visitor: bool enter_folder() before each folder (false ends the walk);
// bool entry(const std::string& folder, int folder_fd, const WalkEntry&) per
// non-folder entry (false ends the walk).
// A walk over a large tree can take long: the user's Ctrl+C ends it at the next
// folder or file (only on the conversation's thread; a worker's walk runs on).
void check_walk_interrupt() {
    if (common::on_interrupt_thread()) common::check_interrupt();
}

template <class Visitor>
void pruned_walk(const std::string& root, long long max_depth, Visitor& visitor) {
    struct Pending {
        std::string path;
        long long depth;
    };
    std::vector<Pending> stack{{root, 0}};
    std::set<std::pair<dev_t, ino_t>> visited;
    std::vector<WalkEntry> files;
    std::vector<std::string> folders;
    while (!stack.empty()) {
        Pending folder = std::move(stack.back());
        stack.pop_back();
        check_walk_interrupt();
        if (!visitor.enter_folder()) return;
        if (folder.depth > max_depth) continue;
        int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder.depth == 0 ? 0 : O_NOFOLLOW);
        int fd = ::open(folder.path.c_str(), flags);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !visited.insert({st.st_dev, st.st_ino}).second) {
            ::close(fd);
            continue;
        }
        files.clear();
        folders.clear();
        if (!list_folder(fd, files, folders)) {
            ::close(fd);
            continue;
        }
        for (const auto& entry : files) {
            if (common::on_interrupt_thread() && common::interrupt_pending()) {
                ::close(fd);
                check_walk_interrupt();
            }
            if (!visitor.entry(folder.path, fd, entry)) {
                ::close(fd);
                return;
            }
        }
        ::close(fd);
        if (folder.depth + 1 > max_depth) continue;
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            if (!is_excluded_dir(*it)) stack.push_back({join_path(folder.path, *it), folder.depth + 1});
        }
    }
}

// ---------------------------------------------------------------------------
// grep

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
        if (from == LineRegex::NONE) return;
        TextScan scan = scan_text(data, size);
        if (!scan.valid) return;
        from = regex_.first_match(data, size, scan, from);
        if (from == LineRegex::NONE) return;
        index_lines(data, size, scan.plain_breaks, lines_);
        regex_.matching_lines(data, size, lines_, scan, from, matched_);
        if (matched_.empty()) return;
        if (args_.context_lines > 0) offer_with_context(data, label);
        else for (std::size_t line : matched_) if (!offer(data, label, line, std::nullopt)) return;
    }

    // The walk stops once a record has been refused: the cap was passed.
    bool done() const { return seen_ > static_cast<long long>(matches_.size()); }

    Json result() const {
        Json out = Json::object();
        out["success"] = true;
        out["pattern"] = args_.pattern;
        out["matches"] = matches_;
        out["match_count"] = _count_matches(matches_);
        out["total_results"] = seen_;
        bool truncated = seen_ > static_cast<long long>(matches_.size());
        out["truncated"] = truncated;
        if (truncated) {
            out["warning"] = "Results truncated: showing " + std::to_string(matches_.size()) + " of " + std::to_string(seen_) +
                             " matches (max_results=" + std::to_string(args_.max_results) + ")";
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
        record["content"] = common::cp_prefix(std::string_view(data + l.start, l.end - l.start), CONTENT_LIMIT);
        if (is_match) record["is_match"] = *is_match;
        matches_.push_back(std::move(record));
        return true;
    }

    // Windows of context around each matching line, merged, each line once.
    void offer_with_context(const char* data, const std::string& label) {
        std::size_t count = lines_.size();
        std::size_t k = static_cast<std::size_t>(std::min<long long>(args_.context_lines, static_cast<long long>(count)));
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

struct GrepWalkVisitor {
    GrepRun& run;
    bool enter_folder() { return true; }
    bool entry(const std::string& folder, int fd, const WalkEntry& e) {
        if (e.kind != EntryKind::File) return true;
        run.search_file(fd, e.name.c_str(), join_path(folder, e.name), false);
        return !run.done();
    }
};

Json grep_directory(const GrepArgs& args, const std::string& folder, GrepRun& run) {
    if (args.recursive) {
        GrepWalkVisitor visitor{run};
        pruned_walk(folder, args.max_depth, visitor);
        return run.result();
    }
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure(errno_text(errno, folder), PATTERN_HINT);
    std::vector<WalkEntry> files;
    std::vector<std::string> folders;
    if (!list_folder(fd, files, folders)) {
        ::close(fd);
        return failure("Cannot list the folder '" + folder + "'", PATTERN_HINT);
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
    if (!regex) return failure(error, PATTERN_HINT);
    GrepRun run(args, *regex);

    bool single_file = args.file_path && !args.file_path->empty();
    if (single_file) {
        std::string path = resolve(*args.file_path).string();
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            return failure("File not found: " + *args.file_path, "Check that the file path is correct and the file exists");
        }
        if (S_ISDIR(st.st_mode)) {
            return failure("Not a file: " + *args.file_path, "Use directory to search a folder");
        }
        run.search_file(AT_FDCWD, path.c_str(), *args.file_path, false);
        return run.result();
    }

    std::string folder = resolve(args.directory).string();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return failure("Directory not found: " + args.directory, DIRECTORY_HINT);
    if (S_ISREG(st.st_mode)) {
        // A file named as the folder is searched as that file rather than yielding nothing.
        run.search_file(AT_FDCWD, folder.c_str(), args.directory, true);
        return run.result();
    }
    return grep_directory(args, folder, run);
}

// ---------------------------------------------------------------------------
// Glob patterns over code points: "*", "?", "[...]" and "[!...]" within one name.

// Bytes that do not form valid UTF-8 each stand for one character of their own.
std::u32string decode_name(std::string_view name) {
    std::u32string out;
    out.reserve(name.size());
    const auto* s = reinterpret_cast<const unsigned char*>(name.data());
    std::size_t i = 0, n = name.size();
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        std::size_t need = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
        char32_t cp = need == 1 ? c & 0x1F : need == 2 ? c & 0x0F : c & 0x07;
        bool ok = need > 0 && i + need < n;
        for (std::size_t k = 1; ok && k <= need; ++k) {
            if (i + k >= n || !is_continuation(s[i + k])) ok = false;
            else cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (ok) {
            char32_t min = need == 1 ? 0x80 : need == 2 ? 0x800 : 0x10000;
            ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.push_back(cp);
            i += need + 1;
        } else {
            out.push_back(0xDC00 + c);
            ++i;
        }
    }
    return out;
}

class NameMatcher {
public:
    explicit NameMatcher(std::string_view component) { compile(decode_name(component)); }

    bool matches(std::string_view name) const {
        if (ascii_ && is_ascii(name)) {
            thread_local std::u32string buffer;
            buffer.assign(name.begin(), name.end());
            return match(buffer);
        }
        return match(decode_name(name));
    }

private:
    enum class Kind { Char, Any, Star, Set };
    struct Token {
        Kind kind = Kind::Char;
        char32_t c = 0;
        bool negate = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };
    static Token token(Kind kind, char32_t c = 0) {
        Token t;
        t.kind = kind;
        t.c = c;
        return t;
    }

    static bool is_ascii(std::string_view s) {
        for (unsigned char c : s) if (c >= 0x80) return false;
        return true;
    }

    void compile(const std::u32string& p) {
        for (char32_t c : p) ascii_ = ascii_ && c < 0x80;
        std::size_t i = 0, n = p.size();
        while (i < n) {
            char32_t c = p[i];
            if (c == U'*') {
                if (tokens_.empty() || tokens_.back().kind != Kind::Star) tokens_.push_back(token(Kind::Star));
                ++i;
            } else if (c == U'?') {
                tokens_.push_back(token(Kind::Any));
                ++i;
            } else if (c == U'[') {
                std::size_t j = i + 1;
                if (j < n && p[j] == U'!') ++j;
                if (j < n && p[j] == U']') ++j;
                while (j < n && p[j] != U']') ++j;
                if (j >= n) {   // no closing bracket: "[" stands for itself
                    tokens_.push_back(token(Kind::Char, c));
                    ++i;
                    continue;
                }
                tokens_.push_back(parse_set(p.substr(i + 1, j - i - 1)));
                i = j + 1;
            } else {
                tokens_.push_back(token(Kind::Char, c));
                ++i;
            }
        }
    }

    static Token parse_set(std::u32string_view inside) {
        Token set = token(Kind::Set);
        std::size_t i = 0;
        if (!inside.empty() && inside[0] == U'!') {
            set.negate = true;
            i = 1;
        }
        while (i < inside.size()) {
            char32_t lo = inside[i];
            // "a-z" is a range; a hyphen with nothing after it stands for itself.
            if (i + 2 < inside.size() && inside[i + 1] == U'-') {
                char32_t hi = inside[i + 2];
                if (lo <= hi) set.ranges.push_back({lo, hi});
                i += 3;
            } else {
                set.ranges.push_back({lo, lo});
                ++i;
            }
        }
        return set;
    }

    static bool token_matches(const Token& t, char32_t c) {
        switch (t.kind) {
            case Kind::Char: return t.c == c;
            case Kind::Any: return true;
            case Kind::Set: {
                bool in = false;
                for (const auto& [lo, hi] : t.ranges) in = in || (c >= lo && c <= hi);
                return in != t.negate;
            }
            case Kind::Star: return false;
        }
        return false;
    }

    // One star at a time is enough to backtrack to, as every other token takes one character.
    bool match(const std::u32string& s) const {
        std::size_t t = 0, i = 0, star = std::string::npos, mark = 0;
        while (i < s.size()) {
            if (t < tokens_.size() && tokens_[t].kind == Kind::Star) {
                star = t++;
                mark = i;
            } else if (t < tokens_.size() && token_matches(tokens_[t], s[i])) {
                ++t;
                ++i;
            } else if (star != std::string::npos) {
                t = star + 1;
                i = ++mark;
            } else {
                return false;
            }
        }
        while (t < tokens_.size() && tokens_[t].kind == Kind::Star) ++t;
        return t == tokens_.size();
    }

    std::vector<Token> tokens_;
    bool ascii_ = true;
};

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t slash = path.find('/', i);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(i, slash - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = slash + 1;
    }
    return parts;
}

// A path pattern matched against a file's path from the right: "**" spans zero or
// more folders; a pattern beginning with "/" must match the whole path.
class PathPattern {
public:
    explicit PathPattern(std::string_view pattern) {
        absolute_ = !pattern.empty() && pattern.front() == '/';
        // A pattern ending in "/" names folders, never a file.
        never_ = pattern.empty() || pattern.back() == '/';
        for (std::string_view part : path_components(pattern)) {
            if (part == "**") {
                if (parts_.empty() || !parts_.back().globstar) parts_.push_back({true, NameMatcher("*")});
            } else {
                parts_.push_back({false, NameMatcher(part)});
            }
        }
        // A final "**" stands for any file below: one or more names.
        if (!parts_.empty() && parts_.back().globstar) parts_.push_back({false, NameMatcher("*")});
        if (parts_.empty()) never_ = true;
    }

    bool matches(const std::vector<std::string_view>& folder, std::string_view name) const {
        if (never_) return false;
        if (!parts_.back().matcher.matches(name)) return false;
        std::size_t total = folder.size() + 1;
        auto component = [&](std::size_t j) { return j < folder.size() ? folder[j] : name; };
        // Wildcard matching over components. A relative pattern starts with an
        // implicit "**": from npos, star + 1 wraps round to the first part.
        std::size_t p = 0, j = 0, star = std::string::npos, mark = 0;
        bool has_star = !absolute_;
        while (j < total) {
            if (p < parts_.size() && parts_[p].globstar) {
                star = p++;
                mark = j;
                has_star = true;
            } else if (p < parts_.size() && parts_[p].matcher.matches(component(j))) {
                ++p;
                ++j;
            } else if (has_star) {
                p = star + 1;
                j = ++mark;
            } else {
                return false;
            }
        }
        while (p < parts_.size() && parts_[p].globstar) ++p;
        return p == parts_.size();
    }

private:
    struct Part {
        bool globstar;
        NameMatcher matcher;
    };
    std::vector<Part> parts_;
    bool absolute_ = false;
    bool never_ = false;
};

// ---------------------------------------------------------------------------
// glob

using SteadyClock = std::chrono::steady_clock;

class GlobRun {
public:
    GlobRun(const GlobArgs& args, std::string root) : args_(args), root_(std::move(root)) {}

    // False once the cap is passed: a further match was found beyond max_files.
    bool add(std::string path) {
        if (static_cast<long long>(files_.size()) >= args_.max_files) {
            stop_warning_ = "Reached max_files limit (" + std::to_string(args_.max_files) + ") - use more specific pattern";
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

struct GlobWalkVisitor {
    GlobRun& run;
    const std::vector<PathPattern>& patterns;
    SteadyClock::time_point deadline;
    std::string current_folder;
    std::vector<std::string_view> folder_parts;

    bool enter_folder() {
        if (SteadyClock::now() > deadline) {
            run.timed_out();
            return false;
        }
        return true;
    }
    bool entry(const std::string& folder, int, const WalkEntry& e) {
        if (e.kind == EntryKind::Link) return true;
        if (folder != current_folder) {
            current_folder = folder;
            folder_parts = path_components(current_folder);
        }
        for (const auto& pattern : patterns) {
            if (pattern.matches(folder_parts, e.name)) return run.add(join_path(folder, e.name));
        }
        return true;
    }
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
        if (_has_wildcard(part)) matcher.emplace(part);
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
    if (::stat(root.c_str(), &st) != 0) return failure("Directory not found: " + args.directory, DIRECTORY_HINT);
    if (!S_ISDIR(st.st_mode)) return failure("Not a directory: " + args.directory, DIRECTORY_HINT);

    // Clamped so an absurd time-out cannot overflow the clock.
    double seconds = std::clamp(args.timeout, -1e9, 1e9);
    auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::string> expanded;
    try {
        expanded = _expand_braces(args.pattern);
    } catch (const std::length_error& e) {
        return failure(e.what(), GLOB_HINT);
    }
    GlobRun run(args, root);

    if (args.pattern.find("**") != std::string::npos) {
        std::vector<PathPattern> patterns;
        for (const auto& p : expanded) patterns.emplace_back(p);
        GlobWalkVisitor visitor{run, patterns, deadline, {}, {}};
        pruned_walk(root, args.max_depth, visitor);
        return run.result();
    }

    std::vector<std::vector<std::string_view>> all_parts;
    for (const auto& p : expanded) {
        if (!p.empty() && p.front() == '/') return failure("Non-relative patterns are unsupported", GLOB_HINT);
        all_parts.push_back(path_components(p));
        if (all_parts.back().empty()) return failure("Unacceptable pattern: '" + p + "'", GLOB_HINT);
    }
    for (const auto& parts : all_parts) {
        if (!glob_direct(parts, run)) break;
    }
    return run.result();
}

// ---------------------------------------------------------------------------
// Tool arguments

std::optional<std::string> optional_text(const Json& args, const char* name) {
    if (!args.contains(name) || args[name].is_null()) return std::nullopt;
    if (!args[name].is_string()) throw tools::ToolArgumentError(std::string(name) + " must be a string");
    return args[name].get<std::string>();
}

long long integer_arg(const Json& args, const char* name, long long fallback) {
    if (!args.contains(name) || args[name].is_null()) return fallback;
    const Json& v = args[name];
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
    }
    throw tools::ToolArgumentError(std::string(name) + " must be an integer");
}

std::string required_text(const Json& args, const char* name) {
    auto value = optional_text(args, name);
    if (!value) throw tools::ToolArgumentError(std::string("missing required argument: ") + name);
    return *value;
}

bool truth_arg(const Json& args, const char* name, bool fallback) {
    if (!args.contains(name) || args[name].is_null()) return fallback;
    return common::is_truthy(args[name]);
}

PathResolver session_resolver() {
    return [](const std::string& path) { return tools::_resolve_path(path); };
}

}  // namespace

bool is_excluded_dir(std::string_view name) {
    return std::find(EXCLUDED_DIRS.begin(), EXCLUDED_DIRS.end(), name) != EXCLUDED_DIRS.end();
}

std::vector<std::string> _expand_braces(const std::string& pattern) {
    // Bytes looked at, so that many groups of one alternative cannot run for ever either.
    constexpr std::size_t MAX_WORK = 16 * 1024 * 1024;
    std::vector<std::string> result;
    std::vector<std::string> pending{pattern};   // a stack: its top expands first
    std::size_t work = 0;
    while (!pending.empty()) {
        std::string current = std::move(pending.back());
        pending.pop_back();
        work += current.size() + 1;
        if (result.size() > MAX_BRACE_EXPANSIONS) {
            throw std::length_error("Pattern expands to more than " + std::to_string(MAX_BRACE_EXPANSIONS) + " patterns");
        }
        if (work > MAX_WORK) throw std::length_error("Pattern has too many brace groups to expand");
        // The leftmost "{...}" whose inside holds no brace.
        std::size_t open = std::string::npos, close = std::string::npos;
        for (std::size_t i = current.find('{'); i != std::string::npos; i = current.find('{', i + 1)) {
            std::size_t j = i + 1;
            while (j < current.size() && current[j] != '{' && current[j] != '}') ++j;
            if (j < current.size() && current[j] == '}' && j > i + 1) {
                open = i;
                close = j;
                break;
            }
        }
        if (open == std::string::npos) {
            result.push_back(std::move(current));
            continue;
        }
        std::string prefix = current.substr(0, open);
        std::string suffix = current.substr(close + 1);
        auto alternatives = common::split(std::string_view(current).substr(open + 1, close - open - 1), ",");
        for (auto it = alternatives.rbegin(); it != alternatives.rend(); ++it) {
            pending.push_back(prefix + common::strip(*it) + suffix);
        }
    }
    return result;
}

std::size_t _count_matches(const Json& results) {
    std::size_t count = 0;
    for (const auto& record : results) {
        if (!record.contains("is_match")) ++count;
        else if (record["is_match"].is_boolean() && record["is_match"].get<bool>()) ++count;
    }
    return count;
}

bool _matches_any(const std::string& file_path, const std::vector<std::string>& patterns) {
    auto parts = path_components(file_path);
    if (parts.empty()) return false;
    std::string_view name = parts.back();
    parts.pop_back();
    for (const auto& pattern : patterns) {
        if (PathPattern(pattern).matches(parts, name)) return true;
    }
    return false;
}

bool _has_wildcard(std::string_view pattern) {
    return pattern.find_first_of("*?[") != std::string_view::npos;
}

Json grep(const GrepArgs& args, const PathResolver& resolve) {
    try {
        return run_grep(args, resolve);
    } catch (const std::exception& e) {
        return failure(e.what(), PATTERN_HINT);
    }
}

Json glob(const GlobArgs& args, const PathResolver& resolve) {
    try {
        return run_glob(args, resolve);
    } catch (const std::exception& e) {
        return failure(e.what(), GLOB_HINT);
    }
}

Json grep_tool(const Json& args) {
    GrepArgs a;
    a.pattern = required_text(args, "pattern");
    a.file_path = optional_text(args, "file_path");
    a.directory = optional_text(args, "directory").value_or(".");
    a.recursive = truth_arg(args, "recursive", true);
    a.case_insensitive = truth_arg(args, "case_insensitive", false);
    a.context_lines = integer_arg(args, "context_lines", 0);
    a.max_depth = integer_arg(args, "max_depth", 10);
    a.max_results = integer_arg(args, "max_results", 500);
    return grep(a, session_resolver());
}

Json glob_tool(const Json& args) {
    GlobArgs a;
    a.pattern = required_text(args, "pattern");
    a.directory = optional_text(args, "directory").value_or(".");
    a.max_depth = integer_arg(args, "max_depth", 10);
    a.max_files = integer_arg(args, "max_files", 1000);
    if (args.contains("timeout") && !args["timeout"].is_null()) {
        const Json& t = args["timeout"];
        if (!t.is_number()) throw tools::ToolArgumentError("timeout must be a number");
        a.timeout = t.get<double>();
        a.timeout_text = t.is_number_float() ? common::format_double(a.timeout) : std::to_string(t.get<long long>());
    }
    return glob(a, session_resolver());
}

void register_file_search_tools() {
    using tools::ArgType;
    tools::register_tool({"grep",
                          {{"pattern", ArgType::String, true},
                           {"file_path", ArgType::Any},
                           {"directory", ArgType::Any},
                           {"recursive", ArgType::Any},
                           {"case_insensitive", ArgType::Any},
                           {"context_lines", ArgType::Any},
                           {"max_depth", ArgType::Any},
                           {"max_results", ArgType::Any}},
                          grep_tool});
    tools::register_tool({"glob",
                          {{"pattern", ArgType::String, true},
                           {"directory", ArgType::Any},
                           {"max_depth", ArgType::Any},
                           {"max_files", ArgType::Any},
                           {"timeout", ArgType::Any}},
                          glob_tool});
}

}  // namespace vantu::search
