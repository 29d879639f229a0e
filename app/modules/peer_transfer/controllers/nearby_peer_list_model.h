#pragma once

// The nearby devices as the device list shows them, in the order for sending
// (orderedForSending in domain/peer_ordering.h, applied by the controller). Roles:
//   deviceId      lower-case device id (text)
//   displayName   the name the device announces (text)
//   platform      "android", "ios", "macos", "windows" or "linux"
//   ready         true while the device accepts an offer; false while it is busy
//   trustStatus   "known", "sameNameNew" or "newDevice"
//   endpointHost  the address it was discovered at (text)
//   endpointPort  its port (integer)
#include <QAbstractListModel>
#include <QList>
#include <QtQml/qqmlregistration.h>

#ifndef Q_MOC_RUN
#include "infrastructure/transfer_records/transfer_records.h"
#endif

namespace wendro::peer_transfer {

struct NearbyPeer;

class NearbyPeerListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The nearby devices belong to the device-transfer controller")
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // How many of them take content now (the others are busy, or their receive switch is off).
    Q_PROPERTY(int readyCount READ readyCount NOTIFY readyCountChanged)

public:
    enum Role {
        DeviceIdRole = Qt::UserRole + 1,
        DisplayNameRole,
        PlatformRole,
        ReadyRole,
        TrustStatusRole,
        EndpointHostRole,
        EndpointPortRole,
    };
    Q_ENUM(Role)

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(_peers.size()); }
    int readyCount() const { return _readyCount; }
    const QList<NearbyPeer> &peers() const { return _peers; }
    // Replaces the whole list in one reset.
    void replace(QList<NearbyPeer> peers);

Q_SIGNALS:
    void countChanged();
    void readyCountChanged();

private:
    QList<NearbyPeer> _peers;
    int _readyCount = 0;
};

} // namespace wendro::peer_transfer
