// The link-sharing controller over the real share server on loopback, with a fake picker, a fake
// address list, a source repository that records every token release, a recording history, a
// clock and a countdown tick of the test's own.
#include "infrastructure/network_interfaces/network_interface_loader.h"
#include "infrastructure/network_interfaces/network_interface_service.h"
#include "infrastructure/zip64/folder_zip64_builder.h"
#include "modules/lan_share/bindings/lan_share_binding.h"
#include "modules/lan_share/controllers/lan_share_controller.h"
#include "modules/lan_share/services/file_lan_share_readable_source.h"

#include "core/preferences_store.h"
#include "core/service_registry.h"
#include "lan_share_controller_fakes.h"
#include "lan_share_fakes.h"

#include "core/errors.h"
#include "l10n/app_l10n.h"
#include "support/async_test.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <map>

using namespace wendro;
using namespace wendro::lan_share;
using history::TransferHistoryRecord;
using history::TransferHistoryResult;
using peer_transfer::TransferFile;
using peer_transfer::TransferFolderFile;
using peer_transfer::TransferSourceKind;
using test::await;

namespace {

// The lines logged under the history category while it lives.
class HistoryLogLines {
public:
    HistoryLogLines()
    {
        s_lines.clear();
        s_previous = qInstallMessageHandler(&HistoryLogLines::handle);
    }
    ~HistoryLogLines() { qInstallMessageHandler(s_previous); }
    QStringList lines() const { return s_lines; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (context.category && qstrcmp(context.category, "wendro.history") == 0)
            s_lines.append(message);
        if (s_previous)
            s_previous(type, context, message);
    }
    static inline QStringList s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};

} // namespace
using test::spinUntil;
using test::FakeAddresses;
using test::FakeFilePicker;
using test::FakeTransferHistoryRepository;

namespace {

const l10n::AppLocalizations &english()
{
    return l10n::appLocalizationsFor(QStringLiteral("en"));
}

const l10n::AppLocalizations &chinese()
{
    return l10n::appLocalizationsFor(QStringLiteral("zh"));
}

TransferFile fileNamed(const QString &name, const QString &token, std::int64_t size = 0)
{
    TransferFile f;
    f.displayName = name;
    f.sourceToken = token;
    f.sizeBytes = size;
    return f;
}

TransferFile folderNamed(const QString &name, const QString &token, int files)
{
    TransferFile f = fileNamed(name, token);
    f.kind = TransferSourceKind::folder;
    for (int i = 0; i < files; ++i)
        f.files.append(TransferFolderFile{QStringLiteral("f%1").arg(i), 1, 0, QString()});
    return f;
}

// Serves one local file for every preparation (a copy of it as the archive of a folder) and
// counts the releases of every token, through releaseSourceToken and disposePrepared alike.
class RecordingSources : public LanShareSourceRepository {
public:
    explicit RecordingSources(QString servedPath, QString archiveFolder)
        : _servedPath(std::move(servedPath)), _archiveFolder(std::move(archiveFolder))
    {
    }

    std::map<QString, int> releases;
    QList<bool> disposals; // the releaseSource flag of each disposePrepared
    QStringList archives;  // every archive made
    int prepares = 0;
    bool hold = false;          // the preparation waits, polling its cancel check
    bool honourCancel = true;   // false: it returns its result whatever the check says
    bool preparing = false;     // a preparation is waiting now
    bool holdDispose = false;   // disposePrepared waits
    std::exception_ptr prepareFailure;
    int releaseFailures = 0;

    int releasesOf(const QString &token) const
    {
        auto it = releases.find(token);
        return it == releases.end() ? 0 : it->second;
    }
    int totalReleases() const
    {
        int n = 0;
        for (const auto &[token, count] : releases)
            n += count;
        return n;
    }

    QCoro::Task<PreparedLanShareSource> prepare(TransferFile file, CancelCheck isCancelled, Progress onProgress) override
    {
        ++prepares;
        onProgress(1.5, QStringLiteral("Verifying file"));
        preparing = true;
        while (hold && !(honourCancel && isCancelled()))
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        preparing = false;
        if (honourCancel && isCancelled())
            throw LanSharePreparationCancelled();
        if (prepareFailure)
            std::rethrow_exception(prepareFailure);
        PreparedLanShareSource prepared;
        prepared.source = file;
        prepared.downloadName = file.displayName;
        prepared.sizeBytes = QFileInfo(_servedPath).size();
        prepared.sha256 = QString(64, QLatin1Char('a'));
        prepared.isFolder = file.kind == TransferSourceKind::folder;
        if (prepared.isFolder) {
            const QString archive = _archiveFolder + QStringLiteral("/archive-%1.zip").arg(prepares);
            QFile::copy(_servedPath, archive);
            archives.append(archive);
            prepared.archivePath = archive;
            prepared.downloadName = file.displayName + QStringLiteral(".zip");
        }
        co_return prepared;
    }

    QCoro::Task<std::shared_ptr<LanShareReadableSource>> resolveDownloadSource(PreparedLanShareSource prepared) override
    {
        co_return std::make_shared<FileLanShareReadableSource>(prepared.archivePath.value_or(_servedPath));
    }

    QCoro::Task<void> disposePrepared(PreparedLanShareSource prepared, bool releaseSource) override
    {
        disposals.append(releaseSource);
        while (holdDispose)
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (prepared.archivePath)
            QFile::remove(*prepared.archivePath);
        if (releaseSource)
            co_await releaseSourceToken(prepared.source);
    }

    QCoro::Task<void> releaseSourceToken(TransferFile file) override
    {
        ++releases[file.sourceToken];
        if (releaseFailures > 0) {
            --releaseFailures;
            throw core::PlatformException(QStringLiteral("file_access_lost"), QStringLiteral("gone"));
        }
        co_return;
    }

