// Preparing link-share sources: digests against sha256sum, the folder archive against Python's
// zipfile, cancellation at every step, the one-time token release and the offered addresses.
#include "modules/lan_share/services/lan_network_address_repository.h"
#include "modules/lan_share/services/native_lan_share_readable_source.h"
#include "modules/lan_share/services/platform_lan_share_source_repository.h"

#include "core/errors.h"
#include "core/preferences_store.h"
#include "l10n/app_l10n.h"
#include "support/async_test.h"
#include "lan_share_fakes.h"
#include "support/zip_inspect.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using namespace wendro;
using namespace wendro::lan_share;
using peer_transfer::PlatformHandleTypeDto;
using peer_transfer::PlatformOperationDto;
using peer_transfer::PlatformOperationKindDto;
using peer_transfer::PlatformOperationResultDto;
using peer_transfer::TransferFile;
using peer_transfer::TransferFolderFile;
using peer_transfer::TransferSourceKind;
using test::await;

namespace {

// Step texts and default names are compared with English literals, so the language is fixed here.
// The repository and the network service take the address of this function as their source of
// texts.
const l10n::AppLocalizations &english()
{
    return l10n::appLocalizationsFor(QStringLiteral("en"));
}

using FakePlatform = test::PathPlatform;
using FakeReader = test::BufferReader;

// The digest comes from a separate program, so a mistake in the repository's own hashing cannot
// also be in the expected value. The tool prints 64 hex digits followed by the file name, hence
// the cut.
QString sha256sum(const QString &path)
{
    const test::ProcessResult r = test::runProcess(QStringLiteral("sha256sum"), {path});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return QString::fromLatin1(r.out.left(64));
}

// The builder and the repository share one platform and one reader, so the platform's counts take
// in the calls of both. The temporary directories are declared first and so are destroyed last,
// after the objects that work in them.
struct SourcesFixture : ::testing::Test {
    QTemporaryDir dir;
    QTemporaryDir cache;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
    std::shared_ptr<peer_transfer::FolderZip64Builder> builder;
    std::shared_ptr<PlatformLanShareSourceRepository> sources;

    SourcesFixture()
    {
        const QString cachePath = cache.path();
        builder = std::make_shared<peer_transfer::FolderZip64Builder>(
            platform, reader, [] () -> const l10n::AppLocalizations & { return english(); }, [cachePath] { return cachePath; });
        sources = std::make_shared<PlatformLanShareSourceRepository>(platform, reader, builder, &english);
    }

    QString write(const QString &rel, const QByteArray &content)
    {
        const QString path = dir.filePath(rel);
        // The relative path may have folders in it, such as Photos/sub/f0.bin, and opening a file
        // for writing does not create them.
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }

    // The token is what the repository gets to open the file, and the platform maps it to the
    // path. Each call overwrites the same picked.bin, so a test has one picked file at a time. The
    // size is what the picker claims, and a test may change it to differ from the disk.
    TransferFile pickedFile(const QString &name, const QByteArray &content, const QString &token = QStringLiteral("file-token"))
    {
        platform->paths[token] = write(QStringLiteral("picked.bin"), content);
        TransferFile f;
        f.displayName = name;
        f.sourceToken = token;
        f.sizeBytes = content.size();
        return f;
    }

    // Writes the files below Photos and lists them with paths relative to it. The folder's size is
    // the sum of its files, so 40 files of 3000 bytes give 120000.
    TransferFile pickedFolder(int files, int bytesEach)
    {
        TransferFile f;
        f.displayName = QStringLiteral("Photos");
        f.sourceToken = QStringLiteral("folder-token");
        f.kind = TransferSourceKind::folder;
        f.directories = {QStringLiteral("sub")};
        for (int i = 0; i < files; ++i) {
            const QString rel = QStringLiteral("sub/f%1.bin").arg(i);
            // Each file is filled with one letter, a to z and then from a again.
            write(QStringLiteral("Photos/") + rel, QByteArray(bytesEach, char('a' + i % 26)));
            f.files.append(TransferFolderFile{rel, bytesEach, 1700000000000, QString()});
            f.sizeBytes += bytesEach;
        }
        // A folder's token leads to the directory, and the files in it are found by their relative
        // paths.
        platform->paths[f.sourceToken] = dir.filePath(QStringLiteral("Photos"));
        return f;
    }

