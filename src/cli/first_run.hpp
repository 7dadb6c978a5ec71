#pragma once
// The two short dialogues before a conversation: the first-run welcome with its
// sign-in offer, and the warnings about missing browser control.
#include <functional>
#include <optional>
#include <string>

#include "cli/not_in_build.hpp"
#include "common/terminal_output.hpp"

namespace vantu::cli {

struct FirstRunServices {
    std::function<void()> print_banner;
    // One plain line after the prompt; none at the end of input. Ctrl+C throws UserInterrupt.
    std::function<std::optional<std::string>(const std::string& prompt)> read_line;
    std::function<bool()> login;
    std::function<void()> install_browser_support;
};

FirstRunServices default_first_run_services();

// True when the welcome (banner included) was shown; false, silently, when no
// sign-in is needed. The end of standard input at the prompt ends the program.
bool handle_first_run(bool needs_login, const FirstRunServices& services = default_first_run_services());

// The warning block for missing browser facilities; "" when nothing is missing.
common::StyledText tool_availability_text(const BrowserFacilities& facilities);
void check_tool_availability();

}  // namespace vantu::cli