    QStringList archivesLeft() const
    {
        QStringList left;
        for (const QString &archive : archives) {
            if (QFileInfo::exists(archive))
                left.append(archive);
        }
        return left;
    }

private:
    QString _servedPath;
    QString _archiveFolder;
};

class FakeCountdown : public LanShareCountdownTimer {
public:
    std::function<void()> onTick;
    std::chrono::milliseconds interval{0};
    int starts = 0;

    void start(std::chrono::milliseconds every, std::function<void()> tick) override
    {
        ++starts;
        interval = every;
        onTick = std::move(tick);
    }
    void stop() override { onTick = nullptr; }
    bool running() const { return bool(onTick); }
    void fire()
    {
        if (onTick)
            onTick();
    }
};

// One HTTP exchange from a loopback address of its own (the server keeps one record per client
// address). Reads the whole answer, or resets the connection once `abortAfter` body bytes came.
struct HttpAnswer {
    int status = 0;
    QByteArray body;
};

HttpAnswer fetch(const QString &url, const QString &localAddress, const QByteArray &headers, qint64 abortAfter = -1)
{
    const QUrl target(url);
    QTcpSocket socket;
    EXPECT_TRUE(socket.bind(QHostAddress(localAddress)));
    if (abortAfter >= 0) {
        // A cut download holds little: the socket takes no more than it is asked to read, and a
        // small receive window keeps the server from handing the kernel the whole file before the
        // cut (on loopback the window may grow to 32 MiB, and a slow test would then read all of
        // it and find the download complete).
        socket.setReadBufferSize(std::max<qint64>(abortAfter, 16384));
        socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 65536);
    }
    socket.connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), quint16(target.port()));
    EXPECT_TRUE(spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.write("GET " + target.path().toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n");
    QByteArray data;
    qsizetype headEnd = -1;
    qint64 bodyLength = -1;
    HttpAnswer answer;
    EXPECT_TRUE(spinUntil(
        [&] {
            data += socket.readAll();
            if (headEnd < 0 && (headEnd = data.indexOf("\r\n\r\n")) >= 0) {
                const QList<QByteArray> lines = data.left(headEnd).split('\n');
                answer.status = lines.first().split(' ').value(1).toInt();
                for (const QByteArray &line : lines) {
                    if (line.toLower().startsWith("content-length:"))
                        bodyLength = line.mid(15).trimmed().toLongLong();
                }
            }
            if (headEnd >= 0) {
                const qint64 body = data.size() - headEnd - 4;
                if ((abortAfter >= 0 && body >= abortAfter) || (bodyLength >= 0 && body >= bodyLength))
                    return true;
            }
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        30000)) << "the awaited state never came";
    if (abortAfter >= 0)
        socket.abort();
    if (headEnd >= 0)
        answer.body = data.mid(headEnd + 4);
    return answer;
}

const QByteArray kFirefox = "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n";
const QByteArray kCurl = "User-Agent: curl/7.88.1\r\n";

struct ControllerFixture : ::testing::Test {
    QTemporaryDir dir;
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1760000000000);
    std::chrono::nanoseconds boot = std::chrono::seconds(1000);
    const l10n::AppLocalizations *texts = &english();
    QString servedPath;
    std::shared_ptr<FakeFilePicker> picker = std::make_shared<FakeFilePicker>();
    std::shared_ptr<FakeTransferHistoryRepository> history = std::make_shared<FakeTransferHistoryRepository>();
    std::shared_ptr<FakeAddresses> addresses = std::make_shared<FakeAddresses>();
    std::shared_ptr<RecordingSources> sources;
    std::shared_ptr<LanShareServer> server;
    std::shared_ptr<FakeCountdown> countdown = std::make_shared<FakeCountdown>();
    std::shared_ptr<LanShareController> controller;
    QStringList copied;
    QStringList notes;
    QList<bool> awake;

    explicit ControllerFixture(qint64 servedBytes = 100000)
    {
        servedPath = dir.filePath(QStringLiteral("served.bin"));
        QFile f(servedPath);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray block(1048576, 'w');
        for (qint64 left = servedBytes; left > 0; left -= block.size())
            f.write(block.constData(), std::min<qint64>(left, block.size()));
        f.close();
        sources = std::make_shared<RecordingSources>(servedPath, dir.path());
        LanShareClock clock;
        clock.wall = [this] { return now; };
        clock.sinceBoot = [this] { return boot; };
        auto messages = [this]() -> const l10n::AppLocalizations & { return *texts; };
        server = std::make_shared<LanShareServer>(sources, [this](bool active) { awake.append(active); }, messages, clock);
        LanShareController::Options options;
        options.messages = messages;
        options.now = [this] { return now; };
        options.sinceBoot = [this] { return boot; };
        options.countdown = countdown;
        options.copyText = [this](const QString &text) { copied.append(text); };
        options.notify = [this](const QString &title, const QString &message) { notes.append(title + QLatin1Char('|') + message); };
        controller = std::make_shared<LanShareController>(picker, history, addresses, server, sources, options);
        controller->onStart();
        EXPECT_TRUE(spinUntil([this] { return !controller->isLoadingAddresses(); })) << "the awaited state never came";
    }

    ~ControllerFixture() override
    {
        if (!controller->isClosed())
            await(controller->close());
    }

    void pick(const TransferFile &file)
    {
        picker->answer(file);
        await(controller->pickFile());
    }

    // Picks `file` and starts a link on 127.0.0.1.
    void startWith(const TransferFile &file)
    {
        pick(file);
        await(controller->startShare());
        ASSERT_EQ(controller->stage(), LanShareStage::active) << controller->message().value_or(QString()).toStdString();
    }

    QString url() const { return controller->session()->url; }

    LanShareDownloadStatus statusOf(const QString &clientAddress) const
    {
        for (const LanShareDownloadRecord &record : controller->downloads()) {
            if (record.clientAddress == clientAddress)
                return record.status;
        }
        return LanShareDownloadStatus::downloading;
    }
};

// ---- Guards and texts ------------------------------------------------------------------------

TEST_F(ControllerFixture, StartNeedsASelectionAndAnAddressInBothLanguages)
{
    for (const l10n::AppLocalizations *language : {&english(), &chinese()}) {
        texts = language;
        await(controller->startShare());
        EXPECT_EQ(controller->message(), language->lanShareSelectSourceFirst());
        EXPECT_EQ(controller->stage(), LanShareStage::idle);
    }
    EXPECT_EQ(controller->message(), QString::fromUtf8("请先选择文件或文件夹"));
    texts = &english();
    pick(fileNamed(QStringLiteral("a.txt"), QStringLiteral("t1")));
    addresses->list.clear();
    await(controller->refreshNetworkAddresses());
    await(controller->startShare());
    EXPECT_EQ(controller->message(), QStringLiteral("Select an available local network address"));
    EXPECT_EQ(controller->stage(), LanShareStage::idle);
    EXPECT_EQ(sources->prepares, 0);
    EXPECT_FALSE(controller->session());
}

TEST_F(ControllerFixture, AddressesKeepTheChoiceWhileListedAndReportAnEmptyListOrASocketFailure)
{
    ASSERT_EQ(controller->selectedAddress(), QStringLiteral("127.0.0.1"));
    addresses->list = {{QStringLiteral("192.168.1.5"), QStringLiteral("eth0"), true},
                       {QStringLiteral("127.0.0.1"), QStringLiteral("lo"), false}};
    await(controller->refreshNetworkAddresses());
    EXPECT_EQ(controller->selectedAddress(), QStringLiteral("127.0.0.1"));
    controller->selectAddress(QStringLiteral("10.0.0.9")); // not offered: ignored
    EXPECT_EQ(controller->selectedAddress(), QStringLiteral("127.0.0.1"));
    controller->selectAddress(QStringLiteral("192.168.1.5"));
    EXPECT_EQ(controller->selectedNetwork()->interfaceName, QStringLiteral("eth0"));

    addresses->list = {{QStringLiteral("10.1.1.1"), QStringLiteral("wlan0"), true}};
    await(controller->refreshNetworkAddresses());
    EXPECT_EQ(controller->selectedAddress(), QStringLiteral("10.1.1.1"));
    EXPECT_FALSE(controller->message());

    addresses->list.clear();
    await(controller->refreshNetworkAddresses());
    EXPECT_FALSE(controller->selectedAddress());
    EXPECT_EQ(controller->message(), QStringLiteral("No available local network address was found. Check Wi-Fi or Ethernet."));

    addresses->failure = std::make_exception_ptr(network::InterfaceListingSocketError("denied"));
    texts = &chinese();
    await(controller->refreshNetworkAddresses());
    EXPECT_EQ(controller->message(), QString::fromUtf8("读取网卡失败，请检查网络权限"));
    EXPECT_FALSE(controller->isLoadingAddresses());

    // Any other failure reaches the caller, and the loading flag is cleared all the same.
    addresses->failure = std::make_exception_ptr(core::StateError(QStringLiteral("broken")));
    EXPECT_THROW(await(controller->refreshNetworkAddresses()), core::StateError);
    EXPECT_FALSE(controller->isLoadingAddresses());
}

TEST_F(ControllerFixture, PickerFailuresEndInTheBanner)
{
    picker->fail(core::FormatException(QStringLiteral("invalid native file metadata")));
    await(controller->pickFile());
    EXPECT_EQ(controller->message(), QStringLiteral("The selected file is invalid"));
    picker->fail(core::FormatException(QStringLiteral("invalid native file metadata")));
    await(controller->pickFolder());
    EXPECT_EQ(controller->message(), QStringLiteral("The selected folder is invalid"));
    EXPECT_EQ(picker->folderLimit, std::numeric_limits<std::int64_t>::max());
    picker->fail(core::MissingPluginException(QStringLiteral("pickMedia")));
    await(controller->pickMedia());
    EXPECT_EQ(controller->message(), QStringLiteral("This file selection feature is not supported on this device"));
    EXPECT_EQ(picker->calls, (QStringList{QStringLiteral("file"), QStringLiteral("folder"), QStringLiteral("media")}));
    // A cancelled picker changes nothing but the banner it cleared.
    await(controller->pickFile());
    EXPECT_FALSE(controller->message());
    EXPECT_FALSE(controller->selectedSource());
    EXPECT_FALSE(controller->isPicking());
}

// ---- Countdown, expiry and the stop reasons ---------------------------------------------------

TEST_F(ControllerFixture, CountdownFollowsTheClockAndNeverGoesBelowZero)
{
    startWith(fileNamed(QStringLiteral("a.bin"), QStringLiteral("t1")));
    EXPECT_EQ(controller->remaining(), std::chrono::seconds(1800));
    EXPECT_EQ(countdown->interval, std::chrono::seconds(1));
    now = now.addSecs(61);
    boot += std::chrono::seconds(61);
    countdown->fire();
    EXPECT_EQ(controller->remaining(), std::chrono::seconds(1739));
    // The time of day is set an hour back, then two forward: the server's expiry follows the boot
    // clock, and so does the countdown.
    now = now.addSecs(-3600);
    countdown->fire();
    EXPECT_EQ(controller->remaining(), std::chrono::seconds(1739));
    now = now.addSecs(7200);
    countdown->fire();
    EXPECT_EQ(controller->remaining(), std::chrono::seconds(1739));
    EXPECT_EQ(server->snapshot().session->expiresSinceBoot, std::chrono::seconds(1000 + 1800));
    now = now.addSecs(5000);
    boot += std::chrono::seconds(5000);
    countdown->fire();
    EXPECT_EQ(controller->remaining(), std::chrono::seconds(0));
    // The countdown only shows the time: the server's own expiry ends the link.
    EXPECT_EQ(controller->stage(), LanShareStage::active);
    EXPECT_TRUE(server->isActive());

    await(controller->stopShare());
    EXPECT_FALSE(countdown->running());
    EXPECT_EQ(controller->remaining(), std::chrono::seconds(0));
}

struct StopCase {
    const char *name;
    // How the link ends: the stop button, or the server stopping by itself with a reason.
    std::optional<LanShareStopReason> serverReason;
    LanShareStage stage;
    std::optional<QString> banner;
    QString rowMessage;
};

class StopReasons : public ControllerFixture, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopReasons, StageBannerRowsAndOneRelease)
{
    const StopCase &c = GetParam();
    startWith(fileNamed(QStringLiteral("report.pdf"), QStringLiteral("t1"), 100000));
    // One device stays partial, one completes.
    EXPECT_EQ(fetch(url(), QStringLiteral("127.0.0.2"), "Range: bytes=0-9\r\n" + kFirefox).status, 206);
    EXPECT_EQ(fetch(url(), QStringLiteral("127.0.0.3"), kCurl).body.size(), 100000);
    ASSERT_TRUE(spinUntil([&] { return statusOf(QStringLiteral("127.0.0.3")) == LanShareDownloadStatus::completed; }));
    ASSERT_EQ(history->writes.size(), 1); // partial writes nothing

