// Incoming-transfer attention as a state machine over a fake window and timer; presence and
// screen-awake activities; the host's language choice.
#include "platform_test_support.h"

#include "host/platform/incoming_transfer_attention.h"
#include "host/platform/native_localizations.h"
#include "host/platform/window_attention.h"
#include "support/async_test.h"

#include <QGuiApplication>
#include <QWindow>

using namespace wendro::host;
using namespace wendro::host::test;

namespace {

IncomingTransferAttention &attention(PlatformFixture &f)
{
    return f.platform->attention();
}

// Goes through the channel method by name, so each test also covers the dispatch to the attention
// object.
void request(PlatformFixture &f)
{
    f.callMap(QStringLiteral("requestIncomingTransferAttention"));
}

} // namespace

// The fixture's window starts active and not minimized, so the user already sees the transfer and
// neither an alert nor a timer is wanted.
TEST(AttentionTest, ActiveWithVisibleWindowDrawsNothing)
{
    PlatformFixture f;
    request(f);
    EXPECT_EQ(f.window.requests, 0);
    EXPECT_FALSE(attention(f).isTimerArmed());
    EXPECT_FALSE(attention(f).isWaitingForActivation());
}

TEST(AttentionTest, InBackgroundAlertsNowAndOnceMoreAfterTheDelay)
{
    PlatformFixture f;
    // Assigning the field only changes what the window reports when asked; setActive also notifies
    // the attention object.
    f.window.active = false;
    request(f);
    EXPECT_EQ(*f.log, QStringList{QStringLiteral("alert 1")});
    EXPECT_TRUE(attention(f).isTimerArmed());
    EXPECT_EQ(f.timer->delay, std::chrono::milliseconds(1200));
    EXPECT_TRUE(attention(f).isWaitingForActivation());

    f.timer->fire();
    // The first alert is withdrawn before the second is raised, so there is one outstanding alert
    // at a time. The shared log shows that order, which counters alone could not.
    EXPECT_EQ(*f.log, (QStringList{QStringLiteral("alert 1"), QStringLiteral("cancel alert 1"), QStringLiteral("alert 2")}));
    EXPECT_FALSE(attention(f).isTimerArmed());
    EXPECT_FALSE(f.timer->pending); // never armed again: two alerts at most
    EXPECT_EQ(attention(f).requestIDs(), QSet<int>{2});

    // Activation ends it.
    f.window.setActive(true);
    EXPECT_EQ(f.log->last(), QStringLiteral("cancel alert 2"));
    EXPECT_TRUE(attention(f).requestIDs().isEmpty());
    // Waiting outlasts the timer: after the second alert nothing is armed, yet activation must
    // still be noticed to withdraw alert 2.
    EXPECT_FALSE(attention(f).isWaitingForActivation());
}

TEST(AttentionTest, ActivationBeforeTheDelayCancelsTheSecondAlert)
{
    PlatformFixture f;
    f.window.active = false;
    request(f);
    f.window.setActive(true);
    // Activation drops the pending shot itself, so firing the timer afterwards has nothing to run
    // and the request count stays at 1.
    EXPECT_FALSE(f.timer->pending);
    f.timer->fire();
    EXPECT_EQ(f.window.requests, 1);
    EXPECT_TRUE(f.window.outstanding.isEmpty());
}

// The timer's callback asks the window for its state again instead of relying on an activation
// notice having arrived, and it withdraws the first alert without raising another.
TEST(AttentionTest, TimerFiringWhileActiveCancels)
{
    PlatformFixture f;
    f.window.active = false;
    request(f);
    f.window.active = true; // became active without a notification yet
    f.timer->fire();
    EXPECT_EQ(f.window.requests, 1);
    EXPECT_TRUE(f.window.outstanding.isEmpty());
}

