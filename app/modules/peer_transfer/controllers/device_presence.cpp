#include "device_presence.h"

#include "core/error_reporter.h"
#include "core/errors.h"
#include "core/start_failure.h"
#include "l10n/app_l10n.h"
#include "l10n/transfer_error_messages.h"
#include "infrastructure/transfer_records/peer_ordering.h"
#include "peer_transfer_logging.h"
#include "shell/custom_toast.h"

namespace wendro::peer_transfer {

namespace {
bool sameFailure(const std::optional<TransferFailure> &a, const std::optional<TransferFailure> &b)
{
    if (a.has_value() != b.has_value())
        return false;
    return !a || (a->code == b->code && a->retryable == b->retryable && a->message == b->message);
}
} // namespace

DevicePresence::DevicePresence(Dependencies dependencies, DevicePresenceHost &host, QObject *parent)
    : QObject(parent), _deps(std::move(dependencies)), _host(host)
{
}

DevicePresence::~DevicePresence()
{
    _scope.end();
    stopListening();
}

void DevicePresence::setDiscoveryFailure(std::optional<TransferFailure> value)
{
    if (sameFailure(_discoveryFailure, value))
        return;
    _discoveryFailure = std::move(value);
    Q_EMIT discoveryFailureChanged();
}

void DevicePresence::setUpdatingDeviceAlias(bool value)
{
    if (_updatingDeviceAlias == value)
        return;
    _updatingDeviceAlias = value;
    Q_EMIT updatingDeviceAliasChanged();
}

void DevicePresence::start()
{
    _peersSubscription = _deps.presenceRepository->watchNearbyPeers();
    _scope.spawn(listenToPeers(), QStringLiteral("PeerTransferController.peers"));
    _lifecycleConnection = connect(_deps.appLifecycle.get(), &core::AppLifecycleSource::stateChanged, this,
                                   [this](core::AppLifecycleState state) { didChangeAppLifecycleState(state); });
}

void DevicePresence::stopListening()
{
    QObject::disconnect(_lifecycleConnection);
    _peersSubscription.cancel();
}

QCoro::Task<void> DevicePresence::listenToPeers()
{
    const core::TaskScope::Token alive = _scope.token();
    try {
        // No await in the loop's condition: this compiler destroys its temporaries twice.
        for (;;) {
            std::optional<QList<NearbyPeer>> peers = co_await _peersSubscription.next();
            if (!peers || !alive)
                co_return;
            applyPeers(std::move(*peers));
        }
    } catch (...) {
        // The stream is over; `peers` keeps its last list and nobody subscribes again.
        if (alive && !_host.isClosed())
            setDiscoveryFailure(failureFromError(std::current_exception()));
    }
}

void DevicePresence::applyPeers(QList<NearbyPeer> peers)
{
    qCInfo(lcPeerTransfer).noquote()
        << QStringLiteral("[Presence:App] nearby devices count=%1 closed=%2").arg(peers.size()).arg(_host.isClosed());
    setDiscoveryFailure(std::nullopt);
    _peersModel.replace(orderedForSending(std::move(peers)));
    Q_EMIT peersChanged();
}

TransferFailure DevicePresence::failureFromError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const core::PlatformException &platform) {
        return TransferFailure{platform.code(), core::StartFailure::read(std::current_exception()).retryable, l10n::transferErrorMessage(platform.code())};
    } catch (...) {
    }
    const QString code = QStringLiteral("peer_discovery_failed");
    return TransferFailure{code, false, l10n::transferErrorMessage(code)};
}

QCoro::Task<void> DevicePresence::startBrowsing()
{
    qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[Presence:App] device-transfer page starts browsing");
    const core::TaskScope::Token alive = _scope.token();
    try {
        co_await _deps.presenceLifecycle->start();
        if (!alive || _host.isClosed())
            co_return;
        if (!_deps.presenceLifecycle->receiveSupported())
            co_await _deps.presenceRepository->startBrowsing();
        if (!alive)
            co_return;
        qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[Presence:App] browsing started");
    } catch (...) {
        if (!alive)
            co_return;
        const std::exception_ptr error = std::current_exception();
        qCWarning(lcPeerTransfer).noquote() << QStringLiteral("[Presence:App] browsing failed error=%1").arg(core::describeException(error));
        setDiscoveryFailure(failureFromError(error));
    }
}

void DevicePresence::didChangeAppLifecycleState(core::AppLifecycleState state)
{
    if (state != core::AppLifecycleState::resumed || _host.isClosed())
        return;
    _scope.spawn(resumeAfterForeground(), QStringLiteral("PeerTransferController.resumed"));
}

