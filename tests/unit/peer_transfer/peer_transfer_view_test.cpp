// The device-transfer page, its dialogs and the Quick Text panel in an offscreen view over the
// real controller and recording fakes: layouts at the breakpoints, enabled states, every stage
// of the outgoing dialog, the device-name dialog and texts that must be shown literally.
#include "peer_transfer_view_fixture.h"

#include "l10n/app_l10n.h"
#include "l10n/transfer_error_messages.h"
#include "support/middle_cut_check.h"

using namespace wendro;
using namespace wendro::peer_transfer;
using namespace wendro::test;

namespace {

// Joins GoogleTest's Test to the view fixture and takes the page down after each test. Suites with
// parameters derive from this class and add WithParamInterface; TestWithParam would bring in a
// second Test base and make its members ambiguous.
class PeerTransferView : public ::testing::Test, public PeerTransferViewFixture {
protected:
    void TearDown() override { stop(); }

    // Opens the outgoing dialog by tapping the device, with the offer held open.
    QObject *openDialogTo(const QString &deviceId)
    {
        // The closed gate keeps the stage at connecting, which an offer answered at once could
        // leave before the wait below sees it. It is still closed on return: the caller opens it
        // when the send may go on.
        presence->offerGate.close();
        click(QStringLiteral("nearby-peer-") + deviceId);
        EXPECT_TRUE(test::spinUntil([&] { return controller->stage() == PeerTransferStage::connecting; }, 3000)) << "the awaited state never came";
        drainEvents();
        // Null if no such dialog exists; a caller that needs the dialog has to assert on the
        // result.
        return popup(QStringLiteral("outgoing-transfer-dialog"));
    }
    bool dialogOpen()
    {
        // The lookup can return a dialog that is closed or still closing, so its being there
        // proves nothing and the opened property decides.
        QObject *dialog = popup(QStringLiteral("outgoing-transfer-dialog"));
        return dialog && dialog->property("opened").toBool();
    }
};

// A window size and which of the two layouts it must give.
struct LayoutCase {
    int width;
    int height;
    bool wide;
};

class Breakpoints : public PeerTransferView, public ::testing::WithParamInterface<LayoutCase> {};

// The layout is told by which of its two containers is shown. As the two checks ask for opposite
// answers, a page that shows both, or neither, fails as well.
TEST_P(Breakpoints, BothSidesMustReachTheWideSize)
{
    start(QStringLiteral("en"), {GetParam().width, GetParam().height});
    EXPECT_EQ(shows(QStringLiteral("peer-transfer-workspace")), GetParam().wide);
    EXPECT_EQ(shows(QStringLiteral("peer-transfer-column")), !GetParam().wide);
    // The chip, the introduction and the device card belong to the wide layout only.
    EXPECT_EQ(shows(QStringLiteral("transfer-status")), GetParam().wide);
    EXPECT_EQ(shows(QStringLiteral("local-device-identity")), GetParam().wide);
    // The receive switch is the one control here that both layouts must offer.
    EXPECT_TRUE(shows(QStringLiteral("receive-enabled")));
}

// The limits are 760 wide and 500 high, both included. 760 by 500 is the smallest wide window; 759
// by 500 and 760 by 499 each miss it by one pixel on one side, and neither 800 of height nor 1200
// of width makes up for the side that is short.
INSTANTIATE_TEST_SUITE_P(Sizes, Breakpoints,
                         ::testing::Values(LayoutCase{760, 500, true}, LayoutCase{759, 800, false},
                                           LayoutCase{1200, 499, false}, LayoutCase{760, 499, false},
                                           LayoutCase{759, 500, false}, LayoutCase{1280, 800, true}));

// The shell's frame and the page's columns change at different sizes, so they can be combined in
// more ways than narrow with narrow and wide with wide. One page is resized through three
// combinations, and the place of the edit action is checked in each.
TEST_F(PeerTransferView, NameActionFollowsTheShellFrame)
{
    // Two columns inside the narrow shell frame: the device card carries the edit button.
    start(QStringLiteral("en"), {800, 600});
    EXPECT_TRUE(shows(QStringLiteral("mobile-top-bar")));
    EXPECT_TRUE(shows(QStringLiteral("local-device-identity")));
    // Both the top bar and the card are shown at this size, so finding an edit action is not
    // enough: its type and iconOnly tell which of the two carries it.
    QQuickItem *edit = find(QStringLiteral("edit-device-alias"));
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(edit->inherits("QQuickButton") && !edit->property("iconOnly").toBool()) << "the card's button";
    // A single column inside the side navigation: no top bar, so no way to edit the name here.
    resize({1000, 450});
    EXPECT_FALSE(shows(QStringLiteral("mobile-top-bar")));
    EXPECT_FALSE(shows(QStringLiteral("local-device-identity")));
    // At 450 high the page falls below the 500 that its two columns need, although 1000 is wide
    // enough for them, and so the device card goes with its button.
    EXPECT_FALSE(shows(QStringLiteral("edit-device-alias")));
    // Narrow frame and narrow page: the top bar's icon action.
    resize({420, 800});
    ASSERT_TRUE(shows(QStringLiteral("edit-device-alias")));
    EXPECT_TRUE(find(QStringLiteral("edit-device-alias"))->property("iconOnly").toBool()) << "the top bar's icon action";
}

// Walks one page from empty to a finished receive and checks after each step what can be used. The
// order matters: devices come before content, so that the cards are seen disabled for want of
// content first, and an incoming transfer then locks what the content had just enabled.
TEST_F(PeerTransferView, DeviceCardsAreEnabledOnlyWithContentSendingAllowedAndReady)
{
    start(QStringLiteral("en"), {1280, 800});
    EXPECT_TRUE(shows(QStringLiteral("nearby-peers-searching")));
    EXPECT_EQ(text(QStringLiteral("nearby-device-count")), QStringLiteral("No devices"));
    EXPECT_EQ(text(QStringLiteral("transfer-status-label")), QStringLiteral("Select content first"));

    // Availability and trust vary separately: a ready device that is known, a ready one that is
    // new, and a busy one. The checks after the file is chosen show that trust does not disable a
    // card and that being busy does.
    listPeers({nearbyPeer(QStringLiteral("r"), QStringLiteral("Ready one")),
               nearbyPeer(QStringLiteral("n"), QStringLiteral("New one"), PeerAvailability::ready, PeerTrustStatus::newDevice),
               nearbyPeer(QStringLiteral("b"), QStringLiteral("Busy one"), PeerAvailability::busy, PeerTrustStatus::sameNameNew)});
    EXPECT_FALSE(shows(QStringLiteral("nearby-peers-searching")));
    EXPECT_EQ(text(QStringLiteral("nearby-device-count")), QStringLiteral("3 devices"));
    EXPECT_FALSE(enabled(QStringLiteral("nearby-peer-r"))) << "no content yet";
    EXPECT_TRUE(enabled(QStringLiteral("pick-single-file")));
    EXPECT_EQ(text(QStringLiteral("pick-single-file")), QStringLiteral("Select File"));

    select(plainFile(QStringLiteral("photo.png")));
    // The same buttons change their words once there is content to replace, the folder button too
    // although a file was chosen.
    EXPECT_EQ(text(QStringLiteral("pick-single-file")), QStringLiteral("Change File"));
    EXPECT_EQ(text(QStringLiteral("pick-folder")), QStringLiteral("Change Folder"));
    EXPECT_TRUE(enabled(QStringLiteral("nearby-peer-r")));
    EXPECT_TRUE(enabled(QStringLiteral("nearby-peer-n")));
    EXPECT_FALSE(enabled(QStringLiteral("nearby-peer-b"))) << "busy whatever its trust";
    EXPECT_EQ(text(QStringLiteral("transfer-status-label")), QStringLiteral("Local encryption"));
    // The default size of plainFile, 2'500'000 bytes, counted in units of 1000: 2.5 MB.
    EXPECT_EQ(text(QStringLiteral("selected-source-detail")), QStringLiteral("2.5 MB"));

    // An incoming transfer locks content, devices, the switch and the name.
    snapshot(stageSnapshot(PeerTransferStage::transferring, 10, 100));
    // No device was tapped, so the controller has no send of its own and the snapshot stands for a
    // receive.
    EXPECT_EQ(text(QStringLiteral("transfer-status-label")), QStringLiteral("Transferring"));
    EXPECT_FALSE(enabled(QStringLiteral("pick-single-file")));
    EXPECT_FALSE(enabled(QStringLiteral("pick-folder")));
    EXPECT_FALSE(enabled(QStringLiteral("remove-selected-source")));
    EXPECT_FALSE(enabled(QStringLiteral("nearby-peer-r")));
    EXPECT_FALSE(enabled(QStringLiteral("receive-enabled")));
    EXPECT_EQ(text(QStringLiteral("receive-enabled-subtitle")),
              QStringLiteral("You can turn receiving off after the current transfer finishes"));
    EXPECT_FALSE(enabled(QStringLiteral("edit-device-alias")));
    EXPECT_EQ(text(QStringLiteral("local-device-hint")), QStringLiteral("You can edit the name after the transfer finishes"));

    // The digests are equal, as at the end of a good send, so the chip's text below depends on the
    // direction of the transfer and not on a failed check.
    TransferSnapshot received = stageSnapshot(PeerTransferStage::completed, 100, 100);
    received.sourceBlake3 = received.targetBlake3 = QStringLiteral("cd34");
    snapshot(received);
    EXPECT_EQ(text(QStringLiteral("transfer-status-label")), QStringLiteral("Local encryption")) << "a receive is not this page's send";
    EXPECT_TRUE(enabled(QStringLiteral("receive-enabled")));
    // The receive leaves the chosen content in place, so the device can be tapped again without
    // choosing anew.
    EXPECT_TRUE(enabled(QStringLiteral("nearby-peer-r")));
}

// A busy device may be running a transfer or have its receive switch off (both are announced
// alike): its card says both, and while no listed device takes content the header does not ask
// for a tap that cannot start anything.
struct NoneReadyCase {
    // The language, then the label of the busy card, then the header's text while no listed device
    // is ready, and its text otherwise.
    const char *language;
    const char *busy;
    const char *noneReady;
    const char *tapReady;
};

class NoneReady : public PeerTransferView, public ::testing::WithParamInterface<NoneReadyCase> {};

// Takes the device list from empty to busy, to busy and ready, and back to busy. The header has to
// change both ways: a text that was set once and kept would pass the first steps and fail the
// last.
TEST_P(NoneReady, TheCardAndTheHeaderSayWhyNothingCanBeSent)
{
    const NoneReadyCase &c = GetParam();
    start(QString::fromLatin1(c.language), {1280, 800});
    select(plainFile(QStringLiteral("photo.png")));
    // Looks the list up and reads the property anew at each call, so every check sees the text of
    // that moment.
    const auto subtitle = [&] { return find(QStringLiteral("nearby-devices"))->property("subtitle").toString(); };
    // An empty list does not count as one where nobody is ready: the text about busy devices needs
    // at least one listed device.
    EXPECT_EQ(subtitle(), QString::fromUtf8(c.tapReady)) << "no device listed yet: the list says it searches";
    listPeers({nearbyPeer(QStringLiteral("b"), QStringLiteral("Bob"), PeerAvailability::busy)});
    EXPECT_FALSE(enabled(QStringLiteral("nearby-peer-b")));
    EXPECT_EQ(find(QStringLiteral("nearby-peer-status"))->property("label").toString(), QString::fromUtf8(c.busy));
    EXPECT_EQ(subtitle(), QString::fromUtf8(c.noneReady));
    // One ready device is enough for the header to ask for a tap, even with a busy one listed
    // before it.
    listPeers({nearbyPeer(QStringLiteral("b"), QStringLiteral("Bob"), PeerAvailability::busy),
               nearbyPeer(QStringLiteral("r"), QStringLiteral("Rae"))});
    EXPECT_EQ(subtitle(), QString::fromUtf8(c.tapReady));
    listPeers({nearbyPeer(QStringLiteral("b"), QStringLiteral("Bob"), PeerAvailability::busy)});
    EXPECT_EQ(subtitle(), QString::fromUtf8(c.noneReady));
}

INSTANTIATE_TEST_SUITE_P(
    Languages, NoneReady,
    ::testing::Values(NoneReadyCase{"en", "Busy or not receiving", "Nearby devices are busy or not accepting transfers right now",
                                    "Tap an available device to start sending"},
                      NoneReadyCase{"zh", "忙碌或未开启接收", "附近设备正忙或已关闭“允许接收”，暂时无法发送", "点按可用设备开始发送"}),
    [](const ::testing::TestParamInfo<NoneReadyCase> &info) { return std::string(info.param.language); });

// Two taps on the switch, the first accepted and the second refused by the fake. What the page
// shows has to follow the outcome, not the tap.
TEST_F(PeerTransferView, ReceiveSwitchMovesAtOnceAndReturnsAfterAFailure)
{
    start(QStringLiteral("en"), {1280, 800});
    EXPECT_TRUE(find(QStringLiteral("receive-enabled"))->property("checked").toBool());
    EXPECT_EQ(text(QStringLiteral("local-device-hint")), QStringLiteral("Nearby devices will see this name"));
    click(QStringLiteral("receive-enabled"));
    // Exactly one call, with false: the tap asked for the opposite of the state shown, and nothing
    // else called the switch before.
    EXPECT_EQ(lifecycle->switches, QList<bool>{false});
    EXPECT_FALSE(find(QStringLiteral("receive-enabled"))->property("checked").toBool());
    EXPECT_EQ(text(QStringLiteral("receive-enabled-subtitle")), QStringLiteral("New requests will not be received"));
    EXPECT_EQ(text(QStringLiteral("local-device-hint")), QStringLiteral("The recipient will see this name when you send content"));

    // The switch is off now, so the next tap asks for on. When that fails the switch must be off
    // again, which is why the check after it expects false as the one before did.
    lifecycle->switchError = std::make_exception_ptr(platformError(QStringLiteral("not_ready"), true));
    click(QStringLiteral("receive-enabled"));
    EXPECT_FALSE(find(QStringLiteral("receive-enabled"))->property("checked").toBool()) << "put back";
    // The failure of the switch is told in the same places as a failed transfer, the chip and the
    // failure box, though no transfer ran.
    EXPECT_EQ(text(QStringLiteral("transfer-status-label")), QStringLiteral("Connection interrupted"));
    EXPECT_TRUE(shows(QStringLiteral("transfer-failure-message")));
}

// A stage, the code of the failure that comes with it, and the chip's text. A null code means that
// the snapshot carries no failure at all.
struct ChipCase {
    PeerTransferStage stage;
    const char *failureCode;
    const char *label;
};

class StatusChip : public PeerTransferView, public ::testing::WithParamInterface<ChipCase> {};

// Pushes a single snapshot into a page without content or devices, so the label comes from the
// stage and the failure code alone.
TEST_P(StatusChip, LabelOfEachStage)
{
    start(QStringLiteral("en"), {1280, 800});
    TransferSnapshot s = stageSnapshot(GetParam().stage, 1, 10);
    // The raw message is a marker word; the chip must give its own text for the code, so the
    // expected labels do not contain it.
    if (GetParam().failureCode)
        s.failure = TransferFailure{QString::fromLatin1(GetParam().failureCode), false, QStringLiteral("raw")};
    snapshot(s);
    EXPECT_EQ(text(QStringLiteral("transfer-status-label")), QString::fromUtf8(GetParam().label));
}

// The names of the stages do not match the labels word for word: connecting reads as waiting for
// confirmation, and waiting as establishing the connection. Cancelled comes twice, because the
// code peer_cancelled alone tells the other device's cancel from one without a failure.
INSTANTIATE_TEST_SUITE_P(Stages, StatusChip,
                         ::testing::Values(ChipCase{PeerTransferStage::connecting, nullptr, "Waiting for confirmation"},
                                           ChipCase{PeerTransferStage::waiting, nullptr, "Establishing connection"},
                                           ChipCase{PeerTransferStage::verifying, nullptr, "Integrity verification"},
                                           ChipCase{PeerTransferStage::committing, nullptr, "Saving"},
                                           ChipCase{PeerTransferStage::failed, "io", "Connection interrupted"},
                                           ChipCase{PeerTransferStage::cancelled, "peer_cancelled", "Canceled by the other device"},
                                           ChipCase{PeerTransferStage::cancelled, nullptr, "Transfer canceled"}));

// A send from the tap to the verified end in one dialog, with the held offer standing for the
// recipient who has not answered. Each snapshot replaces the one before, and the texts, the bar
// and the buttons are read after each.
TEST_F(PeerTransferView, OutgoingDialogFollowsEveryStageToTheVerifiedEnd)
{
    start(QStringLiteral("en"), {1280, 800});
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"), PeerAvailability::ready, PeerTrustStatus::known,
                          PeerPlatform::windows)});
    select(plainFile(QStringLiteral("report.pdf"), 8'000'000, QStringLiteral("application/pdf")));
    QObject *dialog = openDialogTo(QStringLiteral("p"));
    ASSERT_NE(dialog, nullptr);
    // The test made no offer itself, so the one recorded came from opening the dialog; a second
    // one would mean that the send was started twice.
    ASSERT_EQ(presence->offers.size(), 1) << "the dialog starts the send itself";
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-name")), QStringLiteral("report.pdf"));
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-kind")), QStringLiteral("File · 8.0 MB"));
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-peer")), QStringLiteral("Sending to Beta"));
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-stage")), QStringLiteral("Waiting for Beta to accept"));
    // There is nothing to measure before the recipient has answered, so the bar shows movement
    // without a share.
    EXPECT_TRUE(find(QStringLiteral("outgoing-transfer-bar"))->property("indeterminate").toBool());
    EXPECT_EQ(text(QStringLiteral("cancel-transfer")), QStringLiteral("Cancel Sending"));
    EXPECT_FALSE(shows(QStringLiteral("close-transfer-dialog")));
    key(Qt::Key_Escape);
    EXPECT_TRUE(dialogOpen()) << "Escape is refused while busy";

    // Opened before the first snapshot, so that the offer has been answered when the session
    // begins to report.
    presence->offerGate.open();
    drainEvents();
    snapshot(stageSnapshot(PeerTransferStage::waiting));
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-stage")), QStringLiteral("Establishing secure connection"));
    // 2'000'000 of 8'000'000 bytes is the 25% checked below, and the bar changes to a measured
    // one.
    TransferSnapshot moving = stageSnapshot(PeerTransferStage::transferring, 2'000'000, 8'000'000);
    moving.currentFile = QStringLiteral("report.pdf");
    // Completed and total files give the 0/1 that follows the name of the current file.
    moving.completedFiles = 0;
    moving.totalFiles = 1;
    snapshot(moving);
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-stage")), QStringLiteral("Sending"));
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-percent")), QStringLiteral("25%"));
    EXPECT_FALSE(find(QStringLiteral("outgoing-transfer-bar"))->property("indeterminate").toBool());
    // One snapshot with moved bytes gives no distance to work a speed out from, so the dialog has
    // to say that it is still calculating.
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-speed")), QStringLiteral("Calculating speed"));
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-current-file")), QStringLiteral("report.pdf  0/1"));
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-detail")), QStringLiteral("Keep both devices connected to the current network"));
    snapshot(stageSnapshot(PeerTransferStage::verifying, 8'000'000, 8'000'000));
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-stage")), QStringLiteral("Verifying"));
    // All bytes have moved, but the check that follows has no share to show, so the bar goes back
    // to indeterminate instead of standing at its end.
    EXPECT_TRUE(find(QStringLiteral("outgoing-transfer-bar"))->property("indeterminate").toBool());
    snapshot(stageSnapshot(PeerTransferStage::committing, 8'000'000, 8'000'000));
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-stage")), QStringLiteral("Waiting for recipient to save"));

    TransferSnapshot done = stageSnapshot(PeerTransferStage::completed, 8'000'000, 8'000'000);
    // Completed alone is not enough for the badge: the digests of both sides have to be there and
    // agree.
    done.sourceBlake3 = done.targetBlake3 = QStringLiteral("ab12");
    snapshot(done);
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-stage")), QStringLiteral("Sending complete"));
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-detail")), QStringLiteral("File delivered intact to Beta"));
    EXPECT_TRUE(shows(QStringLiteral("integrity-verified")));
    EXPECT_FALSE(shows(QStringLiteral("cancel-transfer")));
    // A finished send offers neither Cancel nor Send Again; Close is the one button left.
    EXPECT_FALSE(shows(QStringLiteral("retry-transfer")));
    EXPECT_EQ(text(QStringLiteral("transfer-status-label")), QStringLiteral("Delivered intact")) << "while its dialog shows it";
    ASSERT_TRUE(shows(QStringLiteral("close-transfer-dialog")));
    click(QStringLiteral("close-transfer-dialog"));
    EXPECT_FALSE(dialogOpen());
    EXPECT_EQ(text(QStringLiteral("transfer-status-label")), QStringLiteral("Select content first"))
        << "the sent content was let go with the offer: the outcome goes with the dialog";
}