// An active program whose only window is minimized still shows the user nothing, so it is treated
// like one in the background.
TEST(AttentionTest, MinimizedWhileActiveAlertsAtOnceAndAgainWhileStillMinimized)
{
    PlatformFixture f;
    f.window.minimized = true;
    request(f);
    EXPECT_EQ(*f.log, QStringList{QStringLiteral("alert 1")});
    EXPECT_TRUE(attention(f).isTimerArmed());
    f.timer->fire();
    EXPECT_EQ(*f.log, (QStringList{QStringLiteral("alert 1"), QStringLiteral("cancel alert 1"), QStringLiteral("alert 2")}));

    // Restored before the delay: the user sees the window, so the second alert never comes.
    request(f);
    f.window.minimized = false;
    f.timer->fire();
    // The new request raised alert 3; the shot after restoring only cancels it, so there is no
    // fourth.
    EXPECT_EQ(f.window.requests, 3);
    EXPECT_TRUE(f.window.outstanding.isEmpty());
}

TEST(AttentionTest, ANewerRequestReplacesTheOlderOne)
{
    PlatformFixture f;
    f.window.active = false;
    request(f);
    const std::uint64_t first = attention(f).generation();
    // Copied because the next request arms the timer again and replaces the pending callback;
    // calling the copy plays a shot that was already on its way.
    auto oldShot = f.timer->pending; // a late shot of the first request
    request(f);
    EXPECT_GT(attention(f).generation(), first);
    // The newer request withdraws alert 1 at once, without waiting for the timer.
    EXPECT_EQ(*f.log, (QStringList{QStringLiteral("alert 1"), QStringLiteral("cancel alert 1"), QStringLiteral("alert 2")}));
    oldShot(); // belongs to an older generation: does nothing
    EXPECT_EQ(f.window.requests, 2);
    // The stale shot must also leave the newer request's timer armed, or its second alert would be
    // lost.
    EXPECT_TRUE(attention(f).isTimerArmed());
}

TEST(AttentionTest, CancelAndClose)
{
    PlatformFixture f;
    const std::uint64_t before = attention(f).generation();
    f.callMap(QStringLiteral("cancelIncomingTransferAttention"));
    // The generation moves on even when there is nothing to cancel, so a shot from before the
    // cancel can be told apart as stale.
    EXPECT_EQ(attention(f).generation(), before + 1);
    EXPECT_TRUE(f.log->isEmpty());

    f.window.minimized = true;
    request(f);
    ASSERT_TRUE(attention(f).isTimerArmed());
    // Closing has to stop the timer, end the wait for activation and withdraw the outstanding
    // alert, because none of them may act afterwards.
    f.platform->close();
    EXPECT_FALSE(attention(f).isTimerArmed());
    EXPECT_FALSE(attention(f).isWaitingForActivation());
    EXPECT_TRUE(f.window.outstanding.isEmpty());
    // Counting restarts here, so a final 0 proves that neither the activity notice nor the new
    // request reached the window after close.
    f.window.requests = 0;
    f.window.active = false;
    f.window.setActive(false);
    request(f);
    EXPECT_EQ(f.window.requests, 0);
}

TEST(AttentionTest, RealMinimizedWindowOfTheActiveProgramAlertsAtOnce)
{
    PlatformFixture f;
    QWindow window;
    window.resize(200, 100);
    window.show();
    window.requestActivate();
    // Window states change through events from the window system, so the test spins the event loop
    // until the change has arrived before it relies on it.
    ASSERT_TRUE(wendro::test::spinUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }));
    window.showMinimized();
    ASSERT_TRUE(wendro::test::spinUntil([&] { return (window.windowStates() & Qt::WindowMinimized) != 0; }));
    QWindowAttention real(&window);
    // From here the attention object asks the real window, while the delay still comes from the
    // fake timer, so no real time has to pass.
    f.platform->setAttentionWindow(&real);
    ASSERT_TRUE(real.isApplicationActive());
    ASSERT_TRUE(real.isMinimized());

    request(f);
    EXPECT_EQ(attention(f).requestIDs().size(), 1);
    EXPECT_TRUE(attention(f).isTimerArmed());
    // The program is active already, yet the wait is on, because the minimized window is what
    // keeps the user from seeing the transfer.
    EXPECT_TRUE(attention(f).isWaitingForActivation());

    window.showNormal();
    f.timer->fire(); // the user sees the window now
    EXPECT_TRUE(attention(f).requestIDs().isEmpty());
    // The window objects were declared after the fixture and so are destroyed before it. Detaching
    // here keeps the platform from holding a pointer to a window that is gone.
    f.platform->setAttentionWindow(nullptr);
}

