#pragma once
// The desktop library of this build on Linux: Xlib with the XTest extension,
// both opened on first use, so start-up does not load them.
#include <memory>

#include "desktop/portable_desktop.hpp"

namespace vantu::common {
class Clock;
}

namespace vantu::desktop {

// Whether Xlib, XTest and libpng could be opened; decided at the first call and
// kept for the process. Opens no display.
bool x11_libraries_available();

// A desktop on the X display named by DISPLAY. The display is opened at the first
// operation, not here; when it cannot be opened, or the connection is lost, the
// operation fails and the next one connects again.
std::unique_ptr<PortableDesktop> make_x11_desktop();
// The same with the clock its waits go through (typing intervals, the time a
// spare key's new character is left to reach the clients before it is pressed,
// and the time a key is left alone after a press before it may change again).
std::unique_ptr<PortableDesktop> make_x11_desktop(common::Clock& clock);

}  // namespace vantu::desktop
