#include "infrastructure/transfer_records/peer_ordering.h"

#include <gtest/gtest.h>

using namespace wendro::peer_transfer;

namespace {

// One device of a row: its id, name, whether it is busy and whether it is known.
struct Device {
    const char *id;
    const char *name;
    bool busy;
    bool known;
};

NearbyPeer peerOf(const Device &device)
{
    NearbyPeer peer;
    peer.deviceId = QString::fromLatin1(device.id);
    peer.displayName = QString::fromUtf8(device.name);
    peer.availability = device.busy ? PeerAvailability::busy : PeerAvailability::ready;
    peer.trustStatus = device.known ? PeerTrustStatus::known : PeerTrustStatus::newDevice;
    return peer;
}

struct OrderCase {
    const char *name;
    std::vector<Device> devices;
    // The ids in each order.
    QStringList forSending;
    QStringList byAvailability;
};

class PeerOrderTable : public ::testing::TestWithParam<OrderCase> {};

QStringList ids(const QList<NearbyPeer> &peers)
{
    QStringList list;
    for (const NearbyPeer &peer : peers)
        list.append(peer.deviceId);
    return list;
}

TEST_P(PeerOrderTable, RanksThenLowerCaseNamesThenArrival)
{
    const OrderCase &row = GetParam();
    QList<NearbyPeer> peers;
    for (const Device &device : row.devices)
        peers.append(peerOf(device));
    EXPECT_EQ(ids(orderedForSending(peers)), row.forSending) << row.name;
    EXPECT_EQ(ids(orderedByAvailability(peers)), row.byAvailability) << row.name;
}

QStringList list(std::initializer_list<const char *> values)
{
    QStringList result;
    for (const char *value : values)
        result.append(QString::fromLatin1(value));
    return result;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PeerOrderTable,
    ::testing::Values(
        OrderCase{"empty", {}, {}, {}},
        OrderCase{"known ready, other ready, busy; trust only for sending",
                  {{"a", "zed", true, true}, {"b", "Bob", false, false}, {"c", "carl", false, true},
                   {"d", "Alice", false, false}, {"e", "Anna", false, true}},
                  list({"e", "c", "d", "b", "a"}),
                  list({"d", "e", "b", "c", "a"})},
        OrderCase{"a busy known device comes after a ready new one",
                  {{"k", "Able", true, true}, {"n", "Zoe", false, false}},
                  list({"n", "k"}),
                  list({"n", "k"})},
        OrderCase{"names compare in lower case, by character code",
                  {{"1", "beta", false, true}, {"2", "Alpha", false, true}, {"3", "_x", false, true},
                   {"4", "Émile", false, true}},
                  list({"3", "2", "1", "4"}),
                  list({"3", "2", "1", "4"})},
        OrderCase{"equal names keep their arrival order",
                  {{"x", "Desk", false, true}, {"y", "desk", false, true}, {"z", "DESK", true, true},
                   {"w", "Desk", true, true}},
                  list({"x", "y", "z", "w"}),
                  list({"x", "y", "z", "w"})}));

} // namespace