TEST(ActivitiesTest, PresenceStartsOnceAndStops)
{
    PlatformFixture f;
    EXPECT_FALSE(f.callMap(QStringLiteral("startPresencePlatform")).contains(QStringLiteral("errorCode")));
    // A second start succeeds as well but begins no second activity, so a single stop is enough to
    // end it.
    EXPECT_FALSE(f.callMap(QStringLiteral("startPresencePlatform")).contains(QStringLiteral("errorCode")));
    EXPECT_EQ(*f.log, QStringList{QStringLiteral("begin presence 1")});
    EXPECT_TRUE(f.platform->activities().isPresencePlatformStarted());
    f.callMap(QStringLiteral("stopPresencePlatform"));
    // A repeated stop does nothing: the log keeps its single "end 1".
    f.callMap(QStringLiteral("stopPresencePlatform"));
    EXPECT_EQ(*f.log, (QStringList{QStringLiteral("begin presence 1"), QStringLiteral("end 1")}));
    EXPECT_FALSE(f.platform->activities().isPresencePlatformStarted());
}

TEST(ActivitiesTest, KeepScreenAwakeHoldsOneActivity)
{
    PlatformFixture f;
    struct Case {
        ChannelValue enabled;
        bool accepted;
    };
    // Only a real boolean is accepted: the integer 1 and the text "true" are refused just like a
    // missing argument.
    const Case refused[] = {{1, false}, {QStringLiteral("true"), false}, {ChannelValue(), false}};
    for (const Case &c : refused) {
        ChannelMap arguments;
        // A null value in the table stands for leaving the argument out of the map altogether.
        if (!c.enabled.isNull())
            arguments.insert(QStringLiteral("enabled"), c.enabled);
        const ChannelMap map = f.callMap(QStringLiteral("setKeepScreenAwake"), arguments);
        EXPECT_EQ(errorCode(map), QStringLiteral("invalid_input"));
        EXPECT_EQ(message(map), QStringLiteral("Screen awake state is missing."));
    }
    const ChannelMap on{{QStringLiteral("enabled"), true}};
    const ChannelMap off{{QStringLiteral("enabled"), false}};
    // Switching off while nothing is held must not log an end, which is why the log below starts
    // with a begin.
    f.callMap(QStringLiteral("setKeepScreenAwake"), off);
    f.callMap(QStringLiteral("setKeepScreenAwake"), on);
    f.callMap(QStringLiteral("setKeepScreenAwake"), on);
    EXPECT_TRUE(f.platform->activities().holdsScreenAwakeActivity());
    f.callMap(QStringLiteral("setKeepScreenAwake"), off);
    f.callMap(QStringLiteral("setKeepScreenAwake"), off);
    // Five accepted calls leave two entries: only the change from off to on begins an activity,
    // and only the change back ends it.
    EXPECT_EQ(*f.log, (QStringList{QStringLiteral("begin awake 1"), QStringLiteral("end 1")}));
}

TEST(ActivitiesTest, ReasonsFollowTheStoredLanguageAtEachBegin)
{
    PlatformFixture f;
    QDir().mkpath(f.path(QStringLiteral("config")));
    // Each call rewrites the whole preferences file, and the QFile closes on leaving the lambda,
    // so the text is on disk before the next platform call reads it.
    auto store = [&](const QByteArray &json) {
        QFile out(f.path(QStringLiteral("config/preferences.json")));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(json);
    };
    store(R"({"wendro.app_locale_preference": "zh"})");
    f.callMap(QStringLiteral("startPresencePlatform"));
    // Changing the language between the two begins shows that the preference is read each time,
    // not once at start-up.
    store(R"({"wendro.app_locale_preference": "en"})");
    f.callMap(QStringLiteral("setKeepScreenAwake"), ChannelMap{{QStringLiteral("enabled"), true}});
    ASSERT_EQ(f.activities->reasons.size(), 2);
    EXPECT_EQ(f.activities->reasons[0], NativeLocalizations::string(QStringLiteral("activity.presence"), QStringLiteral("zh-Hans")));
    EXPECT_EQ(f.activities->reasons[1], NativeLocalizations::string(QStringLiteral("activity.transfer"), QStringLiteral("en")));
    // Makes sure the two languages have different texts; otherwise the check on the first reason
    // would pass whichever language was chosen.
    EXPECT_NE(f.activities->reasons[0], NativeLocalizations::string(QStringLiteral("activity.presence"), QStringLiteral("en")));
}

