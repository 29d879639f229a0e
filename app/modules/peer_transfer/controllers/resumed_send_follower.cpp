/*
 * Follows one resumed send by its transfer id, kept in one of two slots: shown or withdrawn.
 * starting() fills the shown slot, withdraw() moves the id to the withdrawn one, and offered() or
 * failed() empties the slot that matches the reported id. A match with the shown id is passed to
 * the host unless it is closed. A match with the withdrawn id is kept from the host, and offered()
 * then cancels the session instead. Reports that match neither slot are ignored.
 */
#include "resumed_send_follower.h"

#include "core/error_reporter.h"
#include "core/errors.h"
#include "peer_transfer_logging.h"

namespace wendro::peer_transfer {

ResumedSendFollower::ResumedSendFollower(std::shared_ptr<TransferSessionRepository> sessions, ResumedSendHost &host,
                                         QObject *parent)
    : QObject(parent), _sessions(std::move(sessions)), _host(host)
{
}

QVariantMap ResumedSendFollower::dialogProperties(const ResumableTransferTask &task, const NearbyPeer &peer)
{
    return QVariantMap{
        {QStringLiteral("peerId"), peer.deviceId},
        {QStringLiteral("peerName"), peer.displayName},
        {QStringLiteral("peerPlatform"), peerPlatformName(peer.platform)},
        {QStringLiteral("source"), QVariantMap{{QStringLiteral("displayName"), task.fileName},
                                               {QStringLiteral("sizeBytes"), QVariant::fromValue<qint64>(task.sizeBytes)},
                                               {QStringLiteral("isFolder"), task.isFolder}}},
        {QStringLiteral("resumed"), true}};
}

void ResumedSendFollower::starting(const ResumableTransferTask &task, const NearbyPeer &peer)
{
    // Returning before the id is stored leaves this send untracked, so later reports of it match
    // no slot and the host hears nothing of them.
    if (_host.isClosed() || _host.isTransferActive()) {
        qCInfo(lcPeerTransfer).noquote() << QStringLiteral("[Transfer:App] resumed send not shown: another transfer is shown");
        return;
    }
    qCInfo(lcPeerTransfer).noquote()
        << QStringLiteral("[Transfer:App] resumed send transferId=%1 device=%2").arg(task.transferId, peer.displayName);
    // Announced before the state moves on, so that a dialog whose own send has ended still
    // reads as idle and gives way to the one shown for this send.
    Q_EMIT started(dialogProperties(task, peer));
    _shownTransferId = task.transferId;
    // The same task may be resumed again after a withdrawal. Without this reset its new offer
    // would still match the withdrawn id and be cancelled.
    _withdrawnTransferId.reset();
    _host.showResumedSend(task);
}

void ResumedSendFollower::offered(const QString &transferId)
{
    // Checked before isClosed(), so a withdrawn send is cancelled even when the host has closed
    // since. An empty slot equals no id, not even an empty string.
    if (_withdrawnTransferId == transferId) {
        _withdrawnTransferId.reset();
        _scope.spawn(cancelSession(_sessions), QStringLiteral("ResumedSendFollower.cancelSession"));
        return;
    }
    if (_host.isClosed() || _shownTransferId != transferId)
        return;
    _shownTransferId.reset();
    _host.resumedOfferTaken();
}

void ResumedSendFollower::failed(const QString &transferId, const QString &code)
{
    // The send failed before the engine took it, so unlike in offered() there is no session to
    // cancel and only the slot is cleared.
    if (_withdrawnTransferId == transferId) {
        _withdrawnTransferId.reset();
        return;
    }
    if (_host.isClosed() || _shownTransferId != transferId)
        return;
    _shownTransferId.reset();
    _host.resumedSendEnded(code);
}

void ResumedSendFollower::withdraw()
{
    // Copied before the shown slot is cleared, because the id is what offered() and failed() later
    // recognise the withdrawn send by.
    _withdrawnTransferId = _shownTransferId;
    _shownTransferId.reset();
}

QCoro::Task<void> ResumedSendFollower::cancelSession(std::shared_ptr<TransferSessionRepository> sessions)
{
    try {
        co_await sessions->cancel();
    } catch (const core::PlatformException &error) {
        qCWarning(lcPeerTransfer).noquote() << QStringLiteral(
                                                   "[Transfer:App] cancelling the resumed session failed code=%1 message=%2")
                                                   .arg(error.code(), error.message());
    }
}

} // namespace wendro::peer_transfer
