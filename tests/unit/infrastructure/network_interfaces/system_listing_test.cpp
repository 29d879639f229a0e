// The real listing and the real change source, inside a network namespace of the test's own.
#include "infrastructure/network_interfaces/connectivity_source.h"
#include "infrastructure/network_interfaces/network_interface_loader.h"
#include "infrastructure/network_interfaces/network_interface_service.h"

#include "support/async_test.h"

#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

using namespace wendro::network;
using wendro::test::await;

namespace {

bool ip(const QStringList &args)
{
    QProcess process;
    process.start(QStringLiteral("ip"), args);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

TEST(SystemListing, ReadsAddressesAndHearsChangesInOwnNamespace)
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "needs root to make a network namespace";
    ASSERT_TRUE(ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}));

    RtnetlinkConnectivitySource source;
    QSignalSpy changed(&source, &ConnectivitySource::changed);
    QSignalSpy failed(&source, &ConnectivitySource::failed);
    source.start();

    ASSERT_TRUE(ip({QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("wdummy0"), QStringLiteral("type"),
                    QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), QStringLiteral("wdummy1")}));
    ASSERT_TRUE(ip({QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("192.168.77.5/24"),
                    QStringLiteral("dev"), QStringLiteral("wdummy0")}));
    ASSERT_TRUE(ip({QStringLiteral("addr"), QStringLiteral("add"), QStringLiteral("169.254.9.9/16"),
                    QStringLiteral("dev"), QStringLiteral("wdummy0")}));
    ASSERT_TRUE(ip({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("wdummy0"), QStringLiteral("up")}));
    ASSERT_TRUE(wendro::test::spinUntil([&] { return changed.count() > 0; }, 10000));
    EXPECT_EQ(failed.count(), 0);

    GetifaddrsNetworkInterfaceLoader loader;
    const QList<SystemInterfaceEntry> entries = await(loader.listInterfaces());
    // The loopback and link-local addresses are left out by the listing itself.
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].name, QStringLiteral("wdummy0"));
    EXPECT_GT(entries[0].index, 0);
    EXPECT_EQ(entries[0].addresses, QStringList{QStringLiteral("192.168.77.5")});

    source.stop();
    changed.clear();
    ASSERT_TRUE(ip({QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("wdummy0")}));
    wendro::test::drainEvents();
    EXPECT_EQ(changed.count(), 0);
}

} // namespace