TEST(NativeLocalizationsTest, ResolveLanguageTable)
{
    struct Case {
        std::optional<QString> preference;
        QStringList preferred;
        const char *expected;
    };
    // A stored "zh" or "en" decides by itself and must match exactly, so "ZH", "fr" and "system"
    // count as no choice. Then the first preferred language decides, here without regard to case
    // or region: "zh-TW" before "en" gives "zh-Hans". An empty list gives "en".
    const Case cases[] = {
        {QStringLiteral("zh"), {QStringLiteral("en-US")}, "zh-Hans"},
        {QStringLiteral("en"), {QStringLiteral("zh-CN")}, "en"},
        {std::nullopt, {QStringLiteral("zh-Hant-TW")}, "zh-Hans"},
        {std::nullopt, {QStringLiteral("ZH")}, "zh-Hans"},
        {std::nullopt, {}, "en"},
        {QStringLiteral("system"), {QStringLiteral("zh-TW"), QStringLiteral("en")}, "zh-Hans"},
        {QStringLiteral("fr"), {QStringLiteral("en-GB"), QStringLiteral("zh")}, "en"},
        {QStringLiteral("ZH"), {QStringLiteral("en")}, "en"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NativeLocalizations::resolveLanguage(c.preference, c.preferred), QString::fromLatin1(c.expected));
}

TEST(NativeLocalizationsTest, StoredPreferenceAndTexts)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("preferences.json"));
    // A file that does not exist is simply no preference.
    EXPECT_FALSE(NativeLocalizations::storedPreference(file));
    struct Case {
        QByteArray json;
        std::optional<QString> expected;
    };
    // Only the full key with a string value counts. A shorter key, a number or text that is not
    // JSON reads as no preference.
    const Case cases[] = {
        {R"({"wendro.app_locale_preference":"zh"})", QStringLiteral("zh")},
        {R"({"app_locale_preference":"zh"})", std::nullopt},
        {R"({"wendro.app_locale_preference":1})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const Case &c : cases) {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(c.json);
        // Closing writes out the buffered bytes, so storedPreference, which opens the file by
        // path, sees them.
        out.close();
        EXPECT_EQ(NativeLocalizations::storedPreference(file), c.expected) << c.json.toStdString();
    }
    // An unknown key comes back as its own text, and an unknown language such as "de" falls back
    // to English, so the caller still has something to show.
    EXPECT_EQ(NativeLocalizations::string(QStringLiteral("missing.key"), QStringLiteral("en")), QStringLiteral("missing.key"));
    EXPECT_EQ(NativeLocalizations::string(QStringLiteral("activity.transfer"), QStringLiteral("de")),
              NativeLocalizations::string(QStringLiteral("activity.transfer"), QStringLiteral("en")));
}

#include "host/platform/dbus_system_activities.h"
#include "host/platform/host_settings.h"

TEST(DBusSystemActivitiesTest, WithoutASessionBusActivitiesCarryOn)
{
    // No bus listens at this path, so connecting fails. It has to be set before the activities
    // object is made, which might connect at once.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/wendro-test-bus");
    DBusSystemActivities activities(QStringLiteral("Wendro LAN"));
    const std::uint64_t presence = activities.begin(ActivityKind::Presence, QStringLiteral("p"));
    const std::uint64_t awake = activities.begin(ActivityKind::ScreenAwake, QStringLiteral("t"));
    // Identifiers stay distinct even with no bus to answer, so ending one activity cannot be
    // mistaken for ending the other.
    EXPECT_NE(presence, awake);
    activities.end(awake);
    // Ending the same activity twice must be harmless.
    activities.end(awake);
    activities.end(presence);
}

