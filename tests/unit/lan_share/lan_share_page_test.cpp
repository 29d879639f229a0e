// The link-sharing page over a real controller and a real share server on loopback: every
// panel in both languages at a wide and a narrow size (pictures in <build>/screenshots/), the QR
// code read back by zbarimg from the window, a real download by curl shown in the list, and the
// page's own formatting of the countdown.
#include "../shell/shell_view_fixture.h"
#include "support/keyboard_walk.h"
#include "support/middle_cut_check.h"
#include "lan_share_controller_fakes.h"

#include "infrastructure/history_store/transfer_history_repository.h"
#include "l10n/app_l10n.h"
#include "infrastructure/transfer/native_file_picker.h"
#include "modules/lan_share/controllers/lan_share_controller.h"
#include "modules/lan_share/services/file_lan_share_readable_source.h"
#include "modules/lan_share/services/lan_network_address_repository.h"
#include "modules/lan_share/services/lan_share_server.h"
#include "modules/lan_share/services/lan_share_source_repository.h"
#include "modules/lan_share/controllers/lan_share_page_format.h"
#include "modules/lan_share/widgets/qr_code_item.h"
#include "shell/app_navigator.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtQuickTest/quicktest.h>


using namespace wendro;
using namespace wendro::lan_share;
using peer_transfer::TransferFile;
using peer_transfer::TransferFolderFile;
using peer_transfer::TransferSourceKind;

namespace {

// zbarimg's reading of a picture: the text of every symbol found, one per line.
QString decodeQr(const QImage &image, const QString &folder)
{
    const QString path = folder + QStringLiteral("/qr.png");
    EXPECT_TRUE(image.save(path));
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    EXPECT_TRUE(zbar.waitForFinished(30000));
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

bool haveTool(const char *name)
{
    return !QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty();
}

// Serves one file where it lies; a preparation can be held at half way.
class ServedFile : public LanShareSourceRepository {
public:
    explicit ServedFile(QString path) : _path(std::move(path)) {}
    bool hold = false;

    QCoro::Task<PreparedLanShareSource> prepare(TransferFile file, CancelCheck isCancelled, Progress onProgress) override
    {
        // In the language shown, as the real repository reports it.
        onProgress(0.125, l10n::appL10n().lanSharePrepVerifyingFile());
        while (hold && !isCancelled())
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (isCancelled())
            throw LanSharePreparationCancelled();
        PreparedLanShareSource prepared;
        prepared.source = file;
        prepared.downloadName = file.displayName;
        prepared.sizeBytes = QFileInfo(_path).size();
        prepared.sha256 = QString(64, QLatin1Char('a'));
        co_return prepared;
    }
    QCoro::Task<std::shared_ptr<LanShareReadableSource>> resolveDownloadSource(PreparedLanShareSource) override
    {
        co_return std::make_shared<FileLanShareReadableSource>(_path);
    }
    QCoro::Task<void> disposePrepared(PreparedLanShareSource, bool) override { co_return; }
    QCoro::Task<void> releaseSourceToken(TransferFile) override { co_return; }

private:
    QString _path;
};

struct PageCase {
    const char *language;
    int width;
    int height;
};

class LanSharePage : public ::testing::TestWithParam<PageCase>, public test::ShellViewFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        _served = _dir.filePath(QStringLiteral("report.pdf"));
        QFile file(_served);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(300 * 1024, 'w'));
        file.close();

