// The network diagnostics controller destroyed (or closed, then destroyed) at each wait of its
// operations: the opening's read and presence start, Check Network's read and presence restart,
// an interface choice's restart, and the nearby list. The listing and the presence calls wait at
// gates; the controller goes away while the operation waits at its step, the gates open, and
// nothing may crash or touch the freed controller (the address sanitizer sees it), and the
// services under it still end their work.
#include "diagnostics_fakes.h"

#include <gtest/gtest.h>

#include <functional>

using namespace wendro;
using test::DiagnosticsRig;
using test::entry;
using test::spinUntil;

namespace {

QList<network::SystemInterfaceEntry> lan()
{
    return {entry("enp3s0", 2, {QStringLiteral("192.168.1.5")}), entry("eth1", 3, {QStringLiteral("192.168.2.5")})};
}

struct Fixture {
    DiagnosticsRig rig;
    // The presence calls held by the case, opened once the controller is gone.
    QStringList held;

    Fixture() { rig.listing->set(lan()); }

    network::NetworkDiagnosticsController &controller() { return *rig.controller(); }
    void open() { rig.opened(); }
    void holdPresence(const QString &method)
    {
        held.append(method);
        rig.presence->hold(method);
    }
    // Runs the operation until the call waits at its gate.
    void reach(const QString &call, const std::function<void()> &operation)
    {
        const int before = rig.count(call);
        operation();
        ASSERT_TRUE(spinUntil([&] { return rig.count(call) > before; })) << "the operation reaches " << call.toStdString();
    }
};

struct DestroyedCase {
    const char *name;
    // Starts the operation and waits until it waits at the step the case is about.
    std::function<void(Fixture &)> reach;
};

struct DestroyedParam {
    DestroyedCase operation;
    // Closed before it is destroyed.
    bool closeFirst;
};

class NetworkDiagnosticsDestroyedTest : public testing::TestWithParam<DestroyedParam> {};

TEST_P(NetworkDiagnosticsDestroyedTest, AtEachWaitNothingCrashesAndTheServicesEndTheirWork)
{
    const DestroyedParam &param = GetParam();
    Fixture f;
    param.operation.reach(f);
    if (testing::Test::HasFatalFailure())
        return;

    if (param.closeFirst)
        test::await(f.controller().onClose());
    // Nothing the controller left waiting keeps it alive: it is gone the moment its owner lets go.
    const std::weak_ptr<network::NetworkDiagnosticsController> gone = f.rig.made;
    f.rig.made.reset();
    EXPECT_TRUE(gone.expired()) << "a waiting operation still holds the controller";
    f.rig.listing->release();
    for (const QString &method : std::as_const(f.held))
        f.rig.presence->release(method);
    f.rig.presence->nearby->push(test::peers(2));
    test::drainEvents(20);
    // The services under it end what the controller started: their closes wait for it.
    test::await(f.rig.lifecycle->onClose());
    test::await(f.rig.interfaces->onClose());
    EXPECT_TRUE(f.rig.lifecycle->isDisposed());
    EXPECT_FALSE(f.rig.lifecycle->active()) << "the presence stayed active after the close";
}

const DestroyedCase kCases[] = {
    {"OpeningAtTheRead",
     [](Fixture &f) {
         f.rig.listing->hold();
         f.reach(QStringLiteral("listInterfaces"), [&] { f.controller().onStart(); });
     }},
    {"OpeningAtThePresenceStart",
     [](Fixture &f) {
         f.holdPresence(QStringLiteral("startPresence"));
         f.reach(QStringLiteral("startPresence"), [&] { f.controller().onStart(); });
     }},
    {"OpeningAtBrowsing",
     [](Fixture &f) {
         f.holdPresence(QStringLiteral("startBrowsing"));
         f.reach(QStringLiteral("startBrowsing"), [&] { f.controller().onStart(); });
     }},
    {"CheckAtTheRead",
     [](Fixture &f) {
         f.open();
         f.rig.listing->hold();
         f.reach(QStringLiteral("listInterfaces"), [&] { f.controller().refreshDiagnostics(); });
     }},
    {"CheckAtStoppingThePresence",
     [](Fixture &f) {
         f.open();
         f.holdPresence(QStringLiteral("stopPresence"));
         f.reach(QStringLiteral("stopPresence"), [&] { f.controller().refreshDiagnostics(); });
     }},
    {"CheckAtStartingItAgain",
     [](Fixture &f) {
         f.open();
         f.holdPresence(QStringLiteral("startPresence"));
         f.reach(QStringLiteral("startPresence"), [&] { f.controller().refreshDiagnostics(); });
     }},
    {"ChoiceAtTheRestart",
     [](Fixture &f) {
         f.open();
         f.holdPresence(QStringLiteral("startPresence"));
         f.reach(QStringLiteral("startPresence"), [&] { f.controller().selectOption(QStringLiteral("eth1")); });
     }},
    // The nearby loop waits for the next list.
    {"ListeningToNearbyDevices",
     [](Fixture &f) {
         f.open();
         f.rig.presence->nearby->push(test::peers(1));
         ASSERT_TRUE(spinUntil([&] { return f.controller().nearbyDeviceCount() == 1; }));
     }},
};

std::vector<DestroyedParam> params()
{
    std::vector<DestroyedParam> all;
    for (bool closeFirst : {false, true}) {
        for (const DestroyedCase &operation : kCases)
            all.push_back({operation, closeFirst});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Table, NetworkDiagnosticsDestroyedTest, testing::ValuesIn(params()),
                         [](const testing::TestParamInfo<DestroyedParam> &info) {
                             return std::string(info.param.closeFirst ? "Closed" : "Destroyed") + info.param.operation.name;
                         });

} // namespace