    QStringList archivesLeft() const
    {
        // Hidden files count too, so a half-written archive under a dotted name would show. A
        // cache directory that was not yet created lists as empty.
        return QDir(cache.filePath(QStringLiteral("folder_zip64"))).entryList(QDir::Files | QDir::Hidden);
    }
};

TEST_F(SourcesFixture, FileDigestMatchesSha256sumAndNameIsMadeSafe)
{
    QByteArray content;
    // The 17 bytes past 3 MiB make the last block a short one. The values repeat every 251 bytes,
    // which does not divide a power of two, so swapped or repeated blocks would change the digest.
    for (int i = 0; i < 3 * 1048576 + 17; ++i)
        content.append(char(i * 31 % 251));
    const TransferFile file = pickedFile(QStringLiteral(" a/b\\c\x01.txt "), content);
    std::vector<std::pair<double, QString>> steps;
    const PreparedLanShareSource prepared = await(sources->prepare(file, [] { return false; }, [&](double f, const QString &t) {
        steps.emplace_back(f, t);
    }));
    EXPECT_EQ(prepared.sha256, sha256sum(platform->paths[QStringLiteral("file-token")]));
    EXPECT_EQ(prepared.sizeBytes, content.size());
    // The outer blanks are trimmed, and the slash, the backslash and the control character each
    // become "_", so the name cannot point into another folder.
    EXPECT_EQ(prepared.downloadName, QStringLiteral("a_b_c_.txt"));
    EXPECT_FALSE(prepared.isFolder);
    EXPECT_FALSE(prepared.archivePath);
    ASSERT_TRUE(prepared.fileIdentity);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), std::make_pair(0.0, QStringLiteral("Reading file")));
    EXPECT_EQ(steps.back(), std::make_pair(1.0, QStringLiteral("Verifying file")));

    // Every download asks the platform to open the source again.
    const int opens = platform->count(PlatformOperationKindDto::openSource);
    // Preparing has opened the source as well, so the count is taken before this call and the
    // difference checked, which keeps the test free of how often preparing opens it.
    auto source = await(sources->resolveDownloadSource(prepared));
    EXPECT_EQ(await(source->length()), content.size());
    EXPECT_EQ(platform->count(PlatformOperationKindDto::openSource), opens + 1);
}

