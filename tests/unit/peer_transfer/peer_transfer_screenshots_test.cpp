// Pictures of the device-transfer page, its dialogs and the Quick Text panel, wide and narrow,
// in both languages, written to <build>/screenshots/ for people to look at. Nothing is compared
// pixel by pixel; each picture must only come out at the window's size and not be blank.
#include "peer_transfer_view_fixture.h"
#include "support/keyboard_walk.h"

#include <QDir>
#include <QImage>
#include <QSet>

using namespace wendro;
using namespace wendro::peer_transfer;
using namespace wendro::test;

namespace {

// One language and window size. The language goes both to the stored preference and into the file
// names; the sides are in logical pixels.
struct Shot {
    const char *language;
    int width;
    int height;
};

class PeerTransferScreenshots : public ::testing::TestWithParam<Shot>, public PeerTransferViewFixture {
protected:
    void TearDown() override { stop(); }

    // Takes the picture of the page as it stands, writes it, and then has the page checked. An
    // assertion that fails here ends this helper but not the test, which goes on to its next
    // state.
    void save(const QString &state)
    {
        drainEvents();
        const QImage image = view().grabWindow();
        // A grabbed image is in device pixels: at a ratio of 2 the 420 by 860 window must give 840
        // by 1720.
        ASSERT_EQ(image.size(), QSize(GetParam().width, GetParam().height) * view().devicePixelRatio());
        // A sample of every seventh pixel both ways is enough to tell a drawn page from a blank
        // one: 1280 by 800 at ratio 1 gives 183 columns by 115 rows, which must hold more than ten
        // colours.
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); y += 7)
            for (int x = 0; x < image.width(); x += 7)
                colours.insert(image.pixel(x, y));
        EXPECT_GT(colours.size(), 10) << state.toStdString();
        const QString dir = qEnvironmentVariable("WENDRO_SCREENSHOT_DIR", QDir::currentPath() + QStringLiteral("/screenshots"));
        QDir().mkpath(dir);
        const QString name = QStringLiteral("%1/peer-transfer-%2-%3-%4x%5.png")
                                 .arg(dir, state, QString::fromLatin1(GetParam().language))
                                 .arg(GetParam().width)
                                 .arg(GetParam().height);
        ASSERT_TRUE(image.save(name));
        // Both checks come after the picture is on disk, so nothing they do to the page shows in
        // it. Their label is the part of the path after the last slash, such as
        // peer-transfer-empty-en-1280x800.png.
        expectSoundPage(view(), name.section(QLatin1Char('/'), -1));
        expectKeyboardWalk(view(), name.section(QLatin1Char('/'), -1));
    }

    void devices()
    {
        listPeers({nearbyPeer(QStringLiteral("a1"), QStringLiteral("Beta 的 MacBook Pro")),
                   nearbyPeer(QStringLiteral("a2"), QStringLiteral("Office PC"), PeerAvailability::ready,
                              PeerTrustStatus::newDevice, PeerPlatform::windows),
                   nearbyPeer(QStringLiteral("a3"), QStringLiteral("Pixel 8"), PeerAvailability::ready,
                              PeerTrustStatus::sameNameNew, PeerPlatform::android),
                   nearbyPeer(QStringLiteral("a4"), QStringLiteral("iPhone"), PeerAvailability::busy,
                              PeerTrustStatus::known, PeerPlatform::ios)});
    }
};

// One page goes through all four states, each built on the one before: the devices listed for the
// file picture are still there when the folders are chosen.
TEST_P(PeerTransferScreenshots, PageStates)
{
    lifecycle->setName(QStringLiteral("Studio Workstation"), true);
    start(QString::fromLatin1(GetParam().language), {GetParam().width, GetParam().height});
    save(QStringLiteral("empty"));
    devices();
    // A name of 147 characters, so that the picture shows how a long one is cut.
    select(plainFile(QString(120, QLatin1Char('x')) + QStringLiteral("-quarterly-report-final.pdf"), 48'200'000,
                     QStringLiteral("application/pdf")));
    save(QStringLiteral("file"));
    select(folderOf(QStringLiteral("Holiday photos"), 12, 3));
    // Twelve files are few enough to be listed, but the list starts collapsed and has to be opened
    // for the picture.
    click(QStringLiteral("view-folder-contents"));
    save(QStringLiteral("folder"));
    select(folderOf(QStringLiteral("Archive"), 420, 9));
    TransferSnapshot failed = stageSnapshot(PeerTransferStage::failed);
    failed.failure = TransferFailure{QStringLiteral("network_changed"), true, QStringLiteral("raw")};
    snapshot(failed);
    save(QStringLiteral("failure"));
}

