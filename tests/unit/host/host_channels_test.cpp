// The two channels as the application library reaches them: argument checks of the picker
// channel, not-implemented answers, and silence once the window is gone.
#include "platform_test_support.h"

#include "channel/binary_messenger.h"
#include "host/host_channels.h"
#include "host/main_window.h"
#include "support/async_test.h"

using namespace wendro::host;
using namespace wendro::host::test;
using wendro::channel::InProcessMessenger;
using wendro::channel::MessageCodec;

namespace {

// The slot sits behind a shared pointer because a reply may arrive after the sending test has
// moved on. An empty optional means no reply yet, which the tests must be able to tell apart from
// an error or a not-implemented reply.
struct Sent {
    std::shared_ptr<std::optional<ChannelReply>> reply = std::make_shared<std::optional<ChannelReply>>();
};

// Encodes the call, hands it to the messenger and returns at once without waiting for a reply. The
// reply lands in the returned slot whenever the messenger runs the callback, so a caller either
// spins until the slot is filled or drains events and checks that it stayed empty.
Sent send(InProcessMessenger &messenger, const QString &channel, const QString &method, ChannelValue arguments = {})
{
    Sent sent;
    // The callback captures its own copy of the pointer, not the local Sent, so the slot stays
    // valid for as long as the messenger holds the callback.
    auto slot = sent.reply;
    messenger.send(channel, MessageCodec::encodeCall({method, std::move(arguments)}),
                   [slot](QByteArray bytes) { *slot = MessageCodec::decodeReply(bytes); });
    return sent;
}

class HostChannelsTest : public ::testing::Test {
protected:
    // The window takes over the fixture's platform, so after this the tests reach it through
    // window->transferPlatform() and not through fixture.platform. The fixture's log and presenter
    // are still used to see what the platform did.
    void SetUp() override
    {
        window = new MainWindow(std::move(fixture.platform));
        registerFilePickerChannel(messenger, window);
        registerTransferPlatformChannel(messenger, window);
    }
    // Several tests delete the window themselves. The QPointer is null by then, so this delete
    // does nothing instead of freeing the window twice.
    void TearDown() override { delete window.data(); }

    PlatformFixture fixture;
    InProcessMessenger messenger;
    // Must stay a QPointer: both the tests and TearDown delete through it, and it clears itself
    // when the window is destroyed.
    QPointer<MainWindow> window;
    const QString picker = QStringLiteral("wend.transfer/file_picker");
    const QString platform = QStringLiteral("wend.transfer/platform");
};

} // namespace

TEST_F(HostChannelsTest, PickFolderLimitIsCheckedBeforeAnythingElse)
{
    // Covers zero, a negative number, text, a fraction, a bool, a missing key, a list in place of
    // the map and no arguments at all. Each has to give the same error, so one loop can check them
    // all.
    const ChannelValue invalid[] = {
        ChannelMap{{QStringLiteral("maxBytes"), 0}},
        ChannelMap{{QStringLiteral("maxBytes"), -1}},
        ChannelMap{{QStringLiteral("maxBytes"), QStringLiteral("10")}},
        ChannelMap{{QStringLiteral("maxBytes"), 1.5}},
        ChannelMap{{QStringLiteral("maxBytes"), true}},
        ChannelMap{},
        ChannelList{10},
        ChannelValue(),
    };
    // Kept as a lambda because the same table runs twice, with the window alive and then deleted.
    // A failed ASSERT inside it leaves only the lambda, not the whole test.
    auto checkAll = [&] {
        for (const ChannelValue &arguments : invalid) {
            SCOPED_TRACE(arguments.debugString().toStdString());
            Sent sent = send(messenger, picker, QStringLiteral("pickFolder"), arguments);
            ASSERT_TRUE(wendro::test::spinUntil([&] { return sent.reply->has_value(); }));
            EXPECT_TRUE((*sent.reply)->isError());
            EXPECT_EQ((*sent.reply)->code, QStringLiteral("invalid_input"));
            EXPECT_EQ((*sent.reply)->message, QStringLiteral("文件夹大小上限无效。"));
            EXPECT_TRUE((*sent.reply)->details.isNull());
        }
    };
    checkAll();
    // The refusals must come before any dialog is opened, so the presenter has seen no panel.
    EXPECT_TRUE(fixture.presenter->panels.empty());
    // The limit is answered even when the window is gone.
    delete window.data();
    checkAll();
}

