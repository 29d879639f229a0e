#include "core/preferences_store.h"
#include "core/error_reporter.h"

#include "support/async_test.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wendro::core;
using wendro::test::await;

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(PreferencesStore, ValuesSurviveARestartWithTheirTypes)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("prefs/preferences.json"));
    {
        auto store = await(PreferencesStore::load(path));
        EXPECT_TRUE(await(store->setString(QStringLiteral("app_locale_preference"), QStringLiteral("zh"))));
        EXPECT_TRUE(await(store->setBool(QStringLiteral("wend.transfer.receive_enabled.v1"), false)));
        EXPECT_TRUE(await(store->setInt(QStringLiteral("count"), 9007199254740991LL)));
        EXPECT_TRUE(await(store->setStringList(QStringLiteral("list"), {QStringLiteral("a"), QStringLiteral("渡")})));
        EXPECT_TRUE(await(store->remove(QStringLiteral("list"))));
    }
    auto reloaded = await(PreferencesStore::load(path));
    EXPECT_EQ(reloaded->getString(QStringLiteral("app_locale_preference")), QStringLiteral("zh"));
    EXPECT_EQ(reloaded->getBool(QStringLiteral("wend.transfer.receive_enabled.v1")), false);
    EXPECT_EQ(reloaded->getInt(QStringLiteral("count")), 9007199254740991LL);
    EXPECT_FALSE(reloaded->containsKey(QStringLiteral("list")));
    // Reading with the wrong type gives nothing rather than a converted value.
    EXPECT_FALSE(reloaded->getBool(QStringLiteral("app_locale_preference")).has_value());
    EXPECT_FALSE(reloaded->getString(QStringLiteral("count")).has_value());

    // On disk each key carries the fixed prefix that the host reads.
    const QJsonObject onDisk = QJsonDocument::fromJson(readAll(path)).object();
    EXPECT_EQ(onDisk.value(QStringLiteral("wendro.app_locale_preference")).toString(), QStringLiteral("zh"));
    EXPECT_FALSE(onDisk.contains(QStringLiteral("app_locale_preference")));
}

TEST(PreferencesStore, ARefusedWriteReportsFalseAndKeepsTheOldValue)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("locked"));
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/preferences.json");
    auto store = await(PreferencesStore::load(path));
    ASSERT_TRUE(await(store->setString(QStringLiteral("k"), QStringLiteral("old"))));

    // Tests run as root, which no permission stops: a folder in the file's place does.
    QFile::remove(path);
    QDir().mkpath(path);
    EXPECT_FALSE(await(store->setString(QStringLiteral("k"), QStringLiteral("new"))));
    EXPECT_EQ(store->getString(QStringLiteral("k")), QStringLiteral("old"));
    QDir(path).removeRecursively();
}

TEST(PreferencesStore, ACorruptFileIsMovedAsideAndStartUpContinuesEmpty)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{\"wendro.k\": \"v\", broken");
    }
    auto store = await(PreferencesStore::load(path));
    EXPECT_TRUE(store->keys().isEmpty());
    EXPECT_EQ(readAll(path + QStringLiteral(".corrupt")), QByteArray("{\"wendro.k\": \"v\", broken"));
    EXPECT_TRUE(await(store->setString(QStringLiteral("k"), QStringLiteral("fresh"))));
    EXPECT_EQ(await(PreferencesStore::load(path))->getString(QStringLiteral("k")), QStringLiteral("fresh"));
}

TEST(PreferencesStore, WritesLeaveTheCallingThreadAndEndInCallOrderWithoutLosingOneAnother)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    auto store = await(PreferencesStore::load(path));
    QStringList changes;
    QObject::connect(store.get(), &PreferencesStore::changed, [&changes](const QString &key) { changes.append(key); });

    // Three writes started before any has ended: each builds on the ones before it.
    QCoro::Task<bool> first = store->setString(QStringLiteral("a"), QStringLiteral("1"));
    QCoro::Task<bool> second = store->setInt(QStringLiteral("b"), 2);
    QCoro::Task<bool> third = store->setString(QStringLiteral("a"), QStringLiteral("3"));
    // The file is replaced on a worker: nothing has taken effect when the calls return.
    EXPECT_FALSE(store->containsKey(QStringLiteral("a")));
    EXPECT_TRUE(changes.isEmpty());

    EXPECT_TRUE(await(std::move(third)));
    EXPECT_TRUE(await(std::move(first)));
    EXPECT_TRUE(await(std::move(second)));
    EXPECT_EQ(changes, (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("a")}));
    EXPECT_EQ(store->getString(QStringLiteral("a")), QStringLiteral("3"));
    EXPECT_EQ(store->getInt(QStringLiteral("b")), 2);
    const QJsonObject onDisk = QJsonDocument::fromJson(readAll(path)).object();
    EXPECT_EQ(onDisk, (QJsonObject{{QStringLiteral("wendro.a"), QStringLiteral("3")}, {QStringLiteral("wendro.b"), 2}}));
}

TEST(PreferencesStore, IdleEndsAfterEveryWriteAskedForIncludingOnesNobodyAwaits)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    auto store = await(PreferencesStore::load(path));
    EXPECT_FALSE(store->isWriting());
    await(store->idle()); // nothing pending: ends at once

    for (int i = 1; i <= 5; ++i)
        wendro::core::runDetached([](std::shared_ptr<PreferencesStore> s, int i) -> QCoro::Task<void> {
            co_await s->setInt(QStringLiteral("n"), i);
        }(store, i), QStringLiteral("test write"));
    EXPECT_TRUE(store->isWriting());
    await(store->idle());
    EXPECT_FALSE(store->isWriting());
    EXPECT_EQ(store->getInt(QStringLiteral("n")), 5);
    EXPECT_EQ(QJsonDocument::fromJson(readAll(path)).object(), (QJsonObject{{QStringLiteral("wendro.n"), 5}}));
}

TEST(PreferencesStore, KeysOfOtherOwnersInTheFileAreIgnored)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("preferences.json"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"wendro.a": 1, "other": 2, "[]": []})");
    }
    auto store = await(PreferencesStore::load(path));
    EXPECT_EQ(store->keys(), QStringList{QStringLiteral("a")});
}

} // namespace
