#pragma once

// Shared pieces of the device directory tests: the language of the moment, a settable clock,
// identities that a fake engine check accepts or refuses, nearby lists delivered by hand, and a
// device group file in a fresh temporary folder.
#include "core/database/database_worker.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "l10n/app_locale_controller.h"
#include "modules/device_groups/services/sqlite_device_group_repository.h"
#include "support/async_test.h"
#include "support/quiet_peer_presence_repository.h"
#include "support/sqlite_shell.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace wendro::test {

// While it lives, a QML engine shows the application's messages, so the texts follow the
// language preference that use() sets.
class LanguageScope {
public:
    LanguageScope()
    {
        QQmlComponent component(&_engine);
        component.setData("import QtQml\nimport Wendro.L10n\nQtObject { property string t: L10n.homeTitle }",
                          QUrl(QStringLiteral("file:///device_groups_language.qml")));
        _page.reset(component.create());
        EXPECT_NE(_page, nullptr) << component.errorString().toStdString();
    }
    void use(l10n::AppLocalePreference preference)
    {
        await(l10n::AppLocaleController::instance()->setPreference(preference));
    }
    void english() { use(l10n::AppLocalePreference::english); }
    void chinese() { use(l10n::AppLocalePreference::simplifiedChinese); }

private:
    QQmlEngine _engine;
    std::unique_ptr<QObject> _page;
};

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<QDateTime> now = std::make_shared<QDateTime>(QDateTime::fromMSecsSinceEpoch(1'700'000'000'000));
    std::function<QDateTime()> function() const
    {
        return [now = now] { return *now; };
    }
    qint64 ms() const { return now->toMSecsSinceEpoch(); }
    void advanceMs(qint64 ms) { *now = now->addMSecs(ms); }
};

// The fake engine check: every key matches its id, except the ids listed as mismatching
// (false) or as unjudgeable (an engine error).
struct FakeIdentityCheck {
    std::shared_ptr<QSet<QString>> mismatching = std::make_shared<QSet<QString>>();
    std::shared_ptr<QSet<QString>> unjudgeable = std::make_shared<QSet<QString>>();
    std::shared_ptr<QStringList> asked = std::make_shared<QStringList>();

    device_groups::SqliteDeviceGroupRepository::IdentityVerifier function() const
    {
        return [mismatching = mismatching, unjudgeable = unjudgeable, asked = asked](
                   QString deviceId, QByteArray publicKey) -> QCoro::Task<bool> {
            asked->append(deviceId);
            if (unjudgeable->contains(deviceId))
                throw core::PlatformException(QStringLiteral("invalid_input"), QStringLiteral("bad key"));
            co_return publicKey.size() == 32 && !mismatching->contains(deviceId);
        };
    }
};

// A 64-digit lower-case hexadecimal id made of one repeated digit and a distinct tail.
inline QString deviceIdOf(char digit)
{
    return QString(62, QLatin1Char(digit)) + QStringLiteral("0") + QLatin1Char(digit);
}

inline QByteArray keyOf(char fill)
{
    return QByteArray(32, fill);
}

inline peer_transfer::NearbyPeer nearbyPeer(const QString &deviceId, const QString &name,
                                            peer_transfer::PeerPlatform platform = peer_transfer::PeerPlatform::windows,
                                            QByteArray key = keyOf('k'))
{
    peer_transfer::NearbyPeer peer;
    peer.deviceId = deviceId;
    peer.displayName = name;
    peer.publicKey = std::move(key);
    peer.platform = platform;
    peer.endpointHost = QStringLiteral("192.168.1.20");
    peer.endpointPort = 4000;
    return peer;
}

// Nearby lists the test delivers by hand.
class HandFedPresence : public QuietPeerPresenceRepository {
public:
    using Lists = QList<peer_transfer::NearbyPeer>;
    std::shared_ptr<core::StreamWriter<Lists>> writer;
    channel::OneShotEvent ended;
    int subscriptions = 0;

    core::Subscription<Lists> watchNearbyPeers() override
    {
        ++subscriptions;
        return core::subscribe<Lists>([this](core::StreamWriter<Lists> out) -> QCoro::Task<void> {
            writer = std::make_shared<core::StreamWriter<Lists>>(out);
            co_await out.wait(ended);
            if (failure)
                std::rethrow_exception(failure);
        });
    }
    void deliver(Lists peers)
    {
        ASSERT_TRUE(writer);
        writer->deliver(std::move(peers));
    }
    void fail()
    {
        failure = std::make_exception_ptr(core::PlatformException(QStringLiteral("internal"), QStringLiteral("gone")));
        ended.set({});
    }
    bool cancelled() const { return writer && writer->isCancelled(); }

private:
    std::exception_ptr failure;
};

