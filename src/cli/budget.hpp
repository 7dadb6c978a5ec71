#pragma once
// `vantu budget`: echoes a budget section and its input, or lists the one
// section there is. Keeps nothing, sends nothing; its own option parser.
#include <string>
#include <vector>

namespace vantu::cli {

// 0 after either view or the help; 2 after a usage error (usage line and error
// on the error output).
int cli_budget(const std::vector<std::string>& args_list);

}  // namespace vantu::cli
