#include "peer_ordering.h"

#include <algorithm>

namespace wendro::peer_transfer {

namespace {

template<typename Rank>
QList<NearbyPeer> orderedBy(QList<NearbyPeer> peers, Rank rank)
{
    std::stable_sort(peers.begin(), peers.end(), [&rank](const NearbyPeer &a, const NearbyPeer &b) {
        const int rankA = rank(a);
        const int rankB = rank(b);
        if (rankA != rankB)
            return rankA < rankB;
        return a.displayName.toLower() < b.displayName.toLower();
    });
    return peers;
}

} // namespace

int sendingRank(const NearbyPeer &peer)
{
    if (peer.availability == PeerAvailability::busy)
        return 2;
    return peer.trustStatus == PeerTrustStatus::known ? 0 : 1;
}

QList<NearbyPeer> orderedForSending(QList<NearbyPeer> peers)
{
    return orderedBy(std::move(peers), sendingRank);
}

QList<NearbyPeer> orderedByAvailability(QList<NearbyPeer> peers)
{
    return orderedBy(std::move(peers), [](const NearbyPeer &peer) { return static_cast<int>(peer.availability); });
}

} // namespace wendro::peer_transfer
