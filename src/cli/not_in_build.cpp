#include "cli/not_in_build.hpp"

#include "cli/banner.hpp"
#include "cli/output.hpp"
#include "browser/browser_tools.hpp"

namespace vantu::cli {

namespace {

int not_available(const std::string& what) {
    out_line("\n[ERROR] " + what + " not available in this build.");
    return NOT_AVAILABLE_STATUS;
}

}  // namespace

int print_telemetry_info() { return not_available("Telemetry information is"); }
int cli_telemetry_on() { return not_available("The telemetry switch is"); }
int cli_telemetry_off() { return not_available("The telemetry switch is"); }

BrowserFacilities browser_facilities() {
    BrowserFacilities facilities;
    facilities.BROWSER_AVAILABLE = browser::BROWSER_AVAILABLE;
    return facilities;
}

}  // namespace vantu::cli
