#pragma once
// Glob patterns over code points: "*", "?", "[...]" and "[!...]" within one
// name, and path patterns of such names where "**" spans folders.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::search {

// One name's pattern. Bytes that are not valid UTF-8 stand for one character each.
class NameMatcher {
public:
    explicit NameMatcher(std::string_view component);
    bool matches(std::string_view name) const;

private:
    enum class Kind { Char, Any, Star, Set };
    struct Token {
        Kind kind = Kind::Char;
        char32_t c = 0;
        bool negate = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };
    static Token token(Kind kind, char32_t c = 0);
    void compile(const std::u32string& pattern);
    static Token parse_set(std::u32string_view inside);
    static bool token_matches(const Token& t, char32_t c);
    bool match(const std::u32string& s) const;

    std::vector<Token> tokens_;
    bool ascii_ = true;
};

// The non-empty components of a path other than ".".
std::vector<std::string_view> path_components(std::string_view path);

// A path pattern matched against a file's path from the right: "**" spans zero or
// more folders; a pattern beginning with "/" must match the whole path.
class PathPattern {
public:
    explicit PathPattern(std::string_view pattern);
    bool matches(const std::vector<std::string_view>& folder, std::string_view name) const;
    // The pattern a file's own name must match (empty when any name may).
    std::string_view name_pattern() const { return name_pattern_; }

private:
    struct Part {
        bool globstar;
        NameMatcher matcher;
    };
    std::vector<Part> parts_;
    std::string name_pattern_;
    bool absolute_ = false;
    bool never_ = false;
};

// Whether the path's trailing components match one of the patterns ("**" spans
// zero or more folders; a pattern starting with "/" must match the whole path).
bool matches_any(const std::string& file_path, const std::vector<std::string>& patterns);
bool has_wildcard(std::string_view pattern);

// The text a name must begin with to match a name pattern: its bytes before
// the first wildcard character.
std::string_view literal_start(std::string_view name_pattern);

// Many name patterns sorted by their literal start, so that a name is tried only
// against the patterns that can match it, however many there are.
class LiteralStartIndex {
public:
    void add(std::string_view name_pattern, std::size_t id);
    // The ids of the patterns whose literal start begins `name`, in no set order.
    void candidates(std::string_view name, std::vector<std::size_t>& out) const;

private:
    std::map<std::string, std::vector<std::size_t>, std::less<>> by_start_;
    std::vector<std::size_t> lengths_;  // of the starts, distinct, ascending
};

}  // namespace vantu::search
