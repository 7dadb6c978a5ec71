#pragma once
// The native macOS driver. This build has no driver for macOS yet: it is never
// available, and asking for it fails the way it fails off macOS.
#include "desktop/native_driver.hpp"

namespace vantu::desktop {

// Whether the native driver's component is present on this system.
bool macos_driver_present();

// The process-wide driver. Throws std::runtime_error
// ("MacOSComputerUse only works on macOS") when it cannot be created.
NativeDriver& get_macos_controller();

}  // namespace vantu::desktop
