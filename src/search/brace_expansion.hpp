#pragma once
// Brace groups of glob patterns: "*.{py,js}" stands for "*.py" and "*.js".
#include <cstddef>
#include <string>
#include <vector>

namespace vantu::search {

// The patterns a glob pattern's brace groups stand for, leftmost group varying
// slowest. Throws std::length_error when they would exceed kMaxBraceExpansions.
inline constexpr std::size_t kMaxBraceExpansions = 10000;
std::vector<std::string> expand_braces(const std::string& pattern);

}  // namespace vantu::search
