#pragma once
// The full-screen terminal application: the separate program `vantu-tui`,
// run on this terminal until it ends.
#include <functional>
#include <optional>
#include <string>

namespace vantu::cli {

// 0 when `vantu-tui --project-path <folder>` ran and ended with 0; 1 when it
// failed or is not on the search path (a line says so).
int launch_tui(const std::string& project_path);

}  // namespace vantu::cli
