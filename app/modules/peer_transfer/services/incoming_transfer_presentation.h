#pragma once

// What the incoming-offer coordinator hands to whatever shows an offer to the user: the offer,
// the folder it would go to, and the actions that decide it.
#include "core/subscription.h"
#include "infrastructure/transfer_records/transfer_records.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace wendro::peer_transfer {

enum class IncomingAcceptanceResult { accepted, rejected };

// One per presented offer; owned by the presenter and its dialog once handed over.
struct IncomingTransferPresentation {
    IncomingTransferOffer offer;
    // The default receive folder when the offer was presented; none: chosen at acceptance.
    std::optional<ReceiveDestination> destination;
    std::function<QCoro::Task<IncomingAcceptanceResult>()> accept;
    std::function<QCoro::Task<void>()> reject;
    // The picked folder, or none when the picker was cancelled or the offer is no longer open.
    std::function<QCoro::Task<std::optional<ReceiveDestination>>()> changeLocation;
    // Subscribed when the offer was presented; read only after an acceptance.
    std::shared_ptr<core::Subscription<TransferSnapshot>> snapshots;
    std::function<QCoro::Task<void>()> cancelTransfer;
};

class IncomingTransferPresenter {
public:
    virtual ~IncomingTransferPresenter() = default;
    // Shows the offer, possibly after or instead of an earlier one. The caller does not wait
    // for it.
    virtual QCoro::Task<void> show(std::shared_ptr<IncomingTransferPresentation> presentation) = 0;
    // Withdraws the offer, closing its dialog when it is showing.
    virtual QCoro::Task<void> dismiss(QString offerId) = 0;
};

} // namespace wendro::peer_transfer
