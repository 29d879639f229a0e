#include "infrastructure/network_interfaces/lan_network_interface.h"
#include "infrastructure/network_interfaces/network_interface_service.h"

#include <gtest/gtest.h>

using namespace wendro::network;
using Kind = LanNetworkInterfaceKind;

namespace {

struct ClassifyCase {
    const char *name;
    Kind kind;
};

void PrintTo(const ClassifyCase &c, std::ostream *os) { *os << c.name; }

class Classification : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classification, NameGivesKind)
{
    EXPECT_EQ(classifyInterfaceName(QString::fromUtf8(GetParam().name)), GetParam().kind) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, Classification,
    ::testing::Values(
        // Linux names.
        ClassifyCase{"wlp3s0", Kind::wifi}, ClassifyCase{"wlan0", Kind::wifi}, ClassifyCase{"WLAN1", Kind::wifi},
        ClassifyCase{"enp0s31f6", Kind::ethernet}, ClassifyCase{"eno1", Kind::ethernet},
        ClassifyCase{"eth0", Kind::ethernet}, ClassifyCase{"docker0", Kind::virtualInterface},
        ClassifyCase{"br-1a2b", Kind::virtualInterface}, ClassifyCase{"virbr0", Kind::virtualInterface},
        ClassifyCase{"veth12", Kind::virtualInterface}, ClassifyCase{"vnet3", Kind::virtualInterface},
        ClassifyCase{"lxcbr0", Kind::virtualInterface}, ClassifyCase{"lxdbr0", Kind::virtualInterface},
        ClassifyCase{"cni0", Kind::virtualInterface}, ClassifyCase{"podman1", Kind::virtualInterface},
        ClassifyCase{"tun0", Kind::vpn}, ClassifyCase{"tap0", Kind::vpn}, ClassifyCase{"wg0", Kind::vpn},
        ClassifyCase{"ppp0", Kind::vpn}, ClassifyCase{"wwan0", Kind::mobile}, ClassifyCase{"wwp0s20u4", Kind::other},
        // The vpn rule comes before the wifi and ethernet rules, virtual before wifi.
        ClassifyCase{"myvpn-eth", Kind::vpn}, ClassifyCase{"wlbridge", Kind::virtualInterface},
        ClassifyCase{"eth-wwan", Kind::mobile}, ClassifyCase{"en0", Kind::wifi},
        // The names the rules were first written for.
        ClassifyCase{"utun4", Kind::vpn}, ClassifyCase{"bridge100", Kind::virtualInterface},
        ClassifyCase{"awdl0", Kind::virtualInterface}, ClassifyCase{"llw0", Kind::virtualInterface},
        ClassifyCase{"vmnet8", Kind::virtualInterface}, ClassifyCase{"vboxnet0", Kind::virtualInterface},
        ClassifyCase{"pdp_ip0", Kind::mobile}, ClassifyCase{"rmnet_data0", Kind::mobile},
        ClassifyCase{"Wi-Fi", Kind::wifi}, ClassifyCase{"Ethernet 2", Kind::ethernet},
        // "en" names other than en0 are wired on Linux.
        ClassifyCase{"en5", Kind::ethernet}, ClassifyCase{"lo", Kind::other}, ClassifyCase{"ib0", Kind::other}));

struct PrivateCase {
    const char *address;
    bool isPrivate;
};

void PrintTo(const PrivateCase &c, std::ostream *os) { *os << c.address; }

class PrivateAddress : public ::testing::TestWithParam<PrivateCase> {};