TEST_F(HostChannelsTest, OtherPickerMethodsAreNotImplemented)
{
    // The calls carry a valid empty map, so the answer depends on the method name alone and not on
    // an argument check.
    for (const char *method : {"pickMedia", "takeSharedFile", "pickDestinationDirectory"}) {
        Sent sent = send(messenger, picker, QString::fromLatin1(method), ChannelMap{});
        ASSERT_TRUE(wendro::test::spinUntil([&] { return sent.reply->has_value(); }));
        EXPECT_TRUE((*sent.reply)->isNotImplemented()) << method;
    }
}

TEST_F(HostChannelsTest, PlatformAnswersWhileTheWindowLivesAndNothingAfter)
{
    Sent started = send(messenger, platform, QStringLiteral("startPresencePlatform"));
    ASSERT_TRUE(wendro::test::spinUntil([&] { return started.reply->has_value(); }));
    EXPECT_TRUE((*started.reply)->isSuccess());

    // A pick that is still open when the window goes away.
    Sent open = send(messenger, picker, QStringLiteral("pickSingleFile"));
    // The open pick gives no reply to wait for, so the event loop is drained until the request has
    // reached the presenter. The panel count below confirms that the pick really is pending before
    // the window goes.
    wendro::test::drainEvents();
    ASSERT_EQ(fixture.presenter->panels.size(), 1u);

    // Empties the log so that entry 0 below is the first thing the window's destruction caused,
    // not something left from starting presence.
    fixture.log->clear();
    delete window.data();
    // Destroying the window closed the platform: presence ended.
    EXPECT_EQ(fixture.log->value(0), QStringLiteral("end 1"));

    Sent late = send(messenger, platform, QStringLiteral("stopPresencePlatform"));
    Sent latePick = send(messenger, picker, QStringLiteral("pickSingleFile"));
    // A limit of 10 is valid on purpose. An invalid one would still be answered without a window,
    // as the first test shows, so only a valid limit can show the silence.
    Sent lateFolder = send(messenger, picker, QStringLiteral("pickFolder"), ChannelMap{{QStringLiteral("maxBytes"), 10}});
    // Silence cannot be waited for, so the loop is drained for a while to give a wrong reply the
    // chance to arrive before the slots are checked.
    wendro::test::drainEvents(20);
    EXPECT_FALSE(late.reply->has_value());
    EXPECT_FALSE(latePick.reply->has_value());
    EXPECT_FALSE(lateFolder.reply->has_value());
    // The pick that was open when the window was destroyed also stays unanswered; it does not turn
    // into a cancel or an error reply.
    EXPECT_FALSE(open.reply->has_value());
}

TEST_F(HostChannelsTest, ClosingRunsTheShutdownFirstThenReportsGone)
{
    std::function<void()> finishShutdown;
    int gone = 0;
    // The hook stores the completion callback instead of calling it, which holds the shutdown open
    // until the test decides to finish it.
    window->setShutdownHook([&](std::function<void()> done) { finishShutdown = std::move(done); });
    QObject::connect(window, &MainWindow::windowGone, window, [&] { ++gone; });
    window->show();
    window->close();
    window->close(); // a second close while shutting down changes nothing
    // The stored function is set only if the hook ran inside close(), without any event loop turn.
    // The ASSERT also matters because calling an empty std::function below would throw.
    ASSERT_TRUE(finishShutdown);
    EXPECT_EQ(gone, 0);
    // While the shutdown is pending the platform must still be usable, so it may not be closed
    // before the completion callback has run.
    EXPECT_FALSE(window->transferPlatform().isClosed());
    finishShutdown();
    // The window closes from the event loop, once.
    EXPECT_TRUE(wendro::test::spinUntil([&] { return gone > 0; })) << "the window never closed";
    // Waiting for gone > 0 stops at the first signal. Draining afterwards gives a second one time
    // to show up, so the count of 1 proves it was sent once.
    wendro::test::drainEvents();
    EXPECT_EQ(gone, 1);
}

TEST_F(HostChannelsTest, AShutdownThatEndsInsideTheCloseStillClosesTheWindow)
{
    // With nothing to stop (the application never started) the shutdown ends inside close().
    int gone = 0;
    // Calls the completion while close() is still on the stack, the opposite order to the test
    // above, where it comes later from outside.
    window->setShutdownHook([](std::function<void()> done) { done(); });
    QObject::connect(window, &MainWindow::windowGone, window, [&] { ++gone; });
    window->show();
    window->close();
    EXPECT_TRUE(wendro::test::spinUntil([&] { return gone > 0; })) << "the window stayed open";
    wendro::test::drainEvents();
    EXPECT_EQ(gone, 1);
}
