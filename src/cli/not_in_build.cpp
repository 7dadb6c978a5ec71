#include "cli/not_in_build.hpp"

#include "cli/banner.hpp"
#include "cli/output.hpp"
#include "browser/browser_tools.hpp"
#include "browser/chrome_tools.hpp"

namespace vantu::cli {

namespace {

int not_available(const std::string& what) {
    out_line("\n[ERROR] " + what + " not available in this build.");
    return NOT_AVAILABLE_STATUS;
}

}  // namespace

bool check_for_updates(bool /*silent*/) { return false; }

int print_telemetry_info() { return not_available("Telemetry information is"); }
int cli_telemetry_on() { return not_available("The telemetry switch is"); }
int cli_telemetry_off() { return not_available("The telemetry switch is"); }
int cli_login() { return not_available("Sign-in is"); }
int cli_logout() { return not_available("Sign-out is"); }
int cli_whoami() { return not_available("The current-user command is"); }
int cli_update() { return not_available("The update command is"); }
int cli_budget(const std::vector<std::string>& /*args_list*/) { return not_available("The budget command is"); }

int start_web_mode(long long /*port*/, bool create_tunnel, const std::string& /*project_path*/) {
    return not_available(create_tunnel ? "Web mode with a public tunnel is" : "Web mode is");
}

int launch_tui(const std::string& /*project_path*/) {
    // No package provides the terminal application for this build, so no install
    // command is named: a made-up one would only send the user astray.
    out_line("\n[ERROR] TUI not available: this build does not include the terminal application");
    return NOT_AVAILABLE_STATUS;
}

bool login() {
    not_available("Sign-in is");
    return false;
}

void _install_browser_support() {
    const Colors& c = colors();
    out_line("\n" + c.YELLOW + "⚠ Browser engine installation is not available in this build" + c.RESET + "\n");
}

BrowserFacilities browser_facilities() {
    BrowserFacilities facilities;
    facilities.CHROME_DOM_AVAILABLE = browser::CHROME_DOM_AVAILABLE;
    facilities.BROWSER_AVAILABLE = browser::BROWSER_AVAILABLE;
    return facilities;
}

}  // namespace vantu::cli
