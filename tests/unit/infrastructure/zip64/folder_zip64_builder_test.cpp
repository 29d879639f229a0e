#include "infrastructure/zip64/folder_archive_repository.h"
#include "infrastructure/zip64/folder_zip64_builder.h"

#include "core/errors.h"
#include "l10n/app_l10n.h"
#include "l10n/transfer_error_messages.h"
#include "support/async_test.h"
#include "support/dispatch_only_platform.h"
#include "support/fake_host.h"
#include "support/zip_inspect.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>

using namespace wendro;
using namespace wendro::peer_transfer;
using test::await;
using test::expectError;

namespace {

QString s(const char *text) { return QString::fromUtf8(text); }

FolderZip64Builder::Messages messagesOf(const char *language)
{
    const QString code = QString::fromLatin1(language);
    return [code]() -> const l10n::AppLocalizations & { return l10n::appLocalizationsFor(code); };
}

// The host as the builder sees it: openSource answers paths inside `root`, registration hands
// out tokens, every operation is recorded.
class FakePlatform : public test::DispatchOnlyPlatform {
public:
    QString root;
    QList<PlatformOperationDto> operations;
    std::map<QString, PlatformOperationResultDto> openAnswers; // by relative path, instead of a path
    std::optional<core::PlatformException> registerFailure;
    QList<QStringList> registrations;
    // Runs once the answer for that relative path is made, before the builder sees it.
    std::map<QString, std::function<void()>> afterOpen;
    // When set, openFolderFiles answers each file with its stamp and this folder (device, inode)
    // as the one it was found in, as the host does.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> folderFoundIn;

    QCoro::Task<QList<OpenedFolderFile>> openFolderFiles(QString token, QStringList relativePaths) override
    {
        if (!folderFoundIn)
            co_return co_await NativeTransferPlatform::openFolderFiles(std::move(token), std::move(relativePaths));
        QList<OpenedFolderFile> opened;
        for (const QString &rel : std::as_const(relativePaths)) {
            struct stat info {};
            const bool found = ::lstat(QFile::encodeName(root + QLatin1Char('/') + rel).constData(), &info) == 0;
            PlatformOperationDto open = PlatformOperationDto::withToken(PlatformOperationKindDto::openSource, token);
            open.relativePath = rel;
            OpenedFolderFile file;
            file.result = co_await dispatch(std::move(open));
            if (found) {
                file.checked = CheckedFileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                                                static_cast<std::int64_t>(info.st_size),
                                                info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec,
                                                info.st_ctim.tv_sec * 1000000000LL + info.st_ctim.tv_nsec, folderFoundIn};
            }
            opened.append(std::move(file));
        }
        co_return opened;
    }

    QCoro::Task<PlatformOperationResultDto> dispatch(PlatformOperationDto op) override
    {
        operations.append(op);
        PlatformOperationResultDto r;
        if (op.kind == PlatformOperationKindDto::openSource) {
            const QString rel = op.relativePath.value_or(QString());
            if (auto it = openAnswers.find(rel); it != openAnswers.end())
                co_return it->second;
            r.path = root + QLatin1Char('/') + rel;
            r.platformHandleType = PlatformHandleTypeDto::linuxPath;
            if (auto hook = afterOpen.extract(rel))
                hook.mapped()();
        } else if (op.kind == PlatformOperationKindDto::releaseSource) {
            r.cleanupResult = QStringLiteral("source_released");
        }
        co_return r;
    }
    QCoro::Task<TransferFile> registerTemporarySource(QString displayName, std::int64_t sizeBytes, QString mediaType,
                                                      QString path) override
    {
        registrations.append({displayName, QString::number(sizeBytes), mediaType, path});
        if (registerFailure)
            throw *registerFailure;
        TransferFile f;
        f.displayName = displayName;
        f.sizeBytes = sizeBytes;
        f.mediaType = mediaType;
        f.sourceToken = QStringLiteral("tmp-%1").arg(registrations.size());
        co_return f;
    }
};

class FakeReader : public lan_share::LanShareNativeSourceReader {
public:
    QByteArray content;
    qsizetype extra = 0; // bytes the source grew by
    std::optional<core::PlatformException> failure; // raised by every read instead
    QCoro::Task<QByteArray> read(QString, std::optional<QString>, std::int64_t offset, std::int64_t maxBytes) override
    {
        if (failure)
            throw *failure;
        const QByteArray all = content + QByteArray(extra, 'x');
        co_return all.mid(offset, qsizetype(maxBytes));
    }
};

struct Step {
    double fraction;
    QString text;
};

struct BuilderFixture : ::testing::Test {
    QTemporaryDir sourceDir;
    QTemporaryDir cacheDir;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
    std::shared_ptr<FolderZip64Builder> builder;
    std::vector<Step> steps;

