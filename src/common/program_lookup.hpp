#pragma once
// Finding a program the way a shell would.
#include <optional>
#include <string>

namespace vantu::common {

// The first executable file named `program` in the folders of PATH, as a shell's
// lookup would find it; nullopt when there is none.
std::optional<std::string> find_on_path(const std::string& program);

}  // namespace vantu::common
