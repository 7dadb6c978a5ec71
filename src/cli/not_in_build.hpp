#pragma once
// What the tools can reach of the browser facilities this build includes.
#include <string>
#include <vector>

namespace vantu::cli {

// Whether the tools can control the user's own Chrome and a private browser.
struct BrowserFacilities {
    bool CHROME_DOM_AVAILABLE = false;
    bool BROWSER_AVAILABLE = false;
};
BrowserFacilities browser_facilities();

}  // namespace vantu::cli
