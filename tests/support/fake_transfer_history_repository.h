#pragma once

// The one fake of the transfer history store. Alone it keeps the finished rows in memory; over a
// real store (`inner`) it passes every call through and follows its change stream. Either way it
// writes down every write the code under test makes, can fail the next upserts, counts the loads
// that run at the same time and can hold them until released.
#include "channel/one_shot.h"
#include "core/errors.h"
#include "infrastructure/history_store/transfer_history_record.h"
#include "infrastructure/history_store/transfer_history_repository.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QMetaObject>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace wendro::test {

class FakeTransferHistoryRepository : public history::TransferHistoryRepository {
public:
    explicit FakeTransferHistoryRepository(std::shared_ptr<history::TransferHistoryRepository> innerStore = nullptr)
        : inner(std::move(innerStore))
    {
        if (!inner)
            return;
        connect(inner.get(), &TransferHistoryRepository::changes, this, [this] {
            ++changeEvents;
            Q_EMIT changes();
        });
        connect(inner.get(), &TransferHistoryRepository::changesClosed, this, &TransferHistoryRepository::changesClosed);
    }

    // The real store every call goes to; none keeps the rows here.
    const std::shared_ptr<history::TransferHistoryRepository> inner;

    // Every write as it was asked for: "upsert <id>", "begin <id>", "progress <id> <moved>/<total>",
    // "discard <id>", "recover".
    QStringList calls;
    // The writes that ended, whether they succeeded or failed.
    int finishedCalls = 0;
    // The records upserted successfully, in order.
    QList<history::TransferHistoryRecord> writes;
    // How many of the next upserts fail ("disk full") before they reach the store.
    int upsertFailures = 0;
    // The change events passed on.
    int changeEvents = 0;

    // loadAll: how many began, ended and run now, and the most that ran at the same time.
    int started = 0;
    int finished = 0;
    int running = 0;
    int maxRunning = 0;
    // Whether the quick look at a change's rows (loadFinishedSince) is offered; how often it was
    // asked for.
    bool quick = false;
    int quickReads = 0;

    // Holds every loadAll that starts from now on until release().
    void hold() { _held = channel::OneShotEvent(); }
    void release()
    {
        if (_held) {
            channel::OneShotEvent gate = *_held;
            _held.reset();
            gate.set({});
        }
    }

    // The rows as the store keeps them: the last successful upsert of each identifier.
    std::map<QString, history::TransferHistoryRecord> rows() const
    {
        std::map<QString, history::TransferHistoryRecord> out;
        for (const history::TransferHistoryRecord &row : writes)
            out[row.id] = row;
        return out;
    }

    QCoro::Task<void> upsert(history::TransferHistoryRecord record) override
    {
        calls.append(QStringLiteral("upsert ") + record.id);
        Finish finish{finishedCalls};
        if (upsertFailures > 0) {
            --upsertFailures;
            throw core::StateError(QStringLiteral("disk full"));
        }
        if (inner) {
            QCoro::Task<void> task = inner->upsert(record);
            co_await std::move(task);
        } else if (!_closed) {
            // As the store does: the change event follows from the event loop.
            QMetaObject::invokeMethod(this, [this] {
                if (!_closed)
                    Q_EMIT changes();
            }, Qt::QueuedConnection);
        }
        writes.append(record);
    }
    QCoro::Task<void> beginPeerTransfer(history::TransferHistoryRecord record) override
    {
        calls.append(QStringLiteral("begin ") + record.id);
        Finish finish{finishedCalls};
        if (inner) {
            QCoro::Task<void> task = inner->beginPeerTransfer(record);
            co_await std::move(task);
        }
    }
    QCoro::Task<void> updatePeerTransferProgress(QString id, std::int64_t total, std::int64_t transferred) override
    {
        calls.append(QStringLiteral("progress %1 %2/%3").arg(id).arg(transferred).arg(total));
        Finish finish{finishedCalls};
        if (inner) {
            QCoro::Task<void> task = inner->updatePeerTransferProgress(id, total, transferred);
            co_await std::move(task);
        }
    }
    QCoro::Task<void> discardPeerTransfer(QString id) override
    {
        calls.append(QStringLiteral("discard ") + id);
        Finish finish{finishedCalls};
        if (inner) {
            QCoro::Task<void> task = inner->discardPeerTransfer(id);
            co_await std::move(task);
        }
    }
    QCoro::Task<int> recoverInterruptedPeerTransfers(QDateTime now, QString code, QString message) override
    {
        calls.append(QStringLiteral("recover"));
        Finish finish{finishedCalls};
        if (!inner)
            co_return 0;
        QCoro::Task<int> task = inner->recoverInterruptedPeerTransfers(now, code, message);
        const int recovered = co_await std::move(task);
        co_return recovered;
    }
    QCoro::Task<QList<history::TransferHistoryRecord>> loadAll() override
    {
        ++started;
        ++running;
        maxRunning = std::max(maxRunning, running);
        struct Done {
            FakeTransferHistoryRepository *self;
            ~Done()
            {
                --self->running;
                ++self->finished;
            }
        } done{this};
        if (_held) {
            channel::OneShotEvent gate = *_held;
            co_await gate;
        }
        if (inner) {
            QCoro::Task<QList<history::TransferHistoryRecord>> task = inner->loadAll();
            QList<history::TransferHistoryRecord> records = co_await std::move(task);
            co_return records;
        }
        QList<history::TransferHistoryRecord> records = newestFirst(QDateTime());
        co_return records;
    }
    QCoro::Task<std::optional<QList<history::TransferHistoryRecord>>> loadFinishedSince(QDateTime since) override
    {
        ++quickReads;
        if (!quick)
            return TransferHistoryRepository::loadFinishedSince(std::move(since));
        if (inner)
            return inner->loadFinishedSince(std::move(since));
        return readySince(newestFirst(since));
    }
    QCoro::Task<void> dispose() override
    {
        if (inner)
            return inner->dispose();
        return close();
    }
    bool changesOpen() const override { return inner ? inner->changesOpen() : !_closed; }

private:
    // Counts a write as finished when it ends, whether it succeeded or failed.
    struct Finish {
        int &count;
        ~Finish() { ++count; }
    };

    // The rows kept here completed at or after `since` (all of them when it is null), newest
    // completion first.
    QList<history::TransferHistoryRecord> newestFirst(const QDateTime &since) const
    {
        QList<history::TransferHistoryRecord> out;
        for (const auto &[id, row] : rows()) {
            if (since.isNull() || row.completedAt >= since)
                out.append(row);
        }
        std::stable_sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.completedAt > b.completedAt; });
        return out;
    }
    static QCoro::Task<std::optional<QList<history::TransferHistoryRecord>>> readySince(QList<history::TransferHistoryRecord> rows)
    {
        co_return std::optional<QList<history::TransferHistoryRecord>>(std::move(rows));
    }
    QCoro::Task<void> close()
    {
        if (!_closed) {
            _closed = true;
            Q_EMIT changesClosed();
        }
        co_return;
    }

    std::optional<channel::OneShotEvent> _held;
    bool _closed = false;
};

} // namespace wendro::test