TEST_F(SourcesFixture, NamesAndEmptySource)
{
    EXPECT_EQ(sources->safeDownloadName(QStringLiteral("/\x02/")), QStringLiteral("___"));
    EXPECT_EQ(sources->safeDownloadName(QStringLiteral(" \x03 ")).isEmpty(), false);
    // A second repository with Chinese texts shows that the default name comes from the
    // localizations and is not a constant.
    PlatformLanShareSourceRepository zh(platform, reader, builder,
                                        [] () -> const l10n::AppLocalizations & { return l10n::appLocalizationsFor(QStringLiteral("zh")); });
    EXPECT_EQ(zh.safeDownloadName(QStringLiteral("  ")), QString::fromUtf8("分享文件"));
    EXPECT_EQ(sources->safeDownloadName(QString()), QStringLiteral("Shared file"));

    // Both callbacks are left empty here, so a caller needs to pass neither a cancel check nor a
    // progress function. The expected digest is SHA-256 of no bytes at all.
    const PreparedLanShareSource empty = await(sources->prepare(pickedFile(QStringLiteral("e"), {}), {}, {}));
    EXPECT_EQ(empty.sha256, QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST_F(SourcesFixture, FileThatChangedSizeIsRefused)
{
    // With +5 the claimed size is 4096 - 5 = 4091 and the file has bytes to spare. With -5 it is
    // 4101 and the file ends early. Both directions have to be noticed, as either would make the
    // digest and the announced length disagree.
    for (const int delta : {+5, -5}) {
        TransferFile file = pickedFile(QStringLiteral("f"), QByteArray(4096, 'x'));
        file.sizeBytes -= delta; // the picked size differs from what lies on disk
        try {
            await(sources->prepare(file, {}, {}));
            ADD_FAILURE() << "no failure for delta " << delta;
        } catch (const core::PlatformException &e) {
            EXPECT_EQ(e.code(), QStringLiteral("size_mismatch"));
            // This text does not come from the localizations, which are English in this fixture.
            EXPECT_EQ(e.message(), QString::fromUtf8("源文件大小已发生变化"));
        }
    }
}

TEST_F(SourcesFixture, FolderArchiveIsHashedAndReadableByZipfile)
{
    const TransferFile folder = pickedFolder(40, 3000);
    std::vector<std::pair<double, QString>> steps;
    const PreparedLanShareSource prepared = await(sources->prepare(folder, [] { return false; }, [&](double f, const QString &t) {
        steps.emplace_back(f, t);
    }));
    ASSERT_TRUE(prepared.archivePath);
    EXPECT_TRUE(prepared.isFolder);
    EXPECT_EQ(prepared.downloadName, QStringLiteral("Photos.zip"));
    // Size and digest describe the archive, not the 120000 bytes of the files in it, because the
    // archive is what a client receives.
    EXPECT_EQ(prepared.sizeBytes, QFileInfo(*prepared.archivePath).size());
    EXPECT_EQ(prepared.sha256, sha256sum(*prepared.archivePath));
    EXPECT_EQ(steps.back(), std::make_pair(1.0, QStringLiteral("Folder ready")));
    // One progress scale is shared by two stages: packing takes it up to 0.85 and hashing the
    // archive goes on from there to 1. The value 0.85 itself is allowed to both. A change to the
    // split has to be made here too.
    for (const auto &[fraction, text] : steps) {
        if (text == QStringLiteral("Verifying folder"))
            EXPECT_GE(fraction, 0.85);
        else if (text != QStringLiteral("Folder ready"))
            EXPECT_LE(fraction, 0.85);
    }

    // Python's testzip reads every entry, checks its CRC and returns None when all agree. Folder
    // entries are left out of the file count and add nothing to the sum of sizes, so 40 files of
    // 3000 bytes print as 40 and 120000.
    const test::ProcessResult listed = test::runProcess(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                        "print(sum(1 for i in z.infolist() if not i.is_dir()), sum(i.file_size for i in z.infolist()))"),
         *prepared.archivePath});
    EXPECT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    EXPECT_EQ(listed.out.trimmed(), QByteArray("40 120000"));

    // The archive itself is served; once disposed it is gone and a download fails.
    auto source = await(sources->resolveDownloadSource(prepared));
    EXPECT_EQ(await(source->length()), prepared.sizeBytes);
    await(sources->disposePrepared(prepared, false));
    EXPECT_TRUE(archivesLeft().isEmpty());
    // With false as its second argument, disposing removes the archive but leaves the source token
    // with the platform.
    EXPECT_EQ(platform->count(PlatformOperationKindDto::releaseSource), 0);
    // An archive already gone is nothing to dispose of.
    EXPECT_NO_THROW(await(sources->disposePrepared(prepared, false)));
    try {
        // The prepared value still carries the archive's path. Resolving it must fail instead of
        // building the archive anew, since the digest and size already announced belong to the old
        // one.
        await(sources->resolveDownloadSource(prepared));
        ADD_FAILURE() << "archive still served";
    } catch (const core::PlatformException &e) {
        EXPECT_EQ(e.code(), QStringLiteral("file_access_lost"));
    }
}

