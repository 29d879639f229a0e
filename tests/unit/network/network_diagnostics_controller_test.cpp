// The diagnostics controller over the real interface service (scripted listing) and the real
// presence lifecycle (recording presence repository): its state, tone and findings, and what
// opening the page, Check Network and an interface choice do.
#include "diagnostics_fakes.h"

#include "../l10n/qstring_printer.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <optional>

using namespace wendro;
using network::NetworkFindingKind;
using network::NetworkStatusTone;
using test::DiagnosticsRig;
using test::entry;
using Failure = test::ScriptedInterfaces::Failure;

namespace {

const QString kAutomatic = QStringLiteral("__automatic__");

// An Ethernet interface on a private network, a VPN, a bridge and an interface with a public
// address only.
QList<network::SystemInterfaceEntry> lan()
{
    return {entry("enp3s0", 2, {QStringLiteral("192.168.1.5")}), entry("tun0", 7, {QStringLiteral("10.8.0.2")})};
}

struct Expected {
    const char *kind;
    const char *title;
};

QString kindName(NetworkFindingKind kind) { return network::networkFindingKindName(kind); }

struct StateCase {
    const char *name;
    test::ScriptedInterfaces::Result listing;
    const char *saved;         // interface choice stored before opening, or null
    const char *startFailure;  // presence start fails: a platform code, "" for another error; null: no failure
    int nearby;                // devices delivered by the stream
    NetworkStatusTone tone;
    const char *title;
    const char *detail;
    std::vector<Expected> findings;
};

void PrintTo(const StateCase &c, std::ostream *os) { *os << c.name; }

const Expected kIsolation{"possible", "The router may block communication between devices"};
const Expected kFirewall{"possible", "A firewall may block device discovery"};
const Expected kHidden{"possible", "The other device is not discoverable"};
const Expected kAttention{"confirmed", "The selected interface may not reach the local network"};
const Expected kDisconnected{"confirmed", "Previous interface disconnected"};
const Expected kScanFailed{"confirmed", "Device scanning failed to start"};
const Expected kWorking{"resolved", "Device discovery is working"};

const char *const kScanning = "Scanning has started. See the possible causes below if no devices appear.";
const char *const kUnavailable = "Local network access is disabled or device discovery is unavailable.";

class States : public ::testing::TestWithParam<StateCase> {};

TEST_P(States, ToneTitleDetailAndFindingsFollowTheRules)
{
    const StateCase &c = GetParam();
    DiagnosticsRig rig;
    rig.listing->set(c.listing);
    if (c.saved)
        rig.saveChoice(QString::fromUtf8(c.saved));
    if (c.startFailure)
        rig.presence->failures.insert(QStringLiteral("startPresence"), QString::fromUtf8(c.startFailure));
    auto controller = rig.opened();
    if (c.nearby > 0) {
        rig.presence->nearby->push(test::peers(c.nearby));
        ASSERT_TRUE(test::spinUntil([&] { return controller->nearbyDeviceCount() == c.nearby; }));
    }

    EXPECT_EQ(controller->statusTone(), c.tone);
    EXPECT_EQ(controller->statusTitle(), QString::fromUtf8(c.title));
    EXPECT_EQ(controller->statusDetail(), QString::fromUtf8(c.detail));
    const QList<network::NetworkFinding> findings = controller->findings();
    QStringList got, want;
    for (const auto &f : findings)
        got.append(kindName(f.kind) + QStringLiteral(": ") + f.title);
    for (const auto &e : c.findings)
        want.append(QString::fromUtf8(e.kind) + QStringLiteral(": ") + QString::fromUtf8(e.title));
    EXPECT_EQ(got, want);
    // What the page is given agrees with what is derived.
    EXPECT_EQ(controller->findingRows()->findings(), findings);
    EXPECT_EQ(controller->property("statusTone").toString(), network::networkStatusToneName(c.tone));
    EXPECT_EQ(controller->property("anyFindingResolved").toBool(),
              std::any_of(findings.begin(), findings.end(), [](const auto &f) { return f.kind == NetworkFindingKind::resolved; }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, States,
    ::testing::Values(
        StateCase{"interfaces_unreadable_socket", Failure::socket, nullptr, nullptr, 0, NetworkStatusTone::error,
                  "Device discovery is not ready", "Cannot read network interfaces. Check system network permissions.",
                  {{"confirmed", "Cannot read network interfaces"}}},
        StateCase{"interfaces_unreadable_other", Failure::other, nullptr, nullptr, 2, NetworkStatusTone::error,
                  "Device discovery is not ready", "Failed to read network interfaces",
                  {{"confirmed", "Cannot read network interfaces"}}},
        StateCase{"no_interface_whatever_discovery_says", QList<network::SystemInterfaceEntry>{}, "tun0", "not_ready", 0,
                  NetworkStatusTone::error, "Device discovery is not ready", "No local network address was found",
                  {{"confirmed", "No local network address"}}},
        StateCase{"no_interface_with_devices", QList<network::SystemInterfaceEntry>{}, nullptr, nullptr, 2,
                  NetworkStatusTone::error, "Device discovery is not ready", "No local network address was found",
                  {{"confirmed", "No local network address"}}},
        // Nothing found: the headline claims no success.
        StateCase{"scanning_without_devices", lan(), nullptr, nullptr, 0, NetworkStatusTone::ready,
                  "No devices found yet", kScanning, {kIsolation, kFirewall, kHidden}},
        StateCase{"one_device", lan(), nullptr, nullptr, 1, NetworkStatusTone::ready, "Found 1 device",
                  "The network connection and device discovery are working", {kWorking}},
        StateCase{"three_devices", lan(), nullptr, nullptr, 3, NetworkStatusTone::ready, "Found 3 devices",
                  "The network connection and device discovery are working", {kWorking}},
        StateCase{"saved_choice_unavailable", lan(), "wlan9", nullptr, 0, NetworkStatusTone::warning,
                  "Check the current interface",
                  "The previously selected interface is unavailable. Automatic selection is now active.",
                  {kDisconnected, kIsolation, kFirewall, kHidden}},
        StateCase{"vpn_chosen", lan(), "tun0", nullptr, 0, NetworkStatusTone::warning, "Check the current interface",
                  "The current interface is VPN; nearby devices may be on another network",
                  {kAttention, kIsolation, kFirewall, kHidden}},
        StateCase{"vpn_chosen_with_devices", lan(), "tun0", nullptr, 2, NetworkStatusTone::warning,
                  "Check the current interface",
                  "The current interface is VPN; nearby devices may be on another network", {kAttention, kWorking}},
        StateCase{"only_a_bridge", QList<network::SystemInterfaceEntry>{entry("virbr0", 4, {QStringLiteral("192.168.122.1")})},
                  nullptr, nullptr, 0, NetworkStatusTone::warning, "Check the current interface",
                  "The current interface is Virtual interface; nearby devices may be on another network",
                  {kAttention, kIsolation, kFirewall, kHidden}},
        StateCase{"public_address_only", QList<network::SystemInterfaceEntry>{entry("enp3s0", 2, {QStringLiteral("203.0.113.7")})},
                  nullptr, nullptr, 0, NetworkStatusTone::warning, "Check the current interface",
                  "The current interface is Ethernet; nearby devices may be on another network",
                  {kAttention, kIsolation, kFirewall, kHidden}},
        StateCase{"saved_unavailable_and_only_a_vpn_left",
                  QList<network::SystemInterfaceEntry>{entry("tun0", 7, {QStringLiteral("10.8.0.2")})}, "enp3s0", nullptr,
                  0, NetworkStatusTone::warning, "Check the current interface",
                  "The previously selected interface is unavailable. Automatic selection is now active.",
                  {kDisconnected, kAttention, kIsolation, kFirewall, kHidden}},
        StateCase{"start_fails_not_ready", lan(), nullptr, "not_ready", 0, NetworkStatusTone::error,
                  "Device discovery is not ready", kUnavailable, {kScanFailed}},
        StateCase{"start_fails_permission_denied", lan(), nullptr, "permission_denied", 0, NetworkStatusTone::error,
                  "Device discovery is not ready", kUnavailable, {kScanFailed}},
        StateCase{"start_fails_cancelled", lan(), nullptr, "cancelled", 0, NetworkStatusTone::error,
                  "Device discovery is not ready", "The network permission request was canceled.", {kScanFailed}},
        StateCase{"start_fails_other_code", lan(), nullptr, "io", 0, NetworkStatusTone::error,
                  "Device discovery is not ready", "Cannot start device discovery.", {kScanFailed}},
        StateCase{"start_fails_not_a_platform_error", lan(), nullptr, "", 0, NetworkStatusTone::error,
                  "Device discovery is not ready", "Cannot start device discovery. Check network permissions and try again.",
                  {kScanFailed}},
        StateCase{"start_fails_with_saved_choice_unavailable", lan(), "wlan9", "io", 0, NetworkStatusTone::error,
                  "Device discovery is not ready", "Cannot start device discovery.", {kDisconnected, kScanFailed}}),
    [](const auto &info) { return std::string(info.param.name); });

class Controller : public ::testing::Test {
protected:
    DiagnosticsRig rig;
    const QString interfaceKey = QString::fromLatin1(network::NetworkInterfaceService::kPreferenceKey);
};

TEST_F(Controller, OpeningReadsTheInterfacesAndThenStartsPresence)
{
    rig.listing->set(lan());
    auto controller = rig.controller();
    EXPECT_EQ(controller->lastCheckedLabel(), QStringLiteral("Not checked yet"));
    EXPECT_EQ(controller->statusTone(), NetworkStatusTone::error); // nothing read yet
    rig.opened();
    EXPECT_EQ(*rig.log, (QStringList{QStringLiteral("watchNearbyPeers"), QStringLiteral("listInterfaces"),
                                     QStringLiteral("startPresence"), QStringLiteral("startBrowsing")}));
    EXPECT_TRUE(rig.lifecycle->active());
    EXPECT_FALSE(controller->discoveryError().has_value());
    // Hours, minutes and seconds with leading zeros.
    EXPECT_EQ(controller->lastCheckedLabel(), QStringLiteral("09:05:07"));

    // A second start hook (or a second page) does not start anything again.
    rig.log->clear();
    controller->onStart();
    test::drainEvents();
    EXPECT_TRUE(rig.log->isEmpty());
}

TEST_F(Controller, OpeningWhilePresenceRunsDoesNotRestartIt)
{
    rig.listing->set(lan());
    rig.controller();
    test::await(rig.lifecycle->start());
    rig.log->clear();
    rig.opened();
    EXPECT_EQ(rig.count(QStringLiteral("listInterfaces")), 1);
    EXPECT_EQ(rig.count(QStringLiteral("startPresence")), 0);
    EXPECT_EQ(rig.count(QStringLiteral("stopPresence")), 0);
}

TEST_F(Controller, WhilePresenceStartsTheStatusIsChecking)
{
    rig.listing->set(lan());
    rig.presence->hold(QStringLiteral("startPresence"));
    auto controller = rig.controller();
    controller->onStart();
    ASSERT_TRUE(test::spinUntil([&] { return rig.count(QStringLiteral("startPresence")) == 1; }));
    EXPECT_EQ(controller->statusTone(), NetworkStatusTone::checking);
    EXPECT_EQ(controller->statusTitle(), QStringLiteral("Checking network"));
    EXPECT_EQ(controller->statusDetail(), QStringLiteral("Checking interfaces and scanning again"));
    EXPECT_FALSE(controller->property("presenceActive").toBool());
    rig.presence->release(QStringLiteral("startPresence"));
    ASSERT_TRUE(test::spinUntil([&] { return controller->statusTone() == NetworkStatusTone::ready; }));
    EXPECT_TRUE(controller->property("presenceActive").toBool());
}

TEST_F(Controller, CheckNetworkReadsAgainAndRestartsPresenceAndIgnoresRequestsMeanwhile)
{
    rig.listing->set(lan());
    rig.saveChoice(QStringLiteral("tun0"));
    auto controller = rig.opened();
    rig.log->clear();
    rig.presence->hold(QStringLiteral("startPresence"));
    controller->refreshDiagnostics();
    ASSERT_TRUE(test::spinUntil([&] { return rig.count(QStringLiteral("startPresence")) == 1; }));
    EXPECT_TRUE(controller->isRefreshing());
    EXPECT_EQ(controller->statusTone(), NetworkStatusTone::checking);
    EXPECT_EQ(controller->statusTitle(), QStringLiteral("Checking network"));
    EXPECT_EQ(controller->statusDetail(), QStringLiteral("Checking interfaces and scanning again"));

    // Neither a second check nor a choice is queued.
    controller->refreshDiagnostics();
    test::await(controller->runSelectOption(kAutomatic));
    test::drainEvents();
    EXPECT_EQ(rig.interfaces->selectedInterfaceName(), std::optional<QString>(QStringLiteral("tun0")));

    rig.presence->release(QStringLiteral("startPresence"));
    ASSERT_TRUE(test::spinUntil([&] { return !controller->isRefreshing(); }));
    test::drainEvents();
    EXPECT_EQ(*rig.log, (QStringList{QStringLiteral("listInterfaces"), QStringLiteral("stopPresence"),
                                     QStringLiteral("startPresence"), QStringLiteral("startBrowsing")}));
    EXPECT_EQ(controller->statusTone(), NetworkStatusTone::warning);
}

TEST_F(Controller, ARestartThatFailsBecomesTheDiscoveryErrorAndTheNextCheckClearsIt)
{
    rig.listing->set(lan());
    auto controller = rig.opened();
    rig.presence->failures.insert(QStringLiteral("startPresence"), QStringLiteral("permission_denied"));
    test::await(controller->runRefreshDiagnostics());
    EXPECT_FALSE(controller->isRefreshing());
    EXPECT_EQ(controller->discoveryError(), std::optional<QString>(QString::fromUtf8(kUnavailable)));
    EXPECT_EQ(controller->statusTone(), NetworkStatusTone::error);
    EXPECT_EQ(controller->findings().value(0).title, QStringLiteral("Device scanning failed to start"));

    rig.presence->failures.clear();
    rig.presence->hold(QStringLiteral("startPresence"));
    controller->refreshDiagnostics();
    ASSERT_TRUE(test::spinUntil([&] { return rig.count(QStringLiteral("startPresence")) == 3; }));
    EXPECT_FALSE(controller->discoveryError().has_value()); // cleared when the check begins
    rig.presence->release(QStringLiteral("startPresence"));
    ASSERT_TRUE(test::spinUntil([&] { return !controller->isRefreshing(); }));
    EXPECT_EQ(controller->statusTone(), NetworkStatusTone::ready);
}

struct ChoiceCase {
    const char *name;
    const char *saved;   // stored before opening, or null
    const char *value;   // the option chosen; null: none
    const char *stored;  // the stored choice afterwards, or null
    bool restarts;
    const char *option;  // selectedOption afterwards
};

void PrintTo(const ChoiceCase &c, std::ostream *os) { *os << c.name; }

class Choices : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(Choices, AChangedChoiceIsStoredAndRestartsPresence)
{
    const ChoiceCase &c = GetParam();
    DiagnosticsRig rig;
    rig.listing->set(lan());
    if (c.saved)
        rig.saveChoice(QString::fromUtf8(c.saved));
    auto controller = rig.opened();
    rig.log->clear();
    test::await(controller->runSelectOption(c.value ? std::optional<QString>(QString::fromUtf8(c.value)) : std::nullopt));
    test::drainEvents();
    const std::optional<QString> expected = c.stored ? std::optional<QString>(QString::fromUtf8(c.stored)) : std::nullopt;
    EXPECT_EQ(rig.interfaces->selectedInterfaceName(), expected);
    EXPECT_EQ(rig.preferences->getString(QString::fromLatin1(network::NetworkInterfaceService::kPreferenceKey)), expected);
    EXPECT_EQ(rig.count(QStringLiteral("stopPresence")), c.restarts ? 1 : 0);
    EXPECT_EQ(rig.count(QStringLiteral("startPresence")), c.restarts ? 1 : 0);
    EXPECT_EQ(rig.count(QStringLiteral("listInterfaces")), 0); // a choice does not read the interfaces
    EXPECT_EQ(controller->selectedOption(), QString::fromUtf8(c.option));
    EXPECT_FALSE(controller->isRefreshing());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Choices,
    ::testing::Values(ChoiceCase{"automatic_while_automatic", nullptr, "__automatic__", nullptr, false, "__automatic__"},
                      ChoiceCase{"the_saved_interface_again", "enp3s0", "enp3s0", "enp3s0", false, "enp3s0"},
                      ChoiceCase{"the_saved_absent_interface_again", "wlan9", "wlan9", "wlan9", false, "__automatic__"},
                      ChoiceCase{"automatic_while_the_saved_one_is_absent", "wlan9", "__automatic__", nullptr, true,
                                 "__automatic__"},
                      ChoiceCase{"a_listed_interface", nullptr, "tun0", "tun0", true, "tun0"},
                      ChoiceCase{"another_listed_interface", "tun0", "enp3s0", "enp3s0", true, "enp3s0"},
                      ChoiceCase{"back_to_automatic", "tun0", "__automatic__", nullptr, true, "__automatic__"},
                      // The service ignores a name it does not list; presence is restarted all the same.
                      ChoiceCase{"an_unlisted_name", nullptr, "ghost0", nullptr, true, "__automatic__"},
                      ChoiceCase{"nothing", "tun0", nullptr, "tun0", false, "tun0"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Controller, AChoiceThatFailsToRestartBecomesTheDiscoveryError)
{
    rig.listing->set(lan());
    auto controller = rig.opened();
    rig.presence->failures.insert(QStringLiteral("stopPresence"), QString());
    test::await(controller->runSelectOption(QStringLiteral("tun0")));
    EXPECT_EQ(rig.interfaces->selectedInterfaceName(), std::optional<QString>(QStringLiteral("tun0")));
    EXPECT_EQ(controller->discoveryError(),
              std::optional<QString>(QStringLiteral("Cannot start device discovery. Check network permissions and try again.")));
    EXPECT_FALSE(controller->isRefreshing());
}

TEST_F(Controller, NearbyListsReplaceTheDevicesAndClearTheDiscoveryError)
{
    rig.listing->set(lan());
    rig.presence->failures.insert(QStringLiteral("startPresence"), QStringLiteral("io"));
    auto controller = rig.opened();
    ASSERT_TRUE(controller->discoveryError().has_value());
    rig.presence->nearby->push(test::peers(2));
    ASSERT_TRUE(test::spinUntil([&] { return controller->nearbyDeviceCount() == 2; }));
    EXPECT_FALSE(controller->discoveryError().has_value());
    rig.presence->nearby->push({});
    ASSERT_TRUE(test::spinUntil([&] { return controller->nearbyDeviceCount() == 0; }));
    EXPECT_TRUE(controller->nearbyPeers().isEmpty());
}

TEST_F(Controller, AFailingNearbyStreamBecomesTheDiscoveryError)
{
    rig.listing->set(lan());
    auto controller = rig.opened();
    rig.presence->nearby->fail("stream broke");
    ASSERT_TRUE(test::spinUntil([&] { return controller->discoveryError().has_value(); }));
    EXPECT_EQ(*controller->discoveryError(), QStringLiteral("Cannot start device discovery. Check network permissions and try again."));
    EXPECT_EQ(controller->statusTone(), NetworkStatusTone::error);
}

TEST_F(Controller, ANearbyStreamThatCannotBeOpenedBecomesTheDiscoveryError)
{
    rig.listing->set(lan());
    rig.presence->failWatch = true;
    auto controller = rig.controller();
    controller->onStart();
    ASSERT_TRUE(test::spinUntil([&] { return rig.lifecycle->active(); }));
    EXPECT_EQ(controller->discoveryError(), std::optional<QString>(QStringLiteral("Cannot start device discovery.")));
}

TEST_F(Controller, AfterCloseLateResultsLeaveTheStateUntouched)
{
    rig.listing->set(lan());
    auto controller = rig.opened();
    rig.presence->hold(QStringLiteral("startPresence"));
    rig.presence->failures.insert(QStringLiteral("startPresence"), QStringLiteral("io"));
    controller->refreshDiagnostics();
    ASSERT_TRUE(test::spinUntil([&] { return rig.count(QStringLiteral("startPresence")) == 2; }));
    test::await(controller->onClose());
    QSignalSpy changes(controller.get(), &network::NetworkDiagnosticsController::diagnosticsChanged);
    rig.presence->release(QStringLiteral("startPresence"));
    rig.presence->nearby->push(test::peers(3));
    test::drainEvents(20);
    EXPECT_TRUE(controller->isRefreshing());
    EXPECT_FALSE(controller->discoveryError().has_value());
    EXPECT_EQ(controller->nearbyDeviceCount(), 0);
    // Closed: nothing more is started.
    rig.log->clear();
    test::await(controller->runRefreshDiagnostics());
    test::await(controller->runSelectOption(QStringLiteral("tun0")));
    EXPECT_TRUE(rig.log->isEmpty());
}

TEST_F(Controller, ADestroyedControllerIsNotTouchedByWorkThatEndsLater)
{
    rig.listing->set(lan());
    rig.presence->hold(QStringLiteral("startPresence"));
    {
        auto controller = rig.controller();
        controller->onStart();
        ASSERT_TRUE(test::spinUntil([&] { return rig.count(QStringLiteral("startPresence")) == 1; }));
        rig.made.reset();
    }
    rig.presence->failures.insert(QStringLiteral("startPresence"), QStringLiteral("io"));
    rig.presence->release(QStringLiteral("startPresence"));
    rig.presence->nearby->push(test::peers(1));
    test::drainEvents(20); // would crash (or trip the sanitizers) on a dangling controller
}

struct DescriptionCase {
    const char *name;
    QList<network::SystemInterfaceEntry> listing;
    const char *saved;
    const char *description;
};

void PrintTo(const DescriptionCase &c, std::ostream *os) { *os << c.name; }

class Descriptions : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(Descriptions, DescribeTheChoice)
{
    DiagnosticsRig rig;
    rig.listing->set(GetParam().listing);
    if (GetParam().saved)
        rig.saveChoice(QString::fromUtf8(GetParam().saved));
    auto controller = rig.opened();
    EXPECT_EQ(controller->selectionDescription(), QString::fromUtf8(GetParam().description));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Descriptions,
    ::testing::Values(
        DescriptionCase{"manual", lan(), "tun0", "Use only tun0 · 10.8.0.2"},
        DescriptionCase{"automatic", lan(), nullptr, "Automatic · enp3s0 · 192.168.1.5"},
        DescriptionCase{"first_address", {entry("enp3s0", 2, {QStringLiteral("192.168.1.9"), QStringLiteral("192.168.1.10")})},
                        nullptr, "Automatic · enp3s0 · 192.168.1.10"},
        DescriptionCase{"saved_absent", lan(), "wlan9", "Automatic · enp3s0 · 192.168.1.5"},
        DescriptionCase{"nothing_listed", {}, nullptr, "Automatically choose an available local network interface"}),
    [](const auto &info) { return std::string(info.param.name); });

struct RowCase {
    const char *name;
    const char *saved;
    QStringList rows; // "name|details|active|badge"
};

void PrintTo(const RowCase &c, std::ostream *os) { *os << c.name; }

class Rows : public ::testing::TestWithParam<RowCase> {};

TEST_P(Rows, RowsAreRankedHighlightedAndBadged)
{
    DiagnosticsRig rig;
    rig.listing->set(QList<network::SystemInterfaceEntry>{
        entry("virbr0", 4, {QStringLiteral("192.168.122.1")}), entry("tun0", 7, {QStringLiteral("10.8.0.2")}),
        entry("enp3s0", 2, {QStringLiteral("192.168.1.6"), QStringLiteral("192.168.1.5")}),
        entry("wlp2s0", 3, {QStringLiteral("172.20.0.4")})});
    if (GetParam().saved)
        rig.saveChoice(QString::fromUtf8(GetParam().saved));
    auto controller = rig.opened();
    QStringList rows;
    for (const network::NetworkInterfaceRow &row : controller->interfaceRows()->rows())
        rows.append(row.name + u'|' + row.details + u'|' + (row.active ? u'1' : u'0') + u'|' + row.badge);
    EXPECT_EQ(rows, GetParam().rows);
    // The dropdown: automatic, then the same order with the first address.
    QStringList options;
    for (const network::NetworkInterfaceOption &option : controller->interfaceOptions())
        options.append(option.value + u'=' + option.label);
    EXPECT_EQ(options, (QStringList{QStringLiteral("__automatic__=Automatic selection"), QStringLiteral("wlp2s0=wlp2s0 · 172.20.0.4"),
                                    QStringLiteral("enp3s0=enp3s0 · 192.168.1.5"), QStringLiteral("tun0=tun0 · 10.8.0.2"),
                                    QStringLiteral("virbr0=virbr0 · 192.168.122.1")}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rows,
    ::testing::Values(RowCase{"automatic",
                              nullptr,
                              {QStringLiteral("wlp2s0|Wi-Fi · 172.20.0.4|1|auto"),
                               QStringLiteral("enp3s0|Ethernet · 192.168.1.5、192.168.1.6|0|"),
                               QStringLiteral("tun0|VPN · 10.8.0.2|0|review"),
                               QStringLiteral("virbr0|Virtual interface · 192.168.122.1|0|review")}},
                      RowCase{"manual_ethernet",
                              "enp3s0",
                              {QStringLiteral("wlp2s0|Wi-Fi · 172.20.0.4|0|"),
                               QStringLiteral("enp3s0|Ethernet · 192.168.1.5、192.168.1.6|1|current"),
                               QStringLiteral("tun0|VPN · 10.8.0.2|0|review"),
                               QStringLiteral("virbr0|Virtual interface · 192.168.122.1|0|review")}},
                      RowCase{"manual_vpn",
                              "tun0",
                              {QStringLiteral("wlp2s0|Wi-Fi · 172.20.0.4|0|"),
                               QStringLiteral("enp3s0|Ethernet · 192.168.1.5、192.168.1.6|0|"),
                               QStringLiteral("tun0|VPN · 10.8.0.2|1|review"),
                               QStringLiteral("virbr0|Virtual interface · 192.168.122.1|0|review")}},
                      RowCase{"saved_absent",
                              "wlan9",
                              {QStringLiteral("wlp2s0|Wi-Fi · 172.20.0.4|1|auto"),
                               QStringLiteral("enp3s0|Ethernet · 192.168.1.5、192.168.1.6|0|"),
                               QStringLiteral("tun0|VPN · 10.8.0.2|0|review"),
                               QStringLiteral("virbr0|Virtual interface · 192.168.122.1|0|review")}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ControllerTexts, ChineseTextsAndThePlatformCause)
{
    DiagnosticsRig rig(QStringLiteral("zh"));
    rig.listing->set(QList<network::SystemInterfaceEntry>{entry("virbr0", 4, {QStringLiteral("192.168.122.1")})});
    rig.platform = peer_transfer::PeerPlatform::macos;
    auto controller = rig.opened();
    EXPECT_EQ(controller->statusTitle(), QStringLiteral("请确认当前网卡"));
    EXPECT_EQ(controller->statusDetail(), QStringLiteral("当前使用 虚拟网卡，附近设备可能位于其他网络"));
    const QList<network::NetworkFinding> findings = controller->findings();
    ASSERT_EQ(findings.size(), 4);
    EXPECT_EQ(findings[0].detail, QStringLiteral("virbr0 被识别为虚拟网卡，建议使用自动选择、Wi-Fi 或有线网络。"));
    EXPECT_EQ(findings[2].title, QStringLiteral("本地网络权限未允许"));
    EXPECT_EQ(findings[2].detail, QStringLiteral("在系统设置的隐私选项中允许渡格访问本地网络。"));
    EXPECT_EQ(controller->selectionDescription(), QStringLiteral("自动选择 · virbr0 · 192.168.122.1"));

    rig.presence->nearby->push(test::peers(1));
    ASSERT_TRUE(test::spinUntil([&] { return controller->nearbyDeviceCount() == 1; }));
    EXPECT_EQ(controller->findings().value(1).detail, QStringLiteral("已发现 1 台设备。"));
}

TEST(ControllerTexts, ThePlatformCausePerPlatform)
{
    for (auto [platform, title] : {std::pair{peer_transfer::PeerPlatform::macos, "Local network access is denied"},
                                   std::pair{peer_transfer::PeerPlatform::linux, "A firewall may block device discovery"}}) {
        DiagnosticsRig rig;
        rig.listing->set(lan());
        rig.platform = platform;
        auto controller = rig.opened();
        EXPECT_EQ(controller->findings().value(1).title, QString::fromUtf8(title));
    }
}

TEST_F(Controller, ThePageIsToldOnlyWhenSomethingItShowsChanged)
{
    rig.listing->set(lan());
    auto controller = rig.opened();
    QSignalSpy changes(controller.get(), &network::NetworkDiagnosticsController::diagnosticsChanged);
    // The same listing at the same time changes nothing the page shows.
    test::await(rig.interfaces->refresh());
    test::drainEvents();
    EXPECT_EQ(changes.count(), 0);
    rig.clock = rig.clock.addSecs(1);
    test::await(rig.interfaces->refresh());
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(controller->lastCheckedLabel(), QStringLiteral("09:05:08"));
    rig.listing->set(QList<network::SystemInterfaceEntry>{});
    test::await(rig.interfaces->refresh());
    EXPECT_EQ(changes.count(), 2);
    EXPECT_EQ(controller->interfaceRows()->rowCount(), 0);
    EXPECT_EQ(controller->interfaceOptions().size(), 1);
}

} // namespace
