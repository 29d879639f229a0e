/*
 * Checks which engine library gets opened and how a bridge starts it up or refuses it. The loader
 * tests put libraries of a named kind into temporary folders, open an EngineLibraryLocation that
 * points at them, and check which folder won or what the error lists. The init tests give a bridge
 * of their own one such folder, then read the call log that the placed library exports to see what
 * ran and in which order. The last test uses the process-wide bridge instead and needs it to be
 * uninitialised when it runs.
 */
#include "engine/engine_bridge.h"
#include "engine/engine_bridge_api.h"
#include "engine_test_support.h"
#include "support/async_test.h"

#include "core/errors.h"

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

using namespace wendro;
using namespace wendro::engine;

namespace {

// One row of the search table. The Has columns are kinds handed to test::placeEngine: "good"
// opens, "broken" is present but fails to open.
struct LoaderCase {
    const char *name;
    bool overrideSet;
    const char *overrideHas; // nullptr: no file
    const char *devHas;
    const char *loaderHas;
    const char *installedHas;
    char expect; // 'O', 'D', 'L', 'I' or 'E' (error)
};

class LoaderCandidates : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(LoaderCandidates, OpensTheFirstCandidateInOrder)
{
    const auto &c = GetParam();
    QTemporaryDir root;
    const QString o = root.filePath(QStringLiteral("override"));
    const QString d = root.filePath(QStringLiteral("dev"));
    const QString l = root.filePath(QStringLiteral("loader"));
    const QString i = root.filePath(QStringLiteral("installed"));
    // The override folder exists even when no library goes into it, so a row can tell an empty
    // folder from an unset override.
    QDir().mkpath(o);
    for (auto [dir, has] : {std::pair{o, c.overrideHas}, {d, c.devHas}, {l, c.loaderHas}, {i, c.installedHas}}) {
        if (has)
            test::placeEngine(dir, has);
    }
    EngineLibraryLocation location;
    if (c.overrideSet)
        location.overrideDir = o;
    // Set in every row, also beside an override. The second row relies on this: its development
    // folder holds a good library, yet the installed one must win.
    location.developmentDir = d;
    // dlopen takes a name with a slash as a path and searches nowhere. Without a loader library
    // the name is one that no system folder should hold, so a real installed engine cannot answer
    // for it.
    location.loaderName = c.loaderHas ? l + QStringLiteral("/libwend_transfer_ffi.so")
                                      : QStringLiteral("libwend_transfer_ffi_absent_for_tests.so");
    location.installedPath = i + QStringLiteral("/libwend_transfer_ffi.so");

