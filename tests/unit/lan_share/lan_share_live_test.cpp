// Link sharing end to end inside one process: the controller, the real source repository over a
// host that opens tokens as local paths, the real server on loopback and the real history file.
// curl downloads; the sqlite3 shell and sha256sum check what was kept and what was served.
#include "modules/lan_share/controllers/lan_share_controller.h"
#include "modules/lan_share/services/platform_lan_share_source_repository.h"

#include "core/database/database_worker.h"
#include "l10n/app_l10n.h"
#include "lan_share_fakes.h"
#include "modules/history/services/sqlite_transfer_history_repository.h"
#include "support/async_test.h"
#include "support/fake_file_picker.h"
#include "support/sqlite_shell.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace wendro;
using namespace wendro::lan_share;
using peer_transfer::TransferFile;
using test::await;
using test::spinUntil;

namespace {

const l10n::AppLocalizations &english()
{
    return l10n::appLocalizationsFor(QStringLiteral("en"));
}

class NoAddresses : public LanNetworkAddressRepository {
public:
    NoAddresses() : LanNetworkAddressRepository(nullptr) {}
    QCoro::Task<QList<LanNetworkAddress>> load() override
    {
        co_return QList<LanNetworkAddress>{{QStringLiteral("127.0.0.1"), QStringLiteral("lo"), false}};
    }
};

struct ProcessOutput {
    int exitCode = -1;
    QByteArray out;
};

// Runs a client while the event loop keeps serving it.
ProcessOutput runClient(const QString &program, const QStringList &args)
{
    QProcess process;
    process.start(program, args);
    EXPECT_TRUE(process.waitForStarted());
    EXPECT_TRUE(spinUntil([&] { return process.state() == QProcess::NotRunning; }, 60000));
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput()};
}

QString sha256sum(const QString &path)
{
    QProcess process;
    process.start(QStringLiteral("sha256sum"), {path});
    EXPECT_TRUE(process.waitForFinished());
    return QString::fromLatin1(process.readAllStandardOutput().left(64));
}

struct LiveFixture : ::testing::Test {
    QTemporaryDir dir;
    std::shared_ptr<test::PathPlatform> platform = std::make_shared<test::PathPlatform>();
    std::shared_ptr<test::BufferReader> reader = std::make_shared<test::BufferReader>();
    std::shared_ptr<peer_transfer::FolderZip64Builder> builder;
    std::shared_ptr<PlatformLanShareSourceRepository> sources;
    std::shared_ptr<core::DatabaseWorker> worker = std::make_shared<core::DatabaseWorker>();
    std::shared_ptr<history::SqliteTransferHistoryRepository> history;
    std::shared_ptr<LanShareServer> server;
    std::shared_ptr<test::FakeFilePicker> picker = std::make_shared<test::FakeFilePicker>();
    std::shared_ptr<LanShareController> controller;
    int historyChanges = 0;

    LiveFixture()
    {
        const QString cache = dir.filePath(QStringLiteral("cache"));
        builder = std::make_shared<peer_transfer::FolderZip64Builder>(platform, reader, &english, [cache] { return cache; });
        sources = std::make_shared<PlatformLanShareSourceRepository>(platform, reader, builder, &english);
        history = std::make_shared<history::SqliteTransferHistoryRepository>(worker, historyPath());
        QObject::connect(history.get(), &history::TransferHistoryRepository::changes, history.get(), [this] { ++historyChanges; });
        server = std::make_shared<LanShareServer>(sources, [](bool) {}, &english);
        LanShareController::Options options;
        options.messages = &english;
        controller = std::make_shared<LanShareController>(picker, history, std::make_shared<NoAddresses>(), server, sources, options);
        controller->onStart();
        EXPECT_TRUE(spinUntil([this] { return controller->selectedAddress().has_value(); })) << "the awaited state never came";
    }

    ~LiveFixture() override
    {
        if (!controller->isClosed())
            await(controller->close());
        await(history->dispose());
    }

    QString historyPath() const { return dir.filePath(QStringLiteral("databases/transfer_history.sqlite3")); }

    QString writeFile(const QString &name, const QByteArray &content)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }

    // Picks the file as `displayName` and starts a link for it.
    void share(const QString &path, const QString &displayName, const QString &token)
    {
        platform->paths[token] = path;
        TransferFile file;
        file.displayName = displayName;
        file.sourceToken = token;
        file.sizeBytes = QFileInfo(path).size();
        picker->answer(file);
        await(controller->pickFile());
        await(controller->startShare());
        ASSERT_EQ(controller->stage(), LanShareStage::active) << controller->message().value_or(QString()).toStdString();
    }
};