// The real repository behind gates: a load of groups or members can be held until the test
// opens its gate, and each call is counted. Change events pass through.
class GatedRepository : public device_groups::DeviceGroupRepository {
public:
    explicit GatedRepository(std::shared_ptr<device_groups::DeviceGroupRepository> inner) : _inner(std::move(inner))
    {
        QObject::connect(_inner.get(), &DeviceGroupRepository::changes, this, &DeviceGroupRepository::changes);
        QObject::connect(_inner.get(), &DeviceGroupRepository::changesClosed, this, &DeviceGroupRepository::changesClosed);
    }

    std::optional<channel::OneShotEvent> groupsGate;
    std::optional<channel::OneShotEvent> membersGate;
    std::optional<channel::OneShotEvent> writeGate;
    int initializations = 0;
    int groupLoads = 0;
    int loadsRunning = 0;
    int mostLoadsAtOnce = 0;
    QStringList memberLoads;

    QCoro::Task<void> initialize() override
    {
        ++initializations;
        return _inner->initialize();
    }
    QCoro::Task<QList<device_groups::DeviceGroup>> loadGroups() override
    {
        ++groupLoads;
        mostLoadsAtOnce = std::max(mostLoadsAtOnce, ++loadsRunning);
        if (groupsGate) {
            channel::OneShotEvent held = *groupsGate;
            co_await held;
        }
        auto groups = co_await _inner->loadGroups();
        --loadsRunning;
        co_return groups;
    }
    QCoro::Task<QList<device_groups::KnownDevice>> loadKnownDevices() override { return _inner->loadKnownDevices(); }
    QCoro::Task<std::optional<QString>> takeDamagedFileMovedAside() override { return _inner->takeDamagedFileMovedAside(); }
    QCoro::Task<QList<device_groups::DeviceGroupMember>> loadMembers(QString groupId) override
    {
        memberLoads.append(groupId);
        if (membersGate) {
            channel::OneShotEvent held = *membersGate;
            co_await held;
        }
        co_return co_await _inner->loadMembers(groupId);
    }
    QCoro::Task<device_groups::DeviceGroup> createGroup(QString name) override
    {
        co_await holdWrite();
        co_return co_await _inner->createGroup(name);
    }
    QCoro::Task<void> renameGroup(QString groupId, QString name) override
    {
        co_await holdWrite();
        co_await _inner->renameGroup(groupId, name);
    }
    QCoro::Task<void> deleteGroup(QString groupId) override { return _inner->deleteGroup(groupId); }
    QCoro::Task<void> addMembers(QString groupId, QStringList ids) override { return _inner->addMembers(groupId, ids); }
    QCoro::Task<void> removeMember(QString groupId, QString id) override { return _inner->removeMember(groupId, id); }
    QCoro::Task<void> upsertNearbyDevices(QList<peer_transfer::NearbyPeer> peers) override
    {
        return _inner->upsertNearbyDevices(peers);
    }
    QCoro::Task<void> importTrustedDevices(QList<peer_transfer::TrustedPeerIdentity> identities) override
    {
        return _inner->importTrustedDevices(identities);
    }
    QCoro::Task<void> dispose() override { return _inner->dispose(); }
    bool changesOpen() const override { return _inner->changesOpen(); }

private:
    QCoro::Task<void> holdWrite()
    {
        if (writeGate) {
            channel::OneShotEvent held = *writeGate;
            co_await held;
        }
    }

    std::shared_ptr<device_groups::DeviceGroupRepository> _inner;
};

// "<tmp>/databases/device_groups.sqlite3" with its own worker, fake identity check and clock.
class DeviceGroupFileFixture : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::shared_ptr<core::DatabaseWorker> worker = std::make_shared<core::DatabaseWorker>();
    ManualClock clock;
    FakeIdentityCheck identities;

    QString path() const { return dir.path() + QStringLiteral("/databases/device_groups.sqlite3"); }
    std::shared_ptr<device_groups::SqliteDeviceGroupRepository> open(const QString &at = QString())
    {
        return std::make_shared<device_groups::SqliteDeviceGroupRepository>(
            worker, identities.function(), clock.function(), at.isEmpty() ? path() : at);
    }
    QString shell(const QString &sql) const { return sqliteShell(path(), sql); }
};

} // namespace wendro::test
