#pragma once

// The only writer of device-to-device history rows. The transfer workflow tells it when a
// transfer begins, fails before the engine reports anything, or is withdrawn; it follows the
// transfer's progress and outcome itself from the session's snapshots. At most one record is
// active. Its row is written ahead as an in-progress row that already reads as a failure
// "app_terminated", progress is saved every 16 MiB, and a terminal snapshot turns the row into
// a finished success or failure. At start, rows an earlier run left in progress are finished.
// Every database write goes through one serial queue, in the order it was asked for.
#include "core/clock.h"
#include "core/serial_chain.h"
#include "core/subscription.h"
#include "core/task_scope.h"
#include "infrastructure/history_store/transfer_history_repository.h"
#include "infrastructure/transfer/transfer_session_repository.h"
#include "infrastructure/transfer_records/transfer_records.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace wendro::history {

class PeerTransferHistoryTracker {
public:
    using Clock = core::WallClock;
    static constexpr std::int64_t kCheckpointBytes = 16 * 1024 * 1024;

    PeerTransferHistoryTracker(std::shared_ptr<TransferHistoryRepository> repository,
                               std::shared_ptr<peer_transfer::TransferSessionRepository> sessions,
                               Clock clock = &core::systemTime);
    ~PeerTransferHistoryTracker();
    PeerTransferHistoryTracker(const PeerTransferHistoryTracker &) = delete;
    PeerTransferHistoryTracker &operator=(const PeerTransferHistoryTracker &) = delete;

    // Queues the recovery of rows left in progress, then follows the session's snapshots.
    // Once only; nothing after dispose.
    void start();

    // Make the transfer the active record and write its in-progress row; the history identifier
    // once that row is written. A failed write fails the call and leaves no record active.
    // Arguments by value: the coroutine outlives the caller's frame.
    QCoro::Task<QString> beginOutgoing(peer_transfer::TransferFile file, peer_transfer::NearbyPeer peer,
                                       std::optional<QString> transferId,
                                       std::optional<QDateTime> startedAt = std::nullopt);
    QCoro::Task<QString> beginIncoming(peer_transfer::IncomingTransferOffer offer,
                                       std::optional<QDateTime> startedAt = std::nullopt);

    // These act only on the active record's identifier; any other, or none, is ignored.
    void finishFailure(std::optional<QString> historyId, QString code, std::optional<QString> message = std::nullopt);
    void finishFailureFromError(std::optional<QString> historyId, std::exception_ptr error);
    QCoro::Task<void> discard(std::optional<QString> historyId);
    // Writes the finished row of an offer this device was shown and left unanswered until it
    // expired; the active record, if any, is left alone.
    void recordExpiredOffer(peer_transfer::IncomingTransferOffer offer);

    // Stops following snapshots, closes an active record as cancelled and waits for the queued
    // writes. A second call does nothing.
    QCoro::Task<void> dispose();

    // The active record's identifier, for tests and logs.
    std::optional<QString> activeId() const;

    // The running transfer's record.
    struct ActivePeerHistory {
        QString id;
        TransferHistoryDirection direction = TransferHistoryDirection::send;
        QString fileName;
        std::int64_t totalBytes = 0;
        bool isFolder = false;
        std::int64_t fileCount = 1;
        QString counterparty;
        QString counterpartyDetail;
        QDateTime startedAt;
        std::int64_t lastTransferredBytes = 0;
        std::int64_t lastTotalBytes = 0;
        std::int64_t lastCheckpointBytes = 0;

        TransferHistoryRecord toRecord(QDateTime completedAt, TransferHistoryResult result,
                                       std::optional<QString> failureCode = std::nullopt,
                                       std::optional<QString> failureMessage = std::nullopt) const;
    };

private:
    QCoro::Task<QString> _replaceActive(ActivePeerHistory next);
    QCoro::Task<void> _recoverInterruptedTransfers();
    QCoro::Task<void> _listen();
    void _applySnapshot(const peer_transfer::TransferSnapshot &snapshot);
    void _checkpointProgress(ActivePeerHistory &active);
    void _persistProgress(QString id, std::int64_t totalBytes, std::int64_t transferredBytes);
    void _persist(TransferHistoryRecord record);
    QCoro::Task<void> _enqueuePersist(TransferHistoryRecord record);
    void _onStreamError(std::exception_ptr error);

    std::shared_ptr<TransferHistoryRepository> _repository;
    std::shared_ptr<peer_transfer::TransferSessionRepository> _sessions;
    Clock _clock;
    std::optional<ActivePeerHistory> _active;
    bool _subscribed = false;
    core::Subscription<peer_transfer::TransferSnapshot> _snapshots;
    bool _disposed = false;
    core::SerialChain _queue;
    core::TaskScope _scope;
};

// The failure text of a caught error as the history stores it: a platform error's code with its
// message as detail and its retry flag; any other error as "internal" with its text as detail,
// not retryable.
QString historyErrorMessage(std::exception_ptr error);
// A platform error's code, else "internal".
QString historyErrorCode(std::exception_ptr error);

} // namespace wendro::history