QByteArray patterned(int size)
{
    QByteArray content(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        content[i] = char((i * 131 + i / 977) % 251);
    return content;
}

TEST_F(LiveFixture, ACurlDownloadLeavesExactlyOneHistoryRow)
{
    const QString path = writeFile(QStringLiteral("report.pdf"), patterned(3 * 1048576 + 5));
    share(path, QStringLiteral("report.pdf"), QStringLiteral("tok-1"));
    const QString url = controller->session()->url;

    // The ETag is the SHA-256 of the served bytes.
    const ProcessOutput head = runClient(QStringLiteral("curl"), {QStringLiteral("-sI"), url});
    EXPECT_TRUE(head.out.toLower().contains("etag: \"sha256:" + sha256sum(path).toLatin1() + "\"")) << head.out.toStdString();

    const QString saved = dir.filePath(QStringLiteral("downloaded.pdf"));
    const ProcessOutput got = runClient(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), saved,
                                                                 QStringLiteral("-w"), QStringLiteral("%{http_code}"), url});
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_EQ(got.out, QByteArray("200"));
    EXPECT_EQ(sha256sum(saved), sha256sum(path));
    ASSERT_TRUE(spinUntil([&] { return historyChanges > 0; }));
    ASSERT_EQ(controller->downloads().size(), 1);
    const QString rowId = QStringLiteral("local:%1:%2").arg(controller->session()->id, controller->downloads().first().id);
    const qint64 startedMs = controller->downloads().first().startedAt.toMSecsSinceEpoch();

    await(controller->close()); // a completed download is not written again
    await(history->dispose());
    EXPECT_EQ(test::sqliteShell(historyPath(),
                                QStringLiteral("SELECT id, kind, direction, result, file_name, total_bytes, transferred_bytes, "
                                               "is_folder, file_count, counterparty, counterparty_detail, "
                                               "failure_code IS NULL, failure_message IS NULL, is_in_progress, "
                                               "started_at_ms = %1, completed_at_ms >= started_at_ms FROM transfer_history;")
                                    .arg(startedMs)),
              QStringLiteral("%1|localShare|send|success|report.pdf|3145733|3145733|0|1|curl|127.0.0.1|1|1|0|1|1").arg(rowId));
    EXPECT_EQ(platform->releasesOf(QStringLiteral("tok-1")), 1);
}

// The archive's folder cannot be created (a file stands where the cache folder belongs): the page
// says what the file system refused, not that some system operation failed.
TEST_F(LiveFixture, AnArchiveFolderThatCannotBeCreatedShowsTheFileSystemText)
{
    writeFile(QStringLiteral("cache"), "not a folder");
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("Photos"))));
    writeFile(QStringLiteral("Photos/a.txt"), "abc");
    TransferFile folder;
    folder.displayName = QStringLiteral("Photos");
    folder.sourceToken = QStringLiteral("folder-token");
    folder.kind = peer_transfer::TransferSourceKind::folder;
    folder.files = {peer_transfer::TransferFolderFile{QStringLiteral("a.txt"), 3, 1700000000000, QString()}};
    folder.sizeBytes = 3;
    platform->paths[folder.sourceToken] = dir.filePath(QStringLiteral("Photos"));
    picker->answer(folder);
    await(controller->pickFolder());
    ASSERT_TRUE(controller->selectedSource().has_value());
    await(controller->startShare());
    EXPECT_EQ(controller->stage(), LanShareStage::failed);
    EXPECT_EQ(controller->message().value_or(QString()).toStdString(),
              "Cannot read the file or create a temporary file. Check permissions and available space.");
    EXPECT_FALSE(server->isActive());
}

// A file that changed after it was prepared is not served: its bytes would no longer match the
// link's digest.
TEST_F(LiveFixture, ASourceThatChangedAfterPreparationIsRefusedWith409)
{
    struct Case {
        const char *name;
        std::function<void(const QString &)> change;
    };
    const std::vector<Case> cases = {
        {"grew", [](const QString &p) { QFile f(p); f.open(QIODevice::Append); f.write("more"); }},
        {"shrank", [](const QString &p) { QFile::resize(p, 1000); }},
        {"rewritten in place with the same size", [](const QString &p) {
             QFile f(p);
             f.open(QIODevice::ReadWrite);
             f.write("CHANGED");
             f.close();
             // Moves the modification time even on a coarse file-system clock.
             f.open(QIODevice::ReadWrite);
             f.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime);
         }},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString token = QStringLiteral("tok-%1").arg(++n);
        const QString path = writeFile(QStringLiteral("data-%1.bin").arg(n), patterned(200000));
        share(path, QStringLiteral("data.bin"), token);
        const QString url = controller->session()->url;
        const QString before = dir.filePath(QStringLiteral("before.bin"));
        EXPECT_EQ(runClient(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), before, QStringLiteral("-w"),
                                                     QStringLiteral("%{http_code}"), url})
                      .out,
                  QByteArray("200"))
            << c.name;
        c.change(path);
        const QString answer = dir.filePath(QStringLiteral("answer.json"));
        const ProcessOutput refused = runClient(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), answer,
                                                                         QStringLiteral("-w"), QStringLiteral("%{http_code}"),
                                                                         QStringLiteral("-H"), QStringLiteral("Range: bytes=0-99"), url});
        EXPECT_EQ(refused.out, QByteArray("409")) << c.name;
        QFile body(answer);
        ASSERT_TRUE(body.open(QIODevice::ReadOnly));
        EXPECT_EQ(QJsonDocument::fromJson(body.readAll()).object().value(QStringLiteral("message")).toString(),
                  QStringLiteral("The source file changed. Stop sharing and start again."))
            << c.name;
        await(controller->stopShare());
        EXPECT_EQ(platform->releasesOf(token), 1) << c.name;
    }
}

} // namespace
