#pragma once
// An X keysym as a plain number: the X11 headers stay in the source that talks
// to the server (their macros clash with ordinary names).
namespace vantu::desktop {

using Keysym = unsigned long;
inline constexpr Keysym kNoKeysym = 0;  // what an empty key holds

}  // namespace vantu::desktop
