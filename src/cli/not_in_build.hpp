#pragma once
// Entry points of facilities this build does not include: the analytics
// commands. Each says plainly that it is not available and reports failure, so
// the run ends with a non-zero status.
#include <string>
#include <vector>

namespace vantu::cli {

// The status a request ends with when its facility is missing.
inline constexpr int NOT_AVAILABLE_STATUS = 1;

int print_telemetry_info();
int cli_telemetry_on();
int cli_telemetry_off();

// Whether the tools can control the user's own Chrome and a private browser.
struct BrowserFacilities {
    bool CHROME_DOM_AVAILABLE = false;
    bool BROWSER_AVAILABLE = false;
};
BrowserFacilities browser_facilities();

}  // namespace vantu::cli
