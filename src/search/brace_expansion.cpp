#include "search/brace_expansion.hpp"

#include <stdexcept>

#include "common/text_forms.hpp"
#include "common/utf8.hpp"

namespace vantu::search {

std::vector<std::string> expand_braces(const std::string& pattern) {
    // Bytes looked at, so that many groups of one alternative cannot run for ever either.
    constexpr std::size_t kMaxWork = 16 * 1024 * 1024;
    std::vector<std::string> result;
    std::vector<std::string> pending{pattern};  // a stack: its top expands first
    std::size_t work = 0;
    while (!pending.empty()) {
        std::string current = std::move(pending.back());
        pending.pop_back();
        work += current.size() + 1;
        if (work > kMaxWork) throw std::length_error("Pattern has too many brace groups to expand");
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
            // Checked as each pattern is added, so the one beyond the limit is refused too.
            if (result.size() == kMaxBraceExpansions) {
                throw std::length_error("Pattern expands to more than " + std::to_string(kMaxBraceExpansions) +
                                        " patterns");
            }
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

}  // namespace vantu::search
