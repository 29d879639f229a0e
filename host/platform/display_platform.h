#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>

class QWindow;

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

// Gives the windowing system what a later start's launcher gave it, before `window` is shown
// and activated. On Wayland: the xdg-activation token, which Qt's xdg-shell takes at the
// window's next requestActivate(). On X11: the time of the launch (from the startup id) becomes
// the program's X time, so that the activation request and the window's user time that follow
// carry it; and the launcher is told the start is over: by Qt when it maps a hidden window,
// by us with a "remove" message when the window is on the screen already (Qt would hold the
// id for whatever window it maps next).
void handStartupTokens(const StartupTokens &tokens, QWindow *window);

// The X server time a startup id carries after its last "_TIME", when it is a decimal number
// of 1 to 2^32 - 1.
std::optional<quint32> startupIdTime(const QByteArray &id);

// The startup-notification message that ends the launch of `id`, the value quoted and escaped
// where it holds a quote, a backslash or a space.
QByteArray startupRemoveMessage(const QByteArray &id);

} // namespace wendro::host
