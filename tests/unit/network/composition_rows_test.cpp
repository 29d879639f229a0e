#include "root/app_binding.h"

#include "infrastructure/network_interfaces/network_interface_service.h"
#include "infrastructure/presence/peer_trust_store.h"
#include "support/async_test.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wendro;

namespace {

TEST(CompositionRootNetworkRows, ServicesAreRegisteredOnceAndTheProviderGivesTheEffectiveInterface)
{
    QTemporaryDir dir;
    auto store = test::await(core::PreferencesStore::load(dir.filePath(QStringLiteral("p.json"))));
    core::ServiceRegistry registry;
    shell::AppBinding binding(store, nullptr, registry);
    binding.dependencies();

    auto network = registry.get<network::NetworkInterfaceService>();
    EXPECT_EQ(network, registry.get<network::NetworkInterfaceService>());
    EXPECT_EQ(registry.get<peer_transfer::PeerTrustStore>(), registry.get<peer_transfer::PeerTrustStore>());

    // The provider reads the machine's interfaces again and answers what presence would bind to.
    const auto chosen = test::await(binding.preferredInterfaceProvider());
    ASSERT_TRUE(network->lastRefreshedAt().has_value() || network->errorText().has_value());
    const auto effective = network->effectiveInterface();
    EXPECT_EQ(chosen.has_value(), effective.has_value());
    if (chosen)
        EXPECT_EQ(chosen->name(), effective->name());
    network->close();
}

} // namespace
