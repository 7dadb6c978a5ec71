/*
 * Copies the browser module's two availability constants into one plain struct, so callers need
 * not include the browser headers.
 */
#include "cli/not_in_build.hpp"

#include "browser/browser_tools.hpp"
#include "browser/chrome_tools.hpp"

namespace vantu::cli {

BrowserFacilities browser_facilities() {
    BrowserFacilities facilities;
    facilities.CHROME_DOM_AVAILABLE = browser::CHROME_DOM_AVAILABLE;
    facilities.BROWSER_AVAILABLE = browser::BROWSER_AVAILABLE;
    return facilities;
}

}  // namespace vantu::cli
