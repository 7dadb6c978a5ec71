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
        // A pattern of vantu's own, written to take time in proportion to the text
        // on any text: it runs without the bounds that a pattern from outside (the
        // model's, the user's, a hooks file's) needs, so it never gives up.
        bool own = false;
        // A pattern from outside whose giving up costs only a slower way to the
        // same answer (a search over a whole text that finds where lines may
        // match, each then tested alone): it gives up at a tenth of the bound on
        // backtracking, so a scan of it asks its caller as often in wider
        // stretches of start positions.
        bool finder = false;
    };
    // nullopt on a bad pattern, with PCRE2's message in *error.
    static std::optional<Regex> compile(std::string_view pattern, const Options& options, std::string* error = nullptr);
    static std::optional<Regex> compile(std::string_view pattern, std::string* error = nullptr) {
        return compile(pattern, Options{}, error);
    }

    // A call with a pattern from outside stops at a bound on backtracking (and the
    // interpreter at a bound on its memory); where it does, search, find and
    // find_groups find nothing.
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
        enum class Status { Found, NoMatch, Failed, Stopped };
        Status status = Status::NoMatch;
        RegexMatch match;    // when Found; when Stopped, match.start is the first start position not tried
        int error_code = 0;  // PCRE2's code when Failed
    };
    Scan scan_valid(std::string_view subject, std::size_t from = 0) const;
    // The same, with `keep_going` (an interrupt check, a time budget) asked often
    // whatever the pattern and the subject; false ends the scan as Stopped, and
    // what it throws comes out of the scan. One engine call may take long even
    // within the bound on backtracking (each start position may cost up to it, and
    // read the rest of the subject again for each repeat, lookaround,
    // backreference or recursion), so a pattern from outside is searched a stretch
    // of start positions at a time, `keep_going` asked after each stretch tried
    // without a match; stretches find what one call finds. They start at one
    // position and double while each is fast; once one is not, or when one
    // position may already read too much, the rest is searched in one call asking
    // `keep_going` between the engine's steps. A pattern for which the starting
    // offset matters (\G, a backtracking verb, a callout, a leading option) is
    // searched in one call asking so from the start.
    Scan scan_valid(std::string_view subject, std::size_t from, const std::function<bool()>& keep_going) const;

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

// The byte length of the character at `at` of valid UTF-8 when \s of a Unicode
// pattern matches it (the engine's horizontal and vertical spaces: tab, LF, VT,
// FF, CR, NEL, U+180E and the separators Zs, Zl and Zp), else 0: for code that
// does by hand what such a pattern says.
std::size_t pattern_space_length(std::string_view text, std::size_t at);

}  // namespace vantu::common
