/*
 * Hands out activity tokens at once and matches them later with the cookies the screen saver
 * service returns. A screen-awake token starts in pending, moves to cookies when its answer
 * arrives, and leaves whichever of the two holds it when it ends. The answer handler shares this
 * state through a weak pointer, so it can tell whether anyone still wants the cookie.
 */
#include "host/platform/dbus_system_activities.h"
#include "host/platform/host_logging.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace wendro::host {

namespace {

// Also passed as the interface name in the calls below, since both are spelled the same.
const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");

// Sent without waiting: nothing depends on the answer.
void unInhibit(QDBusConnection bus, quint32 cookie)
{
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("UnInhibit"));
    message << cookie;
    bus.send(message);
}

} // namespace

DBusSystemActivities::DBusSystemActivities(QString applicationName, QDBusConnection bus)
    : _applicationName(std::move(applicationName)), _bus(std::move(bus))
{
}

DBusSystemActivities::~DBusSystemActivities()
{
    // keys() gives a separate list, which is needed because end removes entries from the hash
    // during the loop.
    const QList<std::uint64_t> tokens = _state->cookies.keys();
    for (std::uint64_t token : tokens)
        end(token);
    // Inhibits still unanswered find no state when they are answered and are released then.
}

bool DBusSystemActivities::holdsCookie(std::uint64_t token) const
{
    return _state->cookies.contains(token);
}

std::uint64_t DBusSystemActivities::begin(ActivityKind kind, const QString &reason)
{
    // Counts up from 1, so a token that has ended does not come back for a later activity.
    const std::uint64_t token = _nextToken++;
    if (kind == ActivityKind::Presence) {
        qCInfo(lcActivities).noquote() << QStringLiteral("[Activity:Linux] 已记录局域网发现活动 token=%1").arg(token);
        return token;
    }
    // The token is still valid for end, which finds it in neither collection and only logs.
    if (!_bus.isConnected()) {
        qCWarning(lcActivities).noquote() << QStringLiteral("[Activity:Linux] 没有会话总线，无法阻止屏幕休眠 token=%1").arg(token);
        return token;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Inhibit"));
    message << _applicationName << reason;
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(message));
    // Entered before the handler is connected, so that the answer finds its token here.
    _state->pending.insert(token);
    std::weak_ptr<State> weakState = _state;
    // The watcher is its own context, so the handler can run after this object is destroyed. For
    // that it carries its own copy of the bus and holds the state weakly.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [weakState, token, bus = _bus](QDBusPendingCallWatcher *call) {
                         call->deleteLater();
                         const QDBusPendingReply<quint32> reply = *call;
                         std::shared_ptr<State> state = weakState.lock();
                         // False if the state is gone or end has already taken the token out. The
                         // removal comes before the error check, so a failed request leaves
                         // nothing pending either.
                         const bool wanted = state && state->pending.remove(token);
                         // A failed Inhibit brought no cookie, so there is nothing to release,
                         // wanted or not.
                         if (reply.isError()) {
                             qCWarning(lcActivities).noquote()
                                 << QStringLiteral("[Activity:Linux] 屏幕休眠抑制请求失败 token=%1 error=%2")
                                        .arg(token)
                                        .arg(reply.error().name());
                             return;
                         }
                         if (!wanted) {
                             // The activity ended while the service was still answering.
                             unInhibit(bus, reply.value());
                             qCInfo(lcActivities).noquote()
                                 << QStringLiteral("[Activity:Linux] 活动已先结束，已撤销屏幕休眠抑制 token=%1").arg(token);
                             return;
                         }
                         state->cookies.insert(token, reply.value());
                         qCInfo(lcActivities).noquote() << QStringLiteral("[Activity:Linux] 已阻止屏幕休眠 token=%1").arg(token);
                     });
    return token;
}

void DBusSystemActivities::end(std::uint64_t token)
{
    // No cookie is known yet. Taking the token out is the signal: the handler then finds it
    // missing and releases the cookie itself.
    if (_state->pending.remove(token)) {
        // Released when the answer arrives.
        qCInfo(lcActivities).noquote() << QStringLiteral("[Activity:Linux] 活动已结束，等待抑制请求的回答 token=%1").arg(token);
        return;
    }
    const auto cookie = _state->cookies.constFind(token);
    // Reached for presence, for a request that failed or was never sent, and for a token ended
    // twice.
    if (cookie == _state->cookies.constEnd()) {
        qCInfo(lcActivities).noquote() << QStringLiteral("[Activity:Linux] 活动已结束 token=%1").arg(token);
        return;
    }
    // Copied out first, because removing the entry invalidates the iterator.
    const quint32 value = cookie.value();
    _state->cookies.remove(token);
    // Without a connection only the message is left out; the token has been dropped all the same.
    if (_bus.isConnected())
        unInhibit(_bus, value);
    qCInfo(lcActivities).noquote() << QStringLiteral("[Activity:Linux] 已恢复屏幕休眠 token=%1").arg(token);
}

} // namespace wendro::host
