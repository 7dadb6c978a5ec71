#pragma once
// The version text the command shows, and the release's code name.
#include "common/version.hpp"

namespace vantu::cli {

inline constexpr const char* kVersion = vantu::kVersion;
// Shown only by the version option.
inline constexpr const char* kCodename = "Zarn";

}  // namespace vantu::cli