TEST(HostSettingsTest, ChangesAreSeenAtOnceAndWrittenInOrderOffTheCallingThread)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("host_settings.json"));
    // Declared outside the inner block because the callbacks write to it by reference and may
    // still run while the settings are being destroyed.
    std::vector<std::pair<int, bool>> answers;
    {
        HostSettings settings(file);
        settings.apply({{QStringLiteral("a"), QJsonValue(QStringLiteral("one"))}, {QStringLiteral("b"), QJsonValue(true)}},
                       [&](bool written) { answers.emplace_back(1, written); });
        // std::nullopt removes a key. This change takes out the "a" that the first one set, so the
        // file is right only if the two are written in order.
        settings.apply({{QStringLiteral("a"), std::nullopt}, {QStringLiteral("c"), QJsonValue(QStringLiteral("three"))}},
                       [&](bool written) { answers.emplace_back(2, written); });
        // Readers see both changes before either is written; no answer comes before its write.
        EXPECT_FALSE(settings.contains(QStringLiteral("a")));
        EXPECT_EQ(settings.getBool(QStringLiteral("b")), true);
        EXPECT_EQ(settings.getString(QStringLiteral("c")), QStringLiteral("three"));
        // The event loop has not run since the calls, so an answer here would mean that apply
        // called back directly.
        EXPECT_TRUE(answers.empty());
        // Answers arrive through the event loop, in the order of the changes.
        EXPECT_TRUE(wendro::test::spinUntil([&] { return answers.size() == 2; }));
        EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{{1, true}, {2, true}}));
        // Nobody waits for this change; only the destructor at the end of the block can make sure
        // that it reaches the file.
        settings.apply({{QStringLiteral("d"), QJsonValue(false)}});
    }
    // Going away waits for the last write.
    const HostSettings reread(file);
    EXPECT_EQ(reread.keys(), (QStringList{QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")}));
}

TEST(HostSettingsTest, AFailedWriteIsAnsweredAndTakenBackForReaders)
{
    QTemporaryDir dir;
    // A file where the settings' folder should be: nothing can be written below it.
    QFile blocker(dir.filePath(QStringLiteral("config")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    HostSettings settings(dir.filePath(QStringLiteral("config/host_settings.json")));
    std::optional<bool> first, second;
    settings.apply({{QStringLiteral("a"), QJsonValue(QStringLiteral("one"))}}, [&](bool written) { first = written; });
    settings.apply({{QStringLiteral("b"), QJsonValue(true)}}, [&](bool written) { second = written; });
    // The value is visible although its write cannot succeed: readers see a change until its
    // failure is taken in.
    EXPECT_EQ(settings.getString(QStringLiteral("a")), QStringLiteral("one"));
    // Waits for the queued writes and also delivers their answers, so both callbacks have run when
    // it returns.
    settings.flush();
    EXPECT_EQ(first, false);
    EXPECT_EQ(second, false);
    // Both failed changes are taken back, not just the last one.
    EXPECT_TRUE(settings.keys().isEmpty());
    EXPECT_FALSE(settings.setString(QStringLiteral("a"), QStringLiteral("again")));
    EXPECT_FALSE(settings.contains(QStringLiteral("a")));
}

// setString (as setBool, remove and update) waits for its write only while the file is not known
// to be writable; a write it did not wait for leaves an earlier apply's answer to the event loop.
TEST(HostSettingsTest, AChangeToAWritableFileIsNotWaitedFor)
{
    // Whether setString waited is seen from the outside: a wait also delivers the answer to the
    // apply queued before it, so that answer is either there on return or still due from the event
    // loop.
    struct Case {
        const char *name;
        const char *file;     // below the test folder
        bool blockFolder;     // a file where the settings' folder should be
        bool failFirst;       // one write that failed before
        bool waits;
        bool written;
    };
    const Case cases[] = {
        {"folder and file writable", "host_settings.json", false, false, false, true},
        {"folder made by the first write", "sub/host_settings.json", false, false, true, true},
        {"folder cannot be made", "config/host_settings.json", true, false, true, false},
        {"after a failed write", "config/host_settings.json", true, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString file = dir.filePath(QString::fromLatin1(c.file));
        if (c.blockFolder) {
            QFile blocker(dir.filePath(QStringLiteral("config")));
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        }
        HostSettings settings(file);
        // Leaves a failed write behind before the measured calls, to show that the settings do not
        // take the file for writable after it.
        if (c.failFirst) {
            settings.apply({{QStringLiteral("x"), QJsonValue(true)}});
            settings.flush();
        }
        std::optional<bool> earlier;
        settings.apply({{QStringLiteral("a"), QJsonValue(QStringLiteral("one"))}}, [&](bool written) { earlier = written; });
        // Without a wait, true means that the change was taken on; with a wait, it is the outcome
        // of the write.
        EXPECT_EQ(settings.setString(QStringLiteral("b"), QStringLiteral("two")), c.written);
        EXPECT_EQ(earlier.has_value(), c.waits);
        EXPECT_EQ(settings.getString(QStringLiteral("b")), c.written ? std::optional(QStringLiteral("two")) : std::nullopt);
        // Where setString did not wait, the earlier answer arrives only now; where it did, the
        // condition holds at once.
        EXPECT_TRUE(wendro::test::spinUntil([&] { return earlier.has_value(); }));
        EXPECT_EQ(*earlier, c.written);
    }
}

// Settings started on a file that other settings still write read it once those writes are done.
TEST(HostSettingsTest, StartUpWaitsForTheWritesQueuedToTheSameFile)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("host_settings.json"));
    HostSettings first(file);
    // Twenty values of 4096 characters make the file grow to over 80'000 characters, so writes are
    // likely to be still queued when the second object starts. The padded numbers run from k00 to
    // k19.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(first.setString(QStringLiteral("k%1").arg(i, 2, 10, QLatin1Char('0')), QString(4096, QLatin1Char('v'))));
    ASSERT_TRUE(first.remove(QStringLiteral("k00")));
    // The first object is still alive, so its destructor cannot have finished the writes; the
    // second has to wait for them itself. Twenty keys less the removed k00 leave 19.
    const HostSettings second(file);
    EXPECT_EQ(second.keys().size(), 19);
    EXPECT_FALSE(second.contains(QStringLiteral("k00")));
    EXPECT_TRUE(second.contains(QStringLiteral("k19")));
}

TEST(HostSettingsTest, PersistsAndSetsACorruptFileAside)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("sub/host_settings.json"));
    {
        HostSettings settings(file);
        EXPECT_FALSE(settings.getString(QStringLiteral("a")));
        EXPECT_TRUE(settings.setString(QStringLiteral("a"), QStringLiteral("text")));
        EXPECT_TRUE(settings.setBool(QStringLiteral("b"), false));
    }
    HostSettings reread(file);
    EXPECT_EQ(reread.getString(QStringLiteral("a")), QStringLiteral("text"));
    // A stored false must read as false and not as absent, which is why the getters return
    // optionals.
    EXPECT_EQ(reread.getBool(QStringLiteral("b")), false);
    EXPECT_FALSE(reread.getBool(QStringLiteral("a"))); // another type reads as absent
    EXPECT_TRUE(reread.remove(QStringLiteral("a")));
    // A new object reads the file itself, so this checks that the removal was written and not just
    // made in reread's memory.
    EXPECT_FALSE(HostSettings(file).contains(QStringLiteral("a")));
    // Several changes in one write; a write that fails changes nothing.
    EXPECT_TRUE(reread.update(QJsonObject{{QStringLiteral("c"), QStringLiteral("x")}, {QStringLiteral("d"), true}},
                              {QStringLiteral("b")}));
    const HostSettings updated(file);
    EXPECT_EQ(updated.keys(), (QStringList{QStringLiteral("c"), QStringLiteral("d")}));
    EXPECT_EQ(updated.getBool(QStringLiteral("d")), true);
    // The settings are made before the next line puts a plain file where their folder should be,
    // so the failure appears at the first write and not at start-up.
    HostSettings unwritable(dir.filePath(QStringLiteral("host_settings.json/inside.json")));
    ASSERT_TRUE(QFile(dir.filePath(QStringLiteral("host_settings.json"))).open(QIODevice::WriteOnly));
    EXPECT_FALSE(unwritable.update(QJsonObject{{QStringLiteral("c"), true}}));
    EXPECT_FALSE(unwritable.contains(QStringLiteral("c")));

    QFile broken(file);
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("{not json");
    broken.close();
    // Start-up moves the unreadable file aside under an added ".corrupt" with its bytes unchanged
    // and goes on without its contents, so nothing the user had is overwritten.
    HostSettings recovered(file);
    EXPECT_FALSE(recovered.contains(QStringLiteral("b")));
    QFile aside(file + QStringLiteral(".corrupt"));
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.readAll(), QByteArray("{not json"));
}
