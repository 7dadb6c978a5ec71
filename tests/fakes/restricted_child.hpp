#pragma once
// Work run in a forked child that first takes away some of its own rights (a file
// size limit, root), so the test sees how the code under test fares without them.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace vantu::fakes {

// The user the unprivileged child becomes.
inline constexpr uid_t kNobody = 65534;

// Runs `work` in a child process once `restrict` has returned true. Returns what
// `work` threw (its what() text), or nullopt when it finished without throwing.
// `work` must not use test assertions: they would be lost with the child. Throws
// std::runtime_error when the child cannot be run, cannot restrict itself or dies
// of a signal.
std::optional<std::string> run_restricted(const std::function<bool()>& restrict, const std::function<void()>& work);

// The same as the user nobody when we are root; otherwise we are no one special
// and `work` runs in a child as ourselves.
std::optional<std::string> run_unprivileged(const std::function<void()>& work);

}  // namespace vantu::fakes
