// The incoming-transfer dialog in the complete application root, offscreen: every state of the
// offer and progress views in both languages at a wide and a narrow size, driven through its
// buttons, with pictures in <build>/screenshots/ for people to look at.
#include "../shell/shell_view_fixture.h"
#include "support/announcement_listener.h"
#include "support/keyboard_walk.h"
#include "support/middle_cut_check.h"
#include "incoming_fakes.h"
#include "core/service_registry.h"
#include "modules/peer_transfer/controllers/incoming_transfer_dialog_state.h"
#include "modules/peer_transfer/services/navigator_dialog_host.h"
#include "modules/peer_transfer/services/quick_incoming_transfer_dialog_host.h"

#include <QAccessible>
#include <QSet>
#include <QDir>
#include <QFont>
#include <QImage>
#include <QTest>
#include <QtQuickTest/quicktest.h>

using namespace wendro;
using namespace wendro::test;

namespace {

// One run's settings. The language picks both the interface texts and the half of each tr() pair
// that is expected; width and height are the window's size, the limits the dialog must keep
// within, and part of every picture's file name.
struct Size {
    const char *language;
    int width;
    int height;
};

// The presentation's actions, held open or failing as a case needs.
struct FakeActions {
    // Closed before a press, it holds accept() after the call was counted, so a test can look at
    // the connecting view and then let the answer through. rejectGate does the same for reject().
    Gate acceptGate;
    // Must hold a value whenever accept() gets as far as its answer, since it is dereferenced
    // there without a check. It is ignored while acceptError is set.
    std::optional<IncomingAcceptanceResult> acceptResult = IncomingAcceptanceResult::accepted;
    // Read only after the gate has let the call through, so a test may set it while an acceptance
    // is already waiting.
    std::exception_ptr acceptError;
    Gate rejectGate;
    // The three counts rise as soon as an action is called, before any gate, and are not reset
    // between dialogs of one test. A test that opens several dialogs reads their sum.
    int accepts = 0;
    int rejects = 0;
    int cancels = 0;
    // Answers for the folder picker, used from the front. With one entry queued, the first press
    // gets that folder and the second gets nullopt, which stands for a cancelled picker.
    std::deque<std::optional<ReceiveDestination>> picks;
    // Every presentation made in a test subscribes to this one stream, so snapshot() needs no word
    // of which dialog is open.
    HandStream<TransferSnapshot> snapshots;
};

// Runs the real dialog host against faked actions. A test builds a presentation, open() shows it,
// press() or key() works its controls, snapshot() feeds it engine states, and shot() checks and
// pictures the result. closedSeen then tells that showDialog() has finished.
class IncomingDialogTest : public ::testing::TestWithParam<Size>, public ShellViewFixture {
protected:
    // start() comes first because the host is built on the NavigatorDialogHost taken from the
    // global registry, which the started root has to have put there.
    void SetUp() override
    {
        start(QString::fromLatin1(GetParam().language), {GetParam().width, GetParam().height});
        // The window's own navigation-layer dialogs, as the root attached them.
        host = std::make_unique<QuickIncomingTransferDialogHost>(
            core::ServiceRegistry::global().get<NavigatorDialogHost>());
    }
    // Undoes SetUp in reverse: the dialog ends, then the host goes, then the application root. A
    // test may therefore finish with its dialog still open. The wait matters because the coroutine
    // started by open() writes to closedSeen through a plain pointer, which must still be valid
    // then.
    void TearDown() override
    {
        host->closeDialog();
        EXPECT_TRUE(spinUntil([&] { return !host->isDialogOpen(); })) << "the awaited state never came";
        host.reset();
        stop();
    }

    // Any language other than "zh" counts as English, so a third language in the parameter list
    // would be checked against the English texts.
    bool zh() const { return QString::fromLatin1(GetParam().language) == QStringLiteral("zh"); }
    // Gives the text expected in this run's language, from two UTF-8 literals. It holds the
    // wording itself and does not ask the application's translations, so a changed wording has to
    // be changed here as well.
    QString tr(const char *zhText, const char *enText) const
    {
        return zh() ? QString::fromUtf8(zhText) : QString::fromUtf8(enText);
    }

    // Builds what the host shows, with each action tied to the fakes. The caller may still change
    // the result before open(), as the resumed cases do with resumed and heldBytes.
    std::shared_ptr<IncomingTransferPresentation> presentation(IncomingTransferOffer offer,
                                                               std::optional<ReceiveDestination> destination)
    {
        auto p = std::make_shared<IncomingTransferPresentation>();
        p->offer = std::move(offer);
        p->destination = std::move(destination);
        // The actions keep the plain address of the fixture's fakes. A call held at a gate reads
        // this pointer from its closure again when it goes on, so the fixture and the presentation
        // must both outlive it.
        FakeActions *a = &actions;
        p->accept = [a]() -> QCoro::Task<IncomingAcceptanceResult> {
            ++a->accepts;
            // The count above is taken before this wait and the outcome is chosen after it. A held
            // acceptance is thus already counted, while its error or result can still be set.
            co_await a->acceptGate.pass();
            if (a->acceptError)
                std::rethrow_exception(a->acceptError);
            co_return *a->acceptResult;
        };
        p->reject = [a]() -> QCoro::Task<void> {
            ++a->rejects;
            co_await a->rejectGate.pass();
        };
        p->changeLocation = [a]() -> QCoro::Task<std::optional<ReceiveDestination>> {
            std::optional<ReceiveDestination> answer;
            // An empty queue leaves the answer as nullopt, the cancelled picker, so tests that
            // never queue a folder need no setup.
            if (!a->picks.empty()) {
                answer = a->picks.front();
                a->picks.pop_front();
            }
            co_return answer;
        };
        p->snapshots = std::make_shared<core::Subscription<TransferSnapshot>>(actions.snapshots.subscribe());
        p->cancelTransfer = [a]() -> QCoro::Task<void> {
            // Only counts the call. No cancelled snapshot follows by itself; a test pushes one
            // when it wants the receive to end.
            ++a->cancels;
            co_return;
        };
        return p;
    }

    // Shows the dialog and returns once it is fully open, while showDialog() stays pending in a
    // detached coroutine. A failed wait ends only this helper, not the calling test, as with every
    // ASSERT inside a helper.
    void open(std::shared_ptr<IncomingTransferPresentation> p)
    {
        closedSeen = false;
        // The lambda takes its values as parameters, not captures: parameters are copied into the
        // coroutine's frame, while captures would go with the temporary lambda at the first
        // suspension. The last pointer lets the code after the co_await report that the dialog has
        // ended.
        core::runDetached(
            [](QuickIncomingTransferDialogHost *host, std::shared_ptr<IncomingTransferPresentation> p, bool *closed) -> QCoro::Task<void> {
                co_await host->showDialog(std::move(p));
                *closed = true;
            }(host.get(), std::move(p), &closedSeen),
            QStringLiteral("test"));
        // A popup's opened turns true only when its opening transition is over, so positions and
        // pictures taken after this are not those of a moving dialog.
        ASSERT_TRUE(spinUntil([&] { return host->dialog() && host->dialog()->property("opened").toBool(); }));
        settle();
    }

    // Valid only while a dialog is open, as host->dialog() is dereferenced without a check.
    QQuickItem *dialogItem() { return qvariant_cast<QQuickItem *>(host->dialog()->property("contentItem")); }
    // Reaches the object behind the view, for values that the texts round off and for actions
    // whose buttons are hidden.
    IncomingTransferDialogState *state()
    {
        return qvariant_cast<IncomingTransferDialogState *>(host->dialog()->property("dialogState"));
    }
    // The search starts at the dialog's content, so a control of the same name on the page beneath
    // is not the one looked for.
    QQuickItem *item(const char *name) { return find(QString::fromLatin1(name), dialogItem()); }
    QString textOf(const char *name) { return text(item(name)); }
    // Takes the visibility in effect, so a control inside a hidden view counts as not shown. A
    // name that is not found gives false too: an EXPECT_FALSE on it cannot tell a hidden control
    // from an absent one.
    bool shown(const char *name)
    {
        QQuickItem *i = item(name);
        return i && i->isVisible();
    }
    // Clicks as a person would, so the button must first be found, shown and enabled. Events are
    // drained afterwards, which lets the action run up to its first closed gate before the test
    // reads the view.
    void press(const char *name)
    {
        QQuickItem *button = item(name);
        ASSERT_NE(button, nullptr) << name;
        ASSERT_TRUE(button->isVisible()) << name;
        ASSERT_TRUE(button->isEnabled()) << name;
        click(button);
        drainEvents();
    }
    // Pushes one engine state and drains the events, so the next line of the test can already read
    // the view that belongs to it.
    void snapshot(TransferSnapshot s)
    {
        actions.snapshots.push(s);
        drainEvents();
    }