    BuilderFixture()
    {
        platform->root = sourceDir.path();
        const QString cache = cacheDir.path();
        builder = std::make_shared<FolderZip64Builder>(platform, reader, messagesOf("en"),
                                                       [cache] { return cache; });
    }

    QString archiveDir() const { return cacheDir.filePath(QStringLiteral("folder_zip64")); }
    QStringList archivesLeft() const { return QDir(archiveDir()).entryList(QDir::Files | QDir::Hidden); }

    void writeSource(const QString &rel, const QByteArray &content)
    {
        const QString path = sourceDir.filePath(rel);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    // A folder description of the files written with writeSource (sizes from the content).
    TransferFile folder(const QString &name, QStringList dirs, std::vector<std::pair<QString, QByteArray>> files)
    {
        TransferFile f;
        f.displayName = name;
        f.sourceToken = QStringLiteral("folder-token");
        f.kind = TransferSourceKind::folder;
        f.directories = dirs;
        for (auto &[rel, content] : files) {
            writeSource(rel, content);
            f.files.append(TransferFolderFile{rel, content.size(), 1700000000000, QString()});
            f.sizeBytes += content.size();
        }
        return f;
    }

    FolderZip64Builder::Progress recorder()
    {
        return [this](double fraction, const QString &text) { steps.push_back({fraction, text}); };
    }
};

TEST_F(BuilderFixture, PacksInSortedOrderIntoAPrivateArchiveThatIndependentReadersAccept)
{
    const TransferFile f = folder(s("Ürlaub"), {s("b"), s("a"), s("a")},
                                  {{s("b/z.txt"), "zzz"},
                                   {s("a/empty"), ""},
                                   {s("a/報告.txt"), QByteArray(3 << 20, 'r')},
                                   {s("top.bin"), QByteArray("\x00\x01\x02", 3)}});
    const FolderZip64Artifact a = await(builder->build(f, [] { return false; }, recorder()));

    EXPECT_TRUE(QRegularExpression(s("^") + QRegularExpression::escape(archiveDir()) +
                                   s("/[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.zip$"))
                    .match(a.path)
                    .hasMatch())
        << a.path.toStdString();
    EXPECT_EQ(a.downloadName, s("Ürlaub.zip"));
    EXPECT_EQ(a.sizeBytes, QFileInfo(a.path).size());
    EXPECT_EQ(QFileInfo(archiveDir()).permissions() & 0x0FFF & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                                 QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
              0);
    EXPECT_EQ(QFileInfo(a.path).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther), 0);

    const auto unzip = test::unzipTest(a.path);
    EXPECT_EQ(unzip.exitCode, 0) << unzip.out.constData();
    const QJsonObject report = test::inspectZip(a.path);
    EXPECT_TRUE(report[s("testzip")].isNull());
    EXPECT_FALSE(report.contains(s("rawError")));
    QStringList names;
    for (const auto &info : report[s("infos")].toArray())
        names << info.toObject()[s("name")].toString();
    EXPECT_EQ(names, (QStringList{s("Ürlaub/"), s("Ürlaub/a/"), s("Ürlaub/b/"), s("Ürlaub/a/empty"), s("Ürlaub/a/報告.txt"),
                                  s("Ürlaub/b/z.txt"), s("Ürlaub/top.bin")}));
    EXPECT_EQ(report[s("infos")][4][s("size")].toInteger(), 3 << 20);

    // Every file was opened through the host, by its relative path as described.
    QStringList opened;
    for (const auto &op : platform->operations) {
        EXPECT_EQ(op.kind, PlatformOperationKindDto::openSource);
        EXPECT_EQ(op.token, s("folder-token"));
        EXPECT_TRUE(op.bytes.isEmpty() && op.directories.isEmpty() && !op.sizeHigh && !op.path);
        opened << *op.relativePath;
    }
    EXPECT_EQ(opened, (QStringList{s("a/empty"), s("a/報告.txt"), s("b/z.txt"), s("top.bin")}));

    ASSERT_GE(steps.size(), 8u);
    EXPECT_EQ(steps.front().fraction, 0.0);
    EXPECT_EQ(steps.front().text, s("Creating ZIP64 file"));
    EXPECT_EQ(steps[1].text, s("Writing folder structure 3/3"));
    EXPECT_EQ(steps[steps.size() - 2].fraction, 0.99);
    EXPECT_EQ(steps[steps.size() - 2].text, s("Writing ZIP64 index"));
    EXPECT_EQ(steps.back().fraction, 1.0);
    EXPECT_EQ(steps.back().text, s("ZIP64 ready"));
    double last = 0;
    int packaged = 0;
    for (const Step &st : steps) {
        EXPECT_GE(st.fraction, last) << st.text.toStdString();
        last = st.fraction;
        if (st.text.startsWith(s("Packaged ")))
            ++packaged;
    }
    EXPECT_EQ(packaged, 4);
    const double total = double(f.sizeBytes);
    auto packagedStep = [&](int k) {
        for (const Step &st : steps)
            if (st.text == QStringLiteral("Packaged %1/4 files").arg(k))
                return st.fraction;
        return -1.0;
    };
    EXPECT_DOUBLE_EQ(packagedStep(2), 0.98 * ((3 << 20) / total));
    EXPECT_DOUBLE_EQ(packagedStep(4), 0.98);
}

