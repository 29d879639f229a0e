#include "infrastructure/network_interfaces/network_interface_service.h"

#include "support/async_test.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <variant>

using namespace wendro::network;
using wendro::channel::OneShotEvent;
using wendro::core::PreferencesStore;
using wendro::test::await;

namespace {

const QString kKey = QStringLiteral("wend.transfer.network_interface.v1");

// Answers each reading with the next scripted result; a held reading waits for release().
class ScriptedLoader : public NetworkInterfaceLoader {
public:
    enum class Failure { socket, other };
    using Result = std::variant<QList<SystemInterfaceEntry>, Failure>;

    void push(Result result) { _script.push_back(std::move(result)); }
    void hold() { _gate = OneShotEvent(); _held = true; }
    void release() { _held = false; _gate.set({}); }
    int calls = 0;

    QCoro::Task<QList<SystemInterfaceEntry>> listInterfaces() override
    {
        ++calls;
        if (_held) {
            OneShotEvent gate = _gate;
            co_await gate;
        }
        Result result = _script.empty() ? Result(QList<SystemInterfaceEntry>{}) : _script.front();
        if (!_script.empty())
            _script.pop_front();
        if (auto *failure = std::get_if<Failure>(&result)) {
            if (*failure == Failure::socket)
                throw InterfaceListingSocketError("socket refused");
            throw std::runtime_error("listing broke");
        }
        co_return std::get<QList<SystemInterfaceEntry>>(result);
    }

private:
    std::deque<Result> _script;
    OneShotEvent _gate;
    bool _held = false;
};

class FakeConnectivity : public ConnectivitySource {
public:
    void start() override { ++starts; }
    void stop() override { ++stops; }
    void notify() { Q_EMIT changed(); }
    void breakDown() { Q_EMIT failed(QStringLiteral("netlink gone")); }
    int starts = 0;
    int stops = 0;
};

const wendro::l10n::AppLocalizations &english()
{
    return wendro::l10n::appLocalizationsFor(QStringLiteral("en"));
}

QList<SystemInterfaceEntry> lan(const char *address = "192.168.1.20")
{
    return {{QStringLiteral("wlp3s0"), 3, {QString::fromUtf8(address)}},
            {QStringLiteral("eth0"), 2, {QStringLiteral("10.0.0.2")}}};
}

class NetworkServiceTest : public ::testing::Test {
protected:
    void SetUp() override { prefs = await(PreferencesStore::load(dir.filePath(QStringLiteral("p.json")))); }

    std::unique_ptr<NetworkInterfaceService> make()
    {
        return std::make_unique<NetworkInterfaceService>(prefs, english, loader, connectivity,
                                                         [] { return QDateTime::fromMSecsSinceEpoch(1000); });
    }

    QStringList names(const QList<LanNetworkInterface> &list)
    {
        QStringList out;
        for (const auto &i : list)
            out.append(i.name());
        return out;
    }