    // Where the focus is after the dialog changed on its own (a view giving way to the next): on
    // a shown control of the dialog; and no control, heading, alert or bar that a screen reader
    // reads in it is hidden (a hidden static text may stay: nothing announces it).
    void expectFocusAndTreeOfShownViews(const QString &state)
    {
        // The content item's parent is the popup's own item. It may hold the focus itself, which
        // is accepted below; any other focused item has to lie inside it and be shown.
        QQuickItem *popup = dialogItem()->parentItem();
        QQuickItem *focused = view().activeFocusItem();
        ASSERT_NE(focused, nullptr) << state.toStdString();
        if (focused != popup) {
            EXPECT_TRUE(popup->isAncestorOf(focused)) << state.toStdString() << ": the focus left the dialog";
            EXPECT_TRUE(keyboard_walk_detail::effectivelyShown(focused))
                << state.toStdString() << ": the focus is on the hidden " << focused->objectName().toStdString();
        }
        // Walks the whole accessible tree below the popup. It is a std::function and not a plain
        // lambda variable because it calls itself by name for each child.
        std::function<void(QAccessibleInterface *)> read = [&](QAccessibleInterface *node) {
            for (int i = 0; i < node->childCount(); ++i) {
                QAccessibleInterface *child = node->child(i);
                if (!child)
                    continue;
                static const QSet<QAccessible::Role> announced = {QAccessible::Button, QAccessible::Heading, QAccessible::AlertMessage, QAccessible::ProgressBar, QAccessible::CheckBox, QAccessible::RadioButton, QAccessible::EditableText};
                // Only the roles in the set are held to this rule. The walk still goes down
                // through nodes of other roles, so a hidden button inside a plain group is found.
                EXPECT_FALSE(announced.contains(child->role()) && child->state().invisible)
                    << state.toStdString() << ": a screen reader still reads the hidden \""
                    << child->text(QAccessible::Name).toStdString() << "\"";
                read(child);
            }
        };
        // If the popup has no accessible interface, the tree part is passed over and only the
        // focus has been checked.
        if (QAccessibleInterface *dialogNode = QAccessible::queryAccessibleInterface(popup))
            read(dialogNode);
    }

    // Presses Tab until the control has the focus.
    bool tabTo(const char *name)
    {
        // The focus is looked at before each Tab, so a control that already has it needs no key.
        // The limit of 20 makes a walk that never reaches the name end in false and not in an
        // endless loop.
        for (int i = 0; i < 20; ++i) {
            QQuickItem *focused = view().activeFocusItem();
            if (focused && focused->objectName() == QLatin1String(name))
                return true;
            key(Qt::Key_Tab);
        }
        return false;
    }
    // Sends both halves of the keystroke, since a control may act on the press or on the release,
    // and drains the events before the caller looks at the outcome.
    void key(int k)
    {
        keyboard_walk_detail::press(view(), k, QEvent::KeyPress);
        keyboard_walk_detail::press(view(), k, QEvent::KeyRelease);
        drainEvents();
    }
    QString focusedName()
    {
        QQuickItem *focused = view().activeFocusItem();
        return focused ? focused->objectName() : QString();
    }
    // The visualFocus of a Qt Quick control is true only when the focus came by keyboard, which is
    // when its ring is drawn. Plain active focus after a click would not do. An item without that
    // property gives false.
    bool focusShows()
    {
        QQuickItem *focused = view().activeFocusItem();
        return focused && focused->property("visualFocus").toBool();
    }

    // Saves a picture of the current view and runs the checks that each pictured state must pass:
    // focus and accessible tree, page layout, keyboard walk, and the dialog's place in the window.
    // The state becomes part of the file name, so two shots with the same state in one run
    // overwrite each other.
    void shot(const QString &state)
    {
        drainEvents();
        expectFocusAndTreeOfShownViews(state);
        const QImage image = view().grabWindow();
        ASSERT_FALSE(image.isNull());
        // WENDRO_SCREENSHOT_DIR overrides the place; without it the pictures go to screenshots
        // below the directory the test was started in.
        const QString dir = qEnvironmentVariable("WENDRO_SCREENSHOT_DIR", QDir::currentPath() + QStringLiteral("/screenshots"));
        QDir().mkpath(dir);
        // The three strings are filled in together, then each number takes the lowest place left:
        // the width %4, the height %5. The state offer-file in Chinese at 390 by 760 gives
        // incoming-transfer-offer-file-zh-390x760.png.
        const QString file = QStringLiteral("%1/incoming-transfer-%2-%3-%4x%5.png")
                                 .arg(dir, state, QString::fromLatin1(GetParam().language))
                                 .arg(GetParam().width)
                                 .arg(GetParam().height);
        ASSERT_TRUE(image.save(file));
        // Both checks get only the part of the path after the last slash, enough to tell which
        // picture a failure belongs to.
        expectSoundPage(view(), file.section(QLatin1Char('/'), -1));
        expectKeyboardWalk(view(), file.section(QLatin1Char('/'), -1));
        // The dialog fits the window.
        QQuickItem *popup = dialogItem();
        // Scene coordinates start at the window's top left corner, so the edges can be held
        // directly against the window's size: in the narrow run, left must be at least 0 and right
        // at most 390.
        const QRectF inWindow = popup->mapRectToScene(QRectF(0, 0, popup->width(), popup->height()));
        EXPECT_GE(inWindow.left(), 0);
        EXPECT_LE(inWindow.right(), GetParam().width);
        EXPECT_GE(inWindow.top(), 0);
        EXPECT_LE(inWindow.bottom(), GetParam().height);
    }

