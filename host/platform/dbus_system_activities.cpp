#include "host/platform/dbus_system_activities.h"
#include "host/platform/host_logging.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>

namespace wendro::host {

namespace {

const QString kService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");

} // namespace

DBusSystemActivities::DBusSystemActivities(QString applicationName) : _applicationName(std::move(applicationName))
{
}

DBusSystemActivities::~DBusSystemActivities()
{
    const QList<std::uint64_t> tokens = _inhibitCookies.keys();
    for (std::uint64_t token : tokens)
        end(token);
}

std::uint64_t DBusSystemActivities::begin(ActivityKind kind, const QString &reason)
{
    const std::uint64_t token = _nextToken++;
    if (kind == ActivityKind::Presence) {
        qCInfo(lcActivities).noquote() << QStringLiteral("[Activity:Linux] 已记录局域网发现活动 token=%1").arg(token);
        return token;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        qCWarning(lcActivities).noquote() << QStringLiteral("[Activity:Linux] 没有会话总线，无法阻止屏幕休眠 token=%1").arg(token);
        return token;
    }
    QDBusInterface screenSaver(kService, kPath, kService, bus);
    const QDBusReply<quint32> reply = screenSaver.call(QStringLiteral("Inhibit"), _applicationName, reason);
    if (!reply.isValid()) {
        qCWarning(lcActivities).noquote() << QStringLiteral("[Activity:Linux] 屏幕休眠抑制请求失败 token=%1 error=%2")
                                                 .arg(token)
                                                 .arg(reply.error().name());
        return token;
    }
    _inhibitCookies.insert(token, reply.value());
    qCInfo(lcActivities).noquote() << QStringLiteral("[Activity:Linux] 已阻止屏幕休眠 token=%1").arg(token);
    return token;
}

void DBusSystemActivities::end(std::uint64_t token)
{
    const auto cookie = _inhibitCookies.constFind(token);
    if (cookie == _inhibitCookies.constEnd()) {
        qCInfo(lcActivities).noquote() << QStringLiteral("[Activity:Linux] 活动已结束 token=%1").arg(token);
        return;
    }
    const quint32 value = cookie.value();
    _inhibitCookies.remove(token);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusInterface screenSaver(kService, kPath, kService, bus);
    screenSaver.call(QStringLiteral("UnInhibit"), value);
    qCInfo(lcActivities).noquote() << QStringLiteral("[Activity:Linux] 已恢复屏幕休眠 token=%1").arg(token);
}

} // namespace wendro::host
