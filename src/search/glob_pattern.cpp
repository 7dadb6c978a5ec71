#include "search/glob_pattern.hpp"

#include <algorithm>

#include "common/utf8.hpp"

namespace vantu::search {

namespace {

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

NameMatcher::NameMatcher(std::string_view component) { compile(common::to_u32_keeping_bytes(component)); }

bool NameMatcher::matches(std::string_view name) const {
    if (ascii_ && is_ascii(name)) {
        thread_local std::u32string buffer;
        buffer.assign(name.begin(), name.end());
        return match(buffer);
    }
    return match(common::to_u32_keeping_bytes(name));
}

NameMatcher::Token NameMatcher::token(Kind kind, char32_t c) {
    Token t;
    t.kind = kind;
    t.c = c;
    return t;
}

void NameMatcher::compile(const std::u32string& p) {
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
            if (j >= n) {  // no closing bracket: "[" stands for itself
                tokens_.push_back(token(Kind::Char, c));
                ++i;
                continue;
            }
            tokens_.push_back(parse_set(std::u32string_view(p).substr(i + 1, j - i - 1)));
            i = j + 1;
        } else {
            tokens_.push_back(token(Kind::Char, c));
            ++i;
        }
    }
}

NameMatcher::Token NameMatcher::parse_set(std::u32string_view inside) {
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

bool NameMatcher::token_matches(const Token& t, char32_t c) {
    switch (t.kind) {
        case Kind::Char:
            return t.c == c;
        case Kind::Any:
            return true;
        case Kind::Set: {
            bool in = false;
            for (const auto& [lo, hi] : t.ranges) in = in || (c >= lo && c <= hi);
            return in != t.negate;
        }
        case Kind::Star:
            return false;
    }
    return false;
}

// One star at a time is enough to backtrack to, as every other token takes one character.
bool NameMatcher::match(const std::u32string& s) const {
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

PathPattern::PathPattern(std::string_view pattern) {
    absolute_ = !pattern.empty() && pattern.front() == '/';
    std::vector<std::string_view> components = path_components(pattern);
    // A trailing "/" is an empty component and goes like any other; a "**/" before
    // it spans folders ahead of a name that never comes, so it goes too.
    if (!pattern.empty() && pattern.back() == '/') {
        while (!components.empty() && components.back() == "**") components.pop_back();
    }
    for (std::string_view part : components) {
        name_pattern_ = part == "**" ? "" : part;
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

bool PathPattern::matches(const std::vector<std::string_view>& folder, std::string_view name) const {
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

bool matches_any(const std::string& file_path, const std::vector<std::string>& patterns) {
    auto parts = path_components(file_path);
    if (parts.empty()) return false;
    std::string_view name = parts.back();
    parts.pop_back();
    for (const auto& pattern : patterns) {
        if (PathPattern(pattern).matches(parts, name)) return true;
    }
    return false;
}

bool has_wildcard(std::string_view pattern) { return pattern.find_first_of("*?[") != std::string_view::npos; }

// A name's code points are its bytes decoded one to one (a byte that is not valid
// UTF-8 stands for itself), so a name whose characters begin with those of the
// start also begins with its bytes. A "[" that stands for itself only shortens it.
std::string_view literal_start(std::string_view name_pattern) {
    return name_pattern.substr(0, std::min(name_pattern.find_first_of("*?["), name_pattern.size()));
}

void LiteralStartIndex::add(std::string_view name_pattern, std::size_t id) {
    const std::string_view start = literal_start(name_pattern);
    auto found = by_start_.find(start);
    if (found == by_start_.end()) found = by_start_.emplace(std::string(start), std::vector<std::size_t>{}).first;
    found->second.push_back(id);
    const auto at = std::lower_bound(lengths_.begin(), lengths_.end(), start.size());
    if (at == lengths_.end() || *at != start.size()) lengths_.insert(at, start.size());
}

void LiteralStartIndex::candidates(std::string_view name, std::vector<std::size_t>& out) const {
    out.clear();
    for (const std::size_t length : lengths_) {
        if (length > name.size()) break;
        const auto found = by_start_.find(name.substr(0, length));
        if (found != by_start_.end()) out.insert(out.end(), found->second.begin(), found->second.end());
    }
}

}  // namespace vantu::search
