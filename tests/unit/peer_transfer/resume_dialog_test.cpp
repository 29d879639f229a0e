// The resume prompt as the whole application shows it: over the current page, in both languages
// at a wide and a narrow size, answered only by its buttons. Pictures go to screenshots/.
#include "../shell/shell_view_fixture.h"
#include "support/keyboard_walk.h"

#include "modules/peer_transfer/services/navigator_dialog_host.h"
#include "modules/peer_transfer/services/resumable/resumable_transfer_presenter.h"

#include <QDir>
#include <QImage>

#include <algorithm>

using namespace wendro;
using namespace wendro::peer_transfer;

namespace {

ResumableTransferTask taskOf(bool folder, std::int64_t size, std::int64_t transferred, QString name)
{
    ResumableTransferTask task;
    task.transferId = QString(32, QLatin1Char('a'));
    task.direction = ResumableTransferDirection::outgoing;
    task.peerDeviceId = QString(64, QLatin1Char('d'));
    task.peerDisplayName = QStringLiteral("Stored name");
    task.fileName = std::move(name);
    task.sizeBytes = size;
    task.isFolder = folder;
    task.fileCount = folder ? 12 : 1;
    task.directoryCount = folder ? 3 : 0;
    task.transferredBytes = transferred;
    return task;
}

NearbyPeer deskPeer()
{
    NearbyPeer peer;
    peer.deviceId = QString(64, QLatin1Char('d'));
    peer.displayName = QStringLiteral("Desk <b>PC</b>");
    return peer;
}

struct DialogCase {
    const char *name;
    const char *language;
    int width;
    int height;
    bool folder;
    std::int64_t size;
    std::int64_t transferred;
    const char *kind;
    const char *sent; // empty: no progress line
    const char *reconnected;
    const char *continueLabel;
};

class ResumeDialog : public ::testing::TestWithParam<DialogCase>, public test::ShellViewFixture {
protected:
    void TearDown() override { stop(); }

    QQuickItem *inDialog(const QString &name) { return find(name, view().contentItem()); }

    std::shared_ptr<ResumableTransferPresenter> presenter()
    {
        return core::ServiceRegistry::global().get<ResumableTransferPresenter>();
    }