    QTemporaryDir dir;
    std::shared_ptr<PreferencesStore> prefs;
    std::shared_ptr<ScriptedLoader> loader = std::make_shared<ScriptedLoader>();
    std::shared_ptr<FakeConnectivity> connectivity = std::make_shared<FakeConnectivity>();
};

TEST_F(NetworkServiceTest, ChangeSignalOnlyWhenTheSignatureChanged)
{
    loader->push(lan());
    loader->push(QList<SystemInterfaceEntry>{lan()[1], lan()[0]}); // same content, other order
    loader->push(lan("192.168.1.21"));
    auto service = make();
    QSignalSpy changes(service.get(), &NetworkInterfaceService::networkChanges);
    await(service->refresh());
    EXPECT_EQ(names(service->interfaceList()), (QStringList{QStringLiteral("wlp3s0"), QStringLiteral("eth0")}));
    EXPECT_EQ(changes.count(), 0); // the first reading never signals
    await(service->refresh());
    EXPECT_EQ(names(service->interfaceList()), (QStringList{QStringLiteral("eth0"), QStringLiteral("wlp3s0")}));
    EXPECT_EQ(changes.count(), 0);
    await(service->refresh());
    EXPECT_EQ(changes.count(), 1);
}

TEST_F(NetworkServiceTest, FailedReadingKeepsTheOldListAndSetsTheMessage)
{
    loader->push(lan());
    loader->push(ScriptedLoader::Failure::other);
    loader->push(ScriptedLoader::Failure::socket);
    loader->push(QList<SystemInterfaceEntry>{});
    auto service = make();
    QSignalSpy changes(service.get(), &NetworkInterfaceService::networkChanges);
    await(service->refresh());
    ASSERT_EQ(service->interfaceList().size(), 2);
    await(service->refresh());
    EXPECT_EQ(service->errorText(), QStringLiteral("Failed to read network interfaces"));
    EXPECT_EQ(service->interfaceList().size(), 2);
    EXPECT_EQ(service->lastRefreshedAt(), QDateTime::fromMSecsSinceEpoch(1000));
    await(service->refresh());
    EXPECT_EQ(service->errorText(), QStringLiteral("Cannot read network interfaces. Check system network permissions."));
    EXPECT_EQ(changes.count(), 0);
    // The next good reading clears the message; the empty list differs from the stored one.
    await(service->refresh());
    EXPECT_FALSE(service->errorText().has_value());
    EXPECT_TRUE(service->interfaceList().isEmpty());
    EXPECT_EQ(changes.count(), 1);
}

TEST_F(NetworkServiceTest, ConcurrentRefreshesJoinOneReading)
{
    loader->push(lan());
    loader->hold();
    auto service = make();
    service->onStart(); // starts the first reading, which waits in the loader
    EXPECT_EQ(connectivity->starts, 1);
    EXPECT_EQ(loader->calls, 1);
    bool joined = false;
    auto waiter = [](NetworkInterfaceService *s, bool &done) -> QCoro::Task<void> {
        co_await s->refresh();
        done = true;
    }(service.get(), joined);
    connectivity->notify(); // a notification during the reading joins it
    wendro::test::drainEvents();
    EXPECT_EQ(loader->calls, 1);
    EXPECT_FALSE(joined);
    loader->release();
    ASSERT_TRUE(wendro::test::spinUntil([&] { return joined; }));
    EXPECT_EQ(service->interfaceList().size(), 2);
    // After the reading ended, a notification starts a new one.
    connectivity->notify();
    ASSERT_TRUE(wendro::test::spinUntil([&] { return loader->calls == 2; }));
}

TEST_F(NetworkServiceTest, ClosedServiceIgnoresAPendingReadingAndNotifications)
{
    loader->push(lan());
    loader->hold();
    auto service = make();
    service->onStart();
    service->close();
    EXPECT_EQ(connectivity->stops, 1);
    loader->release();
    wendro::test::drainEvents();
    EXPECT_TRUE(service->interfaceList().isEmpty());
    EXPECT_FALSE(service->lastRefreshedAt().has_value());
    connectivity->notify();
    wendro::test::drainEvents();
    EXPECT_EQ(loader->calls, 1);
    await(service->refresh());
    EXPECT_EQ(loader->calls, 1);
    await(service->selectInterface(QStringLiteral("eth0")));
    EXPECT_FALSE(prefs->containsKey(kKey));
}

TEST_F(NetworkServiceTest, SavedChoiceThatIsAbsentFallsBackWithoutBeingForgotten)
{
    ASSERT_TRUE(await(prefs->setString(kKey, QStringLiteral("en5"))));
    loader->push(lan());
    loader->push(QList<SystemInterfaceEntry>{{QStringLiteral("en5"), 9, {QStringLiteral("10.5.0.1")}}});
    auto service = make();
    EXPECT_EQ(service->selectedInterfaceName(), QStringLiteral("en5"));
    await(service->refresh());
    EXPECT_FALSE(service->selectedInterface().has_value());
    EXPECT_TRUE(service->savedSelectionUnavailable());
    ASSERT_TRUE(service->effectiveInterface().has_value());
    EXPECT_EQ(service->effectiveInterface()->name(), QStringLiteral("wlp3s0"));
    await(service->refresh());
    EXPECT_FALSE(service->savedSelectionUnavailable());
    EXPECT_EQ(service->effectiveInterface()->name(), QStringLiteral("en5"));
}

TEST_F(NetworkServiceTest, SelectInterfaceTrimsRefusesUnknownAndClears)
{
    loader->push(lan());
    auto service = make();
    await(service->refresh());
    QSignalSpy changes(service.get(), &NetworkInterfaceService::networkChanges);

    await(service->selectInterface(QStringLiteral("  eth0 ")));
    EXPECT_EQ(prefs->getString(kKey), QStringLiteral("eth0"));
    EXPECT_EQ(service->selectedInterface()->name(), QStringLiteral("eth0"));
    EXPECT_EQ(service->effectiveInterface()->name(), QStringLiteral("eth0"));

    await(service->selectInterface(QStringLiteral("wg9")));
    EXPECT_EQ(prefs->getString(kKey), QStringLiteral("eth0"));
    // Names are matched exactly, case included.
    await(service->selectInterface(QStringLiteral("ETH0")));
    EXPECT_EQ(service->selectedInterfaceName(), QStringLiteral("eth0"));

    await(service->selectInterface(QStringLiteral("   ")));
    EXPECT_FALSE(prefs->containsKey(kKey));
    EXPECT_FALSE(service->selectedInterfaceName().has_value());
    EXPECT_EQ(service->effectiveInterface()->name(), QStringLiteral("wlp3s0"));
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(loader->calls, 1);
}

TEST_F(NetworkServiceTest, ListenerFailureIsLoggedAndTheSubscriptionStays)
{
    loader->push(lan());
    loader->push(lan("192.168.1.99"));
    auto service = make();
    service->onStart();
    ASSERT_TRUE(wendro::test::spinUntil([&] { return service->interfaceList().size() == 2; }));
    QSignalSpy changes(service.get(), &NetworkInterfaceService::networkChanges);
    connectivity->breakDown();
    connectivity->notify();
    ASSERT_TRUE(wendro::test::spinUntil([&] { return changes.count() == 1; }));
    EXPECT_EQ(service->kindLabel(LanNetworkInterfaceKind::virtualInterface), QStringLiteral("Virtual interface"));
}

} // namespace