TEST_P(PrivateAddress, OnlyTheThreePrivateRanges)
{
    EXPECT_EQ(isPrivateIpv4(QString::fromUtf8(GetParam().address)), GetParam().isPrivate) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, PrivateAddress,
    ::testing::Values(PrivateCase{"10.0.0.1", true}, PrivateCase{"10.255.255.255", true},
                      PrivateCase{"172.16.0.1", true}, PrivateCase{"172.31.255.255", true},
                      PrivateCase{"172.15.0.1", false}, PrivateCase{"172.32.0.1", false},
                      PrivateCase{"192.168.1.4", true}, PrivateCase{"192.169.0.1", false},
                      PrivateCase{"100.64.0.1", false}, PrivateCase{"11.0.0.1", false},
                      PrivateCase{"10.1.2", false}, PrivateCase{"10.1.2.3.4", false},
                      PrivateCase{"10.x.0.1", false}, PrivateCase{"", false},
                      PrivateCase{"10..0.1", false},
                      // No part is limited to 255.
                      PrivateCase{"10.300.0.1", true}, PrivateCase{"192.168.999.1", true}));

TEST(InterfaceMapping, GroupsByNameFiltersSortsAndScores)
{
    const QList<SystemInterfaceEntry> entries{
        {QStringLiteral("wlp3s0"), 3, {QStringLiteral("192.168.1.20")}},
        {QStringLiteral("lo"), 1, {QStringLiteral("127.0.0.1")}},
        {QStringLiteral("eth0"), 2, {QStringLiteral("9.0.0.1"), QStringLiteral("169.254.3.3")}},
        {QStringLiteral("wlp3s0"), 99, {QStringLiteral("10.0.0.2"), QStringLiteral("192.168.1.20")}},
        {QStringLiteral("eth0"), 2, {QStringLiteral("192.168.1.4"), QStringLiteral("0.0.0.0")}},
        {QStringLiteral("linklocal"), 7, {QStringLiteral("169.254.1.1"), QStringLiteral("0.0.0.0")}},
        {QStringLiteral("tun0"), 8, {QStringLiteral("10.8.0.2")}},
        {QStringLiteral("docker0"), 9, {QStringLiteral("172.17.0.1")}},
        {QStringLiteral("ib0"), 10, {QStringLiteral("203.0.113.5")}},
    };
    const QList<LanNetworkInterface> expected{
        LanNetworkInterface(QStringLiteral("wlp3s0"), 3, {QStringLiteral("10.0.0.2"), QStringLiteral("192.168.1.20")},
                            Kind::wifi, 140),
        LanNetworkInterface(QStringLiteral("eth0"), 2, {QStringLiteral("192.168.1.4"), QStringLiteral("9.0.0.1")},
                            Kind::ethernet, 130),
        LanNetworkInterface(QStringLiteral("tun0"), 8, {QStringLiteral("10.8.0.2")}, Kind::vpn, 0),
        LanNetworkInterface(QStringLiteral("docker0"), 9, {QStringLiteral("172.17.0.1")}, Kind::virtualInterface, -20),
        LanNetworkInterface(QStringLiteral("ib0"), 10, {QStringLiteral("203.0.113.5")}, Kind::other, 10),
    };
    EXPECT_EQ(mapInterfaces(entries), expected);
}

TEST(InterfaceMapping, SignatureIgnoresOrderButSeesEveryChange)
{
    const auto one = [](QString name, int index, QStringList addresses) {
        return mapInterfaces({{std::move(name), index, std::move(addresses)}});
    };
    const QList<SystemInterfaceEntry> entries{{QStringLiteral("eth0"), 2, {QStringLiteral("192.168.1.4")}},
                                              {QStringLiteral("wlan0"), 3, {QStringLiteral("10.0.0.2")}}};
    QList<SystemInterfaceEntry> reversed{entries[1], entries[0]};
    EXPECT_EQ(interfacesSignature(mapInterfaces(entries)), QStringLiteral("eth0:2:192.168.1.4|wlan0:3:10.0.0.2"));
    EXPECT_EQ(interfacesSignature(mapInterfaces(reversed)), interfacesSignature(mapInterfaces(entries)));
    const QString base = interfacesSignature(one(QStringLiteral("eth0"), 2, {QStringLiteral("192.168.1.4")}));
    EXPECT_NE(interfacesSignature(one(QStringLiteral("eth1"), 2, {QStringLiteral("192.168.1.4")})), base);
    EXPECT_NE(interfacesSignature(one(QStringLiteral("eth0"), 3, {QStringLiteral("192.168.1.4")})), base);
    EXPECT_NE(interfacesSignature(one(QStringLiteral("eth0"), 2, {QStringLiteral("192.168.1.5")})), base);
}

