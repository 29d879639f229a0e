// The diagnostics over the real interface listing and change source, inside a network namespace
// of the test's own: a veth with a private address, a second interface brought up and down, a
// VPN-named tunnel and a bridge; presence itself is a recording stand-in.
#include "diagnostics_fakes.h"

#include "../l10n/qstring_printer.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

using namespace wendro;
using network::NetworkFindingKind;
using network::NetworkStatusTone;

namespace {

// Splits the command on single spaces, so an argument can't hold a space and a doubled space would
// pass an empty one. The child process inherits the calling thread's network namespace, so after
// the unshare below these commands change only the test's own network. A failure is recorded with
// the tool's stderr and also returned, which lets ASSERT_TRUE end the test at that step.
bool ip(const QString &command)
{
    QProcess process;
    process.start(QStringLiteral("ip"), command.split(u' '));
    // The exit status and code mean something only once the process has finished, so the wait
    // comes first; it also gives false when the program could not be started.
    const bool ok = process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok)
        ADD_FAILURE() << "ip " << command.toStdString() << ": " << process.readAllStandardError().toStdString();
    return ok;
}

QStringList names(const QList<network::LanNetworkInterface> &interfaces)
{
    QStringList out;
    for (const auto &i : interfaces)
        out.append(i.name());
    return out;
}

// No effective interface becomes an empty string, so a polling condition can compare names at any
// moment without reading an empty optional.
QString effectiveName(const network::NetworkDiagnosticsController &controller)
{
    const auto effective = controller.effectiveInterface();
    return effective ? effective->name() : QString();
}

QStringList findingTitles(const network::NetworkDiagnosticsController &controller)
{
    QStringList out;
    for (const auto &f : controller.findings())
        out.append(f.title);
    return out;
}

