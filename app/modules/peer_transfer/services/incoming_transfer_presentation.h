#pragma once

// What the incoming-offer coordinator hands to whatever shows an offer to the user: the offer,
// the folder it would go to, and the actions that decide it.
#include "core/subscription.h"
#include "infrastructure/transfer_records/transfer_records.h"

#include <QCoroTask>
#include <QString>

#include <cstdint>

#include <functional>
#include <memory>
#include <optional>

namespace wendro::peer_transfer {

enum class IncomingAcceptanceResult { accepted, rejected };

// Why a presented offer ended without the user's decision: its time ran out, or the sender
// took it back (it left the engine's list before its time).
enum class IncomingOfferEnd { expired, withdrawn };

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
    // The offer continues a receive this device keeps and was accepted without a question:
    // it is shown following its progress from the start.
    bool resumed = false;
    // Of a resumed receive, the bytes this device held when it was interrupted (at most the
    // offer's size): shown until the engine has checked them and counts on its own.
    std::int64_t heldBytes = 0;
};

class IncomingTransferPresenter {
public:
    virtual ~IncomingTransferPresenter() = default;
    // Shows the offer, possibly after or instead of an earlier one. The caller does not wait
    // for it.
    virtual QCoro::Task<void> show(std::shared_ptr<IncomingTransferPresentation> presentation) = 0;
    // Withdraws the offer, closing its dialog when it is showing.
    virtual QCoro::Task<void> dismiss(QString offerId) = 0;
    // The offer ended without a decision: a dialog that shows it says so instead of vanishing.
    virtual QCoro::Task<void> endOffer(QString offerId, IncomingOfferEnd end)
    {
        (void)end;
        return dismiss(std::move(offerId));
    }
};

} // namespace wendro::peer_transfer
