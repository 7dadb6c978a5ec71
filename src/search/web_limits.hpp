#pragma once
// How much of an outside web answer the search tools read.
#include <cstddef>

namespace vantu::search {

// A web answer (a result page, a JSON reply) is read up to this many bytes and
// no further, so a huge answer costs no more memory than this one.
inline constexpr std::size_t kWebBodyLimitBytes = 10u * 1024 * 1024;
inline constexpr const char* kWebBodyLimitText = "10 MB";

}  // namespace vantu::search
