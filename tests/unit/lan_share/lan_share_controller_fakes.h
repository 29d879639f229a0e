#pragma once

// Fakes of the link-sharing controller's collaborators, shared by the controller's and the
// page's tests: a fixed address list; the picker and the history are the shared
// FakeFilePicker and FakeTransferHistoryRepository.
#include "core/errors.h"
#include "modules/lan_share/services/lan_network_address_repository.h"
#include "support/fake_file_picker.h"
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
