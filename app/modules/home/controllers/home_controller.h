#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "modules/peer_transfer/controllers/peer_transfer_controller.h"

#include <memory>

namespace wendro::home {

// The home page's controller: the page title and the device-transfer controller, when one is
// registered, whose Quick Text composer the Quick Text panel binds to.
class HomeController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the home binding registers it; the page receives it")
    Q_PROPERTY(bool hasPeerTransferController READ hasPeerTransferController CONSTANT)
    Q_PROPERTY(wendro::peer_transfer::PeerTransferController *peerTransferController READ peerTransferController CONSTANT)

public:
    explicit HomeController(std::shared_ptr<peer_transfer::PeerTransferController> peerTransfer = nullptr,
                            QObject *parent = nullptr);
    QString title() const;
    // Until the device-transfer workflow's controller exists the page shows the Quick Text
    // placeholder.
    bool hasPeerTransferController() const { return _peerTransfer != nullptr; }
    peer_transfer::PeerTransferController *peerTransferController() const { return _peerTransfer.get(); }

private:
    std::shared_ptr<peer_transfer::PeerTransferController> _peerTransfer;
};

} // namespace wendro::home
