#pragma once

namespace vantu {

// The package version text.
inline constexpr const char* kVersion = "0.7.11";

}  // namespace vantu