    if (c.expect == 'E') {
        try {
            EngineLibrary::open(location);
            FAIL() << c.name << ": expected the load to fail";
        } catch (const core::ArgumentError &e) {
            // This prefix is shared by the real file name and the absent one, so the check fits
            // both a broken file and an empty search.
            EXPECT_TRUE(e.message().contains(QStringLiteral("libwend_transfer_ffi"))) << e.message().toStdString();
        }
        return;
    }
    const QString expectedDir = c.expect == 'O' ? o : c.expect == 'D' ? d : c.expect == 'L' ? l : i;
    auto library = EngineLibrary::open(location);
    // All candidates that can open have the same file name, so only the folder tells which one was
    // taken.
    EXPECT_EQ(QFileInfo(library->openedFrom()).absolutePath(), QFileInfo(expectedDir).absoluteFilePath()) << c.name;
}

// Test names allow no spaces or punctuation, so rows run as case0, case1 and so on, and the
// readable name appears in failure messages.
INSTANTIATE_TEST_SUITE_P(
    Table, LoaderCandidates,
    ::testing::Values(
        LoaderCase{"the override folder comes first", true, "good", "good", "good", "good", 'O'},
        LoaderCase{"an override folder without the file skips the development folder", true, nullptr, "good", nullptr,
                   "good", 'I'},
        LoaderCase{"then the loader's own search", true, nullptr, "good", "good", "good", 'L'},
        LoaderCase{"without override the development folder", false, nullptr, "good", "good", "good", 'D'},
        LoaderCase{"a file that exists but does not open ends the search", true, "broken", "good", "good", "good", 'E'},
        LoaderCase{"a broken development build ends the search", false, nullptr, "broken", "good", "good", 'E'},
        LoaderCase{"nothing anywhere", false, nullptr, nullptr, nullptr, nullptr, 'E'}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(LoaderCandidates, NamesEveryCandidateTriedWhenNoneOpens)
{
    QTemporaryDir root;
    EngineLibraryLocation location;
    // This folder is never created, yet its full library path must still be listed as tried.
    location.overrideDir = root.filePath(QStringLiteral("empty"));
    location.developmentDir = root.filePath(QStringLiteral("dev"));
    location.loaderName = QStringLiteral("libwend_transfer_ffi_absent_for_tests.so");
    location.installedPath = root.filePath(QStringLiteral("lib/libwend_transfer_ffi.so"));
    try {
        EngineLibrary::open(location);
        FAIL();
    } catch (const core::ArgumentError &e) {
        EXPECT_TRUE(e.message().contains(root.filePath(QStringLiteral("empty/libwend_transfer_ffi.so"))));
        EXPECT_TRUE(e.message().contains(QStringLiteral("libwend_transfer_ffi_absent_for_tests.so")));
        EXPECT_TRUE(e.message().contains(root.filePath(QStringLiteral("lib/libwend_transfer_ffi.so"))));
        EXPECT_FALSE(e.message().contains(root.filePath(QStringLiteral("dev")))) << "the development folder is not tried";
    }
}

// The process's own candidates follow the executable, wherever it was started from.
TEST(LoaderCandidates, FromTheEnvironmentFollowTheExecutableNotTheCurrentFolder)
{
    QTemporaryDir elsewhere;
    QDir(elsewhere.path()).mkpath(QStringLiteral("build/bin"));
    // A decoy: a search relative to the current folder, which is changed below, could find this
    // library.
    test::placeEngine(elsewhere.filePath(QStringLiteral("build/bin")), "good");
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(elsewhere.path()));
    const QByteArray override = qgetenv(EngineLibraryLocation::kOverrideVariable);
    qunsetenv(EngineLibraryLocation::kOverrideVariable);
    const EngineLibraryLocation location = EngineLibraryLocation::fromEnvironment();
    // The folder and the variable belong to the whole process, so both are put back before any
    // check can end the test.
    QDir::setCurrent(saved);
    // qgetenv gives a null array for an unset variable, which then has to stay unset.
    if (!override.isNull())
        qputenv(EngineLibraryLocation::kOverrideVariable, override);

    const QString appDir = QCoreApplication::applicationDirPath();
    EXPECT_FALSE(location.overrideDir);
    EXPECT_EQ(location.developmentDir, appDir);
    EXPECT_EQ(location.loaderName, QStringLiteral("libwend_transfer_ffi.so"));
    // The path is compared with its ".." folded: for an executable in /opt/app/bin it is
    // /opt/app/lib/wendro-lan/libwend_transfer_ffi.so.
    EXPECT_EQ(location.installedPath, QDir::cleanPath(appDir + QStringLiteral("/../lib/wendro-lan/libwend_transfer_ffi.so")));
}

// Leaves the library in `dir` as the only one that can open; the loader name and the installed
// path lead to no file.
EngineLibraryLocation overrideOnly(const QString &dir)
{
    EngineLibraryLocation location;
    location.overrideDir = dir;
    location.developmentDir = dir;
    location.loaderName = QStringLiteral("libwend_transfer_ffi_absent_for_tests.so");
    location.installedPath = dir + QStringLiteral("/absent.so");
    return location;
}

TEST(EngineBridgeInit, AnotherContentHashStopsBeforeAnyOtherExport)
{
    QTemporaryDir root;
    test::placeEngine(root.path(), "badhash");
    EngineBridge bridge(overrideOnly(root.path()));
    try {
        test::await(bridge.init());
        FAIL() << "a library built for another bridge must be refused";
    } catch (const core::StateError &e) {
        const QString expected = QString::number(applicationContentHash());
        // XOR with a non-zero constant changes any value, so the two hashes in the message always
        // differ.
        const QString actual = QString::number(applicationContentHash() ^ 0x5a5a5a5au);
        EXPECT_TRUE(e.message().contains(expected)) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(actual)) << e.message().toStdString();
    }
    EXPECT_FALSE(bridge.isInitialized());
    // The refused library is still loaded by the process; ask it what was called.
    void *handle = dlopen(QFile::encodeName(root.filePath(QStringLiteral("libwend_transfer_ffi.so"))).constData(),
                          RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD loads nothing and gives null if the library is not resident, in which case its
    // call log would be gone too.
    ASSERT_NE(handle, nullptr);
    auto calls = reinterpret_cast<const char *(*)()>(dlsym(handle, "fake_engine_calls"));
    // An exact match: the log separates calls with commas, so any further logged export would show
    // here.
    EXPECT_STREQ(calls(), "engine_content_hash");
    EXPECT_THROW(bridge.api(), core::StateError);
}

TEST(EngineBridgeInit, WiresTheRuntimeInOrderAndRefusesASecondInit)
{
    QTemporaryDir root;
    test::placeEngine(root.path(), "good");
    EngineBridge bridge(overrideOnly(root.path()));
    test::await(bridge.init());
    ASSERT_TRUE(bridge.isInitialized());
    auto calls = bridge.library().function<const char *(*)()>("fake_engine_calls");
    // Only the start of the log is compared; init may call more exports after these three.
    EXPECT_TRUE(QByteArray(calls()).startsWith("engine_content_hash,engine_store_post_message,engine_init_runtime_api"))
        << calls();

    EXPECT_THROW(test::await(bridge.init()), core::StateError);
    EXPECT_TRUE(bridge.isInitialized()) << "the first state stays in force";
    EXPECT_NO_THROW(bridge.api());
}

TEST(EngineBridgeInit, OperationsBeforeInitFailWithAStateError)
{
    // The init tests above use bridges of their own and so leave this instance untouched.
    ASSERT_FALSE(EngineBridge::instance().isInitialized());
    EXPECT_THROW(test::await(engine::cancel(1)), core::StateError);
    // The id is malformed too, but the missing init must be reported first.
    EXPECT_THROW(test::await(engine::verifyDeviceIdentity(QStringLiteral("x"), QByteArray(32, 0))), core::StateError);
    auto peers = engine::watchNearbyPeers(1);
    // Creating the stream does not throw; the error comes out of begin(), which needs a coroutine
    // to await it. The lambda may capture by reference because it lives until await returns.
    EXPECT_THROW(test::await([&]() -> QCoro::Task<void> { co_await peers.begin(); }()), core::StateError);

    // The process's call table can be handed out before init and fails the same way.
    engine::EngineBridgeApi &api = engine::ProcessEngineBridgeApi::instance();
    EXPECT_THROW(test::await(api.createTransferSessionEngine()), core::StateError);
    EXPECT_THROW(test::await(api.dispose(1)), core::StateError);
    auto snapshots = api.watchSnapshots(1);
    EXPECT_THROW(test::await([&]() -> QCoro::Task<void> { co_await snapshots.begin(); }()), core::StateError);
}

} // namespace
