#pragma once

// Fakes of the link-sharing controller's collaborators, shared by the controller's and the
// page's tests: a picker with queued answers, a fixed address list and a history that records
// every write.
#include "core/errors.h"
#include "modules/history/services/transfer_history_repository.h"
#include "modules/lan_share/services/lan_network_address_repository.h"
#include "modules/peer_transfer/services/native_file_picker.h"

#include <QCoroTimer>
#include <QList>
#include <QString>
#include <QStringList>

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>

namespace wendro::test {

using history::TransferHistoryRecord;
using lan_share::LanNetworkAddress;
using lan_share::LanNetworkAddressRepository;
using peer_transfer::TransferFile;

// Each pick takes the next answer; while `hold` is set the picker stays open.
class FakePicker : public peer_transfer::NativeFilePicker {
public:
    std::deque<std::function<std::optional<TransferFile>()>> answers;
    QStringList calls;
    std::int64_t folderLimit = 0;
    bool hold = false;

    void answer(TransferFile file) { answers.push_back([file] { return std::optional<TransferFile>(file); }); }
    template<typename Error>
    void fail(Error error)
    {
        answers.push_back([error]() -> std::optional<TransferFile> { throw error; });
    }

    QCoro::Task<std::optional<TransferFile>> pickSingleFile() override { return next(QStringLiteral("file")); }
    QCoro::Task<std::optional<TransferFile>> pickMediaFile() override { return next(QStringLiteral("media")); }
    QCoro::Task<std::optional<TransferFile>> pickFolder(std::int64_t maxBytes) override
    {
        folderLimit = maxBytes;
        return next(QStringLiteral("folder"));
    }

private:
    QCoro::Task<std::optional<TransferFile>> next(QString method)
    {
        calls.append(method);
        while (hold)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (answers.empty())
            co_return std::nullopt;
        auto answer = answers.front();
        answers.pop_front();
        co_return answer();
    }
};

class FakeAddresses : public LanNetworkAddressRepository {
public:
    FakeAddresses() : LanNetworkAddressRepository(nullptr) {}
    QList<LanNetworkAddress> list{{QStringLiteral("127.0.0.1"), QStringLiteral("lo"), false}};
    std::exception_ptr failure;
    int loads = 0;

    QCoro::Task<QList<LanNetworkAddress>> load() override
    {
        ++loads;
        if (failure)
            std::rethrow_exception(failure);
        // A copy: QCoro's co_return of a non-const lvalue moves from it.
        QList<LanNetworkAddress> copy = list;
        co_return copy;
    }
};

class RecordingHistory : public history::TransferHistoryRepository {
public:
    QList<TransferHistoryRecord> writes;
    int failures = 0;

    // The rows as the store keeps them: the last write of each identifier.
    std::map<QString, TransferHistoryRecord> rows() const
    {
        std::map<QString, TransferHistoryRecord> out;
        for (const TransferHistoryRecord &row : writes)
            out[row.id] = row;
        return out;
    }

    QCoro::Task<void> upsert(TransferHistoryRecord record) override
    {
        if (failures > 0) {
            --failures;
            throw core::StateError(QStringLiteral("disk full"));
        }
        writes.append(record);
        co_return;
    }
    QCoro::Task<void> beginPeerTransfer(TransferHistoryRecord) override { co_return; }
    QCoro::Task<void> updatePeerTransferProgress(QString, std::int64_t, std::int64_t) override { co_return; }
    QCoro::Task<void> discardPeerTransfer(QString) override { co_return; }
    QCoro::Task<int> recoverInterruptedPeerTransfers(QDateTime, QString, QString) override { co_return 0; }
    QCoro::Task<QList<TransferHistoryRecord>> loadAll() override { co_return QList<TransferHistoryRecord>(); }
    QCoro::Task<void> dispose() override { co_return; }
    bool changesOpen() const override { return true; }
};

} // namespace wendro::test
