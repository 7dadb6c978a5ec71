#pragma once
// Requests answered without an agent and without the start-up steps: version,
// help, the analytics switches, sign-in, sign-out, the current user, update and
// budget.
#include <optional>
#include <string>

#include "cli/options.hpp"

namespace vantu::cli {

// The exit status of the request it answered, or nullopt when none was given.
std::optional<int> handle_simple_commands(const Options& args);

std::string version_text();

}  // namespace vantu::cli