// While the copy queue is full behind a large first file, the builder still hears of that file's
// progress several times before it is packaged, not only once the queue has drained.
TEST_F(BuilderFixture, ALargeFileAheadOfAFullQueueStillReportsItsProgress)
{
    std::vector<std::pair<QString, QByteArray>> files{{s("a.bin"), QByteArray(96 << 20, 'a')}};
    for (int i = 0; i < 150; ++i)
        files.emplace_back(QStringLiteral("t%1").arg(i, 3, 10, QLatin1Char('0')), QByteArray("tiny"));
    const qsizetype n = qsizetype(files.size());
    await(builder->build(folder(s("Q"), {}, std::move(files)), {}, recorder()));

    const QString packaging = builder->texts().peerTransferZip64PackagingFile(1, n);
    const QString packaged = builder->texts().peerTransferZip64PackagedFiles(1, n);
    int reports = 0;
    bool done = false;
    for (const Step &st : steps) {
        done = done || st.text == packaged;
        if (!done && st.text == packaging)
            ++reports;
    }
    EXPECT_TRUE(done);
    EXPECT_GE(reports, 2);
}

TEST_F(BuilderFixture, EmptyFolderHoldsOnlyTheRootAndGoesFromZeroToOne)
{
    const FolderZip64Artifact a = await(builder->build(folder(s("Empty"), {}, {}), {}, recorder()));
    const QJsonObject report = test::inspectZip(a.path);
    ASSERT_EQ(report[s("infos")].toArray().size(), 1);
    EXPECT_EQ(report[s("infos")][0][s("name")].toString(), s("Empty/"));
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].fraction, 0.0);
    EXPECT_EQ(steps[1].fraction, 0.99);
    EXPECT_EQ(steps[2].fraction, 1.0);
}

TEST_F(BuilderFixture, FolderOfSizeZeroCountsFilesForProgress)
{
    await(builder->build(folder(s("Z"), {}, {{s("a"), ""}, {s("b"), ""}, {s("c"), ""}}), {}, recorder()));
    std::vector<double> packaged;
    for (const Step &st : steps)
        if (st.text.startsWith(s("Packaged ")))
            packaged.push_back(st.fraction);
    ASSERT_EQ(packaged.size(), 3u);
    EXPECT_DOUBLE_EQ(packaged[0], 0.98 / 3);
    EXPECT_DOUBLE_EQ(packaged[1], 0.98 * 2 / 3);
    EXPECT_DOUBLE_EQ(packaged[2], 0.98);
}

struct NameCase {
    const char *display;
    const char *root;
    const char *download;
};

class BuilderNames : public BuilderFixture, public ::testing::WithParamInterface<NameCase> {};

TEST_P(BuilderNames, RootAndDownloadName)
{
    const NameCase &c = GetParam();
    EXPECT_EQ(builder->rootName(s(c.display)), s(c.root));
    EXPECT_EQ(builder->downloadName(s(c.display)), s(c.download));
}

INSTANTIATE_TEST_SUITE_P(Names, BuilderNames,
                         ::testing::Values(NameCase{"a/b", "a_b", "a_b.zip"}, NameCase{"a\\b\tc", "a_b_c", "a_b_c.zip"},
                                           NameCase{"   ", "Shared Folder", "Shared Folder.zip"},
                                           NameCase{"..", "Shared Folder", "...zip"},
                                           NameCase{".", "Shared Folder", "..zip"},
                                           NameCase{" Fotos ", "Fotos", "Fotos.zip"}));

TEST(BuilderTexts, ChineseSharedFolderName)
{
    FolderZip64Builder zh(nullptr, nullptr, messagesOf("zh"));
    EXPECT_EQ(zh.rootName(s(" ")), s("发送文件夹"));
    EXPECT_EQ(zh.texts().peerTransferZip64PackagingFile(2, 5), s("正在打包第 2/5 个文件"));
}

class UnsafePath : public BuilderFixture, public ::testing::WithParamInterface<const char *> {};