// Cancelling before the build, while packing, and while the archive is hashed: each ends with
// LanSharePreparationCancelled and no archive left behind.
TEST_F(SourcesFixture, CancelAtEveryStepLeavesNoArchive)
{
    // 60 files of 400000 bytes make 24 MB, enough work for packing to report several steps that a
    // trigger can catch.
    const TransferFile folder = pickedFolder(60, 400000);
    // Each trigger looks at the step text and picks the moment to cancel. A change to these texts
    // in the English localization would keep the triggers from firing.
    const std::vector<std::pair<const char *, std::function<bool(const QString &)>>> cases = {
        {"before packing", [](const QString &) { return true; }},
        {"while packing", [](const QString &text) { return text.startsWith(QStringLiteral("Packaged 10/")); }},
        {"while hashing", [](const QString &text) { return text == QStringLiteral("Verifying folder"); }},
    };
    for (const auto &[name, trigger] : cases) {
        bool cancelled = false;
        QString lastText;
        // The flag is set before prepare is called, so this case does not depend on a first
        // progress report.
        if (std::string(name) == "before packing")
            cancelled = true;
        try {
            // The progress callback only sets the flag, and the cancel check reads it later.
            // Cancelling therefore takes effect at the next check, not inside the callback.
            await(sources->prepare(folder, [&] { return cancelled; }, [&](double, const QString &text) {
                if (trigger(text))
                    cancelled = true;
            }));
            ADD_FAILURE() << name << ": not cancelled";
        } catch (const LanSharePreparationCancelled &) {
        }
        EXPECT_TRUE(archivesLeft().isEmpty()) << name;
    }
}

TEST_F(SourcesFixture, CancelWhileHashingAFile)
{
    // 64 MiB takes many blocks to hash, so there are still cancel checks to come after the first
    // report above zero.
    const TransferFile file = pickedFile(QStringLiteral("big"), QByteArray(64 * 1048576, 'z'));
    bool cancelled = false;
    // The report at 0.0 is passed over so that hashing has really begun. Once set, the flag stays
    // set whatever later reports say.
    EXPECT_THROW(await(sources->prepare(file, [&] { return cancelled; },
                                        [&](double f, const QString &) { cancelled = cancelled || f > 0.0; })),
                 LanSharePreparationCancelled);
}

TEST_F(SourcesFixture, TokenIsReleasedOnceAndRetriedAfterAFailure)
{
    TransferFile file;
    file.sourceToken = QStringLiteral("t1");
    await(sources->releaseSourceToken(file));
    // The repository remembers a released token, so the second call does not reach the platform
    // and the count stays at 1.
    await(sources->releaseSourceToken(file));
    EXPECT_EQ(platform->count(PlatformOperationKindDto::releaseSource), 1);

    file.sourceToken = QStringLiteral("t2");
    platform->releaseFailures = 1;
    try {
        await(sources->releaseSourceToken(file));
        ADD_FAILURE() << "release failure not reported";
    } catch (const core::PlatformException &e) {
        EXPECT_EQ(e.code(), QStringLiteral("file_access_lost"));
        EXPECT_EQ(e.message(), QString::fromUtf8("无法释放源文件访问权限"));
    }
    // A failed release is not remembered as done, so this call asks the platform again. The one
    // after it is skipped. The total is 3: one call for t1, and for t2 the failed one and the
    // retry.
    await(sources->releaseSourceToken(file));
    await(sources->releaseSourceToken(file));
    EXPECT_EQ(platform->count(PlatformOperationKindDto::releaseSource), 3);
}

TEST(NativeReadableSource, LengthProbeAndChunkChecks)
{
    auto reader = std::make_shared<FakeReader>();
    reader->content = QByteArray(10, 'q');
    // The reader holds 10 bytes. A source that is too short gives its real length, but one that is
    // too long gives the expected size plus one, as 9 gives 10 and 0 gives 1. The result is enough
    // to see a mismatch, not a measure of the real size.
    for (const auto &[expected, length] : std::vector<std::pair<int, int>>{{10, 10}, {11, 10}, {9, 10}, {0, 1}}) {
        NativeLanShareReadableSource source(reader, QStringLiteral("t"), expected);
        EXPECT_EQ(await(source.length()), length) << expected;
    }
    reader->content.clear();
    // The temporary source lives to the end of the whole expression, so it is still there while
    // await runs its coroutine.
    EXPECT_EQ(await(NativeLanShareReadableSource(reader, QStringLiteral("t"), 0).length()), 0);

    reader->content = QByteArray(20, 'q');
    // The reader now returns more than it was asked for, and the 20 bytes of content leave room
    // for that. The extra bytes must be refused before they get into the digest.
    reader->overlong = 1;
    auto source = std::make_shared<NativeLanShareReadableSource>(reader, QStringLiteral("t"), 10);
    try {
        await(PlatformLanShareSourceRepository::hashSource(source, 10, {}, {}));
        ADD_FAILURE() << "overlong chunk accepted";
    } catch (const core::FormatException &e) {
        EXPECT_EQ(e.message(), QStringLiteral("invalid native source chunk length"));
    }
    // A source that grew past its expected size.
    reader->overlong = 0;
    reader->content = QByteArray(12, 'q');
    // All 12 bytes arrive in chunks of proper length, so this is the check of the total against
    // the expected 10, with another exception type than a malformed chunk.
    EXPECT_THROW(await(PlatformLanShareSourceRepository::hashSource(source, 10, {}, {})), core::PlatformException);
}

