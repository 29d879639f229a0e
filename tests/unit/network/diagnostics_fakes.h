#pragma once

// The diagnostics controller's collaborators for tests: the real interface service over a
// scripted listing, the real presence lifecycle over a recording presence repository whose
// nearby-device stream the test feeds, and a controller made over them.
#include "core/errors.h"
#include "core/preferences_store.h"
#include "infrastructure/network_interfaces/network_interface_service.h"
#include "infrastructure/presence/peer_presence_lifecycle.h"
#include "infrastructure/presence/peer_presence_repository.h"
#include "modules/network/controllers/network_diagnostics_controller.h"

#include "../infrastructure/presence/stream_feed.h"
#include "support/async_test.h"
#include "support/quiet_peer_presence_repository.h"

#include <QHash>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <variant>

namespace wendro::test {

using EventLog = std::shared_ptr<QStringList>;

inline network::SystemInterfaceEntry entry(const char *name, int index, QStringList addresses)
{
    return {QString::fromUtf8(name), index, std::move(addresses)};
}

// Answers each reading with the next scripted listing, repeating the last one; a held reading
// waits for release().
class ScriptedInterfaces : public network::NetworkInterfaceLoader {
public:
    enum class Failure { socket, other };
    using Result = std::variant<QList<network::SystemInterfaceEntry>, Failure>;

    explicit ScriptedInterfaces(EventLog log) : _log(std::move(log)) {}

    void set(Result result) { _script = {std::move(result)}; }
    void then(Result result) { _script.push_back(std::move(result)); }
    void hold() { _gate = channel::OneShotEvent(); _held = true; }
    void release() { _held = false; _gate.set({}); }

    QCoro::Task<QList<network::SystemInterfaceEntry>> listInterfaces() override
    {
        _log->append(QStringLiteral("listInterfaces"));
        if (_held) {
            channel::OneShotEvent gate = _gate;
            co_await gate;
        }
        Result result = _script.empty() ? Result(QList<network::SystemInterfaceEntry>{}) : _script.front();
        if (_script.size() > 1)
            _script.pop_front();
        if (auto *failure = std::get_if<Failure>(&result)) {
            if (*failure == Failure::socket)
                throw network::InterfaceListingSocketError("socket refused");
            throw std::runtime_error("listing broke");
        }
        co_return std::get<QList<network::SystemInterfaceEntry>>(result);
    }

private:
    EventLog _log;
    std::deque<Result> _script;
    channel::OneShotEvent _gate;
    bool _held = false;
};

class SilentConnectivity : public network::ConnectivitySource {
public:
    void start() override {}
    void stop() override {}
};

class IdleAppLifecycle : public core::AppLifecycleSource {};

// Records presence calls; a held method waits for release(); a failing method throws what the
// test set for it (a platform error with that code, or with an empty code a plain error).
class RecordingPresence : public QuietPeerPresenceRepository {
public:
    explicit RecordingPresence(EventLog log) : _log(std::move(log)) {}

    std::shared_ptr<Feed<QList<peer_transfer::NearbyPeer>>> nearby = std::make_shared<Feed<QList<peer_transfer::NearbyPeer>>>();
    QHash<QString, QString> failures;
    bool failWatch = false;

    void hold(const QString &method) { _gates.insert(method, channel::OneShotEvent()); }
    void release(const QString &method)
    {
        channel::OneShotEvent gate = _gates.take(method);
        gate.set({});
    }

    QCoro::Task<void> startPresence(QString, peer_transfer::PeerPlatform, bool) override
    {
        return call(QStringLiteral("startPresence"));
    }
    QCoro::Task<void> stopPresence() override { return call(QStringLiteral("stopPresence")); }
    QCoro::Task<void> startBrowsing() override { return call(QStringLiteral("startBrowsing")); }
    QCoro::Task<void> stopBrowsing() override { return call(QStringLiteral("stopBrowsing")); }
    QCoro::Task<void> setReceiveEnabled(bool) override { return call(QStringLiteral("setReceiveEnabled")); }
    QCoro::Task<void> dispose() override { return call(QStringLiteral("dispose")); }