        const PageCase &c = GetParam();
        start(QString::fromLatin1(c.language), {c.width, c.height});
        picker = std::make_shared<test::FakeFilePicker>();
        addresses = std::make_shared<test::FakeAddresses>();
        addresses->list = {{QStringLiteral("127.0.0.1"), QStringLiteral("lo"), false},
                           {QStringLiteral("192.168.31.20"), QStringLiteral("enp3s0"), true}};
        sources = std::make_shared<ServedFile>(_served);
        auto server = std::make_shared<LanShareServer>(sources, [](bool) {});
        LanShareController::Options options;
        options.copyText = [this](const QString &text) { copied = text; };
        options.notify = [](const QString &, const QString &) {};
        controller = core::ServiceRegistry::global().put<LanShareController>(std::make_shared<LanShareController>(
            picker, std::make_shared<test::FakeTransferHistoryRepository>(), addresses, server, sources, std::move(options)));
        shell::AppNavigator::instance().offAllNamed(QStringLiteral("/lan-share"));
        settle();
        ASSERT_TRUE(test::spinUntil([&] { return !controller->isLoadingAddresses(); }));
        settle();
    }

    void TearDown() override
    {
        if (controller)
            test::await(controller->close());
        controller.reset();
        stop();
    }

    QString shotName(const char *state) const
    {
        const PageCase &c = GetParam();
        return QStringLiteral("lan-share-%1-%2-%3x%4.png")
            .arg(QString::fromLatin1(state), QString::fromLatin1(c.language))
            .arg(c.width)
            .arg(c.height);
    }

    // Writes the whole page, scrolled to its top, for people to look at.
    void shoot(const char *state)
    {
        settle();
        if (auto *scroll = find(QStringLiteral("pageScroll")))
            scroll->setProperty("contentY", 0);
        settle();
        const QString folder = qEnvironmentVariable("WENDRO_SCREENSHOT_DIR", QDir::currentPath() + QStringLiteral("/screenshots"));
        QDir().mkpath(folder);
        ASSERT_TRUE(view().grabWindow().save(folder + QLatin1Char('/') + shotName(state)));
        test::expectSoundPage(view(), shotName(state));
        test::expectKeyboardWalk(view(), shotName(state));
    }

    void pick(const QString &name, bool folder = false)
    {
        TransferFile file;
        file.displayName = name;
        file.sourceToken = QStringLiteral("token-") + name;
        file.sizeBytes = 300 * 1024;
        if (folder) {
            file.kind = TransferSourceKind::folder;
            file.files = {TransferFolderFile{QStringLiteral("a.txt"), 1, 0, QString()}};
        }
        picker->answer(file);
        click(find(folder ? QStringLiteral("lan-share-select-folder") : QStringLiteral("lan-share-select-file")));
        ASSERT_TRUE(test::spinUntil([&] { return controller->selectedSource().has_value() && !controller->isPicking(); }));
        settle();
    }

    void startLink()
    {
        auto *start = find(QStringLiteral("lan-share-start"));
        ASSERT_TRUE(start->isEnabled());
        click(start);
        ASSERT_TRUE(test::spinUntil([&] { return controller->isActive(); }));
        settle();
    }

    QString text(const char *name) { return find(QString::fromLatin1(name))->property("text").toString(); }
    bool english() const { return QString::fromLatin1(GetParam().language) == QStringLiteral("en"); }

    std::shared_ptr<test::FakeFilePicker> picker;
    std::shared_ptr<test::FakeAddresses> addresses;
    std::shared_ptr<ServedFile> sources;
    std::shared_ptr<LanShareController> controller;
    QString copied;
    QTemporaryDir _dir;
    QString _served;
};

} // namespace

