/*
 * Stands in for the presence repository, the host's folders, the history, the resumable tasks, the
 * presenter and the dialog host, so a test can drive a coordinator without a network or a window.
 * A gated operation first records or counts the call, then waits, then throws a set error or
 * answers, so a test sees that a call arrived while its outcome is still open. Some errors are
 * used up by the first throw and others stay set until the test clears them. Gates and errors
 * belong to the fake, so overlapping calls share them.
 */
#pragma once

// Recording fakes of what the incoming-offer coordinator and its presenter use. Offer lists
// and snapshots are fed by hand; operations a test holds open wait on a gate.
#include "controller_fakes.h"
#include "support/dispatch_only_platform.h"
#include "modules/peer_transfer/services/resumable_transfer_coordinator.h"
#include "modules/peer_transfer/services/incoming_transfer_dialog_host.h"
#include "modules/peer_transfer/services/incoming_transfer_history.h"
#include "modules/peer_transfer/services/incoming_transfer_presentation.h"

#include <QDateTime>
#include <QList>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <memory>
#include <optional>

namespace wendro::test {

// Offers built on this peer come from one device: the id and the key are fixed, and only the name
// and the availability vary. A test that needs two senders must set deviceId and publicKey itself.
inline NearbyPeer incomingPeer(const QString &name = QStringLiteral("Laptop"),
                               PeerAvailability availability = PeerAvailability::ready)
{
    NearbyPeer peer;
    peer.deviceId = QString(64, QLatin1Char('a'));
    peer.displayName = name;
    peer.publicKey = QByteArray(32, '\x07');
    peer.platform = PeerPlatform::windows;
    peer.availability = availability;
    return peer;
}

// The coordinator accepts 32 lower-case hex digits. The fill decides whether that holds: 'b' or
// '0' gives a usable id, 'g' or 'B' one that is refused on acceptance.
inline QString validTransferId(QChar fill = QLatin1Char('b')) { return QString(32, fill); }

// Offers share the default transfer id even when their offer ids differ, so one stored id matches
// them all. Passing std::nullopt gives an offer without a transfer id, which is not the same as
// leaving the argument out.
inline IncomingTransferOffer incomingOffer(const QString &offerId, QDateTime expiresAt,
                                           std::optional<QString> transferId = validTransferId())
{
    IncomingTransferOffer offer;
    offer.offerId = offerId;
    offer.transferId = std::move(transferId);
    offer.peer = incomingPeer();
    offer.fileName = QStringLiteral("report.pdf");
    offer.sizeBytes = 2048;
    offer.fileCount = 1;
    offer.expiresAt = std::move(expiresAt);
    return offer;
}

// The presence repository as far as offers go.
class FakeOfferPresence : public FakePresence {
public:
    core::Subscription<QList<IncomingTransferOffer>> watchIncomingOffers() override { return offers.subscribe(); }
    QCoro::Task<TransferCapability> acceptOffer(ReceiveDestination destination, QString offerId) override
    {
        // Written before the gate, so a test can see the call while the acceptance is held. Offer
        // a with the first default folder gives "a>default-1".
        accepted.append(offerId + QLatin1Char('>') + destination.destinationToken);
        co_await acceptGate.pass();
        // The exchange clears the error, so it fails one acceptance and the next one succeeds. It
        // is read after the gate, so a test may still set it while the call is held.
        if (std::exception_ptr error = std::exchange(acceptError, nullptr))
            std::rethrow_exception(error);
        co_return TransferCapability{};
    }
    QCoro::Task<void> rejectOffer(QString offerId) override
    {
        // A rejection that fails is recorded too: a failure and a retry of one offer leave its id
        // here twice.
        rejected.append(offerId);
        co_await rejectGate.pass();
        if (std::exception_ptr error = std::exchange(rejectError, nullptr))
            std::rethrow_exception(error);
    }