TEST_P(PeerTransferScreenshots, DialogStates)
{
    start(QString::fromLatin1(GetParam().language), {GetParam().width, GetParam().height});
    devices();
    select(plainFile(QStringLiteral("holiday-video.mov"), 1'250'000'000, QStringLiteral("video/quicktime")));
    // With the offer held at its gate the stage stays at connecting for as long as the picture
    // takes.
    presence->offerGate.close();
    click(QStringLiteral("nearby-peer-a1"));
    EXPECT_TRUE(spinUntil([&] { return controller->stage() == PeerTransferStage::connecting; }, 3000)) << "the awaited state never came";
    save(QStringLiteral("dialog-connecting"));
    presence->offerGate.open();
    TransferSnapshot moving = stageSnapshot(PeerTransferStage::transferring, 431'000'000, 1'250'000'000);
    moving.currentFile = QStringLiteral("holiday-video.mov");
    moving.totalFiles = 1;
    snapshot(moving);
    save(QStringLiteral("dialog-transferring"));
    TransferSnapshot done = stageSnapshot(PeerTransferStage::completed, 1'250'000'000, 1'250'000'000);
    done.sourceBlake3 = done.targetBlake3 = QStringLiteral("ab");
    snapshot(done);
    save(QStringLiteral("dialog-completed"));
    click(QStringLiteral("close-transfer-dialog"));
    // The first content went with its offer, so the failing send needs content of its own.
    select(plainFile(QStringLiteral("notes.txt"), 900, QStringLiteral("text/plain")));
    presence->offerError = std::make_exception_ptr(platformError(QStringLiteral("network_changed"), true));
    click(QStringLiteral("nearby-peer-a1"));
    EXPECT_TRUE(spinUntil([&] { return controller->stage() == PeerTransferStage::failed; }, 3000)) << "the awaited state never came";
    save(QStringLiteral("dialog-failed"));
    click(QStringLiteral("close-transfer-dialog"));
}

TEST_P(PeerTransferScreenshots, DeviceNameDialog)
{
    lifecycle->setName(QStringLiteral("Studio"), true);
    start(QString::fromLatin1(GetParam().language), {GetParam().width, GetParam().height});
    click(QStringLiteral("edit-device-alias"));
    // Skipping returns from the test here, so the field below is not looked up where the dialog
    // did not open.
    if (!shows(QStringLiteral("device-alias-input")))
        GTEST_SKIP() << "this size has no way to edit the name";
    find(QStringLiteral("device-alias-input"))->setProperty("text", QString());
    click(QStringLiteral("save-device-alias"));
    save(QStringLiteral("name-dialog"));
}

TEST_P(PeerTransferScreenshots, QuickTextPanel)
{
    device_groups::DeviceGroup family;
    family.id = QStringLiteral("g");
    family.name = QStringLiteral("Family");
    family.memberCount = 3;
    // Set before the start, so that the controller finds the group whenever it first asks.
    groups->groups = {family};
    // The panel gets a height of its own, the same in all cases, so the file name below carries
    // the language and the width alone; these already differ between the four cases.
    start(QString::fromLatin1(GetParam().language), {GetParam().width, 420}, kQuickTextUrl);
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"))});
    find(QStringLiteral("quick-text-input"))->setProperty("text", QStringLiteral("https://example.test/verify?code=493021\nSee you at 6"));
    drainEvents();
    const QImage image = view().grabWindow();
    const QString dir = qEnvironmentVariable("WENDRO_SCREENSHOT_DIR", QDir::currentPath() + QStringLiteral("/screenshots"));
    QDir().mkpath(dir);
    ASSERT_TRUE(image.save(QStringLiteral("%1/quick-text-panel-%2-%3.png").arg(dir, QString::fromLatin1(GetParam().language)).arg(GetParam().width)));
    expectSoundPage(view(), QStringLiteral("quick-text-panel"));
    expectKeyboardWalk(view(), QStringLiteral("quick-text-panel"));
}

INSTANTIATE_TEST_SUITE_P(Sizes, PeerTransferScreenshots,
                         ::testing::Values(Shot{"en", 1280, 800}, Shot{"zh", 1280, 800}, Shot{"en", 420, 860},
                                           Shot{"zh", 420, 860}),
                         [](const auto &info) {
                             // Language and width are enough to keep the names apart, from en_1280
                             // to zh_420, since each width comes with one height.
                             return std::string(info.param.language) + "_" + std::to_string(info.param.width);
                         });

} // namespace
