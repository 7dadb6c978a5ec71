#include "desktop/macos_computer_use.hpp"

#include <stdexcept>

namespace vantu::desktop {

bool macos_driver_present() { return false; }

NativeDriver& get_macos_controller() { throw std::runtime_error("MacOSComputerUse only works on macOS"); }

}  // namespace vantu::desktop