// One long scenario: each block starts from the interfaces and the selection the previous block
// left, so blocks can't be reordered or removed on their own.
TEST(DiagnosticsOnTheSystem, FindingsAndTheRecommendedInterfaceFollowTheMachinesInterfaces)
{
    // The namespace has to be entered before any service exists: sockets and threads created later
    // belong to it, while a socket opened earlier would keep reporting the host's interfaces. The
    // user check comes first, so without root nothing is unshared.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "needs root to make a network namespace";
    ASSERT_TRUE(ip(QStringLiteral("link set lo up")));
    // Ethernet by its name, on a private network.
    ASSERT_TRUE(ip(QStringLiteral("link add enp9s0 type veth peer name lanpeer0")));
    ASSERT_TRUE(ip(QStringLiteral("addr add 192.168.50.2/24 dev enp9s0")));
    // A veth end has carrier only while its peer is up too, so both ends are raised. The peer is
    // given no address.
    ASSERT_TRUE(ip(QStringLiteral("link set lanpeer0 up")));
    ASSERT_TRUE(ip(QStringLiteral("link set enp9s0 up")));

    test::DiagnosticsRig rig;
    auto interfaces = std::make_shared<network::NetworkInterfaceService>(rig.preferences, [] () -> const l10n::AppLocalizations & {
        return l10n::appLocalizationsFor(QStringLiteral("en"));
    });
    // Started in order of dependence: the lifecycle is handed the interface service, and the
    // controller is handed both, with the one recording presence shared between them.
    interfaces->onStart();
    auto lifecycle = std::make_shared<peer_transfer::PeerPresenceLifecycle>(
        rig.presence, rig.lifecyclePreferences, []() -> QCoro::Task<void> { co_return; }, interfaces,
        std::make_shared<test::IdleAppLifecycle>(), [] { return QStringLiteral("ns-host"); });
    lifecycle->onStart();
    auto controller = std::make_shared<network::NetworkDiagnosticsController>(
        interfaces, lifecycle, rig.presence, [] { return peer_transfer::PeerPlatform::linux; },
        [] () -> const l10n::AppLocalizations & { return l10n::appLocalizationsFor(QStringLiteral("en")); });
    controller->onStart();
    // Both conditions are needed, because the checks below read the presence state as well as the
    // listing.
    ASSERT_TRUE(test::spinUntil([&] { return lifecycle->active() && !interfaces->interfaceList().isEmpty(); }, 10000));

    // An exact list, so it also proves that loopback and lanpeer0 are left out.
    EXPECT_EQ(names(controller->interfaces()), QStringList{QStringLiteral("enp9s0")});
    EXPECT_EQ(controller->statusTone(), NetworkStatusTone::ready);
    EXPECT_EQ(controller->selectionDescription(), QStringLiteral("Automatic · enp9s0 · 192.168.50.2"));
    EXPECT_EQ(findingTitles(*controller).size(), 3);
    // Taken before wlan0 exists, so only a stop recorded from here on can satisfy the later
    // comparison.
    const int restartsBefore = rig.count(QStringLiteral("stopPresence"));

    // A second interface, Wi-Fi by its name, comes up: it ranks first and presence moves to it.
    ASSERT_TRUE(ip(QStringLiteral("link add wlan0 type veth peer name lanpeer1")));
    ASSERT_TRUE(ip(QStringLiteral("addr add 192.168.60.2/24 dev wlan0")));
    ASSERT_TRUE(ip(QStringLiteral("link set lanpeer1 up")));
    ASSERT_TRUE(ip(QStringLiteral("link set wlan0 up")));
    ASSERT_TRUE(test::spinUntil([&] { return effectiveName(*controller) == QStringLiteral("wlan0"); }, 10000));
    EXPECT_EQ(names(controller->interfaces()), (QStringList{QStringLiteral("wlan0"), QStringLiteral("enp9s0")}));
    // Polled separately, since the effective name can change before the stop is recorded.
    EXPECT_TRUE(test::spinUntil([&] { return rig.count(QStringLiteral("stopPresence")) > restartsBefore; }, 10000));

    // Taken down, it keeps its address but is no longer offered.
    ASSERT_TRUE(ip(QStringLiteral("link set wlan0 down")));
    ASSERT_TRUE(test::spinUntil([&] { return effectiveName(*controller) == QStringLiteral("enp9s0"); }, 10000));
    EXPECT_EQ(names(controller->interfaces()), QStringList{QStringLiteral("enp9s0")});

    // A tunnel named like a VPN and a bridge named like a virtual network: listed, never
    // recommended while the Ethernet is there.
    ASSERT_TRUE(ip(QStringLiteral("tuntap add tun0 mode tun")));
    ASSERT_TRUE(ip(QStringLiteral("addr add 10.8.0.2/24 dev tun0")));
    ASSERT_TRUE(ip(QStringLiteral("link set tun0 up")));
    ASSERT_TRUE(ip(QStringLiteral("link add virbr0 type bridge")));
    ASSERT_TRUE(ip(QStringLiteral("addr add 192.168.122.1/24 dev virbr0")));
    ASSERT_TRUE(ip(QStringLiteral("link set virbr0 up")));
    // The interfaces appear one command at a time, so the full count is awaited before names,
    // badges and status are compared.
    ASSERT_TRUE(test::spinUntil([&] { return controller->interfaces().size() == 3; }, 10000));
    EXPECT_EQ(names(controller->interfaces()),
              (QStringList{QStringLiteral("enp9s0"), QStringLiteral("tun0"), QStringLiteral("virbr0")}));
    EXPECT_EQ(effectiveName(*controller), QStringLiteral("enp9s0"));
    // Name and badge are joined, as in tun0=review, so a single comparison covers the order, the
    // names and the badges of the rows.
    QStringList badges;
    for (const auto &row : controller->interfaceRows()->rows())
        badges.append(row.name + u'=' + row.badge);
    EXPECT_EQ(badges, (QStringList{QStringLiteral("enp9s0=auto"), QStringLiteral("tun0=review"), QStringLiteral("virbr0=review")}));
    EXPECT_EQ(controller->statusTone(), NetworkStatusTone::ready);

    // The VPN chosen by hand.
    test::await(controller->runSelectOption(QStringLiteral("tun0")));
    EXPECT_EQ(controller->statusTone(), NetworkStatusTone::warning);
    EXPECT_EQ(controller->statusDetail(), QStringLiteral("The current interface is VPN; nearby devices may be on another network"));
    // Fatal, because first() on an empty list is not allowed.
    ASSERT_FALSE(controller->findings().isEmpty());
    EXPECT_EQ(controller->findings().first().detail,
              QStringLiteral("tun0 is identified as VPN. Try automatic selection, Wi-Fi, or Ethernet."));
    // Returning to automatic clears the manual choice of tun0. Without this the next block would
    // see tun0 because it was chosen, not because it ranks first.
    test::await(controller->runSelectOption(QStringLiteral("__automatic__")));
    EXPECT_EQ(controller->statusTone(), NetworkStatusTone::ready);

    // Without the Ethernet only the tunnel and the bridge are left: the tunnel ranks first.
    ASSERT_TRUE(ip(QStringLiteral("link del enp9s0")));
    // Two remain because wlan0, though it still exists, is down and not listed. Deleting one veth
    // end removes its peer as well.
    ASSERT_TRUE(test::spinUntil([&] { return controller->interfaces().size() == 2; }, 10000));
    test::await(controller->runRefreshDiagnostics());
    EXPECT_EQ(effectiveName(*controller), QStringLiteral("tun0"));
    EXPECT_EQ(controller->statusTone(), NetworkStatusTone::warning);
    // value(0) gives an empty string for an empty list, so a missing finding fails the comparison
    // instead of reading out of range.
    EXPECT_EQ(findingTitles(*controller).value(0), QStringLiteral("The selected interface may not reach the local network"));

    // Nothing left at all.
    ASSERT_TRUE(ip(QStringLiteral("link del tun0")));
    ASSERT_TRUE(ip(QStringLiteral("link del virbr0")));
    // wlan0 is still present with its address here, so the empty list again shows that an
    // interface that is down does not count.
    ASSERT_TRUE(test::spinUntil([&] { return controller->interfaces().isEmpty(); }, 10000));
    EXPECT_EQ(controller->statusTone(), NetworkStatusTone::error);
    EXPECT_EQ(findingTitles(*controller), QStringList{QStringLiteral("No local network address")});

    // The controller is closed first and awaited, since it works on the interface service that is
    // closed after it.
    test::await(controller->onClose());
    interfaces->close();
}

} // namespace