namespace {
// How a send ends, and by which path it gets there. The label becomes the test's name; the code is
// null for the end without a failure.
struct OutgoingEndCase {
    const char *label;
    PeerTransferStage end;
    const char *failureCode; // a failure's code, or none
    // The offer itself fails, retryable, and Send Again is offered; else the send runs first.
    bool offerFails;
};
class OutgoingDialogKeyboard : public PeerTransferView, public ::testing::WithParamInterface<OutgoingEndCase> {};
} // namespace

// The keyboard alone through every view of the outgoing dialog as it changes on its own: the
// offer waiting for its answer, the progress, the end. After each change of view the focus is on
// the new view's first control, with its ring, and no control, heading, alert or bar of a view
// that went away is left in the dialog's accessible tree; Tab stays among what shows and Enter
// on Close ends the dialog. A failed offer's Send Again, by Enter, goes back to the progress.
TEST_P(OutgoingDialogKeyboard, FollowsEachViewToClose)
{
    const OutgoingEndCase &c = GetParam();
    start(QStringLiteral("en"), {1280, 800});
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"))});
    select(plainFile(QStringLiteral("report.pdf"), 8'000'000, QStringLiteral("application/pdf")));
    // Set before the card is used, but it takes effect when the gate opens: until then a failing
    // offer looks like any other that waits.
    if (c.offerFails)
        presence->offerError = std::make_exception_ptr(platformError(QString::fromLatin1(c.failureCode), true));
    // Enter on the device card opens the dialog, with the offer held open.
    presence->offerGate.close();
    QQuickItem *card = find(QStringLiteral("nearby-peer-p"));
    ASSERT_NE(card, nullptr);
    // The tab reason makes Qt treat the focus as a keyboard one, the state in which controls draw
    // their ring; a plain focus would start the walk differently from a person using Tab.
    card->forceActiveFocus(Qt::TabFocusReason);
    key(Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return controller->stage() == PeerTransferStage::connecting; }, 3000)) << "Enter on the card sent nothing";
    drainEvents();
    QObject *dialog = popup(QStringLiteral("outgoing-transfer-dialog"));
    ASSERT_NE(dialog, nullptr);
    auto *content = dialog->property("contentItem").value<QQuickItem *>();
    ASSERT_NE(content, nullptr);
    // The content item's parent is the item that the popup draws itself in. It is the top of the
    // dialog's items, so both the focus check and the search of the accessible tree start from it.
    QQuickItem *popup = content->parentItem();
    // Empty both when nothing has the focus and when the focused item has no object name.
    const auto focusedName = [&] {
        QQuickItem *focused = view().activeFocusItem();
        return focused ? focused->objectName() : QString();
    };
    // The focus on `control` with its ring, or (none given) on the dialog or a shown control of
    // it; nothing hidden read out.
    const auto expectView = [&](const char *state, const char *control) {
        // The trace adds the view's label to failures inside this lambda, which runs for many
        // views. Its assertion ends the lambda alone, not the test.
        SCOPED_TRACE(state);
        // The focus may move a few turns of the event loop after the view has changed, so it is
        // waited for; the checks after it then run on the settled view.
        if (control)
            EXPECT_TRUE(spinUntil([&] { return focusedName() == QString::fromLatin1(control); }, 2000))
                << "the focus is on '" << focusedName().toStdString() << "'";
        QQuickItem *focused = view().activeFocusItem();
        ASSERT_NE(focused, nullptr);
        EXPECT_TRUE(focused == popup || popup->isAncestorOf(focused)) << "the focus left the dialog";
        EXPECT_TRUE(isShown(focused));
        if (control)
            EXPECT_TRUE(focused->property("visualFocus").toBool()) << "no ring on " << control;
        // Joined into one string and compared with an empty one, so that a failure prints the
        // nodes that should not be there.
        EXPECT_EQ(hiddenReadNodes(popup).join(QLatin1Char('\n')), QString());
    };
    // Used by both paths: ends the send with equal digests and expects the focus on Close, the
    // first control of the finished view.
    const auto finish = [&](const char *state) {
        TransferSnapshot done = stageSnapshot(PeerTransferStage::completed, 8'000'000, 8'000'000);
        done.sourceBlake3 = done.targetBlake3 = QStringLiteral("ab12");
        snapshot(done);
        expectView(state, "close-transfer-dialog");
    };

    // Waiting for the answer: Cancel Sending is the only control, and Tab stays on it.
    expectView("waiting for the answer", nullptr);
    if (!c.offerFails) {
        // The focus may start on the dialog itself. The first Tab must bring it to Cancel Sending,
        // and the second, with no other control to go to, must leave it there.
        key(Qt::Key_Tab);
        expectView("waiting for the answer, Tab", "cancel-transfer");
        key(Qt::Key_Tab);
        EXPECT_EQ(focusedName(), QStringLiteral("cancel-transfer")) << "Tab left the only control";
        presence->offerGate.open();
        drainEvents();
        // The two snapshots come without a check between them: what counts is that the focus is on
        // Cancel and has its ring once progress shows.
        snapshot(stageSnapshot(PeerTransferStage::waiting));
        snapshot(stageSnapshot(PeerTransferStage::transferring, 2'000'000, 8'000'000));
        expectView("progress", "cancel-transfer");
        if (c.end == PeerTransferStage::completed) {
            finish("finished");
        } else {
            TransferSnapshot end = stageSnapshot(c.end, 2'000'000, 8'000'000);
            // Not retryable, which is why Send Again must be missing below and Close is the only
            // control.
            end.failure = TransferFailure{QString::fromLatin1(c.failureCode), false, QStringLiteral("raw")};
            snapshot(end);
            expectView("ended", "close-transfer-dialog");
        }
        EXPECT_FALSE(shows(QStringLiteral("retry-transfer")));
        key(Qt::Key_Tab);
        EXPECT_EQ(focusedName(), QStringLiteral("close-transfer-dialog")) << "Tab left the only control";
    } else {
        presence->offerGate.open();
        EXPECT_TRUE(spinUntil([&] { return controller->stage() == PeerTransferStage::failed; }, 3000)) << "the awaited state never came";
        // A failed offer shows two controls. Close has the focus first and Send Again is one Tab
        // further, so Enter pressed at once closes the dialog and does not send again.
        expectView("failed offer", "close-transfer-dialog");
        ASSERT_TRUE(shows(QStringLiteral("retry-transfer")));
        key(Qt::Key_Tab);
        ASSERT_EQ(focusedName(), QStringLiteral("retry-transfer"));
        // Send Again by Enter: the progress view takes the focus, and its end gives it to Close.
        presence->offerError = nullptr;
        // Closed again before Enter, or the second offer would be answered at once and the
        // progress view might be gone before its focus could be checked.
        presence->offerGate.close();
        key(Qt::Key_Return);
        expectView("sent again", "cancel-transfer");
        presence->offerGate.open();
        drainEvents();
        finish("finished after sending again");
    }
    // Both paths come together here with the focus on Close, so the last Enter means the same in
    // each.
    ASSERT_EQ(focusedName(), QStringLiteral("close-transfer-dialog"));
    key(Qt::Key_Return);
    EXPECT_TRUE(spinUntil([&] { return !dialogOpen(); }, 2000)) << "Enter on Close did not end the dialog";
}