    core::Subscription<QList<peer_transfer::NearbyPeer>> watchNearbyPeers() override
    {
        _log->append(QStringLiteral("watchNearbyPeers"));
        if (failWatch)
            throw core::PlatformException(QStringLiteral("disposed"), QStringLiteral("presence is disposed"));
        return core::subscribeGenerator(generate(nearby));
    }

private:
    QCoro::Task<void> call(QString method)
    {
        _log->append(method);
        if (_gates.contains(method)) {
            channel::OneShotEvent gate = _gates.value(method);
            co_await gate;
        }
        if (failures.contains(method)) {
            const QString code = failures.value(method);
            if (code.isEmpty())
                throw std::runtime_error("presence broke");
            throw core::PlatformException(code, method + QStringLiteral(" failed"));
        }
    }

    EventLog _log;
    QHash<QString, channel::OneShotEvent> _gates;
};

inline peer_transfer::NearbyPeer peer(const char *name)
{
    peer_transfer::NearbyPeer p;
    p.deviceId = QString::fromLatin1(QByteArray(name).toHex().leftJustified(64, '0'));
    p.displayName = QString::fromUtf8(name);
    p.publicKey = QByteArray(32, 'k');
    return p;
}

inline QList<peer_transfer::NearbyPeer> peers(int count)
{
    QList<peer_transfer::NearbyPeer> list;
    for (int i = 0; i < count; ++i)
        list.append(peer(QByteArray("device-").append(QByteArray::number(i)).constData()));
    return list;
}

// Everything a controller needs, made over the fakes above; the services are made on the first
// call of controller().
struct DiagnosticsRig {
    explicit DiagnosticsRig(QString language = QStringLiteral("en")) : languageCode(std::move(language)) {}

    // Stores an interface choice before the interface service exists (it reads it once).
    void saveChoice(const QString &name)
    {
        await(preferences->setString(QString::fromLatin1(network::NetworkInterfaceService::kPreferenceKey), name));
    }

    const l10n::AppLocalizations &messages() const { return l10n::appLocalizationsFor(languageCode); }

    std::shared_ptr<network::NetworkDiagnosticsController> controller()
    {
        if (made)
            return made;
        const QString language = languageCode;
        auto fixed = [language]() -> const l10n::AppLocalizations & { return l10n::appLocalizationsFor(language); };
        interfaces = std::make_shared<network::NetworkInterfaceService>(
            preferences, fixed, listing, std::make_shared<SilentConnectivity>(), [this] { return clock; });
        lifecycle = std::make_shared<peer_transfer::PeerPresenceLifecycle>(
            presence, lifecyclePreferences, []() -> QCoro::Task<void> { co_return; }, interfaces,
            std::make_shared<IdleAppLifecycle>(), [] { return QStringLiteral("test-host"); });
        made = std::make_shared<network::NetworkDiagnosticsController>(interfaces, lifecycle, presence,
                                                                       [this] { return platform; }, fixed);
        return made;
    }

    // Made and opened; returns once the opening read and presence start have ended.
    std::shared_ptr<network::NetworkDiagnosticsController> opened()
    {
        auto c = controller();
        c->onStart();
        EXPECT_TRUE(spinUntil([&] { return lifecycle->active() || c->discoveryError().has_value(); }));
        drainEvents();
        return c;
    }

    int count(const QString &call) const { return static_cast<int>(log->count(call)); }

    QString languageCode;
    QTemporaryDir dir;
    std::shared_ptr<core::PreferencesStore> preferences =
        await(core::PreferencesStore::load(dir.filePath(QStringLiteral("network.json"))));
    std::shared_ptr<core::PreferencesStore> lifecyclePreferences =
        await(core::PreferencesStore::load(dir.filePath(QStringLiteral("presence.json"))));
    EventLog log = std::make_shared<QStringList>();
    std::shared_ptr<ScriptedInterfaces> listing = std::make_shared<ScriptedInterfaces>(log);
    std::shared_ptr<RecordingPresence> presence = std::make_shared<RecordingPresence>(log);
    peer_transfer::PeerPlatform platform = peer_transfer::PeerPlatform::linux;
    QDateTime clock = QDateTime(QDate(2026, 3, 4), QTime(9, 5, 7));
    std::shared_ptr<network::NetworkInterfaceService> interfaces;
    std::shared_ptr<peer_transfer::PeerPresenceLifecycle> lifecycle;
    std::shared_ptr<network::NetworkDiagnosticsController> made;
};

} // namespace wendro::test
