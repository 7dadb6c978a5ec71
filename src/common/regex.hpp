#pragma once
// PCRE2 with JIT, UTF and Unicode properties: the one regular-expression engine.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::common {

struct RegexMatch {
    std::size_t start = 0;  // byte offsets into the subject
    std::size_t end = 0;
};

class Regex {
public:
    struct Options {
        bool case_insensitive = false;
        bool multiline = false;
        bool dotall = false;
        bool utf = true;  // PCRE2_UTF | PCRE2_UCP; invalid UTF-8 subjects never match
        // Every line break (CR, LF, CR LF, VT, FF, NEL, LS, PS) ends a line for
        // ^, $ and \N, not LF alone: the form a text searched line by line needs.
        bool any_newline = false;
    };
    // nullopt on a bad pattern, with PCRE2's message in *error.
    static std::optional<Regex> compile(std::string_view pattern, const Options& options, std::string* error = nullptr);
    static std::optional<Regex> compile(std::string_view pattern, std::string* error = nullptr) {
        return compile(pattern, Options{}, error);
    }

    // Every call stops at a bound on backtracking (and the interpreter at a bound
    // on its memory); where it does, search, find and find_groups find nothing.
    bool search(std::string_view subject) const;
    std::optional<RegexMatch> find(std::string_view subject, std::size_t from = 0) const;
    // The leftmost match with its capture groups: [0] the whole match, [n] group n
    // (nothing for a group that took no part). Nothing when there is no match.
    std::optional<std::vector<std::optional<RegexMatch>>> find_groups(std::string_view subject,
                                                                      std::size_t from = 0) const;

    // For loops over one text: `subject` must be valid UTF-8 and is not checked
    // again (checking at every call would make a scan over a long text quadratic),
    // and the engine giving up (a resource limit) is told apart from no match.
    struct Scan {
        enum class Status { Found, NoMatch, Failed };
        Status status = Status::NoMatch;
        RegexMatch match;    // when Found
        int error_code = 0;  // PCRE2's code when Failed
    };
    Scan scan_valid(std::string_view subject, std::size_t from = 0) const;
    // The same, with `between` called each time a stretch of start positions of
    // a long subject was tried without a match. One engine call over a long line
    // may take long even within the bound on backtracking (a pattern whose every
    // start position reads to the line's end); `between` (an interrupt check, say)
    // is thus reached often whatever the pattern, and may throw.
    Scan scan_valid(std::string_view subject, std::size_t from, const std::function<void()>& between) const;

    // A byte every match holds (the pattern's last, else its first, fixed code
    // unit), so a caller can skip a text without it; nothing when there is none
    // or the pattern is case-insensitive (either case would do).
    std::optional<unsigned char> required_byte() const;

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();
    struct Impl;

private:
    explicit Regex(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantu::common
