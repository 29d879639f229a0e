// Keeping the display awake over a private session bus with a screen saver that answers only
// when the test says so: nothing waits for it, cookies are kept and released in every order.
#include "platform_test_support.h"

#include "host/platform/dbus_system_activities.h"
#include "support/async_test.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

using namespace wendro::host;
using namespace wendro::host::test;

namespace {

bool waitFor(const std::function<bool()> &condition)
{
    return wendro::test::spinUntil(condition, 5000);
}

// A dbus-daemon of its own for one test.
class PrivateBus {
public:
    PrivateBus()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
            return;
        _daemon.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                       QStringLiteral("--print-address=1")});
        if (!_daemon.waitForStarted(5000))
            return;
        while (!_daemon.canReadLine() && _daemon.waitForReadyRead(5000)) {
        }
        address = QString::fromUtf8(_daemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        _daemon.terminate();
        _daemon.waitForFinished(5000);
    }

    QString address;

private:
    QProcess _daemon;
};

// org.freedesktop.ScreenSaver that holds every Inhibit until answer() and records UnInhibit.
class HoldingScreenSaver : public QDBusVirtualObject {
public:
    explicit HoldingScreenSaver(const QString &address)
        : _connection(QDBusConnection::connectToBus(address, QStringLiteral("screensaver-%1").arg(quintptr(this))))
    {
        registered = _connection.registerVirtualObject(QStringLiteral("/org/freedesktop/ScreenSaver"), this) &&
                     _connection.registerService(QStringLiteral("org.freedesktop.ScreenSaver"));
    }
    ~HoldingScreenSaver() override
    {
        _connection.unregisterObject(QStringLiteral("/org/freedesktop/ScreenSaver"));
        QDBusConnection::disconnectFromBus(_connection.name());
    }

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.member() == QStringLiteral("Inhibit")) {
            held.append(message);
            return true;
        }
        if (message.member() == QStringLiteral("UnInhibit")) {
            released.append(message.arguments().value(0).toUInt());
            connection.send(message.createReply());
            return true;
        }
        return false;
    }
    // Answers the oldest held Inhibit with a cookie.
    void answer(quint32 cookie)
    {
        ASSERT_FALSE(held.isEmpty());
        _connection.send(held.takeFirst().createReply(QVariant::fromValue(cookie)));
    }

    bool registered = false;
    QList<QDBusMessage> held;
    QList<quint32> released;

private:
    QDBusConnection _connection;
};

QDBusConnection clientOf(const QString &address)
{
    static int next = 0;
    return QDBusConnection::connectToBus(address, QStringLiteral("activities-client-%1").arg(++next));
}

} // namespace

TEST(DBusSystemActivitiesTest, AnUnansweredInhibitLeavesTheUiThreadFree)
{
    PrivateBus bus;
    if (bus.address.isEmpty())
        GTEST_SKIP() << "dbus-daemon is not available";
    HoldingScreenSaver screenSaver(bus.address);
    ASSERT_TRUE(screenSaver.registered);
    const QDBusConnection client = clientOf(bus.address);
    ASSERT_TRUE(client.isConnected());
    PlatformFixture f([&] { return std::make_unique<DBusSystemActivities>(QStringLiteral("Wendro LAN"), client); });

    QElapsedTimer clock;
    clock.start();
    const ChannelMap awake = f.callMap(QStringLiteral("setKeepScreenAwake"), ChannelMap{{QStringLiteral("enabled"), true}});
    EXPECT_LT(clock.elapsed(), 100);
    EXPECT_FALSE(awake.contains(QStringLiteral("errorCode")));
    // The service has the request and does not answer it.
    ASSERT_TRUE(waitFor([&] { return !screenSaver.held.isEmpty(); }));

    // Meanwhile the channel answers at once: a platform operation and the other activity.
    clock.restart();
    const ChannelMap released = f.operation(QStringLiteral("releaseSource"), {{QStringLiteral("token"), QStringLiteral("none")}});
    const ChannelMap presence = f.callMap(QStringLiteral("startPresencePlatform"));
    EXPECT_LT(clock.elapsed(), 100);
    EXPECT_EQ(released.value(QStringLiteral("cleanupResult")), ChannelValue(QStringLiteral("already_released")));
    EXPECT_FALSE(presence.contains(QStringLiteral("errorCode")));
    EXPECT_EQ(screenSaver.held.size(), 1);

    // Closing does not wait either; the late answer's cookie is released.
    clock.restart();
    f.platform.reset();
    EXPECT_LT(clock.elapsed(), 100);
    screenSaver.answer(41);
    EXPECT_TRUE(waitFor([&] { return screenSaver.released == QList<quint32>{41}; }));
}

TEST(DBusSystemActivitiesTest, CookieIsKeptWhenTheAnswerComesAndReleasedInEveryOrder)
{
    PrivateBus bus;
    if (bus.address.isEmpty())
        GTEST_SKIP() << "dbus-daemon is not available";
    HoldingScreenSaver screenSaver(bus.address);
    ASSERT_TRUE(screenSaver.registered);
    auto activities = std::make_unique<DBusSystemActivities>(QStringLiteral("Wendro LAN"), clientOf(bus.address));

    // Answered, then ended: the cookie is held until the end releases it.
    const std::uint64_t first = activities->begin(ActivityKind::ScreenAwake, QStringLiteral("transfer"));
    ASSERT_TRUE(waitFor([&] { return screenSaver.held.size() == 1; }));
    const QDBusMessage inhibit = screenSaver.held.first();
    EXPECT_EQ(inhibit.arguments(), (QVariantList{QStringLiteral("Wendro LAN"), QStringLiteral("transfer")}));
    EXPECT_FALSE(activities->holdsCookie(first));
    screenSaver.answer(7);
    ASSERT_TRUE(waitFor([&] { return activities->holdsCookie(first); }));
    EXPECT_TRUE(screenSaver.released.isEmpty());
    activities->end(first);
    EXPECT_FALSE(activities->holdsCookie(first));
    ASSERT_TRUE(waitFor([&] { return screenSaver.released == QList<quint32>{7}; }));

    // Ended before the answer: the cookie is released as soon as it arrives, never kept.
    const std::uint64_t second = activities->begin(ActivityKind::ScreenAwake, QStringLiteral("transfer"));
    ASSERT_TRUE(waitFor([&] { return screenSaver.held.size() == 1; }));
    activities->end(second);
    activities->end(second);
    screenSaver.answer(8);
    ASSERT_TRUE(waitFor([&] { return screenSaver.released == (QList<quint32>{7, 8}); }));
    EXPECT_FALSE(activities->holdsCookie(second));

    // Held when the object goes: released by its destructor.
    const std::uint64_t third = activities->begin(ActivityKind::ScreenAwake, QStringLiteral("transfer"));
    ASSERT_TRUE(waitFor([&] { return screenSaver.held.size() == 1; }));
    screenSaver.answer(9);
    ASSERT_TRUE(waitFor([&] { return activities->holdsCookie(third); }));
    activities.reset();
    ASSERT_TRUE(waitFor([&] { return screenSaver.released == (QList<quint32>{7, 8, 9}); }));

    // Presence never reaches the bus.
    DBusSystemActivities presenceOnly(QStringLiteral("Wendro LAN"), clientOf(bus.address));
    presenceOnly.end(presenceOnly.begin(ActivityKind::Presence, QStringLiteral("presence")));
    QCoreApplication::processEvents();
    EXPECT_TRUE(screenSaver.held.isEmpty());
}