    now = now.addSecs(30);
    if (c.serverReason)
        await(server->stop(*c.serverReason));
    else
        await(controller->stopShare());
    ASSERT_TRUE(spinUntil([&] { return !controller->isStopping(); }));

    EXPECT_EQ(controller->stage(), c.stage) << c.name;
    EXPECT_EQ(controller->message(), c.banner) << c.name;
    EXPECT_FALSE(controller->session()) << c.name;
    EXPECT_EQ(controller->remaining(), std::chrono::seconds(0));
    EXPECT_FALSE(countdown->running());
    EXPECT_FALSE(controller->selectedSource()) << c.name;
    EXPECT_EQ(sources->releasesOf(QStringLiteral("t1")), 1) << c.name;
    EXPECT_EQ(awake.back(), false);

    const auto rows = history->rows();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto &[id, row] : rows) {
        if (row.counterpartyDetail == QStringLiteral("127.0.0.3")) {
            EXPECT_EQ(row.result, TransferHistoryResult::success);
            EXPECT_EQ(row.counterparty, QStringLiteral("curl"));
            continue;
        }
        EXPECT_EQ(row.result, TransferHistoryResult::failure) << c.name;
        EXPECT_EQ(row.failureCode, QStringLiteral("stopped"));
        EXPECT_EQ(row.failureMessage, c.rowMessage) << c.name;
        EXPECT_EQ(row.counterparty, QStringLiteral("Firefox"));
        EXPECT_EQ(row.transferredBytes, 10);
        EXPECT_EQ(row.completedAt, now); // the stop time, the record's own update
        EXPECT_EQ(row.fileName, QStringLiteral("report.pdf"));
    }
    // The server keeps the stopped link's records; closing writes the unfinished one again under
    // its identifier, now with the close's text, and leaves the completed one alone.
    const int writes = int(history->writes.size());
    await(controller->close());
    EXPECT_EQ(history->writes.size(), writes + 1);
    EXPECT_EQ(history->rows().size(), 2u);
    EXPECT_EQ(history->writes.last().counterpartyDetail, QStringLiteral("127.0.0.2"));
    EXPECT_EQ(history->writes.last().failureMessage, QStringLiteral("The sender stopped sharing"));
    EXPECT_EQ(sources->releasesOf(QStringLiteral("t1")), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StopReasons,
    ::testing::Values(StopCase{"stop button", std::nullopt, LanShareStage::stopped, std::nullopt, QStringLiteral("The sender stopped sharing")},
                      StopCase{"expired", LanShareStopReason::expired, LanShareStage::expired,
                               QStringLiteral("The link expired, so sharing stopped automatically"), QStringLiteral("Share expired")},
                      StopCase{"server error", LanShareStopReason::serverError, LanShareStage::failed,
                               QStringLiteral("The sharing service stopped unexpectedly. Try again."),
                               QStringLiteral("The sender stopped sharing")}),
    [](const auto &info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// ---- History rows per outcome -----------------------------------------------------------------

struct LargeSourceFixture : ControllerFixture {
    LargeSourceFixture() : ControllerFixture(32 * 1048576) {}
};

TEST_F(LargeSourceFixture, InterruptedThenCompletedIsOneSuccessRow)
{
    startWith(fileNamed(QStringLiteral("video.mkv"), QStringLiteral("t1")));
    const qint64 size = controller->session()->sizeBytes;
    fetch(url(), QStringLiteral("127.0.0.2"), kFirefox, 65536);
    ASSERT_TRUE(spinUntil([&] { return statusOf(QStringLiteral("127.0.0.2")) == LanShareDownloadStatus::interrupted; }, 20000));
    ASSERT_EQ(history->writes.size(), 1);
    const TransferHistoryRecord interrupted = history->writes.first();
    EXPECT_EQ(interrupted.id, QStringLiteral("local:") + controller->session()->id + QLatin1Char(':') + controller->downloads().first().id);
    EXPECT_EQ(interrupted.kind, history::TransferHistoryKind::localShare);
    EXPECT_EQ(interrupted.direction, history::TransferHistoryDirection::send);
    EXPECT_EQ(interrupted.result, TransferHistoryResult::failure);
    EXPECT_EQ(interrupted.failureCode, QStringLiteral("interrupted"));
    EXPECT_EQ(interrupted.failureMessage, QStringLiteral("The connection was interrupted. Reopen the link to resume."));
    EXPECT_EQ(interrupted.totalBytes, size);
    EXPECT_LT(interrupted.transferredBytes, size);
    EXPECT_EQ(interrupted.counterparty, QStringLiteral("Firefox"));
    EXPECT_EQ(interrupted.counterpartyDetail, QStringLiteral("127.0.0.2"));
    EXPECT_EQ(interrupted.startedAt, now);

    // The same device comes back and downloads the whole file.
    now = now.addSecs(10);
    const HttpAnswer again = fetch(url(), QStringLiteral("127.0.0.2"), kFirefox);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body.size(), size);
    ASSERT_TRUE(spinUntil([&] { return statusOf(QStringLiteral("127.0.0.2")) == LanShareDownloadStatus::completed; }, 20000));
    const auto rows = history->rows();
    ASSERT_EQ(rows.size(), 1u);
    const TransferHistoryRecord &done = rows.begin()->second;
    EXPECT_EQ(done.id, interrupted.id);
    EXPECT_EQ(done.result, TransferHistoryResult::success);
    EXPECT_EQ(done.transferredBytes, size);
    EXPECT_FALSE(done.failureCode);
    EXPECT_FALSE(done.failureMessage);
    EXPECT_EQ(done.startedAt, interrupted.startedAt);
    EXPECT_EQ(done.completedAt, now);
}

// A browser resumes a cut download with a range from what it holds: the cut response's bytes
// count with the range, so the download is complete and its one row stays a success after the
// link stops.
TEST_F(LargeSourceFixture, ACutDownloadResumedByARangeIsOneSuccessRow)
{
    startWith(fileNamed(QStringLiteral("video.mkv"), QStringLiteral("t1")));
    const qint64 size = controller->session()->sizeBytes;
    const HttpAnswer cut = fetch(url(), QStringLiteral("127.0.0.2"), kFirefox, 65536);
    ASSERT_TRUE(spinUntil([&] { return statusOf(QStringLiteral("127.0.0.2")) == LanShareDownloadStatus::interrupted; }, 20000));
    const qint64 held = cut.body.size();
    ASSERT_GT(held, 0);
    ASSERT_LT(held, size);
    const qint64 shownAfterTheCut = controller->downloads().first().transferredBytes;
    EXPECT_GE(shownAfterTheCut, held);

    const HttpAnswer rest = fetch(url(), QStringLiteral("127.0.0.2"), kFirefox + "Range: bytes=" + QByteArray::number(held) + "-\r\n");
    EXPECT_EQ(rest.status, 206);
    EXPECT_EQ(rest.body.size(), size - held);
    ASSERT_TRUE(spinUntil([&] { return statusOf(QStringLiteral("127.0.0.2")) == LanShareDownloadStatus::completed; }, 20000));
    EXPECT_EQ(controller->downloads().first().transferredBytes, size);

    await(controller->stopShare());
    const auto rows = history->rows();
    ASSERT_EQ(rows.size(), 1u);
    const TransferHistoryRecord &row = rows.begin()->second;
    EXPECT_EQ(row.result, TransferHistoryResult::success);
    EXPECT_EQ(row.transferredBytes, size);
    EXPECT_FALSE(row.failureCode);
}

// Snapshots handed straight to the controller: which of them write a row, and what it holds.
TEST_F(ControllerFixture, OutcomeKeysWriteEachFinalStateOnce)
{
    LanShareSession session;
    session.id = QStringLiteral("s1");
    session.fileName = QStringLiteral("Photos.zip");
    session.sizeBytes = 1000;
    session.isFolder = true;
    auto record = [&](QString id, LanShareDownloadStatus status, std::int64_t bytes, std::optional<QString> message) {
        LanShareDownloadRecord r;
        r.id = std::move(id);
        r.clientAddress = QStringLiteral("192.168.1.9");
        r.userAgent = QStringLiteral("Mozilla/5.0 (iPhone) AppleWebKit/605.1.15 CriOS/120.0 Mobile/15E148 Safari/604.1");
        r.startedAt = now.addSecs(-5);
        r.updatedAt = now.addSecs(-1);
        r.status = status;
        r.transferredBytes = bytes;
        r.totalBytes = 1000;
        r.message = std::move(message);
        return r;
    };
    auto snapshot = [&](QList<LanShareDownloadRecord> records, std::optional<LanShareSession> s) {
        LanShareServerSnapshot out;
        out.session = std::move(s);
        // Inactive without a stop reason: the stage stays idle, so the test can pick meanwhile.
        out.isActive = false;
        out.downloads = std::move(records);
        return out;
    };

    // Without any session nothing is written.
    controller->applyServerSnapshot(snapshot({record(QStringLiteral("r1"), LanShareDownloadStatus::completed, 1000, {})}, std::nullopt));
    EXPECT_TRUE(history->writes.isEmpty());

    controller->applyServerSnapshot(snapshot({record(QStringLiteral("r1"), LanShareDownloadStatus::downloading, 10, {}),
                                              record(QStringLiteral("r2"), LanShareDownloadStatus::partial, 20, {})},
                                             session));
    EXPECT_TRUE(history->writes.isEmpty());
    const LanShareDownloadRecord interrupted = record(QStringLiteral("r1"), LanShareDownloadStatus::interrupted, 300, {});
    controller->applyServerSnapshot(snapshot({interrupted}, session));
    controller->applyServerSnapshot(snapshot({interrupted}, session)); // the same final state again
    ASSERT_EQ(history->writes.size(), 1);
    const TransferHistoryRecord &row = history->writes.first();
    EXPECT_EQ(row.id, QStringLiteral("local:s1:r1"));
    EXPECT_EQ(row.counterparty, QStringLiteral("Chrome"));
    EXPECT_EQ(row.fileName, QStringLiteral("Photos.zip")); // no selection: the session's name
    EXPECT_TRUE(row.isFolder);
    EXPECT_EQ(row.fileCount, 1);
    EXPECT_EQ(row.transferredBytes, 300);
    EXPECT_EQ(row.failureMessage, QStringLiteral("The download connection was interrupted")); // no record message
    EXPECT_EQ(row.startedAt, interrupted.startedAt);
    EXPECT_EQ(row.completedAt, interrupted.updatedAt);

    // Back to downloading and ending the same way: written again.
    controller->applyServerSnapshot(snapshot({record(QStringLiteral("r1"), LanShareDownloadStatus::downloading, 300, {})}, session));
    controller->applyServerSnapshot(snapshot({interrupted}, session));
    EXPECT_EQ(history->writes.size(), 2);

    // A snapshot without a session belongs to the controller's session, when it has one; a new
    // session starts a new key map.
    LanShareSession next = session;
    next.id = QStringLiteral("s2");
    controller->applyServerSnapshot(snapshot({interrupted}, next));
    ASSERT_EQ(history->writes.size(), 3);
    EXPECT_EQ(history->writes.last().id, QStringLiteral("local:s2:r1"));
    controller->applyServerSnapshot(snapshot({interrupted}, std::nullopt));
    EXPECT_EQ(history->writes.size(), 3);

    // With a selection, its name, kind and file count; a failed write is only logged.
    pick(folderNamed(QStringLiteral("Photos"), QStringLiteral("tf"), 7));
    controller->applyServerSnapshot(snapshot({record(QStringLiteral("r9"), LanShareDownloadStatus::completed, 1000, QStringLiteral("File sent"))}, next));
    ASSERT_EQ(history->writes.size(), 4);
    EXPECT_EQ(history->writes.last().fileName, QStringLiteral("Photos"));
    EXPECT_EQ(history->writes.last().fileCount, 7);
    EXPECT_EQ(history->writes.last().result, TransferHistoryResult::success);
    EXPECT_FALSE(history->writes.last().failureMessage);
    history->upsertFailures = 1;
    HistoryLogLines log;
    controller->applyServerSnapshot(snapshot({record(QStringLiteral("r10"), LanShareDownloadStatus::stopped, 5, {})}, next));
    test::drainEvents();
    EXPECT_EQ(history->writes.size(), 4);
    EXPECT_EQ(log.lines().join(u'\n').toStdString(), "[History] 链接分享记录写入失败：disk full");
}

// ---- Token releases ---------------------------------------------------------------------------

TEST_F(ControllerFixture, ANewPickReleasesTheOldTokenOnceAndTheSameTokenNever)
{
    pick(fileNamed(QStringLiteral("a"), QStringLiteral("t1")));
    pick(fileNamed(QStringLiteral("a"), QStringLiteral("t1")));
    EXPECT_EQ(sources->totalReleases(), 0);
    pick(fileNamed(QStringLiteral("b"), QStringLiteral("t2")));
    EXPECT_EQ(sources->releasesOf(QStringLiteral("t1")), 1);
    EXPECT_EQ(controller->selectedSource()->sourceToken, QStringLiteral("t2"));
    await(controller->clearSelectedSource());
    EXPECT_EQ(sources->releasesOf(QStringLiteral("t2")), 1);
    EXPECT_FALSE(controller->selectedSource());
    await(controller->clearSelectedSource()); // nothing selected: nothing released
    await(controller->close());
    EXPECT_EQ(sources->totalReleases(), 2);
}

TEST_F(ControllerFixture, AFailedReleaseOnClearShowsTheCleanupText)
{
    pick(fileNamed(QStringLiteral("a"), QStringLiteral("t1")));
    sources->releaseFailures = 1;
    await(controller->clearSelectedSource());
    EXPECT_EQ(controller->message(),
              QStringLiteral("Some resources could not be released. They will be cleaned up when Wendro LAN closes."));
}

TEST_F(ControllerFixture, AFailedPreparationKeepsTheSelectionUntilANewPick)
{
    pick(fileNamed(QStringLiteral("a"), QStringLiteral("t1")));
    sources->prepareFailure = std::make_exception_ptr(core::PlatformException(QStringLiteral("size_mismatch"), QStringLiteral("x")));
    await(controller->startShare());
    EXPECT_EQ(controller->stage(), LanShareStage::failed);
    EXPECT_EQ(controller->message(), QStringLiteral("The file changed during preparation. Select it again."));
    EXPECT_EQ(controller->selectedSource()->sourceToken, QStringLiteral("t1"));
    EXPECT_EQ(sources->totalReleases(), 0);
    EXPECT_TRUE(controller->controlsEnabled());

    pick(fileNamed(QStringLiteral("b"), QStringLiteral("t2")));
    EXPECT_EQ(controller->stage(), LanShareStage::idle);
    EXPECT_EQ(sources->releasesOf(QStringLiteral("t1")), 1);
    await(controller->close());
    EXPECT_EQ(sources->releasesOf(QStringLiteral("t1")), 1);
    EXPECT_EQ(sources->releasesOf(QStringLiteral("t2")), 1);
}

TEST_F(ControllerFixture, AServerThatCannotStartFailsAndUndoesThePreparation)
{
    pick(folderNamed(QStringLiteral("Photos"), QStringLiteral("tf"), 3));
    // Disposing the server first makes its start fail.
    await(server->dispose());
    await(controller->startShare());
    EXPECT_EQ(controller->stage(), LanShareStage::failed);
    EXPECT_EQ(controller->message(), QStringLiteral("The operation failed. Try again later."));
    EXPECT_TRUE(sources->archivesLeft().isEmpty());
    EXPECT_EQ(sources->disposals, (QList<bool>{false}));
    EXPECT_EQ(sources->totalReleases(), 0);
    await(controller->close());
    EXPECT_EQ(sources->releasesOf(QStringLiteral("tf")), 1);
}

TEST_F(ControllerFixture, CancellingThePreparationReturnsToIdleAndLeavesNoArchive)
{
    pick(folderNamed(QStringLiteral("Photos"), QStringLiteral("tf"), 3));
    sources->hold = true;
    controller->requestStartShare();
    ASSERT_TRUE(spinUntil([&] { return sources->preparing; }));
    EXPECT_EQ(controller->stage(), LanShareStage::preparing);
    EXPECT_EQ(controller->preparationProgress(), 1.0); // clamped
    EXPECT_FALSE(controller->controlsEnabled());
    await(controller->stopShare()); // while preparing the stop button cancels
    EXPECT_EQ(controller->preparationMessage(), QStringLiteral("Canceling preparation"));
    ASSERT_TRUE(spinUntil([&] { return controller->stage() == LanShareStage::idle; }));
    EXPECT_TRUE(controller->preparationMessage().isEmpty());
    EXPECT_EQ(controller->preparationProgress(), 0.0);
    EXPECT_EQ(controller->selectedSource()->sourceToken, QStringLiteral("tf"));
    EXPECT_TRUE(sources->archivesLeft().isEmpty());
    EXPECT_EQ(sources->totalReleases(), 0);
    EXPECT_FALSE(server->isActive());
}

TEST_F(ControllerFixture, ALateStartAfterCancellationIsUndone)
{
    pick(folderNamed(QStringLiteral("Photos"), QStringLiteral("tf"), 3));
    sources->hold = true;
    controller->requestStartShare();
    ASSERT_TRUE(spinUntil([&] { return sources->preparing; }));
    // The preparation no longer looks at its cancel check and returns a result with an archive.
    sources->honourCancel = false;
    sources->hold = false;
    controller->cancelPreparation();
    ASSERT_TRUE(spinUntil([&] { return controller->stage() == LanShareStage::idle; }));
    EXPECT_EQ(sources->archives.size(), 1);
    EXPECT_TRUE(sources->archivesLeft().isEmpty());
    EXPECT_EQ(sources->disposals, (QList<bool>{false}));
    EXPECT_FALSE(server->isActive());
    EXPECT_EQ(sources->totalReleases(), 0);
}

TEST_F(ControllerFixture, CloseWhilePreparingDeletesTheArchiveAndReleasesTheSelectionOnce)
{
    pick(folderNamed(QStringLiteral("Photos"), QStringLiteral("tf"), 3));
    sources->hold = true;
    controller->requestStartShare();
    ASSERT_TRUE(spinUntil([&] { return sources->preparing; }));
    await(controller->close());
    EXPECT_TRUE(controller->isClosed());
    ASSERT_TRUE(spinUntil([&] { return !sources->preparing; }));
    test::drainEvents();
    EXPECT_TRUE(sources->archivesLeft().isEmpty());
    EXPECT_EQ(sources->releasesOf(QStringLiteral("tf")), 1);
    EXPECT_FALSE(server->isActive());
    await(controller->close()); // a second close is the first one's result
    EXPECT_EQ(sources->releasesOf(QStringLiteral("tf")), 1);
}

TEST_F(ControllerFixture, ClosingWhileAPickerIsOpenReleasesThePickedToken)
{
    picker->gate.close();
    picker->answer(fileNamed(QStringLiteral("late"), QStringLiteral("t-late")));
    controller->requestPickFile();
    ASSERT_TRUE(controller->isPicking());
    await(controller->close());
    picker->gate.open();
    ASSERT_TRUE(spinUntil([&] { return sources->releasesOf(QStringLiteral("t-late")) == 1; }));
    EXPECT_FALSE(controller->selectedSource());
    test::drainEvents();
    EXPECT_EQ(sources->releasesOf(QStringLiteral("t-late")), 1);
}

TEST_F(ControllerFixture, CloseWithARunningLinkWritesTheUnfinishedDownloadsAsStopped)
{
    startWith(fileNamed(QStringLiteral("report.pdf"), QStringLiteral("t1"), 100000));
    fetch(url(), QStringLiteral("127.0.0.2"), "Range: bytes=0-99\r\n" + kFirefox);
    fetch(url(), QStringLiteral("127.0.0.3"), kCurl);
    ASSERT_TRUE(spinUntil([&] { return statusOf(QStringLiteral("127.0.0.3")) == LanShareDownloadStatus::completed; }));
    ASSERT_EQ(history->writes.size(), 1);
    now = now.addSecs(100);
    texts = &chinese();
    await(controller->close());
    const auto rows = history->rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(history->writes.size(), 2); // the completed row is not written again
    const TransferHistoryRecord &stopped = history->writes.last();
    EXPECT_EQ(stopped.counterpartyDetail, QStringLiteral("127.0.0.2"));
    EXPECT_EQ(stopped.failureCode, QStringLiteral("stopped"));
    EXPECT_EQ(stopped.failureMessage, QString::fromUtf8("发送端已停止分享"));
    EXPECT_EQ(stopped.transferredBytes, 100);
    EXPECT_EQ(stopped.completedAt, now); // written as stopped while the record was partial
    EXPECT_FALSE(server->isActive());
    EXPECT_EQ(sources->releasesOf(QStringLiteral("t1")), 1);
    EXPECT_EQ(sources->disposals, (QList<bool>{true}));
}

// ---- Link operations --------------------------------------------------------------------------

TEST_F(ControllerFixture, CopyingTheLinkOnlyWhileActiveAndNotStopping)
{
    controller->copyShareUrl();
    EXPECT_TRUE(copied.isEmpty());
    startWith(fileNamed(QStringLiteral("a.bin"), QStringLiteral("t1")));
    EXPECT_TRUE(url().startsWith(QStringLiteral("http://127.0.0.1:")));
    controller->copyShareUrl();
    EXPECT_EQ(copied, QStringList{url()});
    EXPECT_EQ(notes, QStringList{QStringLiteral("Link copied|Open it on the same local network to download")});
    EXPECT_FALSE(controller->controlsEnabled());

    // Refreshing the addresses and picking wait for the link to end.
    const int loads = addresses->loads;
    await(controller->refreshNetworkAddresses());
    await(controller->pickFile());
    EXPECT_EQ(addresses->loads, loads);
    EXPECT_TRUE(picker->calls.size() == 1);

    sources->holdDispose = true;
    controller->requestStopShare();
    ASSERT_TRUE(spinUntil([&] { return controller->isReleasing(); }));
    ASSERT_TRUE(controller->isStopping());
    controller->copyShareUrl();
    EXPECT_EQ(copied.size(), 1);
    sources->holdDispose = false;
    ASSERT_TRUE(spinUntil([&] { return controller->stage() == LanShareStage::stopped; }));
    EXPECT_TRUE(controller->controlsEnabled());
}

TEST_F(ControllerFixture, ANewLinkAfterAStopHasNewRowIdentifiers)
{
    startWith(fileNamed(QStringLiteral("a.bin"), QStringLiteral("t1"), 100000));
    fetch(url(), QStringLiteral("127.0.0.2"), kCurl);
    ASSERT_TRUE(spinUntil([&] { return history->writes.size() == 1; }));
    await(controller->stopShare());
    startWith(fileNamed(QStringLiteral("a.bin"), QStringLiteral("t2"), 100000));
    fetch(url(), QStringLiteral("127.0.0.2"), kCurl);
    ASSERT_TRUE(spinUntil([&] { return history->writes.size() == 2; }));
    EXPECT_NE(history->writes[0].id, history->writes[1].id);
    EXPECT_EQ(history->rows().size(), 2u);
    EXPECT_EQ(sources->releasesOf(QStringLiteral("t1")), 1);
}

// ---- Binding -----------------------------------------------------------------------------------

class CountingLoader : public network::NetworkInterfaceLoader {
public:
    int readings = 0;
    QCoro::Task<QList<network::SystemInterfaceEntry>> listInterfaces() override
    {
        ++readings;
        co_return QList<network::SystemInterfaceEntry>{{QStringLiteral("eth0"), 2, {QStringLiteral("192.168.7.2")}}};
    }
};

class NoConnectivity : public network::ConnectivitySource {
public:
    void start() override {}
    void stop() override {}
};

TEST(LanShareBindingTest, BuildsTheControllerOnceAndLaterOnlyReadsTheAddressesAgain)
{
    core::ServiceRegistry registry;
    QTemporaryDir dir;
    auto loader = std::make_shared<CountingLoader>();
    registry.put<network::NetworkInterfaceService>(std::make_shared<network::NetworkInterfaceService>(
        await(core::PreferencesStore::load(dir.filePath(QStringLiteral("p.json")))), &english, loader,
        std::make_shared<NoConnectivity>()));
    auto platform = std::make_shared<test::PathPlatform>();
    registry.put<peer_transfer::NativeTransferPlatform>(platform);
    const QString cache = dir.path();
    registry.put<peer_transfer::FolderZip64Builder>(std::make_shared<peer_transfer::FolderZip64Builder>(
        platform, std::make_shared<test::BufferReader>(), &english, [cache] { return cache; }));
    registry.put<peer_transfer::NativeFilePicker>(std::make_shared<FakeFilePicker>());
    registry.put<history::TransferHistoryRepository>(std::make_shared<FakeTransferHistoryRepository>());

    LanShareBinding::dependencies(registry, QStringLiteral("/lan-share"));
    const std::shared_ptr<LanShareController> controller = registry.find<LanShareController>();
    ASSERT_TRUE(controller);
    // Registered and started: it follows the server and has read the addresses.
    ASSERT_TRUE(spinUntil([&] { return controller->selectedAddress() == QStringLiteral("192.168.7.2"); }));
    ASSERT_TRUE(spinUntil([&] { return !controller->isLoadingAddresses(); }));
    const int readings = loader->readings;

    LanShareBinding::dependencies(registry, QStringLiteral("/lan-share"));
    EXPECT_EQ(registry.find<LanShareController>(), controller);
    EXPECT_TRUE(spinUntil([&] { return loader->readings > readings; }));
    // Leaving the page keeps it: it is not bound to the route.
    await(registry.releaseRoute(QStringLiteral("/lan-share")));
    EXPECT_EQ(registry.find<LanShareController>(), controller);
    EXPECT_FALSE(controller->isClosed());
    await(controller->close());
}

} // namespace