TEST_P(LanSharePage, SetupPreparingAndActiveFollowTheController)
{
    // Setup: nothing picked, the first address chosen, the start refused until a source is there.
    ASSERT_NE(find(QStringLiteral("lan-share-setup")), nullptr);
    EXPECT_TRUE(find(QStringLiteral("lan-share-setup"))->isVisible());
    EXPECT_FALSE(find(QStringLiteral("lan-share-start"))->isEnabled());
    EXPECT_EQ(find(QStringLiteral("lan-share-address"))->property("displayText").toString(), QStringLiteral("lo · 127.0.0.1"));
    // 127.0.0.1 is not a private address: the VPN warning shows.
    EXPECT_EQ(text("lan-share-address-hint-text"),
              english() ? QStringLiteral("The selected address may belong to a VPN or virtual interface. Make sure the "
                                         "receiving device can reach it.")
                        : QStringLiteral("所选地址可能来自 VPN 或虚拟网卡，请确认接收设备能够访问。"));
    shoot("empty");

    // A folder of one file, with markup in its name shown as it is.
    pick(QStringLiteral("<b>Photos</b>"), true);
    EXPECT_EQ(text("lan-share-selected-name"), QStringLiteral("<b>Photos</b>"));
    EXPECT_EQ(find(QStringLiteral("lan-share-selected-name"))->property("textFormat").toInt(), int(Qt::PlainText));
    EXPECT_EQ(text("lan-share-selected-size"), english() ? QStringLiteral("307.2 KB · 1 file") : QStringLiteral("307.2 KB · 1 个文件"));
    shoot("folder-selected");
    click(find(QStringLiteral("lan-share-remove-source")));
    ASSERT_TRUE(test::spinUntil([&] { return !controller->selectedSource().has_value(); }));

    // Preparing: the step text, 0.125 shown as 13 %, Cancel back to the setup with the source kept.
    pick(QStringLiteral("report.pdf"));
    sources->hold = true;
    click(find(QStringLiteral("lan-share-start")));
    ASSERT_TRUE(test::spinUntil([&] { return controller->isPreparing(); }));
    settle();
    EXPECT_TRUE(find(QStringLiteral("lan-share-preparing"))->isVisible());
    EXPECT_FALSE(find(QStringLiteral("lan-share-setup"))->isVisible());
    EXPECT_EQ(text("lan-share-preparation-percent"), QStringLiteral("13%"));
    shoot("preparing");
    click(find(QStringLiteral("lan-share-cancel-preparation")));
    ASSERT_TRUE(test::spinUntil([&] { return controller->stage() == LanShareStage::idle; }));
    EXPECT_TRUE(controller->selectedSource().has_value());
    sources->hold = false;
    settle();

    // Active: the link's text, its details and a countdown that starts at 29:59 at most.
    startLink();
    EXPECT_TRUE(find(QStringLiteral("lan-share-active"))->isVisible());
    const QString url = controller->session()->url;
    ASSERT_TRUE(url.startsWith(QStringLiteral("http://127.0.0.1:")));
    EXPECT_EQ(text("lan-share-url"), url);
    EXPECT_EQ(text("lan-share-detail-file"), QStringLiteral("report.pdf"));
    EXPECT_EQ(text("lan-share-detail-size"), QStringLiteral("307.2 KB"));
    EXPECT_TRUE(text("lan-share-countdown") == QStringLiteral("29:59") || text("lan-share-countdown") == QStringLiteral("30:00"))
        << text("lan-share-countdown").toStdString();
    EXPECT_EQ(text("lan-share-local-network"), english() ? QStringLiteral("Local network · 127.0.0.1") : QStringLiteral("局域网 · 127.0.0.1"));
    EXPECT_FALSE(find(QStringLiteral("lan-share-downloads"))->isVisible());
    // The countdown and the link's state reach assistive technology by their texts.
    for (const char *name : {"lan-share-countdown", "lan-share-link-status"}) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(find(QString::fromLatin1(name)));
        ASSERT_NE(accessible, nullptr) << name;
        EXPECT_EQ(accessible->role(), QAccessible::StaticText) << name;
        EXPECT_EQ(accessible->text(QAccessible::Name), text(name)) << name;
    }

    click(find(QStringLiteral("lan-share-copy-link")));
    EXPECT_EQ(copied, url);
    shoot("active");

    // The QR code in the window is the link, as a phone's camera would read it.
    if (haveTool("zbarimg")) {
        auto *qr = find(QStringLiteral("lan-share-qr"));
        const QRectF area = qr->mapRectToScene(QRectF(0, 0, qr->width(), qr->height()));
        const QImage window = view().grabWindow();
        const QImage code = window.copy(area.toAlignedRect().adjusted(-8, -8, 8, 8));
        EXPECT_EQ(decodeQr(code, _dir.path()), url);
    }

    // A download by curl: one entry, named by its user agent, completed, its bytes counted.
    if (haveTool("curl")) {
        QProcess curl;
        curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-o"), _dir.filePath(QStringLiteral("got.pdf")),
                                            QStringLiteral("-A"),
                                            QStringLiteral("Mozilla/5.0 (iPhone) AppleWebKit/605.1.15 CriOS/120.0 Mobile Safari/604.1"),
                                            url});
        ASSERT_TRUE(test::spinUntil([&] { return curl.state() == QProcess::NotRunning; }, 30000));
        EXPECT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().toStdString();
        ASSERT_TRUE(test::spinUntil([&] {
            return !controller->downloads().isEmpty() && controller->downloads().first().status == LanShareDownloadStatus::completed;
        }));
        settle();
        EXPECT_TRUE(find(QStringLiteral("lan-share-downloads"))->isVisible());
        EXPECT_EQ(text("lan-share-download-count"), english() ? QStringLiteral("1 device") : QStringLiteral("1 台设备"));
        EXPECT_EQ(text("lan-share-download-title"), QStringLiteral("Chrome · 127.0.0.1"));
        EXPECT_EQ(text("lan-share-download-status"), english() ? QStringLiteral("Sent") : QStringLiteral("已发送"));
        EXPECT_EQ(text("lan-share-download-bytes"), QStringLiteral("307.2 KB / 307.2 KB"));
        EXPECT_DOUBLE_EQ(find(QStringLiteral("lan-share-download-progress"))->property("value").toDouble(), 1.0);
        shoot("downloaded");
    }

    // Stop: back to the setup panel, the source released and cleared.
    click(find(QStringLiteral("lan-share-stop")));
    ASSERT_TRUE(test::spinUntil([&] { return controller->stage() == LanShareStage::stopped; }));
    settle();
    EXPECT_TRUE(find(QStringLiteral("lan-share-setup"))->isVisible());
    EXPECT_FALSE(controller->selectedSource().has_value());
}

