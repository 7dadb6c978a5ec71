#pragma once
// A full disk the test controls, without mounting anything: the work runs in a
// forked child whose files cannot grow past a given size (RLIMIT_FSIZE), so a
// write crossing it is cut short and the next one fails with EFBIG.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace vantu::fakes {

// Runs `work` in a child process whose regular files cannot grow beyond
// `limit_bytes` (SIGXFSZ ignored, so a write past it fails rather than killing
// the child). Returns what `work` threw (its what() text), or nullopt when it
// finished without throwing. `work` must not use test assertions: they would be
// lost with the child. Throws std::runtime_error when the child cannot be run or
// dies of a signal.
std::optional<std::string> run_with_file_size_limit(off_t limit_bytes, const std::function<void()>& work);

}  // namespace vantu::fakes