struct RankCase {
    const char *title;
    QList<SystemInterfaceEntry> entries;
    std::vector<const char *> ranking;
    const char *recommended; // empty: none
};

void PrintTo(const RankCase &c, std::ostream *os) { *os << c.title; }

class Ranking : public ::testing::TestWithParam<RankCase> {};

TEST_P(Ranking, OrderAndRecommendation)
{
    const QList<LanNetworkInterface> interfaces = mapInterfaces(GetParam().entries);
    QStringList names;
    for (const auto &item : rankInterfaces(interfaces))
        names.append(item.name());
    QStringList expectedNames;
    for (const char *n : GetParam().ranking)
        expectedNames.append(QString::fromUtf8(n));
    EXPECT_EQ(names, expectedNames) << GetParam().title;
    const auto recommended = recommendInterface(interfaces);
    const QString expected = QString::fromUtf8(GetParam().recommended);
    EXPECT_EQ(recommended ? recommended->name() : QString(), expected) << GetParam().title;
}

SystemInterfaceEntry entry(const char *name, int index, const char *address)
{
    return {QString::fromUtf8(name), index, {QString::fromUtf8(address)}};
}

INSTANTIATE_TEST_SUITE_P(
    Tables, Ranking,
    ::testing::Values(
        RankCase{"wifi before ethernet before the rest",
                 {entry("docker0", 1, "172.17.0.1"), entry("enp0s31f6", 2, "192.168.1.3"),
                  entry("wlp3s0", 3, "192.168.1.4"), entry("wg0", 4, "10.9.0.1"), entry("wwan0", 5, "10.64.0.1"),
                  entry("virbr0", 6, "192.168.122.1")},
                 {"wlp3s0", "enp0s31f6", "wwan0", "wg0", "docker0", "virbr0"}, "wlp3s0"},
        RankCase{"a public wifi address ranks below private ethernet and is not recommended",
                 {entry("wlp3s0", 3, "203.0.113.9"), entry("eth0", 2, "10.1.1.1")}, {"eth0", "wlp3s0"}, "eth0"},
        RankCase{"only discouraged kinds: the best of them",
                 {entry("veth12", 1, "10.0.3.1"), entry("tun0", 2, "10.8.0.2"), entry("wwan0", 3, "100.64.0.1")},
                 {"tun0", "veth12", "wwan0"}, "tun0"},
        RankCase{"nothing qualifies because no address is private: the first of the ranking",
                 {entry("eth1", 1, "203.0.113.1"), entry("wlan0", 2, "198.51.100.1")}, {"wlan0", "eth1"}, "wlan0"},
        RankCase{"equal scores rank by name", {entry("eth2", 1, "10.0.0.2"), entry("eth1", 2, "10.0.0.1")},
                 {"eth1", "eth2"}, "eth1"},
        RankCase{"no interfaces", {}, {}, ""}));

TEST(LanNetworkInterfaceValue, AttentionFollowsKindAndAddresses)
{
    const LanNetworkInterface privateWifi(QStringLiteral("wlan0"), 1, {QStringLiteral("192.168.0.2")}, Kind::wifi, 140);
    const LanNetworkInterface publicEthernet(QStringLiteral("eth0"), 2, {QStringLiteral("8.8.8.8")}, Kind::ethernet, 30);
    const LanNetworkInterface privateVpn(QStringLiteral("wg0"), 3, {QStringLiteral("10.0.0.2")}, Kind::vpn, 0);
    EXPECT_FALSE(privateWifi.needsAttention());
    EXPECT_TRUE(publicEthernet.needsAttention());
    EXPECT_TRUE(privateVpn.needsAttention());
    EXPECT_EQ(lanNetworkInterfaceKindName(Kind::virtualInterface), QStringLiteral("virtual"));
}

} // namespace