QCoro::Task<void> DevicePresence::resumeAfterForeground()
{
    const core::TaskScope::Token alive = _scope.token();
    try {
        co_await _deps.presenceLifecycle->start();
        if (alive && !_host.isClosed() && !_deps.presenceLifecycle->receiveSupported())
            co_await refreshBrowsing();
    } catch (...) {
        if (alive && !_host.isClosed())
            setDiscoveryFailure(failureFromError(std::current_exception()));
    }
}

QCoro::Task<void> DevicePresence::refreshBrowsing()
{
    // The step may start after this object is gone, once the steps before it ended. Held in a
    // named local: a temporary inside the awaited expression would be destroyed twice by this
    // compiler's coroutine lowering.
    auto step = [this, alive = _scope.token()]() -> QCoro::Task<void> {
        if (!alive || _host.isClosed())
            co_return;
        qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[Presence:App] refreshing browsing");
        co_await _deps.presenceRepository->stopBrowsing();
        if (!alive || _host.isClosed())
            co_return;
        co_await _deps.presenceRepository->startBrowsing();
        qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[Presence:App] browsing refreshed");
    };
    QCoro::Task<void> refreshing = _browseQueue.run(std::move(step));
    co_await std::move(refreshing);
}

QCoro::Task<void> DevicePresence::refreshBrowsingAfterOffer()
{
    const core::TaskScope::Token alive = _scope.token();
    try {
        co_await _deps.presenceRepository->startBrowsing();
    } catch (...) {
        if (alive && !_host.isClosed())
            setDiscoveryFailure(failureFromError(std::current_exception()));
    }
}

QCoro::Task<void> DevicePresence::stopBrowsing()
{
    if (!_deps.presenceLifecycle->receiveSupported()) {
        co_await _deps.presenceRepository->stopBrowsing();
        co_return;
    }
    qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[Presence:App] page closed; application-wide scanning continues");
}

QCoro::Task<void> DevicePresence::setReceiveEnabled(bool enabled)
{
    if (!enabled && _host.isReceivingActive())
        co_return;
    qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[Presence:App] receive switch requested enabled=%1").arg(enabled);
    const core::TaskScope::Token alive = _scope.token();
    try {
        co_await _deps.presenceLifecycle->setReceiveEnabled(enabled);
        if (!alive)
            co_return;
        if (enabled && !_host.isClosed())
            co_await refreshBrowsing();
        if (!alive)
            co_return;
        qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[Presence:App] receive switch applied enabled=%1").arg(enabled);
    } catch (const core::PlatformException &error) {
        if (!alive)
            co_return;
        _host.receiveSwitchFailed(error.code(), error.message(), core::StartFailure::read(std::current_exception()).retryable);
    }
}

QCoro::Task<void> DevicePresence::updateDeviceAlias(QString name)
{
    if (!_host.canUpdateDeviceAlias())
        co_return;
    const QString trimmed = name.trimmed();
    const bool restore = trimmed.isEmpty();
    const core::TaskScope::Token alive = _scope.token();
    setUpdatingDeviceAlias(true);
    try {
        if (restore) {
            co_await _deps.presenceLifecycle->restoreSystemDeviceName();
            if (!alive)
                co_return;
            shell::CustomToast::success(l10n::appL10n().peerTransferSystemNameRestored());
        } else {
            co_await _deps.presenceLifecycle->updateDeviceAlias(name);
            if (!alive)
                co_return;
            shell::CustomToast::success(l10n::appL10n().peerTransferDeviceNameUpdated());
        }
        setDiscoveryFailure(std::nullopt);
    } catch (const core::PlatformException &error) {
        if (!alive)
            co_return;
        const bool saved = restore ? !_deps.presenceLifecycle->aliasIsCustom()
                                   : (_deps.presenceLifecycle->aliasIsCustom()
                                      && _deps.presenceLifecycle->deviceName() == trimmed);
        if (saved) {
            setDiscoveryFailure(failureFromError(std::current_exception()));
            shell::CustomToast::text(l10n::appL10n().peerTransferDeviceNameSavedPending());
        } else {
            qCWarning(lcPeerTransfer).noquote()
                << QStringLiteral("[Presence:App] device name failed code=%1 message=%2").arg(error.code(), error.message());
            shell::CustomToast::fail(l10n::appL10n().peerTransferDeviceNameUpdateFailed());
        }
    } catch (const core::ArgumentError &error) {
        if (!alive)
            co_return;
        shell::CustomToast::fail(error.message().isEmpty() ? l10n::appL10n().peerTransferDeviceNameInvalid()
                                                           : error.message());
    } catch (...) {
        if (!alive)
            co_return;
        qCWarning(lcPeerTransfer).noquote()
            << QStringLiteral("[Presence:App] device name failed error=%1").arg(core::describeException(std::current_exception()));
        shell::CustomToast::fail(l10n::appL10n().peerTransferDeviceNameUpdateFailed());
    }
    if (!_host.isClosed())
        setUpdatingDeviceAlias(false);
}

} // namespace wendro::peer_transfer