// Three cases let the offer through and end the running send, completed, failed or cancelled by
// the peer. The fourth fails the offer itself and comes to a completed end after Send Again; its
// stage in the table is not read, as that path finishes by itself.
INSTANTIATE_TEST_SUITE_P(Ends, OutgoingDialogKeyboard,
                         ::testing::Values(OutgoingEndCase{"completed", PeerTransferStage::completed, nullptr, false},
                                           OutgoingEndCase{"failed", PeerTransferStage::failed, "integrity_failed", false},
                                           OutgoingEndCase{"cancelled_by_peer", PeerTransferStage::cancelled, "peer_cancelled", false},
                                           OutgoingEndCase{"offer_failed_sent_again", PeerTransferStage::failed, "network_changed", true}),
                         [](const auto &info) { return std::string(info.param.label); });

// "Delivered intact" tells of this page's own send while it is in sight, and of nothing else: it
// goes when the finished dialog closes (the content went with the offer), new content reads as
// ready, and a receive that ended well never shows it.
TEST_F(PeerTransferView, TheDeliveredChipGoesWithItsSend)
{
    // The file is 1000 bytes and the snapshots say 1000 of 1000, so the end is that of a whole
    // send.
    start(QStringLiteral("en"), {1280, 800});
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"))});
    select(plainFile(QStringLiteral("report.pdf"), 1000));
    ASSERT_NE(openDialogTo(QStringLiteral("p")), nullptr);
    presence->offerGate.open();
    drainEvents();
    TransferSnapshot done = stageSnapshot(PeerTransferStage::completed, 1000, 1000);
    done.sourceBlake3 = done.targetBlake3 = QStringLiteral("ab12");
    snapshot(done);
    EXPECT_EQ(text(QStringLiteral("transfer-status-label")), QStringLiteral("Delivered intact"));
    click(QStringLiteral("close-transfer-dialog"));
    ASSERT_FALSE(dialogOpen());
    EXPECT_EQ(text(QStringLiteral("transfer-status-label")), QStringLiteral("Select content first"));
    // New content after a finished send: the chip must start over with it and not return to the
    // outcome of the last one.
    select(plainFile(QStringLiteral("next.pdf"), 1000));
    EXPECT_EQ(text(QStringLiteral("transfer-status-label")), QStringLiteral("Local encryption"));

    // A receive, with content chosen and without.
    for (const bool chosen : {true, false}) {
        SCOPED_TRACE(chosen ? "content chosen" : "nothing chosen");
        // The first round uses the content chosen above, the second takes it away, so the order of
        // the two values matters.
        if (!chosen)
            click(QStringLiteral("remove-selected-source"));
        // The earlier send is over and its dialog closed, so this snapshot belongs to a receive.
        snapshot(stageSnapshot(PeerTransferStage::transferring, 10, 100));
        TransferSnapshot received = stageSnapshot(PeerTransferStage::completed, 100, 100);
        received.sourceBlake3 = received.targetBlake3 = QStringLiteral("cd34");
        snapshot(received);
        // The chip goes back to what the content alone gives, the same two texts as before the
        // receive.
        EXPECT_EQ(text(QStringLiteral("transfer-status-label")),
                  chosen ? QStringLiteral("Local encryption") : QStringLiteral("Select content first"));
    }
}

// A folder is told as a folder while it is saved and once it arrived, in both languages; a file
// keeps the file texts.
struct ContentKindCase {
    // The language and kind sent, then three texts: the detail while the recipient saves, the
    // detail once it arrived, and the words beside the verified badge.
    const char *language;
    bool folder;
    const char *committingDetail;
    const char *completedDetail;
    const char *verified;
};

class ContentKindTexts : public PeerTransferView, public ::testing::WithParamInterface<ContentKindCase> {};

// Sends a folder or a file through the same two snapshots, so that any difference in the texts
// comes from the kind of the content and the language.
TEST_P(ContentKindTexts, SavingAndDeliveredTextsNameTheKindSent)
{
    const ContentKindCase &c = GetParam();
    start(QString::fromLatin1(c.language), {1280, 800});
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Bob Desktop"))});
    // Twelve files are well under the size at which a large folder gets its archive hint. The file
    // counts in the snapshot are left at their defaults, so the wording cannot lean on them.
    select(c.folder ? folderOf(QStringLiteral("Photos"), 12, 1) : plainFile(QStringLiteral("report.pdf"), 1000));
    ASSERT_NE(openDialogTo(QStringLiteral("p")), nullptr);
    presence->offerGate.open();
    drainEvents();
    snapshot(stageSnapshot(PeerTransferStage::committing, 1000, 1000));
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-detail")), QString::fromUtf8(c.committingDetail));
    TransferSnapshot done = stageSnapshot(PeerTransferStage::completed, 1000, 1000);
    done.sourceBlake3 = done.targetBlake3 = QStringLiteral("ab12");
    snapshot(done);
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-detail")), QString::fromUtf8(c.completedDetail));
    EXPECT_EQ(text(QStringLiteral("integrity-verified-text")), QString::fromUtf8(c.verified));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ContentKindTexts,
    ::testing::Values(ContentKindCase{"en", true, "The folder was transferred. Waiting for the recipient to save it.",
                                      "Folder delivered intact to Bob Desktop", "Folder integrity verified"},
                      ContentKindCase{"zh", true, "文件夹已传完，等待对方保存", "文件夹已完整送达 Bob Desktop",
                                      "文件夹完整性已验证"},
                      ContentKindCase{"en", false, "The file was transferred. Waiting for the recipient to save it.",
                                      "File delivered intact to Bob Desktop", "File integrity verified"},
                      ContentKindCase{"zh", false, "文件已传完，等待对方保存", "文件已完整送达 Bob Desktop",
                                      "文件完整性已验证"}),
    [](const ::testing::TestParamInfo<ContentKindCase> &info) {
        // The language alone would occur twice and test names must be unique, so the kind is
        // added, as in en_folder and en_file.
        return std::string(info.param.language) + (info.param.folder ? "_folder" : "_file");
    });