// The countdown's tick and every snapshot change the rows' texts, never the rows themselves:
// rows recreated inside the laid-out panel while it rearranges crashed the window.
TEST_P(LanSharePage, TheActiveLinkUpdatesItsRowsInPlace)
{
    pick(QStringLiteral("report.pdf"));
    startLink();
    const QPointer<QQuickItem> remaining = find(QStringLiteral("lan-share-detail-remaining"));
    ASSERT_NE(remaining, nullptr);
    const QString before = remaining->property("text").toString();
    ASSERT_TRUE(test::spinUntil([&] { return text("lan-share-detail-remaining") != before; }, 5000)) << "no tick";
    EXPECT_EQ(find(QStringLiteral("lan-share-detail-remaining")), remaining.data()) << "the row was recreated";

    if (!haveTool("curl"))
        GTEST_SKIP() << "curl not installed";
    const auto download = [&] {
        QProcess curl;
        curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-o"), _dir.filePath(QStringLiteral("got.pdf")),
                                            controller->session()->url});
        EXPECT_TRUE(test::spinUntil([&] { return curl.state() == QProcess::NotRunning; }, 30000));
        EXPECT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().toStdString();
        EXPECT_TRUE(test::spinUntil([&] {
            return !controller->downloads().isEmpty() && controller->downloads().first().status == LanShareDownloadStatus::completed;
        }));
        settle();
    };
    download();
    const QPointer<QQuickItem> entry = find(QStringLiteral("lan-share-download-0"));
    ASSERT_NE(entry, nullptr);
    // The same device again: its record starts over and completes, through several snapshots.
    QSignalSpy changes(controller.get(), &LanShareController::changed);
    download();
    EXPECT_GT(changes.count(), 0);
    EXPECT_EQ(find(QStringLiteral("lan-share-download-0")), entry.data());
    EXPECT_EQ(text("lan-share-download-status"), english() ? QStringLiteral("Sent") : QStringLiteral("已发送"));
    EXPECT_EQ(find(QStringLiteral("lan-share-download-1")), nullptr);
}