TEST_P(UnsafePath, FailsAndLeavesNoArchive)
{
    TransferFile f = folder(s("F"), {}, {{s("ok.txt"), "1"}});
    f.files.append(TransferFolderFile{s(GetParam()), 0, 0, QString()});
    expectError<core::FormatException>([&] { await(builder->build(f, {}, {})); }, s("文件夹包含不安全的相对路径"));
    EXPECT_TRUE(archivesLeft().isEmpty());

    TransferFile d = folder(s("F"), {s(GetParam())}, {});
    expectError<core::FormatException>([&] { await(builder->build(d, {}, {})); }, s("文件夹包含不安全的相对路径"));
    EXPECT_TRUE(archivesLeft().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Paths, UnsafePath,
                         ::testing::Values("", "/abs", "a//b", "a/./b", "a/../b", "..", "a\\b", "a/b\x01", "trailing/"));

TEST_F(BuilderFixture, DuplicateFilePathFailsAndLeavesNoArchive)
{
    TransferFile f = folder(s("F"), {}, {{s("a.txt"), "1"}});
    f.files.append(f.files.first());
    f.sizeBytes = 2;
    expectError<core::FormatException>([&] { await(builder->build(f, {}, {})); }, s("压缩包中存在重复文件路径"));
    EXPECT_TRUE(archivesLeft().isEmpty());
}

TEST_F(BuilderFixture, NotAFolderIsAnArgumentError)
{
    TransferFile f;
    f.displayName = s("file.txt");
    EXPECT_THROW(await(builder->build(f, {}, {})), core::ArgumentError);
    EXPECT_FALSE(QFileInfo::exists(archiveDir()));
}

struct SizeChange {
    const char *label;
    QByteArray onDisk;
};

class BuilderSizeChange : public BuilderFixture, public ::testing::WithParamInterface<SizeChange> {};

TEST_P(BuilderSizeChange, FailsWithSizeMismatchAndLeavesNoArchive)
{
    TransferFile f = folder(s("F"), {}, {{s("a.txt"), "abc"}, {s("b.txt"), "later"}});
    writeSource(s("a.txt"), GetParam().onDisk);
    try {
        await(builder->build(f, {}, {}));
        ADD_FAILURE();
    } catch (const core::PlatformException &e) {
        EXPECT_EQ(e.code(), s("size_mismatch"));
        EXPECT_EQ(e.message(), s("文件夹内容大小已发生变化"));
    }
    EXPECT_TRUE(archivesLeft().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Sources, BuilderSizeChange,
                         ::testing::Values(SizeChange{"GrewByOneByte", "abcd"}, SizeChange{"ShrankByOneByte", "ab"}),
                         [](const auto &info) { return std::string(info.param.label); });

// A member or a member folder swapped for a link to outside files of the same sizes right after
// its openSource: the build fails and no archive, with or without outside bytes, remains.
TEST_F(BuilderFixture, MemberSwappedForALinkRightAfterItsOpenIsRefused)
{
    QTemporaryDir outside;
    const auto write = [](const QString &path, const QByteArray &bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    const auto link = [](const QString &target, const QString &at) {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
    };
    write(outside.filePath(QStringLiteral("d/b.txt")), "OUTSIDE");
    const std::vector<std::pair<const char *, std::function<void()>>> swaps{
        {"file",
         [&] {
             QFile::remove(sourceDir.filePath(QStringLiteral("d/b.txt")));
             link(outside.filePath(QStringLiteral("d/b.txt")), sourceDir.filePath(QStringLiteral("d/b.txt")));
         }},
        {"folder",
         [&] {
             QDir(sourceDir.filePath(QStringLiteral("d"))).removeRecursively();
             link(outside.filePath(QStringLiteral("d")), sourceDir.filePath(QStringLiteral("d")));
         }},
    };
    for (const auto &[label, swap] : swaps) {
        SCOPED_TRACE(label);
        QFile::remove(sourceDir.filePath(QStringLiteral("d")));
        QDir(sourceDir.filePath(QStringLiteral("d"))).removeRecursively();
        const TransferFile f = folder(s("F"), {s("d")}, {{s("a.txt"), "a"}, {s("d/b.txt"), "inside!"}, {s("z.txt"), "z"}});
        platform->afterOpen[s("d/b.txt")] = swap;
        try {
            await(builder->build(f, {}, {}));
            ADD_FAILURE() << "the build went through";
        } catch (const core::PlatformException &e) {
            EXPECT_EQ(e.code(), s("file_access_lost"));
            EXPECT_EQ(e.message(), s("文件夹中的文件类型已发生变化。"));
        }
        EXPECT_TRUE(platform->afterOpen.empty());
        EXPECT_TRUE(archivesLeft().isEmpty());
    }
}

// The picked folder moved away and a link to another folder with files of the same names and
// sizes, or that folder renamed into its place, after the host answered a file and before the
// copy worker opened the folder: the build is refused, or (once the worker holds the picked
// folder) packs the picked files; no archive ever holds a byte of the other folder.
TEST_F(BuilderFixture, APickedFolderSwappedAfterTheHostsAnswerPacksNothingFromElsewhere)
{
    struct Case {
        const char *label;
        bool link;
        const char *after;  // the file after whose answer the folder is swapped
        bool refused;       // must be refused: the worker has not opened the folder yet
    };
    const Case cases[] = {
        {"mv+ln -s before the first copy", true, "a.txt", true},
        {"renamed into place before the first copy", false, "a.txt", true},
        {"mv+ln -s while copying", true, "z.txt", false},
        {"renamed into place while copying", false, "z.txt", false},
    };
    int safe = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QTemporaryDir base;
        const QString picked = base.filePath(s("pick"));
        const QString elsewhere = base.filePath(s("elsewhere"));
        const auto write = [](const QString &path, const QByteArray &bytes) {
            QDir().mkpath(QFileInfo(path).path());
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        };
        TransferFile f;
        f.displayName = s("F");
        f.sourceToken = s("folder-token");
        f.kind = TransferSourceKind::folder;
        f.directories = {s("d")};
        for (const char *rel : {"a.txt", "d/b.txt", "z.txt"}) {
            write(picked + QLatin1Char('/') + s(rel), "inside!");
            write(elsewhere + QLatin1Char('/') + s(rel), "OUTSIDE");
            f.files.append(TransferFolderFile{s(rel), 7, 1700000000000, QString()});
            f.sizeBytes += 7;
        }
        platform->root = picked;
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(picked).constData(), &info), 0);
        platform->folderFoundIn = std::pair{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
        platform->afterOpen[s(c.after)] = [&] {
            ASSERT_TRUE(QFile::rename(picked, picked + s("-moved")));
            if (c.link)
                ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(picked).constData()), 0);
            else
                ASSERT_TRUE(QFile::rename(elsewhere, picked));
        };
        try {
            const FolderZip64Artifact a = await(builder->build(f, {}, {}));
            EXPECT_FALSE(c.refused) << "the build went through";
            QFile archive(a.path);
            ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
            const QByteArray bytes = archive.readAll();
            EXPECT_EQ(bytes.count("inside!"), 3);
            if (!bytes.contains("OUTSIDE"))
                ++safe;
            archive.remove();
        } catch (const core::PlatformException &e) {
            EXPECT_EQ(e.code(), s("file_access_lost"));
            EXPECT_EQ(e.message(), s("所选文件夹已被移动或替换。"));
            ++safe;
        }
        EXPECT_TRUE(platform->afterOpen.empty());
        for (const QString &left : archivesLeft()) {
            QFile archive(QDir(archiveDir()).filePath(left));
            ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
            EXPECT_FALSE(archive.readAll().contains("OUTSIDE")) << left.toStdString();
        }
    }
    EXPECT_EQ(safe, 4);
}

