#pragma once

// Fakes of the link-sharing controller's collaborators, shared by the controller's and the
// page's tests: a picker with queued answers and a fixed address list; the history is the
// shared FakeTransferHistoryRepository, which records every write.
#include "core/errors.h"
#include "modules/lan_share/services/lan_network_address_repository.h"
#include "modules/peer_transfer/services/native_file_picker.h"
#include "support/fake_transfer_history_repository.h"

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

} // namespace wendro::test
