#include "core/service_registry.h"

#include "support/async_test.h"

#include <QObject>
#include <QPointer>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace wendro::core;

namespace {

struct Plain {
    int value = 0;
};

struct Interface {
    virtual ~Interface() = default;
    virtual int id() const = 0;
};

struct Implementation : Interface {
    int id() const override { return 7; }
};

struct Counted : LifecycleService {
    int *starts;
    int *closes;
    Counted(int *s, int *c) : starts(s), closes(c) {}
    void onStart() override { ++*starts; }
    QCoro::Task<void> onClose() override
    {
        ++*closes;
        co_return;
    }
};

TEST(ServiceRegistry, OneInstancePerTypeAndTheFirstRegistrationWins)
{
    ServiceRegistry registry;
    auto first = registry.put(std::make_shared<Plain>(Plain{1}));
    auto second = registry.put(std::make_shared<Plain>(Plain{2}));
    EXPECT_EQ(first, second);
    EXPECT_EQ(registry.find<Plain>()->value, 1);
    EXPECT_EQ(registry.find<Plain>(), registry.find<Plain>());
    EXPECT_EQ(registry.size(), 1u);
}

TEST(ServiceRegistry, InterfaceEntriesAreFoundByTheInterfaceOnly)
{
    ServiceRegistry registry;
    registry.put<Interface>(std::make_shared<Implementation>());
    ASSERT_TRUE(registry.isRegistered<Interface>());
    EXPECT_EQ(registry.get<Interface>()->id(), 7);
    EXPECT_FALSE(registry.isRegistered<Implementation>());
    EXPECT_EQ(registry.find<Implementation>(), nullptr);
    EXPECT_THROW(registry.get<Implementation>(), StateError);
}

TEST(ServiceRegistry, LifecycleStartRunsOnceDuringRegistration)
{
    ServiceRegistry registry;
    int starts = 0, closes = 0;
    registry.put(std::make_shared<Counted>(&starts, &closes));
    EXPECT_EQ(starts, 1);
    registry.find<Counted>();
    registry.get<Counted>();
    EXPECT_EQ(starts, 1);
    wendro::test::await(registry.releaseRoute(QStringLiteral("/home")));
    EXPECT_EQ(closes, 0) << "permanent entries survive route changes";
    EXPECT_TRUE(registry.isRegistered<Counted>());
}

TEST(ServiceRegistry, LazyEntryIsBuiltOnFirstLookupAndReleasedWithItsRoute)
{
    ServiceRegistry registry;
    int built = 0, starts = 0, closes = 0;
    registry.lazyPut<Counted>(
        [&] {
            ++built;
            return std::make_shared<Counted>(&starts, &closes);
        },
        QStringLiteral("/history"));
    EXPECT_TRUE(registry.isRegistered<Counted>());
    EXPECT_EQ(built, 0);

    auto a = registry.find<Counted>();
    auto b = registry.find<Counted>();
    EXPECT_EQ(a, b);
    EXPECT_EQ(built, 1);
    EXPECT_EQ(starts, 1);

    wendro::test::await(registry.releaseRoute(QStringLiteral("/network")));
    EXPECT_TRUE(registry.isRegistered<Counted>());
    wendro::test::await(registry.releaseRoute(QStringLiteral("/history")));
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(registry.isRegistered<Counted>());
}

// The instance a leaving page still shows lives until every page holding it is gone; the entry
// goes at once, so that the route entered again gets a fresh instance.
TEST(ServiceRegistry, AReleasedInstanceLivesUntilItsLastHolderIsGone)
{
    struct Case {
        const char *name;
        int holders;
        bool oneAlreadyGone;
    };
    const Case cases[] = {{"no holder", 0, false}, {"one page", 1, false}, {"two pages", 2, false},
                          {"a page gone before the release", 2, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRegistry registry;
        int starts = 0, closes = 0;
        registry.lazyPut<Counted>([&] { return std::make_shared<Counted>(&starts, &closes); }, QStringLiteral("/history"));
        std::weak_ptr<Counted> made = registry.find<Counted>();
        std::vector<std::unique_ptr<QObject>> pages;
        QList<QPointer<QObject>> holders;
        for (int i = 0; i < c.holders; ++i) {
            pages.push_back(std::make_unique<QObject>());
            holders.append(pages.back().get());
        }
        if (c.oneAlreadyGone)
            pages.front().reset();

        wendro::test::await(registry.releaseRoute(QStringLiteral("/history"), holders));
        EXPECT_FALSE(registry.isRegistered<Counted>());
        EXPECT_EQ(closes, 1) << "closed with the route, not with the page";
        registry.lazyPut<Counted>([&] { return std::make_shared<Counted>(&starts, &closes); }, QStringLiteral("/history"));
        EXPECT_NE(registry.find<Counted>(), made.lock()) << "the route entered again makes a new one";

        for (auto &page : pages) {
            if (!page)
                continue;
            EXPECT_FALSE(made.expired()) << "a page that still shows it holds it";
            page.reset();
        }
        EXPECT_TRUE(made.expired());
    }
}

TEST(ServiceRegistry, LazyEntryNeverLookedUpIsReleasedWithoutBeingBuilt)
{
    ServiceRegistry registry;
    int built = 0, starts = 0, closes = 0;
    registry.lazyPut<Counted>(
        [&] {
            ++built;
            return std::make_shared<Counted>(&starts, &closes);
        },
        QStringLiteral("/history"));
    wendro::test::await(registry.releaseRoute(QStringLiteral("/history")));
    EXPECT_EQ(built, 0);
    EXPECT_EQ(closes, 0);
}

TEST(ServiceRegistry, LazyPutKeepsAnExistingEntry)
{
    ServiceRegistry registry;
    registry.put(std::make_shared<Plain>(Plain{5}));
    registry.lazyPut<Plain>([] { return std::make_shared<Plain>(Plain{9}); }, QStringLiteral("/x"));
    EXPECT_EQ(registry.get<Plain>()->value, 5);
}

} // namespace