// The session reports completed, yet the digests disagree. The controller has to turn that into a
// failure with the code integrity_failed, so the texts below are those of a failed send.
TEST_F(PeerTransferView, DigestsThatDifferNeverShowTheVerifiedBadge)
{
    start(QStringLiteral("en"), {1280, 800});
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"))});
    select(plainFile(QStringLiteral("a.bin")));
    openDialogTo(QStringLiteral("p"));
    presence->offerGate.open();
    TransferSnapshot done = stageSnapshot(PeerTransferStage::completed, 10, 10);
    done.sourceBlake3 = QStringLiteral("aa");
    done.targetBlake3 = QStringLiteral("bb");
    snapshot(done);
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-stage")), QStringLiteral("Sending failed"));
    // The expected text is looked up after start has set the language, so it is in the language
    // that the page uses.
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-detail")), l10n::transferErrorMessage(QStringLiteral("integrity_failed")));
    EXPECT_FALSE(shows(QStringLiteral("integrity-verified")));
}

// Fails an offer, sends it again, and cancels the second offer while it waits. This covers the way
// from an ended dialog back to a running one and to an end again, all in the same dialog.
TEST_F(PeerTransferView, RetryableFailureOffersSendAgainWhichShowsCancelWhileItRuns)
{
    start(QStringLiteral("en"), {1280, 800});
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"))});
    select(plainFile(QStringLiteral("a.bin")));
    // The gate is open here, so the offer fails right after the tap; the second argument makes the
    // failure one that may be retried.
    presence->offerError = std::make_exception_ptr(platformError(QStringLiteral("network_changed"), true));
    click(QStringLiteral("nearby-peer-p"));
    EXPECT_TRUE(spinUntil([&] { return controller->stage() == PeerTransferStage::failed; }, 3000)) << "the awaited state never came";
    drainEvents();
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-stage")), QStringLiteral("Sending failed"));
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-detail")), l10n::transferErrorMessage(QStringLiteral("network_changed")));
    ASSERT_TRUE(shows(QStringLiteral("retry-transfer")));
    EXPECT_TRUE(shows(QStringLiteral("close-transfer-dialog")));

    // The error is still set but cannot come up while the gate is closed, so the second offer
    // stays waiting and can be cancelled.
    presence->offerGate.close();
    click(QStringLiteral("retry-transfer"));
    // The fake lists an offer when it is made, before its gate: two are counted although the
    // second has no answer yet.
    EXPECT_EQ(presence->offers.size(), 2);
    EXPECT_TRUE(shows(QStringLiteral("cancel-transfer")));
    EXPECT_FALSE(shows(QStringLiteral("retry-transfer")));
    click(QStringLiteral("cancel-transfer"));
    // The gate is not opened in this test, so the transfer has to become inactive through the
    // cancel alone.
    EXPECT_TRUE(spinUntil([&] { return !controller->isTransferActive(); }, 3000)) << "the awaited state never came";
    drainEvents();
    // Cancelled and not failed, although the error of the first offer was still in place.
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-stage")), QStringLiteral("Sending canceled"));
    EXPECT_TRUE(shows(QStringLiteral("close-transfer-dialog")));
    // The same key is refused while a send runs; here the transfer has ended, so it may close the
    // dialog.
    key(Qt::Key_Escape);
    EXPECT_FALSE(dialogOpen()) << "Escape closes once nothing runs";
}

// An offer the recipient declined or left unanswered: the dialog and the chip tell which, the
// card shows no failure box, and Send Again is offered.
struct AnsweredOfferCase {
    // The name becomes the test's name. The code, retryable and rejected make up the error of the
    // offer; the last three are the dialog's stage, its detail and the chip.
    const char *name;
    const char *language;
    const char *code;
    bool retryable;
    bool rejected;
    const char *label;
    const char *detail;
    const char *chip;
};

class AnsweredOffer : public PeerTransferView, public ::testing::WithParamInterface<AnsweredOfferCase> {};

// The answer reaches the controller as an error of the offer, like a broken network would. The
// code and the rejected flag have to turn it into words about the recipient.
TEST_P(AnsweredOffer, TellsWhatTheRecipientDidAndOffersSendAgain)
{
    const AnsweredOfferCase &c = GetParam();
    start(QString::fromLatin1(c.language), {1280, 800});
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"))});
    select(plainFile(QStringLiteral("a.bin")));
    presence->offerError =
        std::make_exception_ptr(platformError(QString::fromLatin1(c.code), c.retryable, false, c.rejected));
    click(QStringLiteral("nearby-peer-p"));
    EXPECT_TRUE(spinUntil([&] { return controller->stage() == PeerTransferStage::failed; }, 3000)) << "the awaited state never came";
    drainEvents();
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-stage")), QString::fromUtf8(c.label));
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-detail")), QString::fromUtf8(c.detail));
    // Holds for the declined cases too, whose error is not retryable: a decline may be asked
    // again, unlike other failures without that flag.
    EXPECT_TRUE(shows(QStringLiteral("retry-transfer")));
    EXPECT_EQ(text(QStringLiteral("transfer-status-label")), QString::fromUtf8(c.chip));
    EXPECT_FALSE(shows(QStringLiteral("transfer-failure-message")));
}

// Declined is rejected and not retryable, expired the reverse, each in both languages. All four
// texts name the device, so the name given to listPeers must be Beta.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnsweredOffer,
    ::testing::Values(AnsweredOfferCase{"declinedEn", "en", "offer_declined", false, true, "Beta declined",
                                        "Beta declined this transfer. Nothing was sent.", "Declined"},
                      AnsweredOfferCase{"declinedZh", "zh", "offer_declined", false, true, "Beta 已拒绝接收",
                                        "Beta 拒绝了本次传输，未发送任何内容。", "对方已拒绝"},
                      AnsweredOfferCase{"expiredEn", "en", "offer_expired", true, false, "No answer from Beta",
                                        "Beta did not answer in time, so the request expired.", "Request expired"},
                      AnsweredOfferCase{"expiredZh", "zh", "offer_expired", true, false, "Beta 未回应",
                                        "Beta 未及时回应，发送请求已过期。", "请求已过期"}),
    [](const auto &info) { return std::string(info.param.name); });

// The cancel comes from this device. The session still reports it afterwards as a snapshot with a
// failure in it, and the page must not present that as something that went wrong.
TEST_F(PeerTransferView, OwnCancelLeavesNoFailureBoxOnTheCard)
{
    start(QStringLiteral("en"), {1280, 800});
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"))});
    select(plainFile(QStringLiteral("a.bin")));
    openDialogTo(QStringLiteral("p"));
    presence->offerGate.open();
    snapshot(stageSnapshot(PeerTransferStage::transferring, 1, 10));
    click(QStringLiteral("cancel-transfer"));
    // The stage is cancelled before the session has reported anything; the snapshot below then
    // arrives in a page that already shows the end.
    EXPECT_TRUE(spinUntil([&] { return controller->stage() == PeerTransferStage::cancelled; }, 3000)) << "the awaited state never came";
    TransferSnapshot cancelled = stageSnapshot(PeerTransferStage::cancelled, 1, 10);
    // The code here is cancelled and not peer_cancelled, so the chip keeps its neutral words and
    // does not blame the other device.
    cancelled.failure = TransferFailure{QStringLiteral("cancelled"), false, QStringLiteral("raw")};
    snapshot(cancelled);
    EXPECT_EQ(text(QStringLiteral("transfer-status-label")), QStringLiteral("Transfer canceled"));
    EXPECT_FALSE(shows(QStringLiteral("transfer-failure-message")));
}

// The tapped device turns busy, or leaves the list, between the tap and the dialog's first
// frame: the send still goes to the device as tapped, and ends unavailable with Send Again.
struct TappedDeviceCase {
    // The name of the case, and whether the device stays in the list as busy or is gone from it.
    const char *name;
    bool stillListed;
};

class TappedDeviceChanged : public PeerTransferView, public ::testing::WithParamInterface<TappedDeviceCase> {};

TEST_P(TappedDeviceChanged, EndsUnavailableWithSendAgain)
{
    start(QStringLiteral("en"), {1280, 800});
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"))});
    select(plainFile(QStringLiteral("a.bin")));
    // An ordinary click would let the event loop run and the send start with the device still
    // ready. This tap returns with the dialog open and the send not yet begun, which the empty
    // list of offers below confirms.
    tapInPlace(QStringLiteral("nearby-peer-p"));
    ASSERT_TRUE(popup(QStringLiteral("outgoing-transfer-dialog"))) << "the tap opens the dialog at once";
    ASSERT_TRUE(presence->offers.isEmpty());
    // The list is pushed before the event loop runs again, so the send that was put off starts
    // with the changed list in place.
    if (GetParam().stillListed)
        listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"), PeerAvailability::busy)});
    else
        listPeers({});
    EXPECT_TRUE(spinUntil([&] { return controller->stage() == PeerTransferStage::failed; }, 3000)) << "the awaited state never came";
    drainEvents();
    ASSERT_TRUE(controller->failure());
    // One code for both cases: a device that is busy and one that has left are equally out of
    // reach for this send.
    EXPECT_EQ(controller->failure()->code, QStringLiteral("peer_unavailable"));
    EXPECT_TRUE(controller->failure()->retryable);
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-stage")), QStringLiteral("Sending failed"));
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-detail")), l10n::transferErrorMessage(QStringLiteral("peer_unavailable")));
    ASSERT_TRUE(shows(QStringLiteral("retry-transfer")));
    EXPECT_TRUE(shows(QStringLiteral("close-transfer-dialog")));
    // The controller refused the send by itself; no offer was made to the presence repository.
    EXPECT_TRUE(presence->offers.isEmpty());

    // Ready again: Send Again offers the content to it.
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"))});
    click(QStringLiteral("retry-transfer"));
    EXPECT_TRUE(spinUntil([&] { return presence->offers.size() == 1; }, 3000)) << "the awaited state never came";
    // Asserted as well as awaited, because the next line reads the first entry, which an empty
    // list does not have.
    ASSERT_EQ(presence->offers.size(), 1);
    EXPECT_EQ(presence->offerPeers.first().deviceId, QStringLiteral("p"));
}

