#pragma once

// The orders in which pages list nearby devices. Within a rank, names compare in lower case by
// character code; devices that compare equal keep the order they came in.
#include "infrastructure/transfer_records/transfer_records.h"

#include <QList>

namespace wendro::peer_transfer {

// The devices to send to: known ready devices (0), other ready devices (1), busy ones (2).
int sendingRank(const NearbyPeer &peer);
QList<NearbyPeer> orderedForSending(QList<NearbyPeer> peers);

// Where trust plays no part (the devices a group can take in): ready devices, then busy ones.
QList<NearbyPeer> orderedByAvailability(QList<NearbyPeer> peers);

} // namespace wendro::peer_transfer