// A member removed after the host answered for it and before it is copied: the folder changed
// while it was packed, which is what the person reads; no archive is left.
TEST_F(BuilderFixture, AMemberRemovedWhilePackingIsAFolderChange)
{
    for (const char *gone : {"d/b.txt", "d"}) {
        SCOPED_TRACE(gone);
        QDir(sourceDir.filePath(s("d"))).removeRecursively();
        const TransferFile f = folder(s("F"), {s("d")}, {{s("a.txt"), "a"}, {s("d/b.txt"), "inside!"}, {s("z.txt"), "z"}});
        platform->afterOpen[s("d/b.txt")] = [&, gone] {
            const QString path = sourceDir.filePath(s(gone));
            if (QFileInfo(path).isDir())
                ASSERT_TRUE(QDir(path).removeRecursively());
            else
                ASSERT_TRUE(QFile::remove(path));
        };
        try {
            await(builder->build(f, {}, {}));
            ADD_FAILURE() << "the build went through";
        } catch (const core::PlatformException &e) {
            EXPECT_EQ(e.code(), s("folder_changed"));
            EXPECT_EQ(l10n::transferErrorMessage(l10n::appLocalizationsFor(s("en")), e.code()),
                      s("The folder changed while it was being packed. Select it again before sending."));
        }
        EXPECT_TRUE(archivesLeft().isEmpty());
    }
}

struct OpenCase {
    const char *label;
    PlatformOperationResultDto answer;
    const char *code;
    const char *message;
    bool retryable;
};

PlatformOperationResultDto openAnswer(std::optional<StableErrorCode> code, std::optional<QString> message, bool retryable,
                                      std::optional<QString> path, std::optional<PlatformHandleTypeDto> handle,
                                      std::optional<std::int32_t> fd = std::nullopt)
{
    PlatformOperationResultDto r;
    r.errorCode = code;
    r.message = message;
    r.retryable = retryable;
    r.path = path;
    r.platformHandleType = handle;
    r.fileDescriptor = fd;
    return r;
}