INSTANTIATE_TEST_SUITE_P(Changes, TappedDeviceChanged,
                         ::testing::Values(TappedDeviceCase{"turnedBusy", true}, TappedDeviceCase{"left", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The dialog of a send that ended gives way when a resumed send starts (which gets a dialog of
// its own); one whose send still runs stays.
TEST_F(PeerTransferView, AnEndedDialogGivesWayToAResumedSend)
{
    start(QStringLiteral("en"), {1280, 800});
    // Kept in a variable, as the resumed send below has to name the same device that is listed.
    const NearbyPeer beta = nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"));
    listPeers({beta});
    select(plainFile(QStringLiteral("a.bin")));
    presence->offerError = std::make_exception_ptr(platformError(QStringLiteral("io")));
    click(QStringLiteral("nearby-peer-p"));
    EXPECT_TRUE(spinUntil([&] { return controller->stage() == PeerTransferStage::failed; }, 3000)) << "the awaited state never came";
    drainEvents();
    // Without this the check at the end would also pass for a dialog that had not opened at all.
    ASSERT_TRUE(dialogOpen());

    // An outgoing task for the listed device but with another file: the resumed send has nothing
    // to do with the content of the ended dialog.
    ResumableTransferTask task;
    task.transferId = QString(32, QLatin1Char('b'));
    task.direction = ResumableTransferDirection::outgoing;
    task.peerDeviceId = beta.deviceId;
    task.fileName = QStringLiteral("large.bin");
    task.sizeBytes = 1000;
    task.fileCount = 1;
    // Called directly, in place of whatever starts a resumed send, so the test sees what the page
    // does on this signal alone.
    controller->resumedSendStarting(task, beta);
    drainEvents();
    EXPECT_FALSE(dialogOpen());
    // The controller has moved on to the resumed send, so the dialog closed because of that and
    // not because the page went back to rest.
    EXPECT_EQ(controller->stage(), PeerTransferStage::connecting);
}

// The recipient cancels a running send. The code tells who did it, but the dialog speaks only of
// the cancelled sending; the chip on the page names the other device.
TEST_F(PeerTransferView, CancelledOrNonRetryableEndsOfferCloseOnly)
{
    start(QStringLiteral("zh"), {1280, 800});
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"))});
    select(plainFile(QStringLiteral("a.bin")));
    openDialogTo(QStringLiteral("p"));
    presence->offerGate.open();
    snapshot(stageSnapshot(PeerTransferStage::transferring, 1, 10));
    TransferSnapshot cancelled = stageSnapshot(PeerTransferStage::cancelled, 1, 10);
    cancelled.failure = TransferFailure{QStringLiteral("peer_cancelled"), false, QStringLiteral("raw")};
    snapshot(cancelled);
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-stage")), QStringLiteral("已取消发送"));
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-detail")), QStringLiteral("本次发送已取消"));
    // The icon is checked by the name of its glyph, since a picture cannot be compared as text.
    EXPECT_EQ(find(QStringLiteral("outgoing-transfer-stage-icon"))->property("glyph").toString(), QStringLiteral("close"));
    EXPECT_FALSE(shows(QStringLiteral("retry-transfer")));
    EXPECT_EQ(text(QStringLiteral("close-transfer-dialog")), QStringLiteral("关闭"));
    EXPECT_EQ(text(QStringLiteral("transfer-status-label")), QStringLiteral("对方已取消"));
}

// The recipient's save location went away mid-transfer. Both sides get the one code; the sender
// reads that it is the recipient's location, in its dialog and on the card, and may only close;
// a receive shown on the page reads the table's own text.
struct LostDestinationCase {
    // The language, the text that the sender must read, the one for a device that was receiving,
    // and the label of Close.
    const char *language;
    const char *senderText;
    const char *receiverText;
    const char *close;
};

class LostDestination : public PeerTransferView, public ::testing::WithParamInterface<LostDestinationCase> {};

// Uses one failed snapshot twice, first during a send and then during a receive. The code and
// message are the same both times, so the two texts can differ only through the direction the
// controller knows of.
TEST_P(LostDestination, TheSenderReadsThatTheRecipientsSaveLocationIsGone)
{
    const LostDestinationCase &c = GetParam();
    start(QString::fromLatin1(c.language), {1280, 800});
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"))});
    select(plainFile(QStringLiteral("movie.mkv"), 10));
    openDialogTo(QStringLiteral("p"));
    presence->offerGate.open();
    drainEvents();
    snapshot(stageSnapshot(PeerTransferStage::transferring, 4, 10));
    TransferSnapshot lost = stageSnapshot(PeerTransferStage::failed, 4, 10);
    lost.failure = TransferFailure{QStringLiteral("receive_destination_unavailable"), false, QStringLiteral("raw")};
    snapshot(lost);
    // The optional must hold a value before the next line reads the code from it.
    ASSERT_TRUE(controller->failure());
    EXPECT_EQ(controller->failure()->code, QStringLiteral("receive_destination_unavailable"));
    // The code reached the page unchanged, so the sender's own wording is chosen where it is
    // shown.
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-detail")), QString::fromUtf8(c.senderText));
    EXPECT_FALSE(shows(QStringLiteral("retry-transfer")));
    EXPECT_EQ(text(QStringLiteral("close-transfer-dialog")), QString::fromUtf8(c.close));
    click(QStringLiteral("close-transfer-dialog"));
    EXPECT_FALSE(dialogOpen());
    // With the dialog open the failure was told there; after closing it the card keeps telling it,
    // in the same words.
    EXPECT_TRUE(shows(QStringLiteral("transfer-failure-message")));
    EXPECT_EQ(find(QStringLiteral("transfer-failure-message"))->property("message").toString(), QString::fromUtf8(c.senderText));

    // A receive that ends the same way, with no send of this device shown.
    snapshot(stageSnapshot(PeerTransferStage::transferring, 4, 10));
    snapshot(lost);
    // The box is the same item as before, so the changed message shows that the receive has
    // replaced the failed send.
    EXPECT_EQ(find(QStringLiteral("transfer-failure-message"))->property("message").toString(),
              QString::fromUtf8(c.receiverText));
}

INSTANTIATE_TEST_SUITE_P(
    Languages, LostDestination,
    ::testing::Values(
        LostDestinationCase{"en",
                            "The receiving device's save location is unavailable. Ask the recipient to choose it again, then "
                            "send again.",
                            "The save location is unavailable. Choose it again.", "Close"},
        LostDestinationCase{"zh", "接收设备的保存位置不可用，请让对方重新选择保存位置后再发送。", "保存位置不可用，请重新选择。",
                            "关闭"}),
    [](const auto &info) { return std::string(info.param.language); });

// A large folder is packed before it is offered, and that wait can be cancelled apart from the
// send. The content must still be chosen afterwards, ready for another attempt.
TEST_F(PeerTransferView, CancellingALargeFolderPreparationKeepsTheContent)
{
    start(QStringLiteral("en"), {1280, 800});
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"))});
    // 301 files is one more than the 300 that go without the hint, the smallest folder by file
    // count that counts as large.
    select(folderOf(QStringLiteral("Photos"), 301, 1));
    EXPECT_TRUE(shows(QStringLiteral("zip64-hint")));
    // Holds the packing, so that the dialog and the banner can be read while it lasts.
    archiver->gate.close();
    click(QStringLiteral("nearby-peer-p"));
    EXPECT_TRUE(spinUntil([&] { return controller->preparingArchive(); }, 3000)) << "the awaited state never came";
    drainEvents();
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-stage")), QStringLiteral("Preparing folder"));
    EXPECT_EQ(text(QStringLiteral("cancel-transfer")), QStringLiteral("Cancel Preparation"));
    EXPECT_TRUE(find(QStringLiteral("outgoing-transfer-bar"))->property("indeterminate").toBool())
        << "the first attempt stays indeterminate";
    EXPECT_TRUE(shows(QStringLiteral("cancel-preparation"))) << "the page's banner offers it too";
    EXPECT_FALSE(enabled(QStringLiteral("pick-single-file")));

    click(QStringLiteral("cancel-transfer"));
    // Opened after the cancel, so the archiver comes to its end when nobody wants the result any
    // more; the controller must drop it and not go on to an offer.
    archiver->gate.open();
    // Both parts are needed: ready says that the content was kept, and an inactive transfer that
    // the preparation has really ended.
    EXPECT_TRUE(spinUntil([&] { return controller->stage() == PeerTransferStage::ready && !controller->isTransferActive(); }, 3000)) << "the awaited state never came";
    drainEvents();
    // The dialog outlives the preparation to tell how it ended, although the controller's stage is
    // back at ready and not at cancelled.
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-stage")), QStringLiteral("Sending canceled"));
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-detail")), QStringLiteral("The file remains in your sending list"));
    EXPECT_TRUE(shows(QStringLiteral("close-transfer-dialog")));
    EXPECT_TRUE(enabled(QStringLiteral("pick-single-file")));
}

// The size of a folder, whether the hint and the button to list its files are shown, and how the
// summary must end.
struct FolderCase {
    int files;
    int subfolders;
    bool zip64Hint;
    bool listed;
    const char *detailEn;
};

class FolderSummary : public PeerTransferView, public ::testing::WithParamInterface<FolderCase> {};

// Checks the hint, the button and the counts for each folder, and opens the list where there is
// one.
TEST_P(FolderSummary, HintListingAndCounts)
{
    start(QStringLiteral("en"), {1280, 800});
    select(folderOf(QStringLiteral("Docs"), GetParam().files, GetParam().subfolders));
    EXPECT_EQ(shows(QStringLiteral("zip64-hint")), GetParam().zip64Hint);
    EXPECT_EQ(shows(QStringLiteral("view-folder-contents")), GetParam().listed);
    // The end of the text is compared, because what comes before the counts depends on the sum of
    // the file sizes.
    EXPECT_TRUE(text(QStringLiteral("selected-source-detail")).endsWith(QString::fromUtf8(GetParam().detailEn)))
        << text(QStringLiteral("selected-source-detail")).toStdString();
    if (GetParam().listed) {
        EXPECT_FALSE(shows(QStringLiteral("folder-file-list"))) << "starts collapsed";
        click(QStringLiteral("view-folder-contents"));
        // A folder may hold subfolders and no files; it can still be opened but shows a sentence
        // in place of the list.
        if (GetParam().files == 0) {
            EXPECT_EQ(text(QStringLiteral("folder-empty")), QStringLiteral("This folder has no files"));
        } else {
            ASSERT_TRUE(shows(QStringLiteral("folder-file-list")));
            // The list scrolls inside this height, so a folder of 100 files does not push the rest
            // of the card away.
            EXPECT_LE(find(QStringLiteral("folder-file-list"))->height(), 220.0);
        }
    }
}

// Pairs on each side of the two limits: 300 files go without the hint and 301 get it, 100 files
// can be listed and 101 cannot. The other two rows cover a folder without files and the singular
// of file and subfolder.
INSTANTIATE_TEST_SUITE_P(Sizes, FolderSummary,
                         ::testing::Values(FolderCase{300, 1, false, false, "300 files · 1 subfolder"},
                                           FolderCase{301, 2, true, false, "301 files · 2 subfolders"},
                                           FolderCase{100, 1, false, true, "100 files · 1 subfolder"},
                                           FolderCase{101, 1, false, false, "101 files · 1 subfolder"},
                                           FolderCase{0, 2, false, true, "0 files · 2 subfolders"},
                                           FolderCase{1, 1, false, true, "1 file · 1 subfolder"}));

// Chinese has no plural forms, so zero and two take the same words. The ZIP that follows was
// chosen as a file, and its summary says that it is packed already.
TEST_F(PeerTransferView, ChineseCountsAndPackagedArchive)
{
    start(QStringLiteral("zh"), {1280, 800});
    select(folderOf(QStringLiteral("空"), 0, 2));
    EXPECT_TRUE(text(QStringLiteral("selected-source-detail")).endsWith(QStringLiteral("0 个文件 · 2 个子文件夹")));
    EXPECT_EQ(text(QStringLiteral("nearby-device-count")), QStringLiteral("0 台设备"));
    select(plainFile(QStringLiteral("Photos.zip"), 1'500'000, QStringLiteral("application/zip")));
    EXPECT_EQ(text(QStringLiteral("selected-source-detail")), QStringLiteral("已打包为 ZIP · 1.5 MB"));
}

// Finds the exact window widths around the change of layout, as the page and not the test decides
// how much of the window the card gets.
TEST_F(PeerTransferView, SourceButtonsStackBelow340PixelsOfCardWidth)
{
    start(QStringLiteral("en"), {1280, 800});
    QQuickItem *buttons = find(QStringLiteral("content-source-buttons"));
    ASSERT_NE(buttons, nullptr);
    QQuickItem *card = buttons;
    // Climbs from the buttons to the first ancestor that has an innerWidth, which is the card
    // around them; an item without that property gives an invalid value.
    while (card && !card->property("innerWidth").isValid())
        card = card->parentItem();
    ASSERT_NE(card, nullptr);
    // The window's width sets the card's (a width set on the card itself would be undone by the
    // page's next layout pass): the narrowest wide window whose card is 340 wide inside, and the
    // one a pixel narrower.
    auto innerAt = [&](int windowWidth) {
        resize({windowWidth, 800});
        return card->property("innerWidth").toDouble();
    };
    // Halving the range needs the card to grow with the window. The first middle is 1020, and at
    // most ten steps bring the 520 pixels between the two ends down to one.
    int low = 760, high = 1280; // inner < 340 at low, >= 340 at high
    ASSERT_LT(innerAt(low), 340);
    ASSERT_GE(innerAt(high), 340);
    while (high - low > 1) {
        const int middle = (low + high) / 2;
        (innerAt(middle) < 340 ? low : high) = middle;
    }
    // Measured again on purpose: the call also resizes the window, and the last probe of the loop
    // may have left it at the other width.
    ASSERT_GE(innerAt(high), 340);
    // At 340 or just above the buttons stand side by side; one pixel less of window, checked next,
    // stacks them.
    EXPECT_EQ(buttons->property("columns").toInt(), 2) << card->property("innerWidth").toDouble();
    ASSERT_LT(innerAt(low), 340);
    EXPECT_EQ(buttons->property("columns").toInt(), 1) << card->property("innerWidth").toDouble();
}

// A share of 0.125 is 12.5 percent, and 0.125 has an exact binary form, so the value lies right on
// the half. Rounding away from zero gives 13, rounding to the nearest even number would give 12.
TEST_F(PeerTransferView, PreparationPercentRoundsHalvesAwayFromZero)
{
    start(QStringLiteral("en"), {1280, 800});
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"))});
    select(folderOf(QStringLiteral("Big"), 301));
    archiver->gate.close();
    // The archiver reports this once and then waits at the closed gate, so the percentage stays on
    // the page to be read.
    archiver->reports = {FakeArchiver::Report{0, 0.125, QStringLiteral("Packaging")}};
    click(QStringLiteral("nearby-peer-p"));
    EXPECT_TRUE(spinUntil([&] { return controller->preparationProgress().has_value(); }, 3000)) << "the awaited state never came";
    drainEvents();
    EXPECT_EQ(text(QStringLiteral("source-preparation-percent")), QStringLiteral("13%"));
    // Lets the packing finish before TearDown, which waits for the controller to close.
    archiver->gate.open();
}

// Names come from other devices and from files, so the page must draw them as they are. The markup
// serves as the own name, as a peer's name and in the dialog, and a name of 300 characters tests
// the limits of the content card.
TEST_F(PeerTransferView, LongNamesAndMarkupAreShownLiterallyWithinTheirCards)
{
    const QString markup = QStringLiteral("<b>Bold</b> & <i>x</i>");
    lifecycle->setName(markup, true);
    start(QStringLiteral("en"), {1280, 800});
    listPeers({nearbyPeer(QStringLiteral("m"), markup)});
    const QString longName = QString(296, QLatin1Char('n')) + QStringLiteral(".txt");
    ASSERT_EQ(longName.size(), 300);
    select(plainFile(longName));

    for (const char *name : {"local-device-name", "nearby-peer-name"}) {
        QQuickItem *item = find(QString::fromLatin1(name));
        ASSERT_NE(item, nullptr) << name;
        // The raw property is compared here, not the helper's cleaned text, so this short name
        // must carry no added break characters either.
        EXPECT_EQ(item->property("text").toString(), markup) << name;
        // Plain text has to be set explicitly: Qt's automatic format would take this string for
        // markup and show Bold in bold.
        EXPECT_EQ(item->property("textFormat").toInt(), int(Qt::PlainText)) << name;
    }
    QQuickItem *sourceName = find(QStringLiteral("selected-source-name"));
    ASSERT_NE(sourceName, nullptr);
    EXPECT_LE(sourceName->property("lineCount").toInt(), 2);
    QQuickItem *summary = find(QStringLiteral("selected-source-summary"));
    // Brought into the coordinates of the summary box, so that the right edges can be compared;
    // half a pixel is allowed for rounding.
    const QRectF nameRect = sourceName->mapRectToItem(summary, QRectF(0, 0, sourceName->width(), sourceName->height()));
    EXPECT_LE(nameRect.right(), summary->width() + 0.5) << "the name stays inside its box";

    openDialogTo(QStringLiteral("m"));
    EXPECT_EQ(text(QStringLiteral("outgoing-transfer-peer")), QStringLiteral("Sending to ") + markup);
    EXPECT_EQ(find(QStringLiteral("outgoing-transfer-peer"))->property("textFormat").toInt(), int(Qt::PlainText));
    EXPECT_LE(find(QStringLiteral("outgoing-transfer-name"))->property("lineCount").toInt(), 2);
    presence->offerGate.open();
}

// The label of the case, a file name, and whether that name is too long for two lines and must be
// cut.
struct NameCutCase {
    const char *label;
    const char *name;
    bool cut;
};

class NameCut : public PeerTransferView, public ::testing::WithParamInterface<NameCutCase> {};

// In the narrow window a name too long for its two lines keeps its beginning and its extension.
TEST_P(NameCut, SelectedAndSentNamesKeepTheirEndsInTwoLines)
{
    const QString name = QString::fromUtf8(GetParam().name);
    start(QStringLiteral("en"), {420, 800});
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"))});
    select(plainFile(name));
    // The same helper judges the name on the card and, further down, in the dialog, whose widths
    // differ; both must agree with the one flag of the case.
    test::expectNameShownInTwoLines(find(QStringLiteral("selected-source-name")), name, GetParam().cut);

    openDialogTo(QStringLiteral("p"));
    test::expectNameShownInTwoLines(find(QStringLiteral("outgoing-transfer-name")), name, GetParam().cut);
    presence->offerGate.open();
}

// One name that fits easily, one that needs wrapping but no cut, and one that is too long even for
// two lines. All end in .tar.gz, so the kept end can be told from a cut that dropped it.
INSTANTIATE_TEST_SUITE_P(
    Names, NameCut,
    ::testing::Values(NameCutCase{"short", "holiday-2026.tar.gz", false},
                      NameCutCase{"wrapped", "holiday-photos-from-the-lake-2026.tar.gz", false},
                      NameCutCase{"long",
                                  "a-very-long-holiday-photo-name-from-the-trip-to-the-mountains-by-the-lake-in-the-"
                                  "summer-of-2026.tar.gz",
                                  true}),
    [](const auto &info) { return std::string(info.param.label); });

// Long device names that share their beginning, in the windows where cards are narrow: each
// nearby card cuts its name in the middle, at the whole width beside the device tile, so the ends
// that tell them apart stay in sight; the own-device card's caption and the Device Groups button
// keep their whole texts.
struct DeviceNameCase {
    const char *label;
    const char *language;
    QSize size;
};

class LongDeviceNames : public PeerTransferView, public ::testing::WithParamInterface<DeviceNameCase> {
protected:
    // Collects the matches below one item only. find searches the whole page and would return the
    // first card's name for both cards.
    static QList<QQuickItem *> namedIn(QQuickItem *scope, const QString &name)
    {
        QList<QQuickItem *> found;
        for (QQuickItem *child : scope->childItems()) {
            if (child->objectName() == name)
                found.append(child);
            found.append(namedIn(child, name));
        }
        return found;
    }
};

// Two devices whose names differ only near the end, each with its own badge, measured in the real
// layout. The checks on the cut text alone would pass for a name squeezed into too little room, so
// the widths are checked as well.
TEST_P(LongDeviceNames, NearbyCardsCutInTheMiddleAtTheWidthThereIs)
{
    const QString prefix = QStringLiteral("WendroLab-Workstation-SecondFloor-BuildServers-Room-");
    const QStringList names{prefix + QStringLiteral("Alpha-00001"), prefix + QStringLiteral("Beta-000002")};
    // The shared beginning has 52 characters and each ending 11, so both names have 63 and neither
    // is shorter by chance.
    ASSERT_EQ(names[0].size(), 63);
    ASSERT_EQ(names[1].size(), 63);
    lifecycle->setName(names[0], true);
    start(QString::fromLatin1(GetParam().language), GetParam().size);
    listPeers({nearbyPeer(QStringLiteral("p"), names[0], PeerAvailability::ready, PeerTrustStatus::newDevice),
               nearbyPeer(QStringLiteral("q"), names[1], PeerAvailability::ready, PeerTrustStatus::sameNameNew)});
    // The layouts place the cards in the next polish pass; the names are cut after it.
    QQuickTest::qWaitForPolish(&view());
    drainEvents();

    QStringList shown;
    for (const QString id : {QStringLiteral("p"), QStringLiteral("q")}) {
        QQuickItem *card = find(QStringLiteral("nearby-peer-") + id);
        ASSERT_NE(card, nullptr);
        const QList<QQuickItem *> nameItems = namedIn(card, QStringLiteral("nearby-peer-name"));
        ASSERT_EQ(nameItems.size(), 1);
        QQuickItem *name = nameItems.first();
        const QString whole = id == QStringLiteral("p") ? names[0] : names[1];
        // The break opportunities without width are taken out first, or the comparisons of the
        // beginning and the end could fail on characters nobody sees.
        const QString drawn = name->property("text").toString().remove(QChar(0x200B));
        shown.append(drawn);
        // The character is the ellipsis that marks the cut; the checks after it ask for text from
        // the start and the last six characters, 000002 for the second name.
        EXPECT_TRUE(drawn.contains(QChar(0x2026))) << drawn.toStdString();
        EXPECT_TRUE(drawn.startsWith(QStringLiteral("Wendro"))) << drawn.toStdString();
        EXPECT_TRUE(drawn.endsWith(whole.right(6))) << drawn.toStdString();
        EXPECT_EQ(name->property("lineCount").toInt(), 1);
        // Qt would set this if it had cut the text itself, which happens at the end and would hide
        // the part that differs.
        EXPECT_FALSE(name->property("truncated").toBool()) << "cut at its end by Qt";
        // The badge stays whole and inside the card, clear of the name.
        const QList<QQuickItem *> badges = namedIn(card, QStringLiteral("nearby-peer-status"));
        ASSERT_EQ(badges.size(), 1);
        // Badge and name have different parents, so both rectangles are brought into the card's
        // coordinates before they are compared.
        const QRectF badge = badges.first()->mapRectToItem(card, QRectF(0, 0, badges.first()->width(), badges.first()->height()));
        EXPECT_LE(badge.right(), card->width() + 0.5);
        EXPECT_LE(badge.bottom(), card->height() + 0.5);
        const QRectF inCard = name->mapRectToItem(card, QRectF(0, 0, name->width(), name->height()));
        EXPECT_FALSE(badge.intersects(inCard)) << "the badge covers the name";
        // The name has the row beside the device tile (but for a badge beside it), and fills it.
        const bool badgeBeside = badge.left() >= inCard.right();
        // A card 400 wide must give the name at least 400 - 28 - 46 - 12 - 1 = 313. With a badge
        // 80 wide beside it, 92 of that may go to the badge, which leaves 221; a badge on another
        // line takes nothing.
        EXPECT_GE(inCard.width() + (badgeBeside ? badge.width() + 12 : 0), card->width() - 2 * 14 - 46 - 12 - 1);
        EXPECT_GE(inCard.width(), 160) << "card " << card->width();
        // The drawn text must come within 16 pixels of the item's width, so a cut that removes
        // more than it has to fails.
        EXPECT_GE(name->property("contentWidth").toReal(), inCard.width() - 16) << drawn.toStdString();
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(card);
        ASSERT_NE(accessible, nullptr);
        // The cut is for the eye alone: a screen reader gets the full name from the card.
        EXPECT_TRUE(accessible->text(QAccessible::Name).startsWith(whole)) << "read out whole";
    }
    // Both cards passed the checks above one by one; this compares them, which is what a person
    // choosing a device does.
    EXPECT_NE(shown[0], shown[1]) << "the two cards read alike";

    // Only the wide layout has the device card, so the narrow windows skip this part.
    if (shows(QStringLiteral("local-device-identity"))) {
        QQuickItem *caption = find(QStringLiteral("local-device-caption"));
        ASSERT_NE(caption, nullptr);
        EXPECT_FALSE(caption->property("truncated").toBool()) << text(QStringLiteral("local-device-caption")).toStdString();
        const QString own = find(QStringLiteral("local-device-name"))->property("text").toString();
        // Unlike the nearby names, the own name keeps its whole text in the property.
        EXPECT_EQ(own, names[0]);
    }
    // The wide page's nearby card puts its header controls on a line of their own when narrow.
    if (GetParam().size.width() >= 760) {
        QQuickItem *groups = find(QStringLiteral("open-device-groups"));
        ASSERT_NE(groups, nullptr);
        EXPECT_FALSE(groups->property("iconOnly").toBool()) << "the Device Groups button shows only its icon";
    }
}

// 960 by 700 is there for the narrow cards of the two-column layout, 1280 and 1600 for more room,
// and 420 for the single column. The tight sizes run in both languages, as the badges and buttons
// differ in length.
INSTANTIATE_TEST_SUITE_P(Windows, LongDeviceNames,
                         ::testing::Values(DeviceNameCase{"wide_960x700", "en", {960, 700}},
                                           DeviceNameCase{"wide_960x700_zh", "zh", {960, 700}},
                                           DeviceNameCase{"wide_1280x800", "en", {1280, 800}},
                                           DeviceNameCase{"wide_1600x1000", "en", {1600, 1000}},
                                           DeviceNameCase{"narrow_420_zh", "zh", {420, 800}},
                                           DeviceNameCase{"narrow_420", "en", {420, 800}}),
                         [](const auto &info) { return std::string(info.param.label); });

// Goes through the dialog three times: to refuse and then save a name, to restore the system's,
// and to leave by Escape. The list of calls in the fake shows after each what really reached the
// lifecycle.
TEST_F(PeerTransferView, DeviceNameDialogValidatesTrimsAndRestores)
{
    // The second argument makes this a name set by the user, so that Restore is offered the second
    // time the dialog opens.
    lifecycle->setName(QStringLiteral("Desk"), true);
    start(QStringLiteral("en"), {1280, 800});
    click(QStringLiteral("edit-device-alias"));
    QQuickItem *field = find(QStringLiteral("device-alias-input"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->property("text").toString(), QStringLiteral("Desk"));
    EXPECT_EQ(field->property("selectedText").toString(), QStringLiteral("Desk")) << "typing replaces it";
    EXPECT_TRUE(field->hasActiveFocus());

    // The whole name is selected, so one Backspace empties the field. The space typed next leaves
    // a name of blanks only, which Enter must not save.
    QTest::keyClick(&view(), Qt::Key_Backspace);
    key(Qt::Key_Space);
    key(Qt::Key_Return);
    EXPECT_EQ(text(QStringLiteral("device-alias-error")), QStringLiteral("Enter a device name"));
    EXPECT_TRUE(lifecycle->aliasCalls.isEmpty());

    // The message and the hint share one item, so the cleared message shows as the hint's text
    // being back.
    type(QStringLiteral(" Studio "));
    EXPECT_EQ(text(QStringLiteral("device-alias-error")), QStringLiteral("Up to 80 Latin characters or about 26 Chinese characters"))
        << "an edit clears the message";
    // 27 Chinese characters take 3 bytes each in UTF-8, 81 in all, one more than the 80 that the
    // same number of Latin characters would take; 26 of them make 78 and still fit.
    field->setProperty("text", QString(27, QChar(0x4E2D)));
    click(QStringLiteral("save-device-alias"));
    EXPECT_EQ(text(QStringLiteral("device-alias-error")), QStringLiteral("The name is too long. Shorten it and try again."));
    field->setProperty("text", QStringLiteral("  Studio  "));
    click(QStringLiteral("save-device-alias"));
    EXPECT_TRUE(spinUntil([&] { return !lifecycle->aliasCalls.isEmpty(); }, 2000)) << "the awaited state never came";
    // One call in total: neither the blank nor the overlong name got through, and the blanks
    // around Studio were removed before the call.
    EXPECT_EQ(lifecycle->aliasCalls, QStringList{QStringLiteral("Studio")});
    drainEvents();
    EXPECT_EQ(text(QStringLiteral("local-device-name")), QStringLiteral("Studio"));

    // Restore returns an empty text whatever the field holds.
    click(QStringLiteral("edit-device-alias"));
    // A text with a line break in it stands in the field, to show that Restore does not read or
    // check what was typed.
    find(QStringLiteral("device-alias-input"))->setProperty("text", QStringLiteral("a\nb"));
    click(QStringLiteral("restore-system-device-name"));
    EXPECT_TRUE(spinUntil([&] { return lifecycle->aliasCalls.size() == 2; }, 2000)) << "the awaited state never came";
    // The fake writes this marker into its list for a restore, so it can be told from a name that
    // was saved.
    EXPECT_EQ(lifecycle->aliasCalls.last(), QStringLiteral("<restore>"));

    // Escape changes nothing; a system name offers no restore.
    drainEvents();
    click(QStringLiteral("edit-device-alias"));
    // The restore before has left the system's own name in force, so there is nothing to go back
    // to.
    EXPECT_FALSE(shows(QStringLiteral("restore-system-device-name")));
    key(Qt::Key_Escape);
    EXPECT_FALSE(shows(QStringLiteral("device-alias-input")));
    // Still the save and the restore; Escape added no third call.
    EXPECT_EQ(lifecycle->aliasCalls.size(), 2);
}

// The name field's example is a name this computer could have, in both languages.
TEST_F(PeerTransferView, TheDeviceNameExampleFitsThisComputer)
{
    // Each round starts a page of its own, because start stores the language before the page is
    // made.
    for (const auto &[language, example] : {std::pair{"en", "For example: My Computer"}, std::pair{"zh", "例如：我的电脑"}}) {
        start(QString::fromLatin1(language), {1280, 800});
        click(QStringLiteral("edit-device-alias"));
        QQuickItem *field = find(QStringLiteral("device-alias-input"));
        ASSERT_NE(field, nullptr) << language;
        EXPECT_EQ(field->property("placeholderText").toString(), QString::fromUtf8(example)) << language;
        key(Qt::Key_Escape);
        // Takes the page down so that the next round can start another; TearDown then calls stop
        // once more on what is already gone.
        stop();
    }
}

namespace {
struct LanguageChangeCase {
    const char *from;
    const char *to;
};
class LanguageChange : public PeerTransferView, public ::testing::WithParamInterface<LanguageChangeCase> {};
} // namespace

// After a change of language no node of the page (hidden ones included: Qt keeps them in the
// tree a screen reader walks) speaks the language left behind: the preparation banner, hidden
// while nothing is being read, keeps its text from the tree.
TEST_P(LanguageChange, LeavesNoTextOfTheOldLanguageInTheTree)
{
    // Here the language changes while the page is open. Two searches of the accessible tree
    // follow, one with the banner hidden and one with it shown.
    const LanguageChangeCase &c = GetParam();
    start(QString::fromLatin1(c.from), {1280, 800});
    ASSERT_FALSE(shows(QStringLiteral("source-preparation-banner")));
    // QByteArray compares the characters; comparing the two pointers would say nothing about the
    // text.
    const bool chinese = QByteArray(c.to) == "zh";
    await(l10n::AppLocaleController::instance()->setPreference(chinese ? l10n::AppLocalePreference::simplifiedChinese
                                                                          : l10n::AppLocalePreference::english));
    drainEvents();
    // The nodes found are joined, so that a failure lists the texts that stayed behind.
    EXPECT_EQ(nodesInTheOtherLanguage(view(), chinese).join(QLatin1Char('\n')), QString());

    // Shown while a file is read, it is read out, in the language now in force.
    picker->gate.close();
    picker->next = plainFile(QStringLiteral("first.png"));
    click(QStringLiteral("pick-single-file"));
    ASSERT_TRUE(shows(QStringLiteral("source-preparation-banner")));
    const QString reading = QString::fromUtf8(chinese ? "正在读取文件信息，请稍候" : "Reading file information");
    bool heard = false;
    // A std::function because the walk calls itself, which a plain lambda held by auto cannot do
    // by its own name.
    std::function<void(QAccessibleInterface *)> read = [&](QAccessibleInterface *node) {
        for (int i = 0; i < node->childCount(); ++i) {
            if (QAccessibleInterface *child = node->child(i)) {
                // Hidden nodes stay in the tree, so the right text is not enough: the node must
                // also not be marked invisible.
                heard = heard || (child->text(QAccessible::Name) == reading && !child->state().invisible);
                read(child);
            }
        }
    };
    // The walk starts at the window's own node and looks at children only, so the root itself is
    // not tested for the text.
    read(QAccessible::queryAccessibleInterface(&view()));
    EXPECT_TRUE(heard) << "the banner's text is not in the tree while it is shown";
    EXPECT_EQ(nodesInTheOtherLanguage(view(), chinese).join(QLatin1Char('\n')), QString());
    // Lets the picker answer, so that the selection ends before the page is taken down.
    picker->gate.open();
    EXPECT_TRUE(spinUntil([&] { return controller->stage() != PeerTransferStage::selecting; }, 2000)) << "the awaited state never came";
}

// Both directions, since a text can be stuck in either language. The names come out as en_to_zh
// and zh_to_en.
INSTANTIATE_TEST_SUITE_P(Languages, LanguageChange,
                         ::testing::Values(LanguageChangeCase{"en", "zh"}, LanguageChangeCase{"zh", "en"}),
                         [](const auto &info) { return std::string(info.param.from) + "_to_" + info.param.to; });

// Content is chosen first, so that the remove button exists and can be seen locked while a second
// pick waits.
TEST_F(PeerTransferView, WhilePickingEveryContentButtonIsLockedAndTheBannerHasNoCancel)
{
    start(QStringLiteral("en"), {1280, 800});
    select(plainFile(QStringLiteral("first.png")));
    // The tap below starts the pick without waiting for it; the closed gate then holds it at
    // selecting.
    picker->gate.close();
    picker->next = plainFile(QStringLiteral("second.png"));
    click(QStringLiteral("pick-single-file"));
    EXPECT_EQ(controller->stage(), PeerTransferStage::selecting);
    EXPECT_TRUE(shows(QStringLiteral("source-preparation-banner")));
    EXPECT_EQ(text(QStringLiteral("source-preparation-message")), QStringLiteral("Reading file information"));
    // Reading a file's information is short and gives no share, so unlike the packing of a folder
    // the banner shows neither a cancel button nor a percentage.
    EXPECT_FALSE(shows(QStringLiteral("cancel-preparation")));
    EXPECT_FALSE(shows(QStringLiteral("source-preparation-percent")));
    EXPECT_FALSE(enabled(QStringLiteral("pick-single-file")));
    EXPECT_FALSE(enabled(QStringLiteral("pick-folder")));
    EXPECT_FALSE(enabled(QStringLiteral("remove-selected-source")));
    picker->gate.open();
    EXPECT_TRUE(spinUntil([&] { return controller->stage() != PeerTransferStage::selecting; }, 2000)) << "the awaited state never came";
    drainEvents();
    // The second file has taken the place of the first, and the controls are free again.
    EXPECT_EQ(text(QStringLiteral("selected-source-name")), QStringLiteral("second.png"));
    EXPECT_TRUE(enabled(QStringLiteral("remove-selected-source")));
}

// Presses Tab eight times from the first button and notes where the focus was before each press.
// Only the order of the named controls is checked, so others may lie between them.
TEST_F(PeerTransferView, TabMovesThroughTheControlsInReadingOrder)
{
    start(QStringLiteral("en"), {1280, 800});
    select(plainFile(QStringLiteral("a.png")));
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"))});
    find(QStringLiteral("pick-single-file"))->forceActiveFocus(Qt::TabFocusReason);
    QStringList order;
    for (int i = 0; i < 8; ++i) {
        QQuickItem *focused = view().activeFocusItem();
        // The focus can be on an inner part without a name; the nearest named ancestor then stands
        // for the control.
        while (focused && focused->objectName().isEmpty())
            focused = focused->parentItem();
        order.append(focused ? focused->objectName() : QStringLiteral("<none>"));
        key(Qt::Key_Tab);
    }
    // The first place of a name in the list, or -1 if the focus did not reach it, which fails the
    // comparisons below that ask for a later place.
    const auto at = [&](const char *name) { return order.indexOf(QString::fromLatin1(name)); };
    ASSERT_EQ(at("pick-single-file"), 0) << order.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(at("pick-folder"), 1) << order.join(QLatin1Char(' ')).toStdString();
    EXPECT_GT(at("remove-selected-source"), at("pick-folder")) << order.join(QLatin1Char(' ')).toStdString();
    EXPECT_GT(at("edit-device-alias"), at("remove-selected-source")) << order.join(QLatin1Char(' ')).toStdString();
    EXPECT_GT(at("receive-enabled"), at("edit-device-alias")) << order.join(QLatin1Char(' ')).toStdString();
}

// The link to the device groups needs neither content nor devices. After that the stream of peers
// ends with an error, which the page has to tell in place of waiting on.
TEST_F(PeerTransferView, DeviceGroupsLinkAndDiscoveryFailure)
{
    start(QStringLiteral("en"), {1280, 800});
    EXPECT_TRUE(enabled(QStringLiteral("open-device-groups")));
    presence->peers.fail(std::make_exception_ptr(platformError(QStringLiteral("peer_discovery_failed"))));
    drainEvents();
    EXPECT_EQ(text(QStringLiteral("discovery-failure")), l10n::transferErrorMessage(QStringLiteral("peer_discovery_failed")));
}

// ---- Quick Text panel ------------------------------------------------------------------------

class QuickTextPanelView : public PeerTransferView {};

// The length of the text in bytes, what the counter must read, and whether the text is over the
// limit.
struct CounterCase {
    int bytes;
    const char *counter;
    bool tooLong;
};

class QuickTextCounter : public PeerTransferView, public ::testing::WithParamInterface<CounterCase> {};

// The text consists of the letter a, one byte each in UTF-8, so the number of characters is the
// number of bytes.
TEST_P(QuickTextCounter, BinaryBytesAgainstTheLimit)
{
    start(QStringLiteral("en"), {900, 600}, kQuickTextUrl);
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"))});
    find(QStringLiteral("quick-text-input"))->setProperty("text", QString(GetParam().bytes, QLatin1Char('a')));
    drainEvents();
    EXPECT_EQ(text(QStringLiteral("quick-text-counter")), QString::fromLatin1(GetParam().counter));
    EXPECT_EQ(text(QStringLiteral("quick-text-note")),
              GetParam().tooLong ? QStringLiteral("Text cannot exceed 32 KB")
                                 : QStringLiteral("After sending, the text is copied to the clipboard on the receiving device"));
    // Sending needs a text that is not empty and not too long; a device is listed, so the button
    // cannot be disabled for want of one.
    EXPECT_EQ(enabled(QStringLiteral("send-quick-text")), GetParam().bytes > 0 && !GetParam().tooLong);
}

// A kilobyte is 1024 bytes here: 1023 is still shown in bytes, and 1536 is 1.5 KB. 32768 bytes are
// exactly the limit and allowed; 32769 are refused though the counter rounds both to 32.0 KB, so
// the note has to tell them apart.
INSTANTIATE_TEST_SUITE_P(Sizes, QuickTextCounter,
                         ::testing::Values(CounterCase{0, "0 B / 32 KB", false}, CounterCase{1023, "1023 B / 32 KB", false},
                                           CounterCase{1024, "1.0 KB / 32 KB", false},
                                           CounterCase{1536, "1.5 KB / 32 KB", false},
                                           CounterCase{32768, "32.0 KB / 32 KB", false},
                                           CounterCase{32769, "32.0 KB / 32 KB", true}));

TEST_F(QuickTextPanelView, SendsToAllNearbyWithCtrlEnterAndClearsTheField)
{
    start(QStringLiteral("en"), {900, 600}, kQuickTextUrl);
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta")), nearbyPeer(QStringLiteral("q"), QStringLiteral("Gamma"))});
    click(QStringLiteral("quick-text-input"));
    type(QStringLiteral("十个中文字符十个中文"));
    // Three bytes for each character in UTF-8; the counter works with bytes, not characters.
    EXPECT_EQ(controller->quickText()->byteLength(), 30) << "ten Chinese characters";
    key(Qt::Key_Return);
    EXPECT_TRUE(presence->quickTexts.isEmpty()) << "Enter alone starts a new line";
    EXPECT_EQ(find(QStringLiteral("quick-text-input"))->property("lineCount").toInt(), 2);
    key(Qt::Key_Return, Qt::ControlModifier);
    // No recipient was picked, so the text goes to all devices nearby, one call for each of the
    // two.
    EXPECT_TRUE(spinUntil([&] { return presence->quickTexts.size() == 2; }, 2000)) << "the awaited state never came";
    drainEvents();
    // The fake notes the device's id, an equals sign and the text. The line break from the plain
    // Enter is part of the text and is sent with it.
    EXPECT_EQ(presence->quickTexts.first(), QStringLiteral("p=十个中文字符十个中文\n"));
    EXPECT_EQ(text(QStringLiteral("quick-text-input")), QString()) << "cleared after a full success";
    EXPECT_EQ(shell::CustomToast::instance().message(), QStringLiteral("Sent to 2 devices"));
}

// Tab leaves the field for the recipient picker and Backtab comes back; neither types a tab.
TEST_F(QuickTextPanelView, TabLeavesTheFieldWithoutTypingATab)
{
    // Typed through key events, so a Tab handled by the field would leave its character in the
    // text.
    start(QStringLiteral("en"), {900, 600}, kQuickTextUrl);
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"))});
    click(QStringLiteral("quick-text-input"));
    type(QStringLiteral("code 4921"));
    QQuickItem *field = find(QStringLiteral("quick-text-input"));
    key(Qt::Key_Tab);
    EXPECT_EQ(text(QStringLiteral("quick-text-input")), QStringLiteral("code 4921"));
    EXPECT_TRUE(find(QStringLiteral("quick-text-target"))->hasActiveFocus());
    // Reaching the picker by Tab has to show the ring too, which a focus without a keyboard reason
    // would not give.
    EXPECT_TRUE(find(QStringLiteral("quick-text-target"))->property("visualFocus").toBool());
    key(Qt::Key_Tab);
    EXPECT_TRUE(find(QStringLiteral("send-quick-text"))->hasActiveFocus());
    // Two steps back, over the picker to the field. The text is compared once more at the end, as
    // Backtab must not change it either.
    key(Qt::Key_Backtab);
    key(Qt::Key_Backtab);
    EXPECT_TRUE(field->hasActiveFocus());
    EXPECT_EQ(text(QStringLiteral("quick-text-input")), QStringLiteral("code 4921"));
}

TEST_F(QuickTextPanelView, PickerListsGroupsAndStacksBelow660)
{
    device_groups::DeviceGroup family;
    family.id = QStringLiteral("g-family");
    family.name = QStringLiteral("Family");
    family.memberCount = 1;
    // Given to the fake before the start, so that the first load of the groups finds it.
    groups->groups = {family};
    start(QStringLiteral("en"), {900, 600}, kQuickTextUrl);
    // The groups are loaded in the background; without this wait the picker might still hold
    // nothing but its first entry.
    test::await(controller->quickText()->groupReloadsIdle());
    drainEvents();
    QQuickItem *picker = find(QStringLiteral("quick-text-target"));
    ASSERT_NE(picker, nullptr);
    // The entry for all online devices and the one group; the first is chosen from the start.
    EXPECT_EQ(picker->property("count").toInt(), 2);
    EXPECT_EQ(picker->property("displayText").toString(), QStringLiteral("All online devices"));
    QString label;
    // The label of an entry can be asked from the combo box by a method only, so it is called by
    // name through the meta-object; index 1 is the group.
    QMetaObject::invokeMethod(picker, "textAt", Q_RETURN_ARG(QString, label), Q_ARG(int, 1));
    EXPECT_EQ(label, QStringLiteral("Family · 1 device"));

    // The panel's content width decides: 660 side by side, 659 stacked.
    QQuickItem *panel = root();
    const double padding = panel->property("padding").toDouble();
    // The panel fills the window, so its padding is added on both sides: with a padding of 20 the
    // window would have to be 700 wide to leave 660 for the content.
    resize({int(660 + 2 * padding), 600});
    EXPECT_TRUE(panel->property("sideBySide").toBool());
    resize({int(659 + 2 * padding), 600});
    EXPECT_FALSE(panel->property("sideBySide").toBool());
}

// Holds a send at the fake's gate and checks that the text, the recipient and the button cannot be
// changed while it is on its way.
TEST_F(QuickTextPanelView, DisabledWhileSending)
{
    start(QStringLiteral("zh"), {900, 600}, kQuickTextUrl);
    listPeers({nearbyPeer(QStringLiteral("p"), QStringLiteral("Beta"))});
    find(QStringLiteral("quick-text-input"))->setProperty("text", QStringLiteral("code 1234"));
    // Closed before the click, so that the send is still running when the click returns.
    presence->quickTextGate.close();
    click(QStringLiteral("send-quick-text"));
    EXPECT_EQ(text(QStringLiteral("send-quick-text")), QStringLiteral("正在发送"));
    EXPECT_FALSE(enabled(QStringLiteral("quick-text-input")));
    EXPECT_FALSE(enabled(QStringLiteral("quick-text-target")));
    EXPECT_FALSE(enabled(QStringLiteral("send-quick-text")));
    presence->quickTextGate.open();
    // The send must have ended before TearDown closes the controller.
    EXPECT_TRUE(spinUntil([&] { return !controller->quickText()->sending(); }, 2000)) << "the awaited state never came";
}

} // namespace
