#pragma once
// Writing a whole buffer to a descriptor.
#include <string_view>

namespace vantu::common {

// What a write that would block does: fail at once, or try again (for a terminal
// someone else set non-blocking).
enum class WhenBusy { Fail, Retry };

// Writes every byte of `bytes` to `fd`, going on after short and interrupted
// writes. Returns 0 when all went out, else the errno of the write that failed
// (EIO for a write that took nothing). Async-signal-safe: it only calls write(2),
// allocates nothing and leaves errno as it found it, so signal handlers may use it.
int write_fully(int fd, std::string_view bytes, WhenBusy when_busy = WhenBusy::Fail) noexcept;

}  // namespace vantu::common