class OpenSourceFailure : public BuilderFixture, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenSourceFailure, BecomesAPlatformErrorAndLeavesNoArchive)
{
    const OpenCase &c = GetParam();
    TransferFile f = folder(s("F"), {}, {{s("a.txt"), "abc"}});
    platform->openAnswers[s("a.txt")] = c.answer;
    try {
        await(builder->build(f, {}, {}));
        ADD_FAILURE();
    } catch (const core::PlatformException &e) {
        EXPECT_EQ(e.code(), s(c.code));
        EXPECT_EQ(e.message(), s(c.message));
        EXPECT_EQ(e.retryable(), c.retryable);
    }
    EXPECT_TRUE(archivesLeft().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, OpenSourceFailure,
    ::testing::Values(
        OpenCase{"HostRefusesWithMessage",
                 openAnswer(StableErrorCode::fileAccessLost, s("gone"), true, std::nullopt, std::nullopt),
                 "file_access_lost", "gone", true},
        OpenCase{"HostRefusesWithoutMessage", openAnswer(StableErrorCode::io, std::nullopt, false, std::nullopt, std::nullopt),
                 "io", "源文件访问权限已失效", false},
        OpenCase{"BlankPath", openAnswer(std::nullopt, std::nullopt, false, s("  "), PlatformHandleTypeDto::linuxPath),
                 "file_access_lost", "系统未返回可读取的文件句柄", false},
        OpenCase{"DescriptorHandleWithoutDescriptor",
                 openAnswer(std::nullopt, std::nullopt, false, std::nullopt, PlatformHandleTypeDto::androidSafPfd),
                 "file_access_lost", "Android 未返回可读取的文件描述符", false}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(BuilderFixture, ContentProviderSourcesAreReadInChunksAndChecked)
{
    TransferFile f = folder(s("F"), {}, {{s("p.bin"), "0123456789ab"}});
    platform->openAnswers[s("p.bin")] =
        openAnswer(std::nullopt, std::nullopt, false, std::nullopt, PlatformHandleTypeDto::androidSafPfd, 9);
    reader->content = "0123456789ab";
    const FolderZip64Artifact a = await(builder->build(f, {}, {}));
    EXPECT_EQ(test::unzipTest(a.path).exitCode, 0);
    EXPECT_TRUE(test::inspectZip(a.path)[s("testzip")].isNull());

    reader->extra = 1;
    try {
        await(builder->build(f, {}, {}));
        ADD_FAILURE();
    } catch (const core::PlatformException &e) {
        EXPECT_EQ(e.code(), s("size_mismatch"));
    }
    EXPECT_EQ(archivesLeft(), QStringList{QFileInfo(a.path).fileName()});
}

// Cancels at the n-th question, for n = 1, 2, ... until a build gets through: every cancelled
// build fails with FolderZip64Cancelled and leaves nothing behind.
TEST_F(BuilderFixture, CancellingAtEveryQuestionLeavesNoArchive)
{
    const TransferFile f = folder(s("F"), {s("d1"), s("d2")},
                                  {{s("d1/a"), "aaa"}, {s("d2/big"), QByteArray(5 << 20, 'b')}, {s("z"), ""}});
    int cancelledBuilds = 0;
    for (int n = 1; n < 500; ++n) {
        int asked = 0;
        auto isCancelled = [&asked, n] { return ++asked >= n; };
        try {
            const FolderZip64Artifact a = await(builder->build(f, isCancelled, {}));
            EXPECT_GT(cancelledBuilds, 6) << "checks before the folder, each directory and file, and the index";
            EXPECT_EQ(test::unzipTest(a.path).exitCode, 0);
            return;
        } catch (const FolderZip64Cancelled &) {
            ++cancelledBuilds;
            EXPECT_TRUE(archivesLeft().isEmpty()) << "after cancelling at question " << n;
        }
    }
    ADD_FAILURE() << "never got through";
}

// ---- which failure a build raises ----------------------------------------------------------

// A file of an error-order case: copied from its path on the worker (its bytes on disk one more
// than described when the copy fails), read from a content provider on the UI thread (every
// read refused when it fails), or refused by the host when asked to open it.
enum class Member { copied, copyFails, provided, provideFails, refused };

struct ErrorOrderCase {
    const char *label;
    std::vector<Member> files;
    // The cancel check answers true once: at question `cancelAt`, or at the first question after
    // "Packaged `cancelAfterPackaged`/N" was reported, when that is not 0.
    int cancelAt;
    int cancelAfterPackaged;
    // The code of the PlatformException raised, "cancelled", or "" when the build went through.
    const char *raised;
    // The numbers of the "Packaged i/N" reports in order, when they do not hang on timing.
    std::optional<std::vector<int>> packaged;
};

class BuilderErrorOrder : public BuilderFixture, public ::testing::WithParamInterface<ErrorOrderCase> {};

// The questions are counted from the build's first check, then one as each file comes up and one
// at every look at the copy worker's progress.
TEST_P(BuilderErrorOrder, RaisesTheFirstFailureInFileOrderAndReportsEveryFileBeforeIt)
{
    const ErrorOrderCase &c = GetParam();
    std::vector<std::pair<QString, QByteArray>> files;
    for (std::size_t k = 0; k < c.files.size(); ++k) {
        // A copy that fails reads a large file to its end before it sees the extra byte, so a
        // cancel the worker is told of while it copies stops it first.
        const QByteArray content = c.files[k] == Member::copyFails ? QByteArray(4 << 20, 'c') : QByteArray("file");
        files.emplace_back(QStringLiteral("%1.bin").arg(k), content);
    }
    TransferFile f = folder(s("F"), {}, files);
    for (std::size_t k = 0; k < c.files.size(); ++k) {
        const QString rel = files[k].first;
        switch (c.files[k]) {
        case Member::copied:
            break;
        case Member::copyFails:
            writeSource(rel, files[k].second + 'x');
            break;
        case Member::provided:
        case Member::provideFails:
            platform->openAnswers[rel] =
                openAnswer(std::nullopt, std::nullopt, false, std::nullopt, PlatformHandleTypeDto::androidSafPfd, 9);
            reader->content = files[k].second;
            if (c.files[k] == Member::provideFails)
                reader->failure = core::PlatformException(s("file_access_lost"), s("read refused"));
            break;
        case Member::refused:
            platform->openAnswers[rel] = openAnswer(StableErrorCode::io, s("refused"), false, std::nullopt, std::nullopt);
            break;
        }
    }
    int asked = 0;
    bool answered = false;
    const QString cancelAfter = s("Packaged %1/%2 files").arg(c.cancelAfterPackaged).arg(c.files.size());
    auto isCancelled = [&] {
        ++asked;
        const bool now = c.cancelAfterPackaged == 0
                             ? asked == c.cancelAt
                             : !answered && std::any_of(steps.begin(), steps.end(),
                                                        [&](const Step &st) { return st.text == cancelAfter; });
        answered = answered || now;
        return now;
    };

    QString raised;
    try {
        await(builder->build(f, isCancelled, recorder()));
    } catch (const FolderZip64Cancelled &) {
        raised = s("cancelled");
    } catch (const core::PlatformException &e) {
        raised = e.code();
    }
    EXPECT_EQ(raised, s(c.raised));
    if (*c.raised) {
        EXPECT_TRUE(archivesLeft().isEmpty());
    }
    if (c.packaged) {
        const QRegularExpression pattern(s("^Packaged (\\d+)/%1 files$").arg(c.files.size()));
        std::vector<int> packaged;
        for (const Step &st : steps)
            if (const QRegularExpressionMatch m = pattern.match(st.text); m.hasMatch())
                packaged.push_back(m.captured(1).toInt());
        EXPECT_EQ(packaged, *c.packaged);
    }
}

using M = Member;
INSTANTIATE_TEST_SUITE_P(
    Cases, BuilderErrorOrder,
    ::testing::Values(
        ErrorOrderCase{"AllPacked", {M::copied, M::provided, M::copied}, 0, 0, "", std::vector<int>{1, 2, 3}},
        // Files copied on the worker and not yet finished when a later file fails to open.
        ErrorOrderCase{"CopyFailureBeatsALaterRefusal", {M::copyFails, M::refused}, 0, 0, "size_mismatch",
                       std::vector<int>{}},
        ErrorOrderCase{"RefusalAfterTheCopiedFilesAreReported", {M::copied, M::copied, M::refused}, 0, 0, "io",
                       std::vector<int>{1, 2}},
        ErrorOrderCase{"CancelAtAFileDropsTheFilesNotYetCopied", {M::copyFails, M::copied}, 3, 0, "cancelled",
                       std::vector<int>{}},
        ErrorOrderCase{"CancelAtTheLastFileStopsTheCopies", {M::copied, M::copied}, 4, 0, "cancelled", std::nullopt},
        ErrorOrderCase{"CancelSeenWhileTheCopiesFinishBeatsTheRefusal", {M::copied, M::refused}, 4, 0, "cancelled",
                       std::nullopt},
        ErrorOrderCase{"CancelSeenOnceTheCopiesAreDoneBeatsTheRefusal", {M::copied, M::refused}, 0, 1, "cancelled",
                       std::vector<int>{1}},
        // The copies before a content-provider file finish before it is read.
        ErrorOrderCase{"CopyFailureBeatsTheProvidedFileAndALaterRefusal", {M::copyFails, M::provideFails, M::refused},
                       0, 0, "size_mismatch", std::vector<int>{}},
        ErrorOrderCase{"CopiedThenProvidedAreReportedBeforeALaterRefusal", {M::copied, M::provided, M::refused}, 0, 0,
                       "io", std::vector<int>{1, 2}},
        ErrorOrderCase{"ProvidedFileFailureBeatsALaterCopyFailure", {M::copied, M::provideFails, M::copyFails}, 0, 0,
                       "file_access_lost", std::vector<int>{1}},
        ErrorOrderCase{"CancelSeenWhileTheCopiesBeforeAProvidedFileFinish", {M::copied, M::provideFails, M::copied},
                       4, 0, "cancelled", std::nullopt},
        ErrorOrderCase{"CancelSeenOnceTheCopiesBeforeAProvidedFileAreDone", {M::copied, M::provideFails, M::copied},
                       0, 1, "cancelled", std::vector<int>{1}}),
    [](const auto &info) { return std::string(info.param.label); });

// ---- folder archives -----------------------------------------------------------------------

struct ArchiveFixture : BuilderFixture {
    FolderArchiveRepository repository{builder, platform, platform};
};

TEST_F(ArchiveFixture, RegistersTheArchiveAndScalesTheProgress)
{
    const TransferFile f = folder(s("Docs"), {}, {{s("a.txt"), "hello"}});
    const TransferFile archive = await(repository.createArchive(f, {}, recorder()));
    ASSERT_EQ(platform->registrations.size(), 1);
    const QStringList reg = platform->registrations.first();
    EXPECT_EQ(reg[0], s("Docs.zip"));
    EXPECT_EQ(reg[1], QString::number(QFileInfo(reg[3]).size()));
    EXPECT_EQ(reg[2], s("application/zip"));
    EXPECT_EQ(archive.sourceToken, s("tmp-1"));
    EXPECT_EQ(archive.displayName, s("Docs.zip"));
    EXPECT_EQ(archive.mediaType, s("application/zip"));
    EXPECT_EQ(archive.kind, TransferSourceKind::file);
    ASSERT_GE(steps.size(), 3u);
    EXPECT_DOUBLE_EQ(steps[steps.size() - 3].fraction, 0.98) << "the build's 1.0, scaled";
    EXPECT_EQ(steps[steps.size() - 3].text, s("ZIP64 ready"));
    EXPECT_EQ(steps[steps.size() - 2].fraction, 0.99);
    EXPECT_EQ(steps[steps.size() - 2].text, s("Preparing ZIP64 for sending"));
    EXPECT_EQ(steps.back().fraction, 1.0);
    EXPECT_EQ(steps.back().text, s("ZIP64 ready to send"));
}

TEST_F(ArchiveFixture, CancelledAfterRegistrationReleasesTheRegisteredArchive)
{
    const TransferFile f = folder(s("Docs"), {}, {{s("a.txt"), "hello"}});
    // The check right after registration is the first to see it.
    auto cancelledOnceRegistered = [&] { return !platform->registrations.isEmpty(); };
    EXPECT_THROW(await(repository.createArchive(f, cancelledOnceRegistered, {})), FolderZip64Cancelled);
    ASSERT_FALSE(platform->operations.isEmpty());
    const PlatformOperationDto &last = platform->operations.last();
    EXPECT_EQ(last.kind, PlatformOperationKindDto::releaseSource);
    EXPECT_EQ(last.token, s("tmp-1"));
    EXPECT_TRUE(last.bytes.isEmpty() && last.directories.isEmpty() && !last.relativePath);
    EXPECT_TRUE(QFileInfo::exists(platform->registrations.first()[3])) << "the host deletes it on release";
}

TEST_F(ArchiveFixture, FailedRegistrationDeletesTheArchive)
{
    platform->registerFailure = core::PlatformException(s("invalid_input"), s("outside the cache"));
    const TransferFile f = folder(s("Docs"), {}, {{s("a.txt"), "hello"}});
    EXPECT_THROW(await(repository.createArchive(f, {}, {})), core::PlatformException);
    EXPECT_TRUE(archivesLeft().isEmpty());
    for (const auto &op : platform->operations)
        EXPECT_NE(op.kind, PlatformOperationKindDto::releaseSource);
}

TEST_F(ArchiveFixture, CancelledBeforeRegistrationDeletesTheArchiveAndRegistersNothing)
{
    const TransferFile f = folder(s("Docs"), {}, {{s("a.txt"), "hello"}});
    bool built = false;
    auto isCancelled = [&] { return built; };
    auto progress = [&](double, const QString &text) { built = built || text == s("ZIP64 ready"); };
    EXPECT_THROW(await(repository.createArchive(f, isCancelled, progress)), FolderZip64Cancelled);
    EXPECT_TRUE(platform->registrations.isEmpty());
    EXPECT_TRUE(archivesLeft().isEmpty());
}

} // namespace
