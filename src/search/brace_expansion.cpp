#include "search/brace_expansion.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace vantu::search {

namespace {

// Bytes of patterns made and looked at, so that many groups of one alternative,
// or one group of many alternatives around a long rest, cannot run for ever or
// take the machine's memory either.
constexpr std::size_t kMaxWork = 16 * 1024 * 1024;

[[noreturn]] void too_many_groups() { throw std::length_error("Pattern has too many brace groups to expand"); }

[[noreturn]] void too_many_patterns() {
    throw std::length_error("Pattern expands to more than " + std::to_string(kMaxBraceExpansions) + " patterns");
}

// The leftmost "{...}" whose inside holds no brace, as the positions of its braces;
// npos when there is none. Each byte is looked at at most twice.
std::pair<std::size_t, std::size_t> leftmost_group(const std::string& pattern) {
    for (std::size_t i = pattern.find('{'); i != std::string::npos; i = pattern.find('{', i + 1)) {
        std::size_t j = i + 1;
        while (j < pattern.size() && pattern[j] != '{' && pattern[j] != '}') ++j;
        if (j < pattern.size() && pattern[j] == '}' && j > i + 1) return {i, j};
    }
    return {std::string::npos, std::string::npos};
}

}  // namespace

std::vector<std::string> expand_braces(const std::string& pattern) {
    std::vector<std::string> result;
    std::vector<std::string> pending{pattern};  // a stack: its top expands first
    // Every pattern is counted as it is made, before it is built: it is then
    // looked at once when it leaves the stack.
    std::size_t work = pattern.size() + 1;
    if (work > kMaxWork) too_many_groups();
    while (!pending.empty()) {
        std::string current = std::move(pending.back());
        pending.pop_back();
        const auto [open, close] = leftmost_group(current);
        if (open == std::string::npos) {
            // Checked as each pattern is added, so the one beyond the limit is refused too.
            if (result.size() == kMaxBraceExpansions) too_many_patterns();
            result.push_back(std::move(current));
            continue;
        }
        const std::string_view inside = std::string_view(current).substr(open + 1, close - open - 1);
        const std::size_t alternatives = static_cast<std::size_t>(std::count(inside.begin(), inside.end(), ',')) + 1;
        // Every pattern waiting yields at least one, so the count is known to pass
        // the limit before the alternatives are made.
        if (result.size() + pending.size() + alternatives > kMaxBraceExpansions) too_many_patterns();
        const std::size_t rest = current.size() - inside.size() - 2;
        // Each alternative is made with the whole rest of the pattern around it.
        work += alternatives * (rest + 1) + inside.size();
        if (work > kMaxWork) too_many_groups();
        const std::string_view prefix = std::string_view(current).substr(0, open);
        const std::string_view suffix = std::string_view(current).substr(close + 1);
        auto parts = common::split(inside, ",");
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            std::string made;
            made.reserve(rest + it->size());
            made.append(prefix).append(common::strip_view(*it)).append(suffix);
            pending.push_back(std::move(made));
        }
    }
    return result;
}

}  // namespace vantu::search