TEST_P(LanSharePage, NoAddressKeepsTheStartDisabled)
{
    addresses->list.clear();
    click(find(QStringLiteral("lan-share-refresh-addresses")));
    ASSERT_TRUE(test::spinUntil([&] { return !controller->isLoadingAddresses() && controller->networkAddresses().isEmpty(); }));
    settle();
    // The controller's no-address notice stands in the banner.
    EXPECT_TRUE(find(QStringLiteral("lan-share-message"))->isVisible());
    pick(QStringLiteral("report.pdf"));
    EXPECT_FALSE(find(QStringLiteral("lan-share-start"))->isEnabled());
    EXPECT_EQ(find(QStringLiteral("lan-share-address"))->property("displayText").toString(), QString());
    EXPECT_EQ(text("lan-share-address-hint-text"),
              english() ? QStringLiteral("The receiving device must be on the same local network as this device.")
                        : QStringLiteral("接收设备需要与本机处于同一局域网。"));
    shoot("no-address");
}

// In the narrow window a file name too long for its two lines keeps its beginning and its
// extension; a short one is shown whole.
TEST_P(LanSharePage, ALongFileNameKeepsItsExtensionInTwoLines)
{
    view().resize(QSize(420, 860));
    // The page's layouts place their items in the next polish pass, and a name is cut once its
    // width is known, which the pass after shows.
    auto laidOut = [&] {
        for (int pass = 0; pass < 2; ++pass) {
            QQuickTest::qWaitForPolish(&view());
            settle();
        }
    };
    laidOut();
    const QString name = QStringLiteral("a-very-long-holiday-photo-name-from-the-trip-to-the-mountains-by-the-lake-in-the-"
                                        "summer-of-2026.tar.gz");
    pick(name);
    laidOut();
    test::expectNameShownInTwoLines(find(QStringLiteral("lan-share-selected-name")), name, true);
    click(find(QStringLiteral("lan-share-remove-source")));
    ASSERT_TRUE(test::spinUntil([&] { return !controller->selectedSource().has_value(); }));
    pick(QStringLiteral("holiday-2026.tar.gz"));
    laidOut();
    test::expectNameShownInTwoLines(find(QStringLiteral("lan-share-selected-name")), QStringLiteral("holiday-2026.tar.gz"), false);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LanSharePage,
                         ::testing::Values(PageCase{"en", 1280, 900}, PageCase{"zh", 1280, 900}, PageCase{"en", 700, 1000},
                                           PageCase{"zh", 700, 1000}),
                         [](const auto &info) {
                             return std::string(info.param.language) + "_" + std::to_string(info.param.width);
                         });

TEST(LanSharePageFormat, CountdownText)
{
    const std::pair<qint64, const char *> cases[] = {
        {0, "00:00"},      {-5, "00:00"},      {59, "00:59"},         {1799, "29:59"},    {3599, "59:59"},
        {3600, "01:00:00"}, {86399, "23:59:59"}, {359999, "99:59:59"}, {360000, "99:59:59"},
    };
    for (const auto &[seconds, expected] : cases)
        EXPECT_EQ(formatShareDuration(seconds), QString::fromLatin1(expected)) << seconds;
}

TEST(QrCode, SmallestVersionAtLevelM)
{
    // Byte-mode capacities at level M: version 1 holds 14 bytes, 2 holds 26, 3 holds 42.
    const std::pair<int, int> cases[] = {{1, 21}, {14, 21}, {15, 25}, {26, 25}, {27, 29}, {42, 29}, {43, 33}};
    for (const auto &[length, modules] : cases)
        EXPECT_EQ(encodeQrCode(QString(length, QLatin1Char('a'))).size, modules) << length;
    EXPECT_EQ(encodeQrCode(QString()).size, 0);
}

TEST(QrCode, ZbarReadsTheRenderedSymbol)
{
    if (!haveTool("zbarimg"))
        GTEST_SKIP() << "zbarimg not installed";
    QTemporaryDir dir;
    const QString url = QStringLiteral("http://192.168.31.20:53127/s/Zq8RkT0vYw3LmN5pXa1BcD7e");
    const QrCodeMatrix matrix = encodeQrCode(url);
    const QImage image = renderQrCode(matrix, 3);
    // A quiet zone of four modules on every side, whole pixels per module.
    EXPECT_EQ(image.width(), (matrix.size + 8) * 3);
    EXPECT_EQ(image.pixelColor(11, 11), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(12, 12), QColor(Qt::black));
    EXPECT_EQ(decodeQr(image, dir.path()), url);
}
