#pragma once

// The windowing system the program draws on, chosen before the application object exists, and
// the start-up tokens a launcher gave a later start, handed to it.
namespace wendro::host {

struct StartupTokens;

// What QT_QPA_PLATFORM becomes when the user has not set it: X11 first, which on a Wayland
// desktop is XWayland, and Wayland itself where no X server can be reached. Under XWayland a
// clipboard write takes whether or not the window has had input since it was activated (the
// compositor's X bridge takes the selection itself); a native Wayland client's write is
// ignored then, which would leave every Quick Text that arrives in the background unwritten.
inline constexpr const char *kPreferredPlatforms = "xcb;wayland";

// Sets QT_QPA_PLATFORM to kPreferredPlatforms unless the user chose one (the variable, or
// -platform on the command line, which Qt reads before the variable).
void choosePlatform();

// Gives the windowing system what a later start's launcher gave it, before the window is shown
// and activated: on Wayland the xdg-activation token, which Qt's xdg-shell takes at the
// window's next requestActivate(); on X11 the startup id, which Qt puts on the window and
// reports back to the launcher ("remove") when it next maps the window. Qt 6.4 offers no more:
// a window that is mapped already gets the X11 id only at its next mapping.
void handStartupTokens(const StartupTokens &tokens);

} // namespace wendro::host
