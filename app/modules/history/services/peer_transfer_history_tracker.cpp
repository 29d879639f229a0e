/*
 * Follows one peer transfer at a time and turns its course into a history row. Beginning a
 * transfer stores a row that already reads as interrupted, and only then sets _active; snapshots
 * from the session repository update its byte counts until one of them, an outside failure, a
 * newer transfer or dispose ends it. Whichever ending comes first takes _active out, so later ones
 * find nothing to finish. Every repository call runs as a job given to _queue, and work nobody
 * waits for is held by _scope. Snapshots are followed only after start.
 */
#include "modules/history/services/peer_transfer_history_tracker.h"

#include "core/database/sqlite_database.h"
#include "core/error_reporter.h"
#include "core/errors.h"
#include "infrastructure/history_store/history_log.h"
#include "l10n/app_l10n.h"
#include "l10n/transfer_error_messages.h"

namespace wendro::history {

using peer_transfer::PeerTransferStage;
using peer_transfer::TransferSnapshot;

// Calls that take objects by value are made in a statement of their own and their task awaited
// after: g++ 12 destroys such arguments twice when the call sits inside a co_await expression.

namespace {

// Carried by every row from the moment its transfer begins, and given to rows that recovery closes
// at the next start.
const QString kAppTerminated = QStringLiteral("app_terminated");
const QString kCancelled = QStringLiteral("cancelled");
const QString kInternal = QStringLiteral("internal");
const QString kBlake3Mismatch = QStringLiteral("blake3_mismatch");
const QString kOfferDeclined = QStringLiteral("offer_declined");
// Written for an offer that recordExpiredOffer receives; kOfferExpired below is instead compared
// with codes that come from elsewhere, to deny that the transfer can resume.
const QString kIncomingOfferExpired = QStringLiteral("incoming_offer_expired");
const QString kOfferExpired = QStringLiteral("offer_expired");

// The receiving engine names, in a completed receive's first and second texts, the name the
// content was committed under and the folder it lies in.
std::optional<QString> savedPathOf(const TransferSnapshot &snapshot)
{
    // A name without a folder, or a folder without a name, is no usable place, so the row then
    // goes without a path.
    if (!snapshot.firstText || snapshot.firstText->isEmpty() || !snapshot.secondText || snapshot.secondText->isEmpty())
        return std::nullopt;
    const QString &folder = *snapshot.secondText;
    // Avoids a doubled slash: "/data" and "a.zip" give "/data/a.zip", while "/" and "a.zip" give
    // "/a.zip".
    return folder.endsWith(QLatin1Char('/')) ? folder + *snapshot.firstText : folder + QLatin1Char('/') + *snapshot.firstText;
}

bool isIntegrityVerified(const TransferSnapshot &snapshot)
{
    // An absent or empty source digest counts as unverified, so two empty digests never pass as a
    // match. The texts must be exactly equal.
    return snapshot.sourceBlake3 && !snapshot.sourceBlake3->isEmpty() && snapshot.targetBlake3
        && *snapshot.sourceBlake3 == *snapshot.targetBlake3;
}

// The history file cannot be used by this program at all (written by a newer one).
bool isHistoryUnavailable(std::exception_ptr error)
{
    // An exception_ptr does not tell its type, so it is thrown again and caught by type. The
    // pointer must not be null, here and in the two functions below.
    try {
        std::rethrow_exception(error);
    } catch (const core::DatabaseTooNewError &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

// Keeps the code of a PlatformException; any other exception becomes "internal", so a row always
// gets some code.
QString historyErrorCode(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const core::PlatformException &e) {
        return e.code();
    } catch (...) {
        return kInternal;
    }
}

QString historyErrorMessage(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const core::PlatformException &e) {
        // A missing or non-boolean "retryable" leaves the flag unset, which is passed on as a
        // third state, distinct from false.
        const channel::ChannelValue retryable = e.details().value(QStringLiteral("retryable"));
        std::optional<bool> flag = retryable.isBool() ? std::optional<bool>(retryable.toBool()) : std::nullopt;
        // An offer that ran out unanswered may be sent again, but nothing of it can resume.
        if (e.code() == kOfferExpired && flag)
            flag = false;
        return l10n::transferHistoryErrorMessage(e.code(), e.message(), flag);
    } catch (...) {
        // Other exceptions carry no details, so their description is used and the flag is a plain
        // false.
        return l10n::transferHistoryErrorMessage(kInternal, core::describeException(error), false);
    }
}

// Builds a finished row from the transfer's state without changing that state, so the same
// function serves the first row, the final row and an offer that was missed.
TransferHistoryRecord PeerTransferHistoryTracker::ActivePeerHistory::toRecord(QDateTime completedAt,
                                                                              TransferHistoryResult result,
                                                                              std::optional<QString> failureCode,
                                                                              std::optional<QString> failureMessage) const
{
    TransferHistoryRecord record;
    record.id = id;
    record.kind = TransferHistoryKind::peerToPeer;
    record.direction = direction;
    record.result = result;
    record.fileName = fileName;
    // The engine's total wins once it is at least 1. With 1000 bytes announced, a last total of 0
    // gives 1000 and one of 1200 gives 1200.
    record.totalBytes = lastTotalBytes >= 1 ? lastTotalBytes : totalBytes;
    // A success counts as fully moved whatever the last count was: with a total of 1000 and a last
    // count of 990, success stores 1000 and failure stores 990.
    record.transferredBytes = result == TransferHistoryResult::success ? record.totalBytes : lastTransferredBytes;
    record.isFolder = isFolder;
    record.fileCount = fileCount;
    record.counterparty = counterparty;
    record.counterpartyDetail = counterpartyDetail;
    record.startedAt = startedAt;
    record.completedAt = std::move(completedAt);
    // Code and message are dropped for a success, so a successful row cannot carry failure text.
    if (result == TransferHistoryResult::failure) {
        record.failureCode = std::move(failureCode);
        record.failureMessage = std::move(failureMessage);
    }
    return record;
}

PeerTransferHistoryTracker::PeerTransferHistoryTracker(std::shared_ptr<TransferHistoryRepository> repository,
                                                       std::shared_ptr<peer_transfer::TransferSessionRepository> sessions,
                                                       Clock clock)
    : _repository(std::move(repository)), _sessions(std::move(sessions)), _clock(std::move(clock))
{
}

// Ends the scope while the members still exist, so that coroutines holding its token stop using
// the tracker. No final row is written here for a transfer still active; dispose does that.
PeerTransferHistoryTracker::~PeerTransferHistoryTracker()
{
    _scope.end();
}

// Also empty while _replaceActive is still writing the row of a transfer with a new id.
std::optional<QString> PeerTransferHistoryTracker::activeId() const
{
    return _active ? std::optional<QString>(_active->id) : std::nullopt;
}

void PeerTransferHistoryTracker::start()
{
    // A second call would listen twice and apply each snapshot twice; a disposed tracker cannot be
    // started again.
    if (_disposed || _subscribed)
        return;
    _subscribed = true;
    // A QCoro task runs at once up to its first suspension, so recovery is handed to _queue before
    // start returns, ahead of the row of any transfer begun afterwards.
    _scope.spawn(_recoverInterruptedTransfers(), QStringLiteral("PeerTransferHistoryTracker.recover"));
    // Must be set before _listen is called, because that coroutine asks _snapshots for its first
    // value straight away.
    _snapshots = _sessions->watch();
    _scope.spawn(_listen(), QStringLiteral("PeerTransferHistoryTracker.listen"));
}

QCoro::Task<void> PeerTransferHistoryTracker::_recoverInterruptedTransfers()
{
    // The job holds the repository itself and not the tracker, so it stays valid if the tracker is
    // destroyed while it waits. The other jobs in this class do the same.
    std::shared_ptr<TransferHistoryRepository> repository = _repository;
    // Time and message are taken before the job is made, so the job uses neither the clock nor the
    // translations.
    const QDateTime now = _clock();
    const QString message = l10n::transferHistoryErrorMessage(kAppTerminated);
    try {
        QCoro::Task<int> task = _queue.run([repository, now, message] {
            return repository->recoverInterruptedPeerTransfers(now, kAppTerminated, message);
        });
        const int recovered = co_await std::move(task);
        if (recovered > 0)
            qCInfo(lcHistory).noquote() << QStringLiteral("[History] 已结束上次未完成的传输记录 rows=%1").arg(recovered);
    } catch (...) {
        // A failed recovery is only logged; listening and new transfers do not depend on it.
        qCWarning(lcHistory).noquote() << QStringLiteral("[History] 恢复未完成的传输记录失败 error=%1")
                                              .arg(core::describeException(std::current_exception()));
    }
}

QCoro::Task<void> PeerTransferHistoryTracker::_listen()
{
    // Ended by dispose (which cancels the subscription) or by the tracker's destruction; `this`
    // is used only while `alive` says so.
    const core::TaskScope::Token alive = _scope.token();
    try {
        while (std::optional<TransferSnapshot> snapshot = co_await _snapshots.next()) {
            // The tracker may have been destroyed while the loop was suspended, so the token is
            // asked before any member is touched.
            if (!alive)
                co_return;
            _applySnapshot(*snapshot);
        }
    } catch (...) {
        // The order matters: `_disposed` is a member and may be read only once the token says the
        // tracker still exists.
        if (!alive || _disposed)
            co_return;
        // Also reached when applying a snapshot throws. The loop has ended by then, so the active
        // transfer would get no further snapshot to finish it.
        _onStreamError(std::current_exception());
    }
}

void PeerTransferHistoryTracker::_onStreamError(std::exception_ptr error)
{
    if (!_active)
        return;
    finishFailure(_active->id, historyErrorCode(error), historyErrorMessage(error));
}

QCoro::Task<QString> PeerTransferHistoryTracker::beginOutgoing(peer_transfer::TransferFile file,
                                                               peer_transfer::NearbyPeer peer,
                                                               std::optional<QString> transferId,
                                                               std::optional<QDateTime> startedAt)
{
    ActivePeerHistory next;
    // With a transfer id the row's id is derived from it; otherwise a random one is made, and the
    // caller needs the returned id to finish or discard the row.
    next.id = transferId ? peerSendHistoryId(*transferId) : randomHistoryId();
    next.direction = TransferHistoryDirection::send;
    next.fileName = file.displayName;
    next.totalBytes = file.sizeBytes;
    next.isFolder = file.kind == peer_transfer::TransferSourceKind::folder;
    // A single file counts as 1 without asking the source for its count.
    next.fileCount = next.isFolder ? file.fileCount() : 1;
    next.counterparty = peer.displayName;
    next.counterpartyDetail = peer_transfer::peerPlatformLabel(peer.platform);
    next.startedAt = startedAt ? *startedAt : _clock();
    QCoro::Task<QString> task = _replaceActive(std::move(next));
    const QString id = co_await std::move(task);
    co_return id;
}

QCoro::Task<QString> PeerTransferHistoryTracker::beginIncoming(peer_transfer::IncomingTransferOffer offer,
                                                               std::optional<QDateTime> startedAt)
{
    ActivePeerHistory next;
    // An offer without a transfer id gets its row id from the offer id, by the same function that
    // recordExpiredOffer uses.
    next.id = offer.transferId ? peerReceiveHistoryId(*offer.transferId) : incomingOfferHistoryId(offer.offerId);
    next.direction = TransferHistoryDirection::receive;
    next.fileName = offer.fileName;
    next.totalBytes = offer.sizeBytes;
    next.isFolder = offer.isFolder;
    next.fileCount = offer.fileCount;
    next.counterparty = offer.peer.displayName;
    next.counterpartyDetail = peer_transfer::peerPlatformLabel(offer.peer.platform);
    next.startedAt = startedAt ? *startedAt : _clock();
    QCoro::Task<QString> task = _replaceActive(std::move(next));
    const QString id = co_await std::move(task);
    co_return id;
}

QCoro::Task<QString> PeerTransferHistoryTracker::_replaceActive(ActivePeerHistory next)
{
    const core::TaskScope::Token alive = _scope.token();
    // Beginning again under the same id does not close the earlier run: its state stays active
    // until the new one replaces it below.
    if (_active && _active->id != next.id) {
        // Taken out before the wait, so a snapshot or failure arriving meanwhile finds no active
        // transfer and cannot finish the old one a second time.
        const ActivePeerHistory previous = *std::exchange(_active, std::nullopt);
        QCoro::Task<void> task = _enqueuePersist(previous.toRecord(_clock(), TransferHistoryResult::failure, kCancelled,
                                                                   l10n::appL10n().historyPreviousTransferStopped()));
        // The old row's write is waited for before the new row is handed over. If it fails,
        // _enqueuePersist logs that and the new transfer still begins.
        co_await std::move(task);
        if (!alive)
            throw core::StateError(QStringLiteral("PeerTransferHistoryTracker was disposed or destroyed"));
    }
    const QString message = l10n::transferHistoryErrorMessage(kAppTerminated);
    // The row starts out as an app_terminated failure whose end equals its start, so if the
    // program dies midway, what was handed to the store already describes that ending.
    const TransferHistoryRecord row = next.toRecord(next.startedAt, TransferHistoryResult::failure, kAppTerminated, message);
    std::shared_ptr<TransferHistoryRepository> repository = _repository;
    try {
        QCoro::Task<void> task = _queue.run([repository, row] { return repository->beginPeerTransfer(row); });
        co_await std::move(task);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (isHistoryUnavailable(error)) {
            // The history file belongs to a newer program: the transfer goes on unrecorded.
            qCWarning(lcHistory).noquote() << QStringLiteral("[History] 传输历史不可用，本次传输不记录 id=%1 error=%2")
                                                  .arg(next.id, core::describeException(error));
            // The caller gets an id as usual, but `_active` is not set to this transfer, so
            // finishFailure and discard called with an id that is not active do nothing.
            co_return next.id;
        }
        qCWarning(lcHistory).noquote() << QStringLiteral("[History] 写入进行中的传输记录失败 id=%1 error=%2")
                                              .arg(next.id, core::describeException(error));
        // Any other write error reaches the caller, and the new transfer does not become active.
        std::rethrow_exception(error);
    }
    if (!alive)
        throw core::StateError(QStringLiteral("PeerTransferHistoryTracker was disposed or destroyed"));
    const QString id = next.id;
    // Set only after the row's write has succeeded, so progress and the final row follow the first
    // one. Until then snapshots are not counted for the new transfer.
    _active = std::move(next);
    co_return id;
}

void PeerTransferHistoryTracker::_applySnapshot(const TransferSnapshot &snapshot)
{
    if (!_active)
        return;
    // Stored before the stage is looked at, so that the final row carries the numbers of the last
    // snapshot too.
    _active->lastTransferredBytes = snapshot.transferredBytes;
    _active->lastTotalBytes = snapshot.totalBytes;
    if (!peer_transfer::isTerminalStage(snapshot.stage)) {
        _checkpointProgress(*_active);
        return;
    }
    // Comes before the exchange below because discard needs `_active` to still hold this id;
    // discard then clears it itself.
    if (snapshot.failure && snapshot.failure->code == kOfferDeclined) {
        // A declined offer leaves no row, whichever of its ends arrives first.
        _scope.spawn(discard(_active->id), QStringLiteral("PeerTransferHistoryTracker.discardDeclined"));
        return;
    }
    // From here the transfer has its one ending; a later snapshot or finishFailure call for it is
    // ignored.
    const ActivePeerHistory finished = *std::exchange(_active, std::nullopt);
    const QDateTime now = _clock();
    // Completion alone is not success: without matching digests the code falls through and the row
    // becomes a blake3_mismatch failure.
    if (snapshot.stage == PeerTransferStage::completed && isIntegrityVerified(snapshot)) {
        TransferHistoryRecord row = finished.toRecord(now, TransferHistoryResult::success);
        // Only the receiving side has a place where the content was saved; a sent row gets no
        // path.
        if (finished.direction == TransferHistoryDirection::receive)
            row.savedPath = savedPathOf(snapshot);
        _persist(std::move(row));
        return;
    }
    QString code;
    // A completed stage is tested first, so unverified content is a mismatch even if the snapshot
    // also names a failure. Otherwise the failure's own code wins, and without one a cancelled
    // stage gives "cancelled" and any other "internal".
    if (snapshot.stage == PeerTransferStage::completed)
        code = kBlake3Mismatch;
    else if (snapshot.failure)
        code = snapshot.failure->code;
    else
        code = snapshot.stage == PeerTransferStage::cancelled ? kCancelled : kInternal;
    // An offer that ran out unanswered may be sent again, which is why the engine calls it
    // retryable; but nothing of it moved, so nothing can resume, and its row does not say so.
    const bool resumable = snapshot.failure && snapshot.failure->retryable && code != kOfferExpired;
    // Without a failure object there is neither an engine message nor a retry flag, so the text is
    // made from the code alone.
    const QString message = snapshot.failure
        ? l10n::transferHistoryErrorMessage(code, snapshot.failure->message, resumable)
        : l10n::transferHistoryErrorMessage(code);
    _persist(finished.toRecord(now, TransferHistoryResult::failure, code, message));
}

void PeerTransferHistoryTracker::_checkpointProgress(ActivePeerHistory &active)
{
    // Limits progress writes. If the step were 100 and the last mark 0, a count of 60 would write
    // nothing, 130 would write and become the mark, and the next write would come at 230 or more.
    // A count that falls below the mark writes nothing until it has passed it by a full step.
    if (active.lastTransferredBytes - active.lastCheckpointBytes < kCheckpointBytes)
        return;
    active.lastCheckpointBytes = active.lastTransferredBytes;
    // Uses the same choice of total as toRecord, so progress and the final row agree on it.
    _persistProgress(active.id, active.lastTotalBytes >= 1 ? active.lastTotalBytes : active.totalBytes,
                     active.lastTransferredBytes);
}

void PeerTransferHistoryTracker::_persistProgress(QString id, std::int64_t totalBytes, std::int64_t transferredBytes)
{
    // The lambda captures nothing on purpose: parameters are copied into the coroutine's frame,
    // whereas captures would vanish with the temporary lambda at the first suspension. `self` is
    // used only before the wait, so no token is needed.
    _scope.spawn(
        [](PeerTransferHistoryTracker *self, QString id, std::int64_t total, std::int64_t transferred) -> QCoro::Task<void> {
            std::shared_ptr<TransferHistoryRepository> repository = self->_repository;
            try {
                QCoro::Task<void> task = self->_queue.run([repository, id, total, transferred] {
                    return repository->updatePeerTransferProgress(id, total, transferred);
                });
                co_await std::move(task);
            } catch (...) {
                // A lost checkpoint does not stop the transfer; the final row brings its own byte
                // counts.
                qCWarning(lcHistory).noquote() << QStringLiteral("[History] 保存传输进度失败 id=%1 error=%2")
                                                      .arg(id, core::describeException(std::current_exception()));
            }
        }(this, std::move(id), totalBytes, transferredBytes),
        QStringLiteral("PeerTransferHistoryTracker.progress"));
}

void PeerTransferHistoryTracker::finishFailure(std::optional<QString> historyId, QString code,
                                               std::optional<QString> message)
{
    // The id must match the active transfer, so a late failure of an earlier transfer cannot end
    // the current one, and a repeated call does nothing.
    if (!historyId || !_active || _active->id != *historyId)
        return;
    const ActivePeerHistory finished = *std::exchange(_active, std::nullopt);
    // Only an absent message is replaced by the code's text; an empty one is kept as given.
    const QString text = message ? *message : l10n::transferHistoryErrorMessage(code);
    _persist(finished.toRecord(_clock(), TransferHistoryResult::failure, code, text));
}

void PeerTransferHistoryTracker::recordExpiredOffer(peer_transfer::IncomingTransferOffer offer)
{
    if (_disposed)
        return;
    // A separate state is filled and `_active` is left alone, so a transfer that is running goes
    // on undisturbed.
    ActivePeerHistory missed;
    // Always the offer's id, even when the offer has a transfer id, unlike in beginIncoming.
    missed.id = incomingOfferHistoryId(offer.offerId);
    missed.direction = TransferHistoryDirection::receive;
    missed.fileName = offer.fileName;
    missed.totalBytes = offer.sizeBytes;
    missed.isFolder = offer.isFolder;
    missed.fileCount = offer.fileCount;
    missed.counterparty = offer.peer.displayName;
    missed.counterpartyDetail = peer_transfer::peerPlatformLabel(offer.peer.platform);
    // Nothing was ever started, so one reading of the clock serves as both start and end.
    missed.startedAt = _clock();
    _persist(missed.toRecord(missed.startedAt, TransferHistoryResult::failure, kIncomingOfferExpired,
                             l10n::transferHistoryErrorMessage(kIncomingOfferExpired)));
}

void PeerTransferHistoryTracker::finishFailureFromError(std::optional<QString> historyId, std::exception_ptr error)
{
    finishFailure(std::move(historyId), historyErrorCode(error), historyErrorMessage(error));
}

QCoro::Task<void> PeerTransferHistoryTracker::discard(std::optional<QString> historyId)
{
    if (!historyId || !_active || _active->id != *historyId)
        co_return;
    // Cleared before the deletion is queued, so no later snapshot or ending can write the row
    // again. After the wait only locals are used, since the tracker may be gone.
    _active.reset();
    std::shared_ptr<TransferHistoryRepository> repository = _repository;
    const QString id = *historyId;
    try {
        QCoro::Task<void> task = _queue.run([repository, id] { return repository->discardPeerTransfer(id); });
        co_await std::move(task);
    } catch (...) {
        qCWarning(lcHistory).noquote() << QStringLiteral("[History] 删除进行中的传输记录失败 id=%1 error=%2")
                                              .arg(id, core::describeException(std::current_exception()));
    }
}

// For callers that cannot wait: the write is started and left to the scope. _replaceActive and
// dispose await _enqueuePersist directly because their next step depends on it.
void PeerTransferHistoryTracker::_persist(TransferHistoryRecord record)
{
    _scope.spawn(_enqueuePersist(std::move(record)), QStringLiteral("PeerTransferHistoryTracker.persist"));
}

QCoro::Task<void> PeerTransferHistoryTracker::_enqueuePersist(TransferHistoryRecord record)
{
    std::shared_ptr<TransferHistoryRepository> repository = _repository;
    try {
        // The job takes its own copy, as the record is still needed for the log lines after the
        // wait.
        QCoro::Task<void> task = _queue.run([repository, record] { return repository->upsert(record); });
        co_await std::move(task);
    } catch (...) {
        qCWarning(lcHistory).noquote() << QStringLiteral("[History] 写入传输记录失败 id=%1 error=%2")
                                              .arg(record.id, core::describeException(std::current_exception()));
        // The error ends here, so callers that wait go on as if the write had been made.
        co_return;
    }
    // Reached only after the write succeeded, so the log does not claim a row that was not stored.
    if (record.result == TransferHistoryResult::failure) {
        qCInfo(lcHistory).noquote() << QStringLiteral("[History] 传输失败已记录 id=%1 code=%2 bytes=%3/%4 message=%5")
                                           .arg(record.id, record.failureCode.value_or(QString()))
                                           .arg(record.transferredBytes)
                                           .arg(record.totalBytes)
                                           .arg(record.failureMessage.value_or(QString()));
    }
}

QCoro::Task<void> PeerTransferHistoryTracker::dispose()
{
    // A repeated call returns at once and does not wait for the first one to finish.
    if (_disposed)
        co_return;
    // Set before anything is awaited, so that start and recordExpiredOffer do nothing and the
    // listening loop does not report an error while closing.
    _disposed = true;
    // The listening loop resumes at once with nothing and ends.
    _snapshots.cancel();
    if (_active) {
        // The transfer still running gets its final row as cancelled, with the text for a closed
        // app, and dispose waits for that write.
        const ActivePeerHistory finished = *std::exchange(_active, std::nullopt);
        QCoro::Task<void> task = _enqueuePersist(finished.toRecord(_clock(), TransferHistoryResult::failure, kCancelled,
                                                                   l10n::appL10n().historyAppClosedTransferStopped()));
        co_await std::move(task);
    } else {
        // With no final row to write, dispose still waits for the queue to run empty before it
        // closes the scope.
        co_await _queue.idle();
    }
    // Every write queued before is done; the work started here ends with them.
    co_await _scope.close();
}

} // namespace wendro::history
