#pragma once
// The desktop controller is process-wide; a test gets one of its own, made at
// first use for the test's display, home and system name.
#include "desktop/desktop_control.hpp"

namespace vantu::desktop::testing {

// Declare it after the test's X server and window: it drops the controller
// first, while the server still runs, so the connection closes cleanly.
struct FreshController {
    FreshController() { forget_desktop_controller_for_test(); }
    ~FreshController() { forget_desktop_controller_for_test(); }
    FreshController(const FreshController&) = delete;
    FreshController& operator=(const FreshController&) = delete;
};

}  // namespace vantu::desktop::testing