    static QString outputDir()
    {
        const QString dir = qEnvironmentVariable("WENDRO_SCREENSHOT_DIR", QDir::currentPath() + QStringLiteral("/screenshots"));
        QDir().mkpath(dir);
        return dir;
    }
};

TEST_P(ResumeDialog, ShowsTheTaskAndAnswersOnlyThroughItsButtons)
{
    const DialogCase &c = GetParam();
    start(QString::fromLatin1(c.language), {c.width, c.height});
    const QString longName = QStringLiteral("A very long name of a holiday video that goes on and on and on, ").repeated(4)
                             + QStringLiteral("<i>end</i>.mkv");
    std::optional<ResumableTransferDecision> decision;
    auto show = [](std::shared_ptr<ResumableTransferPresenter> p, ResumableTransferTask task,
                   std::optional<ResumableTransferDecision> &out) -> QCoro::Task<void> {
        out = co_await p->showInterruptedTask(deskPeer(), std::move(task));
    };
    QCoro::Task<void> asking = show(presenter(), taskOf(c.folder, c.size, c.transferred, longName), decision);
    settle();

    QQuickItem *dialog = inDialog(QStringLiteral("resume-transfer-dialog"));
    ASSERT_NE(inDialog(QStringLiteral("resume-transfer-continue")), nullptr);
    EXPECT_EQ(text(inDialog(QStringLiteral("resume-transfer-peer"))), QString::fromUtf8(c.reconnected));
    // The whole name, markup and all, as plain text; shown cut in the middle, its extension in sight.
    QQuickItem *fileName = inDialog(QStringLiteral("resume-transfer-file-name"));
    EXPECT_EQ(fileName->property("wholeName").toString(), longName) << "shown as plain text";
    EXPECT_EQ(fileName->property("textFormat").toInt(), int(Qt::PlainText));
    EXPECT_TRUE(text(fileName).endsWith(QLatin1String("<i>end</i>.mkv"))) << text(fileName).toStdString();
    EXPECT_TRUE(text(fileName).contains(QChar(0x2026))) << text(fileName).toStdString();
    EXPECT_EQ(text(inDialog(QStringLiteral("resume-transfer-summary"))), QString::fromUtf8(c.kind));
    EXPECT_EQ(inDialog(QStringLiteral("resume-transfer-kind-icon"))->property("name").toString(),
              QLatin1String(c.folder ? "folder" : "insert_drive_file"));
    const bool progress = c.sent[0] != '\0';
    EXPECT_EQ(inDialog(QStringLiteral("resume-transfer-progress"))->isVisible(), progress);
    EXPECT_EQ(inDialog(QStringLiteral("resume-transfer-sent"))->isVisible(), progress);
    if (progress)
        EXPECT_EQ(text(inDialog(QStringLiteral("resume-transfer-sent"))), QString::fromUtf8(c.sent));
    EXPECT_EQ(text(inDialog(QStringLiteral("resume-transfer-continue"))), QString::fromUtf8(c.continueLabel));
    // Within the window, at most 440 wide for its content.
    QQuickItem *content = inDialog(QStringLiteral("resume-transfer-retention"));
    EXPECT_LE(content->width(), 440.0);
    const QRectF box = inDialog(QStringLiteral("resume-transfer-continue"))->mapRectToScene(
        QRectF(0, 0, inDialog(QStringLiteral("resume-transfer-continue"))->width(), 1));
    EXPECT_GE(box.left(), 0.0);
    EXPECT_LE(box.right(), double(c.width));

    const QImage image = view().grabWindow();
    ASSERT_TRUE(image.save(outputDir() + QStringLiteral("/resume-dialog-%1.png").arg(QString::fromLatin1(c.name))));
    test::expectSoundPage(view(), QStringLiteral("resume-dialog-%1").arg(QString::fromLatin1(c.name)));
    test::expectKeyboardWalk(view(), QStringLiteral("resume-dialog-%1").arg(QString::fromLatin1(c.name)));

    // Neither Escape nor a tap outside closes it.
    QTest::keyClick(&view(), Qt::Key_Escape);
    QTest::mouseClick(&view(), Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
    settle();
    EXPECT_FALSE(decision.has_value());
    EXPECT_EQ(inDialog(QStringLiteral("resume-transfer-dialog")), dialog);
    EXPECT_TRUE(inDialog(QStringLiteral("resume-transfer-continue"))->isVisible());

    click(inDialog(QStringLiteral("resume-transfer-continue")));
    ASSERT_TRUE(test::spinUntil([&] { return decision.has_value(); }));
    EXPECT_EQ(*decision, ResumableTransferDecision::continueTransfer);
    test::await(std::move(asking));
    ASSERT_TRUE(test::spinUntil([&] { return !inDialog(QStringLiteral("resume-transfer-continue")); }));
}

INSTANTIATE_TEST_SUITE_P(
    Languages, ResumeDialog,
    ::testing::Values(
        DialogCase{"en-wide-file", "en", 1280, 800, false, 2'500'000'000, 1'000'000'000, "File · 2.50 GB",
                   "Sent 1.00 GB. The file will be checked for changes before resuming.", "Desk <b>PC</b> reconnected",
                   "Resume Sending"},
        DialogCase{"zh-narrow-folder", "zh", 390, 760, true, 0, 0, "文件夹 · 0 B", "", "Desk <b>PC</b> 已重新连接", "继续发送"},
        DialogCase{"zh-wide-file", "zh", 1280, 800, false, 5000, 2500, "文件 · 5.0 KB", "已发送 2.5 KB，继续前会确认文件未发生变化",
                   "Desk <b>PC</b> 已重新连接", "继续发送"},
        DialogCase{"en-narrow-folder", "en", 390, 760, true, 1200, 0, "Folder · 1.2 KB", "", "Desk <b>PC</b> reconnected",
                   "Resume Sending"}),
    [](const ::testing::TestParamInfo<DialogCase> &info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

class ResumeDialogChoices : public ::testing::Test, public test::ShellViewFixture {
protected:
    void TearDown() override { stop(); }
    QQuickItem *inDialog(const QString &name) { return find(name, view().contentItem()); }
};

TEST_F(ResumeDialogChoices, EachButtonGivesItsDecisionAndAnotherDialogMeansLater)
{
    start(QStringLiteral("en"), {1280, 800});
    auto presenter = core::ServiceRegistry::global().get<ResumableTransferPresenter>();
    auto ask = [&](const char *button) {
        std::optional<ResumableTransferDecision> decision;
        auto show = [](std::shared_ptr<ResumableTransferPresenter> p,
                       std::optional<ResumableTransferDecision> &out) -> QCoro::Task<void> {
            out = co_await p->showInterruptedTask(deskPeer(), taskOf(false, 10, 5, QStringLiteral("a.txt")));
        };
        QCoro::Task<void> asking = show(presenter, decision);
        settle();
        click(inDialog(QString::fromLatin1(button)));
        EXPECT_TRUE(test::spinUntil([&] { return decision.has_value(); })) << button;
        test::await(std::move(asking));
        return decision;
    };
    EXPECT_EQ(ask("resume-transfer-delete"), ResumableTransferDecision::deleteTask);
    EXPECT_EQ(ask("resume-transfer-later"), ResumableTransferDecision::later);
    EXPECT_EQ(ask("resume-transfer-continue"), ResumableTransferDecision::continueTransfer);

    // While a dialog of the navigation layer is open (here a first prompt), a second prompt is
    // answered later at once and shows nothing.
    auto dialogs = core::ServiceRegistry::global().get<NavigatorDialogHost>();
    std::optional<ResumableTransferDecision> first;
    auto show = [](std::shared_ptr<ResumableTransferPresenter> p,
                   std::optional<ResumableTransferDecision> &out) -> QCoro::Task<void> {
        out = co_await p->showInterruptedTask(deskPeer(), taskOf(false, 10, 5, QStringLiteral("first")));
    };
    QCoro::Task<void> asking = show(presenter, first);
    settle();
    EXPECT_EQ(dialogs->openDialogCount(), 1);
    EXPECT_EQ(test::await(presenter->showInterruptedTask(deskPeer(), taskOf(false, 1, 0, QStringLiteral("second")))),
              ResumableTransferDecision::later);
    EXPECT_EQ(dialogs->openDialogCount(), 1);
    EXPECT_EQ(text(inDialog(QStringLiteral("resume-transfer-file-name"))), QStringLiteral("first"));
    click(inDialog(QStringLiteral("resume-transfer-later")));
    test::await(std::move(asking));
    EXPECT_EQ(first, ResumableTransferDecision::later);
    EXPECT_FALSE(dialogs->hasOpenDialog());
}

} // namespace
