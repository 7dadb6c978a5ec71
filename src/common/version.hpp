#pragma once

namespace vantu {

// The package version text.
inline constexpr const char* VERSION = "0.7.11";

}  // namespace vantu
