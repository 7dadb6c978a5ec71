#pragma once
// Glob patterns over code points: "*", "?", "[...]" and "[!...]" within one
// name, and path patterns of such names where "**" spans folders.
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

private:
    struct Part {
        bool globstar;
        NameMatcher matcher;
    };
    std::vector<Part> parts_;
    bool absolute_ = false;
    bool never_ = false;
};

// Whether the path's trailing components match one of the patterns ("**" spans
// zero or more folders; a pattern starting with "/" must match the whole path).
bool matches_any(const std::string& file_path, const std::vector<std::string>& patterns);
bool has_wildcard(std::string_view pattern);

}  // namespace vantu::search