    // Reset in TearDown, so it is gone before the members are destroyed; the presentation it was
    // given holds actions that point into the fakes below.
    std::unique_ptr<QuickIncomingTransferDialogHost> host;
    FakeActions actions;
    // Set by the coroutine in open() once showDialog() returns, whether a button or closeDialog()
    // ended the dialog. open() clears it, so it speaks of the latest dialog only.
    bool closedSeen = false;
};

// A single PDF from a known Mac. The tests depend on these values: 2,350,000 bytes read as 2.4 MB,
// and the name Lin's Laptop returns in the notices of ended and resumed transfers.
IncomingTransferOffer fileOffer()
{
    IncomingTransferOffer offer = incomingOffer(QStringLiteral("file"), QDateTime::currentDateTimeUtc().addSecs(60));
    offer.peer.displayName = QStringLiteral("Lin's Laptop");
    offer.peer.trustStatus = PeerTrustStatus::known;
    offer.peer.platform = PeerPlatform::macos;
    offer.fileName = QStringLiteral("quarterly-report.pdf");
    offer.sizeBytes = 2'350'000;
    return offer;
}

// A folder from a new device. Its 12 files and 1 directory let a test check the plural and the
// singular in one line, and its 1,500,000,000 bytes read as 1.50 GB.
IncomingTransferOffer folderOffer(QString name)
{
    IncomingTransferOffer offer = incomingOffer(QStringLiteral("folder"), QDateTime::currentDateTimeUtc().addSecs(60));
    offer.peer.displayName = QStringLiteral("Office PC");
    offer.peer.trustStatus = PeerTrustStatus::newDevice;
    offer.isFolder = true;
    offer.fileName = std::move(name);
    offer.fileCount = 12;
    offer.directoryCount = 1;
    offer.sizeBytes = 1'500'000'000;
    return offer;
}

// The first string is the name the destination row shows and the sentence about kept data quotes.
const ReceiveDestination kDownloads{QStringLiteral("Downloads"), QStringLiteral("token-1")};

TEST_P(IncomingDialogTest, OfferViewOfAFileShowsWhoSendsWhatAndWhere)
{
    open(presentation(fileOffer(), kDownloads));
    EXPECT_EQ(textOf("incoming-transfer-title"), tr("接收文件？", "Receive file?"));
    EXPECT_EQ(textOf("incoming-transfer-sender"), QStringLiteral("Lin's Laptop"));
    EXPECT_EQ(textOf("incoming-transfer-platform-value"), QStringLiteral("macOS"));
    EXPECT_EQ(textOf("incoming-transfer-name-value"), QStringLiteral("quarterly-report.pdf"));
    // The contents row counts files and subfolders, so it appears for a folder and must be missing
    // for a single file.
    EXPECT_FALSE(shown("incoming-transfer-contents"));
    EXPECT_EQ(textOf("incoming-transfer-size-value"), QStringLiteral("2.4 MB"));
    EXPECT_EQ(textOf("incoming-transfer-destination-value"), QStringLiteral("Downloads"));
    EXPECT_FALSE(shown("incoming-transfer-progress"));
    shot(QStringLiteral("offer-file"));

    // Neither Escape nor a tap outside closes it.
    QTest::keyClick(&view(), Qt::Key_Escape);
    // A press outside is the other usual way to dismiss a popup. Events are drained afterwards so
    // that a close it had started would already show in opened, which is false as soon as a popup
    // begins to leave.
    QTest::mouseClick(&view(), Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
    drainEvents();
    EXPECT_TRUE(host->dialog()->property("opened").toBool());
}

TEST_P(IncomingDialogTest, OfferViewOfAFolderWithALongNameAndNoFolderYet)
{
    // 300 equal letters offer no place to break a line, the hardest case for the two-line limit
    // checked below. The nullopt means that no receive folder has been chosen, so the row asks for
    // one.
    open(presentation(folderOffer(QString(300, QLatin1Char('n'))), std::nullopt));
    EXPECT_EQ(textOf("incoming-transfer-title"), tr("接收文件夹？", "Receive folder?"));
    EXPECT_EQ(textOf("incoming-transfer-contents-value"),
              tr("12 个文件 · 1 个子文件夹", "12 files · 1 subfolder"));
    EXPECT_EQ(textOf("incoming-transfer-size-value"), QStringLiteral("1.50 GB"));
    EXPECT_EQ(textOf("incoming-transfer-destination-value"), tr("接收时选择位置", "Choose a save location"));
    EXPECT_EQ(item("incoming-transfer-name-value")->property("lineCount").toInt(), 2);
    shot(QStringLiteral("offer-folder-long-name"));

    // Change shows the picked folder.
    actions.picks.push_back(ReceiveDestination{QStringLiteral("Projects"), QStringLiteral("token-2")});
    // Takes the one queued folder. The queue is empty after that, so the next press gets nullopt
    // and has to leave the shown folder alone.
    press("change-incoming-location");
    EXPECT_EQ(textOf("incoming-transfer-destination-value"), QStringLiteral("Projects"));
    // A cancelled picker keeps it.
    press("change-incoming-location");
    EXPECT_EQ(textOf("incoming-transfer-destination-value"), QStringLiteral("Projects"));
}

// Each row's label stands on its value's first baseline, and the tinted box holds every row, also
// when the folder's long name takes two lines.
TEST_P(IncomingDialogTest, OfferRowsShareTheirBaselineAndStayInTheirBox)
{
    open(presentation(folderOffer(QString(300, QLatin1Char('n'))), std::nullopt));
    for (const char *row : {"incoming-transfer-platform", "incoming-transfer-name", "incoming-transfer-size",
                            "incoming-transfer-destination"}) {
        // Only the value items have a name that is known here. The label beside each is found
        // among the children of the same parent.
        QQuickItem *value = item((std::string(row) + "-value").c_str());
        ASSERT_NE(value, nullptr) << row;
        QQuickItem *label = nullptr;
        // Takes a sibling that is a text but is not drawn in a font family with Material in its
        // name, which leaves out such glyphs. If several siblings fit, the last one is used.
        for (QQuickItem *child : value->parentItem()->childItems()) {
            if (child != value && child->inherits("QQuickText") && !child->property("font").value<QFont>().family().contains(QLatin1String("Material")))
                label = child;
        }
        ASSERT_NE(label, nullptr) << row;
        // baselineOffset runs from an item's top to the baseline of its first line, so a name of
        // two lines is compared by its first. Both points are mapped to the scene to make them
        // comparable; a difference of up to one pixel is accepted.
        const double labelBaseline = label->mapToScene(QPointF(0, label->baselineOffset())).y();
        const double valueBaseline = value->mapToScene(QPointF(0, value->baselineOffset())).y();
        EXPECT_NEAR(labelBaseline, valueBaseline, 1.0) << row;
    }
    // The destination is taken as the lowest row, so if its bottom edge lies within the box, the
    // rows above do too. The box is the nearest rectangle among the value's ancestors.
    QQuickItem *last = item("incoming-transfer-destination-value");
    QQuickItem *box = last->parentItem();
    while (box && !box->inherits("QQuickRectangle"))
        box = box->parentItem();
    ASSERT_NE(box, nullptr);
    EXPECT_LE(last->mapToScene(QPointF(0, last->height())).y(), box->mapToScene(QPointF(0, box->height())).y());
}

// A file name too long for its two lines keeps its beginning and its extension.
TEST_P(IncomingDialogTest, ALongFileNameKeepsItsExtensionInTwoLines)
{
    IncomingTransferOffer offer = fileOffer();
    // Ends in .tar.gz and is far too long for two lines, so the middle has to give way.
    offer.fileName = QStringLiteral("a-very-long-holiday-photo-name-from-the-trip-to-the-mountains-by-the-lake-in-the-"
                                    "summer-of-2026-with-every-picture-of-the-family.tar.gz");
    open(presentation(offer, kDownloads));
    test::expectNameShownInTwoLines(item("incoming-transfer-name-value"), offer.fileName, true,
                                    tr("文件: ", "File: ") + offer.fileName);
    // The cut applies to the long name alone: the short destination in the same dialog stays
    // whole.
    EXPECT_EQ(textOf("incoming-transfer-destination-value"), QStringLiteral("Downloads"));
}

TEST_P(IncomingDialogTest, NamesWithMarkupAreShownLiterally)
{
    IncomingTransferOffer offer = fileOffer();
    offer.fileName = QStringLiteral("<b>x</b>");
    // The sender chooses this name. Drawn as rich text, its img tag would make the text item load
    // a local file.
    offer.peer.displayName = QStringLiteral("<i>Eve</i><img src=\"file:///etc/passwd\">");
    offer.peer.trustStatus = PeerTrustStatus::sameNameNew;
    open(presentation(offer, ReceiveDestination{QStringLiteral("<u>dl</u>"), QStringLiteral("t")}));
    for (const char *name : {"incoming-transfer-name-value", "incoming-transfer-sender", "incoming-transfer-destination-value"}) {
        SCOPED_TRACE(name);
        // A QML Text returns its raw string under any format, so comparing strings alone would not
        // prove the point. PlainText does: the default format guesses, and would take <b>x</b> for
        // markup.
        EXPECT_EQ(item(name)->property("textFormat").toInt(), int(Qt::PlainText));
    }
    EXPECT_EQ(textOf("incoming-transfer-name-value"), QStringLiteral("<b>x</b>"));
    shot(QStringLiteral("offer-markup-name"));
}

TEST_P(IncomingDialogTest, AcceptingThenAFailureShowsTheConnectionMessage)
{
    open(presentation(fileOffer(), kDownloads));
    // Has to be closed before the press, because press() drains the events and an open gate would
    // let the acceptance finish at once.
    actions.acceptGate.close();
    press("accept-incoming-transfer");
    EXPECT_TRUE(shown("incoming-transfer-connecting"));
    EXPECT_EQ(textOf("incoming-transfer-connecting"), tr("正在建立加密连接", "Establishing secure connection"));
    // All three buttons are locked while the answer is pending, so the offer can be neither
    // accepted twice nor refused or redirected halfway.
    EXPECT_FALSE(item("accept-incoming-transfer")->isEnabled());
    EXPECT_FALSE(item("reject-incoming-transfer")->isEnabled());
    EXPECT_FALSE(item("change-incoming-location")->isEnabled());
    shot(QStringLiteral("accepting"));

    // An offer whose transfer id cannot be stored fails with a format error.
    actions.acceptError = std::make_exception_ptr(core::FormatException(QStringLiteral("接收请求缺少有效的续传任务 ID")));
    // accept() now goes on, finds the error set above and throws it into the dialog's code.
    actions.acceptGate.open();
    drainEvents();
    // The exception's own text is not what the person reads: the view shows a general message in
    // the chosen language, and the offer stays open with Receive enabled for another try.
    EXPECT_EQ(textOf("incoming-transfer-error"),
              tr("无法建立接收连接，请重试", "Cannot establish a connection. Try again."));
    EXPECT_TRUE(item("accept-incoming-transfer")->isEnabled());
    EXPECT_FALSE(shown("incoming-transfer-progress"));
    shot(QStringLiteral("accept-failed"));
}

TEST_P(IncomingDialogTest, RejectingShowsItsBusyStateAndClosesTheDialog)
{
    open(presentation(fileOffer(), kDownloads));
    // Holds reject() so that its busy text can be read; the dialog closes only after the gate
    // opens again.
    actions.rejectGate.close();
    press("reject-incoming-transfer");
    EXPECT_EQ(textOf("reject-incoming-transfer"), tr("拒绝中", "Rejecting"));
    EXPECT_FALSE(item("accept-incoming-transfer")->isEnabled());
    shot(QStringLiteral("rejecting"));
    actions.rejectGate.open();
    ASSERT_TRUE(spinUntil([&] { return closedSeen; }));
    EXPECT_EQ(actions.rejects, 1);
    EXPECT_EQ(actions.accepts, 0);
}

TEST_P(IncomingDialogTest, AnAcceptanceThatGivesRejectedClosesTheDialog)
{
    // The acceptance itself succeeds as a call but answers that nothing was accepted. The dialog
    // then has to close and must not move on to a progress view that would wait for a sender.
    actions.acceptResult = IncomingAcceptanceResult::rejected;
    open(presentation(fileOffer(), std::nullopt));
    press("accept-incoming-transfer");
    ASSERT_TRUE(spinUntil([&] { return closedSeen; }));
}

TEST_P(IncomingDialogTest, ProgressViewFollowsTheSnapshotsToTheVerifiedEnd)
{
    open(presentation(folderOffer(QStringLiteral("Holiday photos")), kDownloads));
    press("accept-incoming-transfer");
    ASSERT_TRUE(shown("incoming-transfer-progress"));
    EXPECT_FALSE(shown("incoming-transfer-offer"));
    // No snapshot has been pushed yet. The view therefore starts in a waiting state of its own,
    // with an indeterminate bar and no byte counts.
    EXPECT_EQ(textOf("incoming-transfer-stage"), tr("等待发送端连接", "Waiting for sender to connect"));
    EXPECT_TRUE(item("incoming-transfer-progress-bar")->property("indeterminate").toBool());
    EXPECT_TRUE(shown("cancel-incoming-transfer"));
    EXPECT_FALSE(shown("incoming-transfer-bytes"));
    shot(QStringLiteral("progress-waiting"));

    TransferSnapshot s;
    s.stage = PeerTransferStage::transferring;
    // 512 of 1000 bytes is 51.2 percent, shown as 51%. The two counts also cover both unit forms:
    // 512 stays in bytes, while 1000 becomes 1.0 KB, as a kilobyte is 1000 here.
    s.transferredBytes = 512;
    s.totalBytes = 1000;
    s.currentFile = QStringLiteral("DCIM/<b>img_0001</b>.jpg");
    s.completedFiles = 3;
    s.totalFiles = 12;
    snapshot(s);
    EXPECT_EQ(textOf("incoming-transfer-stage"), tr("正在接收", "Receiving"));
    EXPECT_EQ(textOf("incoming-transfer-percent"), QStringLiteral("51%"));
    EXPECT_FALSE(item("incoming-transfer-progress-bar")->property("indeterminate").toBool());
    EXPECT_EQ(textOf("incoming-transfer-bytes"), QStringLiteral("512 B / 1.0 KB"));
    // The name is cut to its width once the layout gave it one.
    EXPECT_TRUE(spinUntil([&] { return textOf("incoming-transfer-current-file") == QStringLiteral("DCIM/<b>img_0001</b>.jpg  3/12"); }, 3000))
        << textOf("incoming-transfer-current-file").toStdString();
    EXPECT_EQ(item("incoming-transfer-current-file")->property("textFormat").toInt(), int(Qt::PlainText));
    shot(QStringLiteral("progress-transferring"));

    // The same snapshot is reused, so its byte counts are still set. The percentage has to go
    // because of the stage, not for lack of numbers.
    s.stage = PeerTransferStage::verifying;
    snapshot(s);
    EXPECT_EQ(textOf("incoming-transfer-stage-detail"), tr("请勿关闭渡格", "Do not close Wendro LAN"));
    EXPECT_FALSE(shown("incoming-transfer-percent"));
    shot(QStringLiteral("progress-verifying"));

    s.stage = PeerTransferStage::completed;
    s.transferredBytes = 1000;
    // The verified mark needs equal digests from both sides. They are set only now, with the
    // completed stage.
    s.sourceBlake3 = QString(64, QLatin1Char('c'));
    s.targetBlake3 = s.sourceBlake3;
    snapshot(s);
    EXPECT_EQ(textOf("incoming-transfer-stage"), tr("接收完成", "Receiving complete"));
    EXPECT_TRUE(shown("incoming-transfer-verified"));
    EXPECT_FALSE(shown("cancel-incoming-transfer"));
    shot(QStringLiteral("progress-completed"));
    press("close-incoming-transfer");
    ASSERT_TRUE(spinUntil([&] { return closedSeen; }));
}

// The progress view names the offered name until the host committed the content, then the name
// it was saved under: a file or folder that met an entry of its name carries the next number.
TEST_P(IncomingDialogTest, CompletedViewNamesWhatWasCommitted)
{
    // A receive with the name that was offered and the name it ended up under. The second case has
    // both equal, for a receive that met no entry of its name.
    struct Case {
        bool folder;
        QString offered;
        QString committed;
    };
    for (const Case &c : {Case{false, QStringLiteral("big300.bin"), QStringLiteral("big300 (1).bin")},
                          Case{false, QStringLiteral("big300.bin"), QStringLiteral("big300.bin")},
                          Case{true, QStringLiteral("Photos"), QStringLiteral("Photos (2)")}}) {
        IncomingTransferOffer offer = c.folder ? folderOffer(c.offered) : fileOffer();
        offer.fileName = c.offered;
        open(presentation(offer, kDownloads));
        press("accept-incoming-transfer");
        TransferSnapshot s;
        s.stage = PeerTransferStage::committing;
        s.transferredBytes = s.totalBytes = 300;
        snapshot(s);
        // While committing, firstText is still unset and the view has only the offered name to
        // show.
        EXPECT_EQ(textOf("incoming-transfer-progress-name"), c.offered) << "not committed yet";
        s.stage = PeerTransferStage::completed;
        s.sourceBlake3 = s.targetBlake3 = QString(64, QLatin1Char('c'));
        // The saved name travels in firstText of the completed snapshot. From here on it replaces
        // the offered name, so big300.bin turns into big300 (1).bin.
        s.firstText = c.committed;
        snapshot(s);
        EXPECT_EQ(textOf("incoming-transfer-progress-name"), c.committed);
        press("close-incoming-transfer");
        ASSERT_TRUE(spinUntil([&] { return closedSeen; }));
        closedSeen = false;
    }
}

// A long name in the progress view ends its lines at its separators, and a name too long for
// its two lines is cut in the middle: no line ends inside a word, at either width or language.
TEST_P(IncomingDialogTest, ALongNameInTheProgressViewWrapsBetweenWords)
{
    // The names break at spaces, at underscores and at slashes, one is too long for two lines, and
    // the Chinese one has no separators between its words. Each runs through a dialog of its own.
    for (const QString &name :
         {QStringLiteral("Quarterly budget review for the regional offices 2024-revised.xlsx"),
          QStringLiteral("quarterly_budget_review_for_the_regional_offices_2024-revised.final.xlsx"),
          QStringLiteral("Projects/2024/quarterly-budget-review/for-the-regional-offices-revised.xlsx"),
          QStringLiteral("the_quarterly_budget_review_of_the_whole_company_for_every_regional_office_in_2024-"
                         "revised_after_the_second_audit_by_the_board.final.xlsx"),
          QString::fromUtf8("二〇二四年第三季度全体区域办公室预算审查报告（董事会第二次审计之后修订的最终版本）.xlsx")}) {
        IncomingTransferOffer offer = fileOffer();
        offer.fileName = name;
        open(presentation(offer, kDownloads));
        press("accept-incoming-transfer");
        TransferSnapshot s;
        s.stage = PeerTransferStage::transferring;
        s.transferredBytes = 100;
        s.totalBytes = 1000;
        snapshot(s);
        settle();
        QQuickItem *shownName = item("incoming-transfer-progress-name");
        ASSERT_NE(shownName, nullptr);
        SCOPED_TRACE(name.toStdString());
        test::expectLinesEndBetweenWords(shownName);
        EXPECT_LE(shownName->property("lineCount").toInt(), 2);
        // The text item lays out its new text in the next frame.
        EXPECT_TRUE(spinUntil([&] { return !shownName->property("truncated").toBool(); }, 3000)) << "cut at its end";
        // The shown text may hold zero-width spaces that mark where a line can end. They are taken
        // out before the comparison, so text that differs from the name has really been cut. The
        // variable hides the fixture's shown() for the rest of this pass.
        const QString shown = shownName->property("text").toString().remove(QChar(0x200B));
        if (shown != name) {
            // A cut name must carry the ellipsis and still end in its extension, which together
            // with the truncated check above places the cut inside the name.
            EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
            EXPECT_TRUE(shown.endsWith(QStringLiteral(".xlsx"))) << "the extension stays: " << shown.toStdString();
        }
        // A screen reader gets the whole name, without the ellipsis or the zero-width spaces that
        // serve the drawing.
        EXPECT_EQ(QAccessible::queryAccessibleInterface(shownName)->text(QAccessible::Name), name);
        // Case matters here: only the second name begins with a small quarterly and an underscore,
        // so one picture is taken for the five names.
        if (name.startsWith(QLatin1String("quarterly_")))
            shot(QStringLiteral("progress-long-name"));
        // The ended view keeps within the dialog: its Close is where a person can press it.
        s.stage = PeerTransferStage::cancelled;
        snapshot(s);
        settle();
        QQuickItem *close = item("close-incoming-transfer");
        ASSERT_NE(close, nullptr);
        const QRectF dialogRect = dialogItem()->mapRectToScene(QRectF(0, 0, dialogItem()->width(), dialogItem()->height()));
        const QRectF closeRect = close->mapRectToScene(QRectF(0, 0, close->width(), close->height()));
        // Half a pixel is allowed for fractional positions. A long name that widened the view
        // would push Close beyond the dialog's right edge.
        EXPECT_LE(closeRect.right(), dialogRect.right() + 0.5);
        EXPECT_LE(item("incoming-transfer-progress")->width(), dialogItem()->width());
        press("close-incoming-transfer");
        ASSERT_TRUE(spinUntil([&] { return closedSeen; }));
        closedSeen = false;
    }
}

// A folder is told as a folder while it is saved and once it is; a file keeps the file texts.
TEST_P(IncomingDialogTest, SavingAndSavedTextsNameTheKindReceived)
{
    // The snapshots are the same in both passes. Only the offer's isFolder differs, so the wording
    // has to come from the offer and not from the engine.
    for (const bool folder : {true, false}) {
        open(presentation(folder ? folderOffer(QStringLiteral("Photos")) : fileOffer(), kDownloads));
        press("accept-incoming-transfer");
        TransferSnapshot s;
        s.stage = PeerTransferStage::committing;
        s.transferredBytes = s.totalBytes = 300;
        snapshot(s);
        EXPECT_EQ(textOf("incoming-transfer-stage-detail"),
                  folder ? tr("文件夹校验已完成", "Folder verification complete") : tr("文件校验已完成", "File verification complete"));
        s.stage = PeerTransferStage::completed;
        // Without equal digests the verified line would stay hidden, and its text could not be
        // judged as the one a person sees.
        s.sourceBlake3 = s.targetBlake3 = QString(64, QLatin1Char('c'));
        snapshot(s);
        EXPECT_EQ(textOf("incoming-transfer-stage-detail"), folder ? tr("文件夹已保存", "Folder saved") : tr("文件已保存", "File saved"));
        EXPECT_EQ(textOf("incoming-transfer-verified-text"),
                  folder ? tr("文件夹完整性已验证", "Folder integrity verified") : tr("文件完整性已验证", "File integrity verified"));
        press("close-incoming-transfer");
        ASSERT_TRUE(spinUntil([&] { return closedSeen; }));
    }
}

// The finished view names the folder the content was saved in, as the receiving engine reports
// it (a long one keeps both ends); without that report, the receive folder's name.
TEST_P(IncomingDialogTest, CompletedViewNamesTheFolderItWasSavedIn)
{
    const QString deep = QStringLiteral("/home/lin/Documents/Projects/2024/Quarterly reports/received from the office");
    struct Case {
        bool folder;
        std::optional<QString> reported;
        QString shown;
    };
    // A reported path is shown as it came. The last case reports none, so the name of the
    // presentation's destination, Downloads, stands in.
    for (const Case &c : {Case{false, QStringLiteral("/home/lin/Downloads"), QStringLiteral("/home/lin/Downloads")},
                          Case{true, deep, deep}, Case{false, std::nullopt, QStringLiteral("Downloads")}}) {
        open(presentation(c.folder ? folderOffer(QStringLiteral("Photos")) : fileOffer(), kDownloads));
        press("accept-incoming-transfer");
        TransferSnapshot s;
        s.stage = PeerTransferStage::committing;
        s.transferredBytes = s.totalBytes = 300;
        snapshot(s);
        EXPECT_FALSE(shown("incoming-transfer-saved-in")) << "nothing is saved yet";
        s.stage = PeerTransferStage::completed;
        s.sourceBlake3 = s.targetBlake3 = QString(64, QLatin1Char('c'));
        s.firstText = c.folder ? QStringLiteral("Photos (1)") : QStringLiteral("quarterly-report (1).pdf");
        // The folder the content was saved in travels in secondText, beside the saved name in
        // firstText; nullopt means the engine did not report it.
        s.secondText = c.reported;
        snapshot(s);
        ASSERT_TRUE(shown("incoming-transfer-saved-in"));
        QQuickItem *value = item("incoming-transfer-saved-in-value");
        // wholeName holds the full path, while the drawn text may be shortened in the middle to
        // fit. Comparing the drawn text would make the outcome depend on the window's width.
        EXPECT_EQ(value->property("wholeName").toString(), c.shown);
        EXPECT_EQ(value->property("textFormat").toInt(), int(Qt::PlainText));
        EXPECT_EQ(item("incoming-transfer-saved-in")->property("label").toString(), tr("保存位置", "Saved in"));
        EXPECT_EQ(textOf("incoming-transfer-progress-name"), *s.firstText);
        if (c.shown == deep)
            shot(QStringLiteral("completed-saved-in-deep-folder"));
        press("close-incoming-transfer");
        ASSERT_TRUE(spinUntil([&] { return closedSeen; }));
    }
}

TEST_P(IncomingDialogTest, CompletedWithoutEqualDigestsIsNotVerified)
{
    open(presentation(fileOffer(), kDownloads));
    press("accept-incoming-transfer");
    TransferSnapshot s;
    s.stage = PeerTransferStage::completed;
    // With a total of 0 there is no amount worth showing, so the byte line stays hidden even
    // though the receive has completed.
    s.totalBytes = 0;
    // Both digests are present but differ. Completion alone must not bring up the integrity mark.
    s.sourceBlake3 = QString(64, QLatin1Char('c'));
    s.targetBlake3 = QString(64, QLatin1Char('d'));
    snapshot(s);
    EXPECT_EQ(textOf("incoming-transfer-stage"), tr("接收完成", "Receiving complete"));
    EXPECT_FALSE(shown("incoming-transfer-verified"));
    EXPECT_FALSE(shown("incoming-transfer-bytes"));
}

TEST_P(IncomingDialogTest, FailureAndSenderCancellationShowTheirTexts)
{
    open(presentation(fileOffer(), kDownloads));
    press("accept-incoming-transfer");
    TransferSnapshot s;
    s.stage = PeerTransferStage::failed;
    // The flag after the code says whether the receive can be resumed. It decides between
    // interrupted and failed, while the code picks the more exact wording.
    s.failure = TransferFailure{QStringLiteral("network_changed"), true, QString()};
    snapshot(s);
    // A retryable failure keeps the receive: it goes on when the sender resumes it.
    EXPECT_EQ(textOf("incoming-transfer-stage"), tr("接收已中断", "Receiving interrupted"));
    EXPECT_EQ(textOf("incoming-transfer-stage-detail"),
              tr("连接已中断，发送方重新连接后可以继续接收。",
                 "The connection was interrupted. The transfer can resume when the sender is back."));
    EXPECT_TRUE(shown("incoming-transfer-progress-error"));
    EXPECT_TRUE(shown("close-incoming-transfer"));
    shot(QStringLiteral("progress-interrupted"));

    // The stage is still failed; only the failure is replaced. The same open view has to move from
    // interrupted to failed for good.
    s.failure = TransferFailure{QStringLiteral("integrity_failed"), false, QString()};
    snapshot(s);
    EXPECT_EQ(textOf("incoming-transfer-stage"), tr("接收失败", "Receiving failed"));
    EXPECT_EQ(textOf("incoming-transfer-stage-detail"),
              tr("接收失败，请让发送方重新发送", "Receiving failed. Ask the sender to send it again."));
    EXPECT_TRUE(shown("incoming-transfer-progress-error"));
    shot(QStringLiteral("progress-failed"));

    s.stage = PeerTransferStage::cancelled;
    // The code tells who ended it: with peer_cancelled the title names the sender, while a
    // cancelled snapshot without a failure reads as the receiver's own cancellation.
    s.failure = TransferFailure{QStringLiteral("peer_cancelled"), false, QString()};
    snapshot(s);
    EXPECT_EQ(textOf("incoming-transfer-stage"), tr("发送方已取消", "Sender canceled"));
    EXPECT_EQ(textOf("incoming-transfer-progress-error"),
              tr("对方已取消传输。", "The other device canceled the transfer."));
    shot(QStringLiteral("progress-sender-cancelled"));

    // A sender whose file changed, or whose offer was invalid: the receiver reads what happened
    // to its receive, not the advice the sender gets.
    s.stage = PeerTransferStage::failed;
    // The stage goes back to failed with a new code, so the cancelled texts of the previous
    // snapshot must not linger.
    s.failure = TransferFailure{QStringLiteral("size_mismatch"), false, QString()};
    snapshot(s);
    EXPECT_EQ(textOf("incoming-transfer-progress-error"),
              tr("发送方的文件在传输期间发生了变化，未完成内容已清理，请让对方重新发送。",
                 "The sender's file changed during the transfer. Incomplete content was removed; ask the sender to send it "
                 "again."));
    s.failure = TransferFailure{QStringLiteral("invalid_input"), false, QString()};
    snapshot(s);
    EXPECT_EQ(textOf("incoming-transfer-progress-error"),
              tr("对方发来的内容信息无效，未接收。", "The content the other device offered is invalid and was not received."));
}

// What an interrupted receive keeps for the sender's resume is said to be kept, with the folder it
// lies in and until when; nothing is said before a byte arrived, nor when the receive ended for
// good (its data is removed). A save location that went away reads the table's text.
TEST_P(IncomingDialogTest, AnInterruptedReceiveSaysWhereWhatArrivedIsKept)
{
    // The quoted folder is the name in kDownloads, which every dialog of this test gets.
    const QString kept =
        tr("已接收的部分作为隐藏项目（名称以“.wend-”开头）保留在“Downloads”中，以便继续接收。7 天内未继续时会自动删除，也可以自行删除。",
           "The part received so far is kept in “Downloads” as a hidden item whose name begins with “.wend-”, so the "
           "transfer can continue. It is removed if the transfer has not continued within 7 days; you can also delete it "
           "yourself.");
    // One snapshot and whether the note about kept data belongs to it. The label only names the
    // case in a failure message.
    struct Case {
        const char *label;
        PeerTransferStage stage;
        std::optional<TransferFailure> failure;
        std::int64_t arrived;
        bool said;
    };
    // The note needs three things at once: a failed stage, a retryable failure and at least one
    // byte received. Each of the first three cases lacks one of them. The full case stands last,
    // so the picture taken after the loop shows the note.
    const Case cases[] = {
        {"still receiving", PeerTransferStage::transferring, std::nullopt, 300, false},
        {"interrupted before a byte arrived", PeerTransferStage::failed,
         TransferFailure{QStringLiteral("network_changed"), true, QString()}, 0, false},
        {"ended for good", PeerTransferStage::failed, TransferFailure{QStringLiteral("integrity_failed"), false, QString()},
         300, false},
        {"interrupted", PeerTransferStage::failed, TransferFailure{QStringLiteral("network_changed"), true, QString()}, 300,
         true},
    };
    for (const bool folder : {false, true}) {
        open(presentation(folder ? folderOffer(QStringLiteral("Photos")) : fileOffer(), kDownloads));
        press("accept-incoming-transfer");
        // All four snapshots go to the same open dialog, so every state also has to clear what the
        // one before it showed.
        for (const Case &c : cases) {
            SCOPED_TRACE(c.label);
            TransferSnapshot s;
            s.stage = c.stage;
            s.failure = c.failure;
            s.transferredBytes = c.arrived;
            s.totalBytes = 1000;
            snapshot(s);
            EXPECT_EQ(shown("incoming-transfer-partial-kept"), c.said);
            if (c.said)
                EXPECT_EQ(textOf("incoming-transfer-partial-kept"), kept);
        }
        if (!folder)
            shot(QStringLiteral("progress-interrupted-kept"));
        press("close-incoming-transfer");
        ASSERT_TRUE(spinUntil([&] { return closedSeen; }));
    }

    // 300 bytes had arrived here too, but the failure cannot be retried, so no part is said to be
    // kept.
    open(presentation(fileOffer(), kDownloads));
    press("accept-incoming-transfer");
    TransferSnapshot lost;
    lost.stage = PeerTransferStage::failed;
    lost.failure = TransferFailure{QStringLiteral("receive_destination_unavailable"), false, QString()};
    lost.transferredBytes = 300;
    lost.totalBytes = 1000;
    snapshot(lost);
    EXPECT_EQ(textOf("incoming-transfer-stage"), tr("接收失败", "Receiving failed"));
    EXPECT_EQ(textOf("incoming-transfer-progress-error"),
              tr("保存位置不可用，请重新选择。", "The save location is unavailable. Choose it again."));
    EXPECT_FALSE(shown("incoming-transfer-partial-kept"));
    shot(QStringLiteral("progress-destination-unavailable"));
}

// How an offer can end without an answer, with the title and the sentence expected for it as tr()
// pairs.
struct EndedCase {
    IncomingOfferEnd end;
    const char *zhTitle;
    const char *enTitle;
    const char *zhDetail;
    const char *enDetail;
};

TEST_P(IncomingDialogTest, AnOfferThatEndsWithoutADecisionTellsHowAndOffersClose)
{
    const EndedCase cases[] = {
        {IncomingOfferEnd::expired, "请求已过期", "Offer expired", "Lin's Laptop 发来的传输请求已过期，未接收任何内容。",
         "The offer from Lin's Laptop expired. Nothing was received."},
        {IncomingOfferEnd::withdrawn, "请求已撤回", "Offer withdrawn", "Lin's Laptop 撤回了传输请求，未接收任何内容。",
         "Lin's Laptop withdrew the offer. Nothing was received."},
    };
    for (const EndedCase &c : cases) {
        open(presentation(fileOffer(), kDownloads));
        // Comes from outside the dialog, as when the sender withdraws or the time runs out, so no
        // button is pressed for it.
        host->showOfferEnded(c.end);
        drainEvents();
        EXPECT_TRUE(host->isDialogOpen()) << "the dialog does not vanish without a word";
        EXPECT_FALSE(shown("incoming-transfer-offer"));
        EXPECT_FALSE(shown("accept-incoming-transfer"));
        EXPECT_EQ(textOf("incoming-transfer-ended-title"), tr(c.zhTitle, c.enTitle));
        EXPECT_EQ(textOf("incoming-transfer-ended-detail"), tr(c.zhDetail, c.enDetail));
        // Its actions are refused from now on.
        state()->accept();
        state()->changeLocation();
        drainEvents();
        // The calls above go to the state object directly, since press() needs a shown button. A
        // count of 0 tells that the state itself refused them. The fakes are not reset between the
        // two passes, so it covers both.
        EXPECT_EQ(actions.accepts, 0);
        shot(c.end == IncomingOfferEnd::expired ? QStringLiteral("offer-expired") : QStringLiteral("offer-withdrawn"));
        press("close-ended-incoming-offer");
        ASSERT_TRUE(spinUntil([&] { return closedSeen; }));
    }
}

TEST_P(IncomingDialogTest, AnOfferThatExpiresDuringTheAcceptanceKeepsItsNotice)
{
    open(presentation(fileOffer(), std::nullopt));
    actions.acceptGate.close();
    // On its own this answer closes the dialog, as an earlier test shows. Here it arrives after
    // the offer has expired, and the notice has to win.
    actions.acceptResult = IncomingAcceptanceResult::rejected;
    press("accept-incoming-transfer");
    host->showOfferEnded(IncomingOfferEnd::expired);
    actions.acceptGate.open();
    drainEvents();
    // Gives a close that was wrongly started time to finish, so that closedSeen would show it.
    settle();
    EXPECT_FALSE(closedSeen) << "the acceptance's late answer does not close the notice";
    EXPECT_TRUE(shown("incoming-transfer-ended"));
    EXPECT_FALSE(shown("incoming-transfer-connecting"));
}

TEST_P(IncomingDialogTest, AResumedReceiveShowsItsProgressWithoutAQuestion)
{
    std::shared_ptr<IncomingTransferPresentation> p = presentation(fileOffer(), kDownloads);
    // Set before open(), because the view to begin with is chosen from it: the progress view at
    // once, with neither a question nor a call to accept().
    p->resumed = true;
    open(p);
    EXPECT_FALSE(shown("incoming-transfer-offer"));
    EXPECT_TRUE(shown("incoming-transfer-progress"));
    EXPECT_EQ(textOf("incoming-transfer-resumed"),
              tr("正在继续接收来自 Lin's Laptop 的传输", "Resuming the transfer from Lin's Laptop"));
    EXPECT_EQ(actions.accepts, 0);
    TransferSnapshot s;
    s.stage = PeerTransferStage::transferring;
    s.transferredBytes = 1'200'000;
    s.totalBytes = 2'350'000;
    snapshot(s);
    EXPECT_EQ(textOf("incoming-transfer-percent"), QStringLiteral("51%"));
    press("cancel-incoming-transfer");
    EXPECT_EQ(actions.cancels, 1);
    // The cancel was sent, yet the transfer ended well before it took effect. The engine's last
    // snapshot decides what is shown, so the view reads as complete.
    s.stage = PeerTransferStage::completed;
    s.transferredBytes = s.totalBytes;
    s.sourceBlake3 = s.targetBlake3 = QStringLiteral("ab");
    snapshot(s);
    EXPECT_EQ(textOf("incoming-transfer-stage"), tr("接收完成", "Receiving complete"));
    EXPECT_TRUE(shown("incoming-transfer-verified"));
    shot(QStringLiteral("resumed-complete"));
}

// A resumed receive starts from what this device holds: the engine checks the kept part before
// it counts it (a file's count stays 0 meanwhile, a folder's grows again file by file), and the
// dialog shows the held bytes until that count has caught up. The percentage that appears with
// "Receiving" is never drawn over it, neither before the first layout pass nor after it.
TEST_P(IncomingDialogTest, AResumedReceiveStartsFromTheBytesItHolds)
{
    // A resumed receive as a series of engine counts, each paired with the count the dialog must
    // show for it.
    struct Case {
        const char *name;
        bool folder;
        // The engine's counts, each with what the dialog shows for it.
        std::vector<std::pair<qint64, qint64>> counts;
    };
    // 312,500,000 held of 314,600,000 bytes is 99.3 percent, so the view starts at 99% with 312.5
    // MB / 314.6 MB and not at nothing.
    constexpr qint64 held = 312'500'000;
    // For a file, 0 means the check is still running and the held count stays; any other count,
    // such as 4,096, is followed at once. A folder at 20,000,000 is still being checked, so the
    // held count stays until the engine reaches it. After that even a lower count, such as 1,000,
    // is shown as it comes.
    const std::vector<Case> cases = {
        {"file", false, {{0, held}, {0, held}, {held, held}, {held + 1'000'000, held + 1'000'000}}},
        // A kept part that did not pass its check: the engine counts from nothing, and so does the dialog.
        {"file restarted", false, {{0, held}, {4'096, 4'096}, {8'192, 8'192}}},
        {"folder", true, {{0, held}, {20'000'000, held}, {held - 1, held}, {held, held}, {held + 5, held + 5}, {1'000, 1'000}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IncomingTransferOffer offer = c.folder ? folderOffer(QStringLiteral("Photos")) : fileOffer();
        offer.sizeBytes = 314'600'000;
        std::shared_ptr<IncomingTransferPresentation> p = presentation(offer, kDownloads);
        p->resumed = true;
        p->heldBytes = held;
        open(p);
        // Read before any snapshot was pushed: the held bytes alone fill the line.
        EXPECT_EQ(textOf("incoming-transfer-bytes"), QStringLiteral("312.5 MB / 314.6 MB"));
        EXPECT_EQ(state()->percent(), 99);
        bool first = true;
        for (const auto &[engine, expected] : c.counts) {
            TransferSnapshot s;
            s.stage = PeerTransferStage::transferring;
            s.transferredBytes = engine;
            s.totalBytes = offer.sizeBytes;
            snapshot(s);
            EXPECT_EQ(qint64(state()->transferredBytes()), expected) << engine;
            // Each series begins with a count of 0, so the percentage appears here for the first
            // time, next to a stage text that has just changed to Receiving.
            if (first) {
                first = false;
                EXPECT_EQ(textOf("incoming-transfer-percent"), QStringLiteral("99%"));
                EXPECT_EQ(textOf("incoming-transfer-bytes"), QStringLiteral("312.5 MB / 314.6 MB"));
                // The frame that first shows the percentage, before any layout pass ran, then after.
                for (const bool polished : {false, true}) {
                    SCOPED_TRACE(polished ? "after the layout pass" : "before the layout pass");
                    if (polished) {
                        ASSERT_TRUE(QQuickTest::qWaitForPolish(dialogItem()->window()));
                    }
                    QQuickItem *stage = item("incoming-transfer-stage");
                    QQuickItem *percent = item("incoming-transfer-percent");
                    ASSERT_TRUE(stage && percent && percent->isVisible());
                    EXPECT_EQ(text(stage), tr("正在接收", "Receiving"));
                    // The right end of the drawn words, not of the item: the left padding plus the
                    // width of the text itself. The item may be wider than its words, and the
                    // percentage may stand in that free space.
                    const qreal textRight = stage->mapToItem(dialogItem(), QPointF(stage->property("leftPadding").toReal()
                                                                                       + stage->property("contentWidth").toReal(), 0)).x();
                    const QRectF percentRect = percent->mapRectToItem(dialogItem(), QRectF(0, 0, percent->width(), percent->height()));
                    const QRectF stageRect = stage->mapRectToItem(dialogItem(), QRectF(0, 0, stage->width(), stage->height()));
                    // An item without a width would pass the overlap check below without proving
                    // anything.
                    EXPECT_GT(percent->width(), 0);
                    EXPECT_LE(textRight, percentRect.left()) << "the percentage lies over the stage's text";
                    EXPECT_LE(percentRect.right(), stageRect.right() + 0.5);
                    // The percentage must begin above the stage's bottom edge, so it stands beside
                    // the stage and has not slipped to a line beneath it.
                    EXPECT_LT(percentRect.top(), stageRect.bottom());
                }
                // Spaces become hyphens for the file name: file restarted gives
                // resumed-starts-held-file-restarted.
                shot(QStringLiteral("resumed-starts-held-") + QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')));
            }
        }
        // The receive is still running, so there is no Close to press, and the dialog is closed
        // from outside.
        host->closeDialog();
        ASSERT_TRUE(spinUntil([&] { return closedSeen; }));
    }
}

TEST_P(IncomingDialogTest, CancelReceivingStaysBusyUntilAnInactiveSnapshot)
{
    open(presentation(fileOffer(), kDownloads));
    press("accept-incoming-transfer");
    TransferSnapshot s;
    s.stage = PeerTransferStage::transferring;
    s.transferredBytes = 100;
    s.totalBytes = 1000;
    snapshot(s);
    press("cancel-incoming-transfer");
    EXPECT_EQ(actions.cancels, 1);
    EXPECT_EQ(textOf("cancel-incoming-transfer"), tr("正在取消", "Canceling"));
    EXPECT_FALSE(item("cancel-incoming-transfer")->isEnabled());
    shot(QStringLiteral("progress-cancelling"));
    // The engine may send further active states before it takes up the cancel. The button must
    // stay locked through them, or the cancel could be sent again.
    snapshot(s);
    EXPECT_FALSE(item("cancel-incoming-transfer")->isEnabled()) << "still active";
    s.stage = PeerTransferStage::cancelled;
    snapshot(s);
    EXPECT_EQ(textOf("incoming-transfer-stage"), tr("已取消接收", "Receiving canceled"));
    EXPECT_TRUE(shown("close-incoming-transfer"));
    EXPECT_FALSE(shown("cancel-incoming-transfer"));
    shot(QStringLiteral("progress-cancelled"));
}

TEST_P(IncomingDialogTest, TheDialogShowsOverWhicheverPageIsCurrent)
{
    // Moves to another page first, to show that the dialog does not depend on the page that was
    // current at the start.
    shell::AppNavigator::instance().toNamed(QStringLiteral("/peer-transfer"));
    settle();
    open(presentation(fileOffer(), kDownloads));
    EXPECT_TRUE(dialogItem()->isVisible());
    shot(QStringLiteral("over-peer-transfer-page"));
    // Closed from outside (a withdrawn offer), it goes away without any decision.
    host->closeDialog();
    ASSERT_TRUE(spinUntil([&] { return closedSeen; }));
    // The sum is 0 only if both counts are, so closing from outside neither accepted nor rejected
    // the offer.
    EXPECT_EQ(actions.accepts + actions.rejects, 0);
}

// A person with the keyboard alone: Receive by Enter, then each view that follows takes the focus
// on its first control, with its ring, until Enter on Close ends the dialog; whether the receive
// ends well or not, and whether the acceptance is quick or waits for the other device.
TEST_P(IncomingDialogTest, TheKeyboardFollowsEachViewToCloseTheFinishedDialog)
{
    // Four rounds: a quick or a waiting acceptance, each with a good and a bad end. Every waiting
    // round opens its gate again, so no call is left held for the next one.
    for (const bool acceptanceWaits : {false, true}) {
        for (const PeerTransferStage end : {PeerTransferStage::completed, PeerTransferStage::failed}) {
            SCOPED_TRACE(std::string(acceptanceWaits ? "waiting" : "quick") + (end == PeerTransferStage::completed ? " completed" : " failed"));
            open(presentation(fileOffer(), kDownloads));
            if (acceptanceWaits)
                actions.acceptGate.close();
            ASSERT_TRUE(tabTo("accept-incoming-transfer"));
            key(Qt::Key_Return);
            if (acceptanceWaits) {
                // The focused button has just been disabled, which can take the focus away from
                // it. The next view has to place the focus all the same.
                ASSERT_FALSE(item("accept-incoming-transfer")->isEnabled());
                actions.acceptGate.open();
                drainEvents();
            }
            ASSERT_TRUE(shown("incoming-transfer-progress"));
            // The view with the focused button has gone. The focus must land on Cancel, and with
            // its ring, as the person got here by keyboard.
            EXPECT_EQ(focusedName(), QStringLiteral("cancel-incoming-transfer"));
            EXPECT_TRUE(focusShows());
            expectFocusAndTreeOfShownViews(QStringLiteral("progress"));
            QAccessibleInterface *bar = QAccessible::queryAccessibleInterface(item("incoming-transfer-progress-bar"));
            ASSERT_NE(bar, nullptr);
            // The bar carries the stage's text as its accessible name, so a reader that lands on
            // it hears what is being waited for.
            EXPECT_EQ(bar->text(QAccessible::Name), tr("等待发送端连接", "Waiting for sender to connect"));

            TransferSnapshot s;
            s.stage = PeerTransferStage::transferring;
            s.transferredBytes = 300;
            s.totalBytes = 1000;
            snapshot(s);
            EXPECT_EQ(focusedName(), QStringLiteral("cancel-incoming-transfer")) << "a new snapshot of the same view moved the focus";
            s.stage = end;
            if (end == PeerTransferStage::failed)
                s.failure = TransferFailure{QStringLiteral("integrity_failed"), false, QString()};
            snapshot(s);
            EXPECT_EQ(focusedName(), QStringLiteral("close-incoming-transfer"));
            EXPECT_TRUE(focusShows());
            expectFocusAndTreeOfShownViews(QStringLiteral("finished"));
            // Tab stays among what shows, and Enter on Close ends the dialog.
            key(Qt::Key_Tab);
            // Close is the only control left to reach, so Tab comes round to it again and does not
            // enter hidden views or the page beneath.
            EXPECT_EQ(focusedName(), QStringLiteral("close-incoming-transfer"));
            key(Qt::Key_Return);
            ASSERT_TRUE(spinUntil([&] { return closedSeen; })) << "the finished dialog did not close on Enter";
        }
    }
}

// A screen reader tells of the offer when it opens, once, by the dialog's title; the views that
// follow within the same dialog do not announce another dialog.
TEST_P(IncomingDialogTest, AScreenReaderIsToldOfTheOfferWhenItOpens)
{
    // Has to exist before open(), since the announcement is made while the dialog opens.
    AnnouncementListener listener;
    ASSERT_TRUE(listener.listening());
    open(presentation(fileOffer(), kDownloads));
    EXPECT_EQ(listener.dialogs(), QStringList{tr("接收文件？", "Receive file?")});
    EXPECT_EQ(listener.alerts(), QStringList{});

    press("accept-incoming-transfer");
    TransferSnapshot s;
    s.stage = PeerTransferStage::completed;
    s.transferredBytes = s.totalBytes = 1000;
    snapshot(s);
    ASSERT_TRUE(shown("close-incoming-transfer"));
    // Each reading covers what came since the reading before. An empty list here means that
    // neither the progress view nor the finished view was announced as a new dialog.
    EXPECT_EQ(listener.dialogs(), QStringList{});
    press("close-incoming-transfer");
    ASSERT_TRUE(spinUntil([&] { return closedSeen; }));

    // A second offer is a new dialog, told again.
    open(presentation(folderOffer(QStringLiteral("Photos")), kDownloads));
    EXPECT_EQ(listener.dialogs(), QStringList{tr("接收文件夹？", "Receive folder?")});
}

// Every test runs four times: both languages, each in a wide window and in one as narrow as a
// phone's.
INSTANTIATE_TEST_SUITE_P(Sizes, IncomingDialogTest,
                         ::testing::Values(Size{"zh", 1280, 800}, Size{"en", 1280, 800}, Size{"zh", 390, 760},
                                           Size{"en", 390, 760}),
                         [](const ::testing::TestParamInfo<Size> &info) {
                             // Gives names such as zh_1280. The height is left out, so two entries
                             // with the same language and width would clash, and GoogleTest needs
                             // the names to be unique.
                             return std::string(info.param.language) + "_" + std::to_string(info.param.width);
                         });

} // namespace
