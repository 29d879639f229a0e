#include "nearby_peer_list_model.h"

#include <algorithm>

namespace wendro::peer_transfer {

int NearbyPeerListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant NearbyPeerListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= count())
        return {};
    const NearbyPeer &peer = _peers.at(index.row());
    switch (role) {
    case DeviceIdRole:
        return peer.deviceId;
    case Qt::DisplayRole:
    case DisplayNameRole:
        return peer.displayName;
    case PlatformRole:
        return peerPlatformName(peer.platform);
    case ReadyRole:
        return peer.availability == PeerAvailability::ready;
    case TrustStatusRole:
        return peerTrustStatusName(peer.trustStatus);
    case EndpointHostRole:
        return peer.endpointHost;
    case EndpointPortRole:
        return peer.endpointPort;
    default:
        return {};
    }
}

QHash<int, QByteArray> NearbyPeerListModel::roleNames() const
{
    return {
        {DeviceIdRole, "deviceId"},           {DisplayNameRole, "displayName"},
        {PlatformRole, "platform"},           {ReadyRole, "ready"},
        {TrustStatusRole, "trustStatus"},     {EndpointHostRole, "endpointHost"},
        {EndpointPortRole, "endpointPort"},
    };
}

void NearbyPeerListModel::replace(QList<NearbyPeer> peers)
{
    const int before = count();
    const int readyBefore = _readyCount;
    beginResetModel();
    _peers = std::move(peers);
    _readyCount = int(std::count_if(_peers.cbegin(), _peers.cend(),
                                    [](const NearbyPeer &p) { return p.availability == PeerAvailability::ready; }));
    endResetModel();
    if (count() != before)
        Q_EMIT countChanged();
    if (_readyCount != readyBefore)
        Q_EMIT readyCountChanged();
}

} // namespace wendro::peer_transfer
