#pragma once

// The transfer history store. Every operation but the change signal is asynchronous and is
// called from the UI thread. The repository does not serialise its callers: the history tracker
// queues its own writes, the history page only reads.
#include "infrastructure/history_store/transfer_history_record.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace wendro::history {

class TransferHistoryRepository : public QObject {
    Q_OBJECT
public:
    ~TransferHistoryRepository() override = default;

    // Writes the record as a finished row (is_in_progress 0), replacing any row of its
    // identifier; `changes` follows once the write succeeded.
    virtual QCoro::Task<void> upsert(TransferHistoryRecord record) = 0;
    // Writes the record as the running device transfer's row (is_in_progress 1), replacing any
    // row of its identifier; no change event.
    virtual QCoro::Task<void> beginPeerTransfer(TransferHistoryRecord record) = 0;
    // Saves the progress of the in-progress row of `id`; nothing when there is none.
    virtual QCoro::Task<void> updatePeerTransferProgress(QString id, std::int64_t totalBytes,
                                                         std::int64_t transferredBytes) = 0;
    // Deletes the in-progress row of `id`; nothing when there is none. No change event.
    virtual QCoro::Task<void> discardPeerTransfer(QString id) = 0;
    // Finishes every in-progress row as a failure completed at `now`; the number of rows it
    // finished. One change event when that number is above 0.
    virtual QCoro::Task<int> recoverInterruptedPeerTransfers(QDateTime now, QString failureCode,
                                                             QString failureMessage) = 0;
    // Every finished row that can be read, newest completion first.
    virtual QCoro::Task<QList<TransferHistoryRecord>> loadAll() = 0;
    // The finished rows completed at or after `since`, newest completion first: a quick look at
    // what a change brought before loadAll reads everything again. None when the store offers
    // no such look; its readers then wait for loadAll.
    virtual QCoro::Task<std::optional<QList<TransferHistoryRecord>>> loadFinishedSince(QDateTime since)
    {
        Q_UNUSED(since)
        co_return std::nullopt;
    }
    // Closes the store and the change stream; every later operation fails.
    virtual QCoro::Task<void> dispose() = 0;

    // False once the change stream was closed.
    virtual bool changesOpen() const = 0;

Q_SIGNALS:
    // The history's one change signal, without payload: listeners read again with loadAll.
    // Always emitted from the event loop, never inside the call that caused it, and never after
    // changesClosed.
    void changes();
    // Emitted once, when dispose closes the change stream.
    void changesClosed();
};

} // namespace wendro::history
