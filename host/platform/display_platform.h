#pragma once

// The windowing system the program draws on, chosen before the application object exists.
namespace wendro::host {

// What QT_QPA_PLATFORM becomes when the user has not set it: X11 first, which on a Wayland
// desktop is XWayland, and Wayland itself where no X server can be reached. Under XWayland a
// clipboard write takes whether or not the window has had input since it was activated (the
// compositor's X bridge takes the selection itself); a native Wayland client's write is
// ignored then, which would leave every Quick Text that arrives in the background unwritten.
inline constexpr const char *kPreferredPlatforms = "xcb;wayland";

// Sets QT_QPA_PLATFORM to kPreferredPlatforms unless the user chose one (the variable, or
// -platform on the command line, which Qt reads before the variable).
void choosePlatform();

} // namespace wendro::host