    FailableStream<QList<IncomingTransferOffer>> offers;
    QStringList accepted;
    QStringList rejected;
    Gate acceptGate;
    Gate rejectGate;
    std::exception_ptr acceptError;
    std::exception_ptr rejectError;
};

// The host's receive folders: a saved default (a fresh token on every load), the folder
// picker's answers in order, and the tokens given back.
class FakeDestinationHost : public DispatchOnlyPlatform {
public:
    QCoro::Task<PlatformOperationResultDto> dispatch(PlatformOperationDto operation) override
    {
        // Releases are the one kind recorded; other operations complete at once with an empty
        // result. A release without a token is listed as an empty string.
        if (operation.kind == PlatformOperationKindDto::releaseDestination) {
            released.append(operation.token.value_or(QString()));
            co_await releaseGate.pass();
        }
        co_return PlatformOperationResultDto{};
    }
    QCoro::Task<std::optional<ReceiveDestination>> loadDefaultDestination() override
    {
        ++loads;
        co_await loadGate.pass();
        if (!hasDefault)
            co_return std::nullopt;
        // The number is read after the gate. One load after another gives default-1 and default-2,
        // but two loads held together both give default-2.
        co_return ReceiveDestination{QStringLiteral("Downloads"), QStringLiteral("default-%1").arg(loads)};
    }
    QCoro::Task<std::optional<ReceiveDestination>> pickDestinationDirectory() override
    {
        ++picks;
        // Stays true while the gate holds the picker, so a test can check that the code under test
        // has reached it.
        pickerOpen = true;
        co_await pickerGate.pass();
        pickerOpen = false;
        if (std::exception_ptr error = std::exchange(pickError, nullptr))
            std::rethrow_exception(error);
        // An empty queue acts like a picker the user cancelled, so a test queues only the folders
        // that are picked.
        if (pickAnswers.empty())
            co_return std::nullopt;
        std::optional<ReceiveDestination> answer = pickAnswers.front();
        pickAnswers.pop_front();
        co_return answer;
    }
    QCoro::Task<void> requestIncomingTransferAttention() override
    {
        attention.append(QStringLiteral("request"));
        co_await attentionGate.pass();
        // Kept after the throw, unlike pickError: later requests fail as well until the test
        // clears it.
        if (attentionError)
            std::rethrow_exception(attentionError);
        co_return;
    }
    QCoro::Task<void> cancelIncomingTransferAttention() override
    {
        attention.append(QStringLiteral("cancel"));
        co_return;
    }

    bool hasDefault = true;
    int loads = 0;
    int picks = 0;
    bool pickerOpen = false;
    Gate pickerGate;
    std::exception_ptr pickError;
    std::deque<std::optional<ReceiveDestination>> pickAnswers;
    QStringList released;
    QStringList attention;
    std::exception_ptr attentionError;
    // Open unless a test closes them: the default's load, a release, the attention request.
    Gate loadGate;
    Gate releaseGate;
    Gate attentionGate;
};

class FakeIncomingHistory : public IncomingTransferHistory {
public:
    QCoro::Task<QString> beginIncoming(IncomingTransferOffer offer, std::optional<QDateTime> startedAt) override
    {
        // Both lists grow before the gate and before a failure, so one index in begun and
        // startTimes belongs to one call.
        begun.append(offer.offerId);
        startTimes.append(startedAt);
        co_await beginGate.pass();
        if (beginError)
            std::rethrow_exception(beginError);
        // The row's id is built from the offer's, so a failure reported for offer r shows up in
        // failedIds as incoming:r.
        co_return QStringLiteral("incoming:") + offer.offerId;
    }
    void finishFailureFromError(std::optional<QString> historyId, std::exception_ptr error) override
    {
        // The marker stands for an error that came without a history row, and keeps failedIds and
        // failures the same length.
        failedIds.append(historyId.value_or(QStringLiteral("<none>")));
        failures.append(error);
    }
    void recordExpiredOffer(IncomingTransferOffer offer) override { expiredOffers.append(offer.offerId); }