// A test may change the entries between two loads to play an interface that comes or goes.
class FakeLoader : public network::NetworkInterfaceLoader {
public:
    QList<network::SystemInterfaceEntry> entries;
    // A copy: QCoro's co_return of a non-const lvalue moves from it, which would empty the list
    // after the first reading.
    QCoro::Task<QList<network::SystemInterfaceEntry>> listInterfaces() override
    {
        QList<network::SystemInterfaceEntry> copy = entries;
        co_return copy;
    }
};

// Neither call does anything, so no change of connectivity reaches the service and the result
// depends on the fake entries alone.
class NoConnectivity : public network::ConnectivitySource {
public:
    void start() override {}
    void stop() override {}
};

// The members are built in the order written, and each needs those before it: the preferences need
// the directory, the service needs the preferences and the loader, and the repository needs the
// service. Changing the order would use a member before it exists.
struct AddressFixture : ::testing::Test {
    QTemporaryDir dir;
    std::shared_ptr<core::PreferencesStore> prefs = await(core::PreferencesStore::load(dir.filePath(QStringLiteral("p.json"))));
    std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
    std::shared_ptr<network::NetworkInterfaceService> service = std::make_shared<network::NetworkInterfaceService>(
        prefs, &english, loader, std::make_shared<NoConnectivity>());
    LanNetworkAddressRepository repository{service};

    QStringList load()
    {
        QStringList out;
        for (const LanNetworkAddress &a : await(repository.load()))
            out << QStringLiteral("%1@%2%3").arg(a.address, a.interfaceName, a.isPrivate ? QStringLiteral("") : QStringLiteral("!"));
        return out;
    }
};

TEST_F(AddressFixture, ServiceOrderWithTheSavedInterfaceFirst)
{
    EXPECT_TRUE(load().isEmpty());
    loader->entries = {{QStringLiteral("wg0"), 3, {QStringLiteral("10.8.0.2")}},
                       {QStringLiteral("eth0"), 2, {QStringLiteral("192.168.1.20"), QStringLiteral("100.64.0.9")}},
                       {QStringLiteral("wlan0"), 4, {QStringLiteral("192.168.1.30")}}};
    const QStringList automatic = load();
    ASSERT_EQ(automatic.size(), 4);
    EXPECT_EQ(automatic.last(), QStringLiteral("10.8.0.2@wg0")); // a VPN is offered too, last
    EXPECT_TRUE(automatic.contains(QStringLiteral("100.64.0.9@eth0!")));

    await(service->selectInterface(QStringLiteral("wg0")));
    const QStringList manual = load();
    ASSERT_EQ(manual.size(), 4);
    EXPECT_EQ(manual.first(), QStringLiteral("10.8.0.2@wg0"));
    // The chosen interface moves to the front and the others keep their former order. Taking the
    // last entry, wg0, off the automatic list gives exactly what must follow it.
    QStringList rest = automatic;
    rest.removeLast();
    EXPECT_EQ(manual.mid(1), rest);

    // A saved interface that is gone leaves the service's order.
    loader->entries.removeFirst();
    EXPECT_EQ(load(), rest);
}

} // namespace
