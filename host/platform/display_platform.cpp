/*
 * Selects Qt's platform through the environment and passes a launcher's startup tokens to the
 * platform in use. handStartupTokens branches on the platform name: Wayland gets an environment
 * variable, while xcb gets the launch time parsed from the startup id, followed by either a remove
 * message sent from here or the id left with Qt. choosePlatform has an effect only if it runs
 * before the application object is built, because Qt reads the variable then.
 */
#include "host/platform/display_platform.h"

#include "host/single_instance.h"

#include <QGuiApplication>
#include <QWindow>
#include <QtGui/private/qtx11extras_p.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace wendro::host {

namespace {

// Passing 0 as the second argument has the server create an atom that does not exist yet. A failed
// request gives no reply and so XCB_ATOM_NONE. The reply belongs to the caller, and free accepts a
// null one.
xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

// Sends a startup-notification message to the root window the way launchers read it: 20 bytes
// a client message, the first _NET_STARTUP_INFO_BEGIN and the rest _NET_STARTUP_INFO, the
// whole ended by a nul, all from `sender`.
void sendStartupMessage(xcb_window_t sender, QByteArray message)
{
    xcb_connection_t *connection = QX11Info::connection();
    if (!connection)
        return;
    const xcb_atom_t begin = internAtom(connection, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = internAtom(connection, "_NET_STARTUP_INFO");
    if (begin == XCB_ATOM_NONE || more == XCB_ATOM_NONE)
        return;
    message.append('\0');
    // With its nul, a 45-byte message is 46 bytes long and goes out as 20, 20 and 6; the zeroed
    // event pads the last one.
    for (qsizetype at = 0; at < message.size(); at += 20) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 8;
        event.window = sender;
        event.type = at == 0 ? begin : more;
        memcpy(event.data.data8, message.constData() + at, std::min<qsizetype>(20, message.size() - at));
        xcb_send_event(connection, 0, QX11Info::appRootWindow(), XCB_EVENT_MASK_PROPERTY_CHANGE,
                       reinterpret_cast<const char *>(&event));
    }
    // xcb buffers requests, so without the flush the events could wait until something else is
    // sent.
    xcb_flush(connection);
}

} // namespace

void choosePlatform()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArray(kPreferredPlatforms));
}

void handStartupTokens(const StartupTokens &tokens, QWindow *window)
{
    const QString platform = QGuiApplication::platformName();
    if (platform.startsWith(QStringLiteral("wayland"))) {
        if (!tokens.activation.isEmpty())
            qputenv("XDG_ACTIVATION_TOKEN", tokens.activation);
        return;
    }
    if (platform != QStringLiteral("xcb") || tokens.startupId.isEmpty())
        return;
    // Qt's time only moves forward, so an id older than the last event changes nothing.
    if (const std::optional<quint32> time = startupIdTime(tokens.startupId)) {
        QX11Info::setAppTime(*time);
        QX11Info::setAppUserTime(*time);
    }
    if (window->isVisible())
        sendStartupMessage(static_cast<xcb_window_t>(window->winId()), startupRemoveMessage(tokens.startupId));
    else
        QX11Info::setNextStartupId(tokens.startupId);
}

std::optional<quint32> startupIdTime(const QByteArray &id)
{
    // The last marker counts, as the text before it may contain the same letters:
    // "app_TIME7_TIME1234" gives 1234.
    const qsizetype at = id.lastIndexOf("_TIME");
    if (at < 0)
        return std::nullopt;
    const QByteArray digits = id.mid(at + 5);
    // Checked digit by digit so that a sign or a space is refused before the conversion.
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    bool ok = false;
    const quint32 time = digits.toUInt(&ok);
    // A value of 4294967296 or more overflows and clears ok. Zero is refused because X11 reads it
    // as "current time", not as a moment.
    if (!ok || time == 0)
        return std::nullopt;
    return time;
}

QByteArray startupRemoveMessage(const QByteArray &id)
{
    QByteArray value = id;
    if (value.contains('"') || value.contains('\\') || value.contains(' ')) {
        // Backslashes are doubled first; the other way round, those added before quotes would be
        // doubled too. For example, a"b becomes "a\"b" with its outer quotes.
        value.replace('\\', "\\\\").replace('"', "\\\"");
        value = '"' + value + '"';
    }
    return "remove: ID=" + value;
}

} // namespace wendro::host