    QStringList begun;
    QList<std::optional<QDateTime>> startTimes;
    // Open unless a test closes it.
    Gate beginGate;
    std::exception_ptr beginError;
    QStringList failedIds;
    QList<std::exception_ptr> failures;
    QStringList expiredOffers;
};

// The resumable coordinator as the incoming coordinator uses it: stored ids resume, every call
// is recorded.
class FakeResumableTasks : public ResumableTransferCoordinator {
public:
    QCoro::Task<TransferFile> beginOutgoing(TransferFile file, NearbyPeer) override
    {
        calls.append(QStringLiteral("beginOutgoing"));
        co_return file;
    }
    std::optional<ResumableTransferTask> incomingTaskFor(const IncomingTransferOffer &offer) const override
    {
        // Recorded even when nothing matches. The method is const, which is why the list is
        // mutable.
        lookups.append(offer.offerId);
        if (!offer.transferId || !stored.contains(*offer.transferId))
            return std::nullopt;
        ResumableTransferTask task;
        task.transferId = *offer.transferId;
        task.direction = ResumableTransferDirection::incoming;
        task.createdAt = createdAt;
        // Handed over as set, even when it exceeds the offer's size; limiting it is left to the
        // coordinator.
        task.transferredBytes = heldBytes;
        return task;
    }
    void activateIncomingResume(const ResumableTransferTask &task) override
    {
        calls.append(QStringLiteral("activate:") + task.transferId);
    }
    QCoro::Task<void> beginIncoming(IncomingTransferOffer offer) override
    {
        calls.append(QStringLiteral("begin:") + offer.transferId.value_or(QString()));
        if (beginError)
            std::rethrow_exception(beginError);
        co_return;
    }
    void deactivate(const QString &transferId) override { calls.append(QStringLiteral("deactivate:") + transferId); }
    QCoro::Task<void> abandon(std::optional<QString> transferId) override
    {
        calls.append(QStringLiteral("abandon:") + transferId.value_or(QString()));
        co_return;
    }

    QSet<QString> stored;
    QDateTime createdAt = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    // What the stored task says arrived before the interruption.
    std::int64_t heldBytes = 0;
    mutable QStringList lookups;
    // One list shared by several methods, so a test can compare their order, such as activate,
    // then deactivate, then abandon.
    QStringList calls;
    std::exception_ptr beginError;
};

class FakeIncomingPresenter : public IncomingTransferPresenter {
public:
    QCoro::Task<void> show(std::shared_ptr<IncomingTransferPresentation> presentation) override
    {
        // The shared pointer keeps the presentation alive, so a test can still call its actions
        // after the offer has ended.
        shown.append(presentation);
        if (showError)
            std::rethrow_exception(showError);
        co_return;
    }
    QCoro::Task<void> dismiss(QString offerId) override
    {
        dismissed.append(offerId);
        co_return;
    }
    // Recorded as "<offer>:expired" or "<offer>:withdrawn", and counted as a dismissal too.
    QCoro::Task<void> endOffer(QString offerId, IncomingOfferEnd end) override
    {
        ended.append(offerId + (end == IncomingOfferEnd::expired ? QStringLiteral(":expired") : QStringLiteral(":withdrawn")));
        dismissed.append(offerId);
        co_return;
    }
    QStringList shownIds() const
    {
        QStringList ids;
        for (const auto &p : shown)
            ids.append(p->offer.offerId);
        return ids;
    }

    QList<std::shared_ptr<IncomingTransferPresentation>> shown;
    QStringList dismissed;
    QStringList ended;
    std::exception_ptr showError;
};

// Opens no window: a dialog is "open" until the test or the presenter closes it.
class FakeDialogHost : public IncomingTransferDialogHost {
public:
    QCoro::Task<void> showDialog(std::shared_ptr<IncomingTransferPresentation> presentation) override
    {
        opened.append(presentation->offer.offerId);
        if (openError)
            std::rethrow_exception(openError);
        // A one-shot event stays set once it has fired, so each dialog gets a new one; with the
        // old one a second dialog would end as soon as it opened.
        _closed = channel::OneShotEvent();
        _open = true;
        // Waits on its own copy, so a dialog opened later, which replaces _closed, does not change
        // what this call waits for.
        channel::OneShotEvent closed = _closed;
        co_await closed;
    }
    bool isDialogOpen() const override { return _open; }
    void closeDialog() override
    {
        ++closeRequests;
        if (!_open)
            return;
        // isDialogOpen() turns false here, while showDialog() goes on waiting until the timer
        // below has fired.
        _open = false;
        // Like a real dialog, it is gone on a later turn of the event loop.
        channel::OneShotEvent closed = _closed;
        QTimer::singleShot(0, [closed]() mutable { closed.set({}); });
    }

    // Tells the open dialog how its offer ended; it stays open.
    void showOfferEnded(IncomingOfferEnd end) override
    {
        endedNotices.append(end == IncomingOfferEnd::expired ? QStringLiteral("expired") : QStringLiteral("withdrawn"));
    }

    QStringList opened;
    QStringList endedNotices;
    int closeRequests = 0;
    std::exception_ptr openError;

private:
    bool _open = false;
    channel::OneShotEvent _closed;
};

} // namespace wendro::test
