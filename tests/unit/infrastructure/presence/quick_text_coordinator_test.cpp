/*
 * Checks how QuickTextCoordinator takes texts from a repository's stream, writes them to the
 * clipboard and reports each result as a toast. The fixture starts the coordinator over three
 * fakes: a feed the tests push into, a clipboard that records or throws, and a list of toasts. A
 * pushed text is handled while the event loop is drained, so tests push, drain and then compare
 * what the fakes recorded. Failed writes go a longer way, through a callback the clipboard keeps
 * until it can be written. A separate test steps WaylandSelectionGate through window activity and
 * presses.
 */
#include "infrastructure/presence/quick_text_coordinator.h"

#include "core/errors.h"
#include "stream_feed.h"
#include "support/async_test.h"
#include "support/quiet_peer_presence_repository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

using namespace wendro::peer_transfer;
using wendro::test::await;
using wendro::test::Feed;

namespace {

// Only the incoming Quick Text stream is used by the coordinator.
class QuickTextRepository : public wendro::test::QuietPeerPresenceRepository {
public:
    std::shared_ptr<Feed<IncomingQuickText>> feed = std::make_shared<Feed<IncomingQuickText>>();

    // A further call would listen to the same feed again, which is how the feed's listener count
    // can reveal a coordinator that subscribes twice.
    wendro::core::Subscription<IncomingQuickText> watchIncomingQuickTexts() override
    {
        return wendro::core::subscribeGenerator(wendro::test::generate(feed));
    }
};

class RecordingClipboard : public ClipboardWriter {
public:
    enum class Mode { ok, platformError, otherError };
    Mode mode = Mode::ok;
    QStringList written;
    // Counts failed writes too, so 0 means the clipboard was not touched, which an empty written
    // list alone would not prove.
    int attempts = 0;

    std::function<void()> ready;
    // Runs once, inside the next write: what happens while a copy is under way.
    std::function<void()> during;

    // Keeps one callback, and a newer one replaces it. Nothing here calls it: the test does, to
    // play the moment the clipboard becomes writable.
    void notifyWhenWritable(std::function<void()> callback) override { ready = std::move(callback); }

    void setPlainText(const QString &text) override
    {
        // Emptied before it is called, so a write caused by the callback itself does not run it
        // again. It runs before the text is recorded, while the coordinator is still inside this
        // call.
        if (auto now = std::exchange(during, {}))
            now();
        ++attempts;
        if (mode == Mode::platformError)
            throw wendro::core::PlatformException(QStringLiteral("clipboard_busy"), QStringLiteral("busy"));
        // An exception that is not a PlatformException, to show that the coordinator reports any
        // other failure of the write in the same way.
        if (mode == Mode::otherError)
            throw std::runtime_error("broken");
        written.append(text);
    }
};

// Both kinds go into one list, so tests can check the order of successes and failures as well as
// their number.
class RecordingToasts : public ToastPresenter {
public:
    QStringList shown; // "ok:<text>" or "fail:<text>"
    void showSuccess(const QString &message) override { shown.append(QStringLiteral("ok:") + message); }
    void showFailure(const QString &message) override { shown.append(QStringLiteral("fail:") + message); }
};

// Builds a text from the sender "Ana", the name kCopied expects. The id is what marks two texts as
// the same one.
IncomingQuickText text(QString id, QString body)
{
    IncomingQuickText t;
    t.requestId = std::move(id);
    t.peer.displayName = QStringLiteral("Ana");
    t.text = std::move(body);
    return t;
}

class QuickTextTest : public ::testing::Test {
protected:
    void SetUp() override { coordinator->start(); }

    // Pushes one text and drains the event loop, so that the coordinator has dealt with it before
    // the caller checks the fakes.
    void deliver(IncomingQuickText item)
    {
        repository->feed->push(std::move(item));
        wendro::test::drainEvents();
    }

    std::shared_ptr<QuickTextRepository> repository = std::make_shared<QuickTextRepository>();
    std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
    std::shared_ptr<RecordingToasts> toasts = std::make_shared<RecordingToasts>();
    // Declared last because its initialiser uses the three members above, and members are
    // initialised in order of declaration. The fixed "en" locale keeps the toast texts equal to
    // kCopied and kFailed, and the written-out return type keeps the lambda from returning a copy.
    std::shared_ptr<QuickTextCoordinator> coordinator = std::make_shared<QuickTextCoordinator>(
        repository, clipboard, toasts,
        [] -> const wendro::l10n::AppLocalizations & { return wendro::l10n::appLocalizationsFor(QStringLiteral("en")); });
};

const QString kCopied = QStringLiteral("ok:Text from Ana was copied to the clipboard");
const QString kFailed = QStringLiteral("fail:Text received, but it could not be copied to the clipboard");

struct SizeCase {
    const char *title;
    QString body;
    bool copied;
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.title; }

class QuickTextSize : public QuickTextTest, public ::testing::WithParamInterface<SizeCase> {};

// A text outside the range is passed over in silence: no write is tried, and not even a failure
// toast appears.
TEST_P(QuickTextSize, OneToThirtyTwoKibibytesOfUtf8AreCopied)
{
    deliver(text(QStringLiteral("r1"), GetParam().body));
    if (GetParam().copied) {
        EXPECT_EQ(clipboard->written, QStringList{GetParam().body});
        EXPECT_EQ(toasts->shown, QStringList{kCopied});
    } else {
        EXPECT_EQ(clipboard->attempts, 0);
        EXPECT_TRUE(toasts->shown.isEmpty());
    }
}

// The limit counts UTF-8 bytes, not characters. The last case has only 10925 characters but 10922
// * 3 + 3 = 32769 bytes, so a check on the string's length would wrongly let it through.
INSTANTIATE_TEST_SUITE_P(
    Sizes, QuickTextSize,
    ::testing::Values(SizeCase{"0 bytes", QString(), false}, SizeCase{"1 byte", QStringLiteral("a"), true},
                      SizeCase{"32768 bytes", QString(32768, u'a'), true},
                      SizeCase{"32769 bytes", QString(32769, u'a'), false},
                      // 10922 three-byte letters and two ASCII bytes: exactly 32768.
                      SizeCase{"multi-byte at the limit", QString(10922, QChar(0x6E21)) + QStringLiteral("ab"), true},
                      SizeCase{"multi-byte one over", QString(10922, QChar(0x6E21)) + QStringLiteral("abc"), false}));

// All three are pushed before the loop runs, so the repeat is already waiting when the first r1 is
// handled.
TEST_F(QuickTextTest, DuplicatesGiveOneCopyAndOneToast)
{
    repository->feed->push(text(QStringLiteral("r1"), QStringLiteral("hello")));
    repository->feed->push(text(QStringLiteral("r1"), QStringLiteral("hello")));
    repository->feed->push(text(QStringLiteral("r2"), QStringLiteral("second")));
    wendro::test::drainEvents();
    EXPECT_EQ(clipboard->written, (QStringList{QStringLiteral("hello"), QStringLiteral("second")}));
    EXPECT_EQ(toasts->shown.size(), 2);
}

TEST_F(QuickTextTest, AfterTwoHundredFiftySevenIdsTheFirstIsForgotten)
{
    // Ids 0 to 256. The coordinator remembers 256 of them, so recording the last one pushes out id
    // 0, while id 1 is still known.
    for (int i = 0; i < 257; ++i)
        repository->feed->push(text(QString::number(i), QStringLiteral("t")));
    wendro::test::drainEvents();
    ASSERT_EQ(clipboard->written.size(), 257);
    // Id 1 is tried before id 0, because copying id 0 again records it anew and could push id 1
    // out.
    deliver(text(QStringLiteral("1"), QStringLiteral("again")));
    EXPECT_EQ(clipboard->written.size(), 257);
    deliver(text(QStringLiteral("0"), QStringLiteral("again")));
    EXPECT_EQ(clipboard->written.size(), 258);
}

// An id counts as handled once its text is copied, not when it arrives. The same r1 is therefore
// tried again after each kind of failure, and every try shows its own toast.
TEST_F(QuickTextTest, FailedWriteShowsFailureAndIsTriedAgain)
{
    clipboard->mode = RecordingClipboard::Mode::platformError;
    deliver(text(QStringLiteral("r1"), QStringLiteral("x")));
    clipboard->mode = RecordingClipboard::Mode::otherError;
    deliver(text(QStringLiteral("r1"), QStringLiteral("x")));
    clipboard->mode = RecordingClipboard::Mode::ok;
    deliver(text(QStringLiteral("r1"), QStringLiteral("x")));
    EXPECT_EQ(toasts->shown, (QStringList{kFailed, kFailed, kCopied}));
    EXPECT_EQ(clipboard->written, QStringList{QStringLiteral("x")});
}

// A write refused until the user has used the window (Wayland): the failure is told at once,
// and the text is copied, with the success toast, when the clipboard can take it; only the
// newest unwritten text, and none once a newer one has been copied.
TEST_F(QuickTextTest, AnUnwrittenTextIsCopiedWhenTheClipboardCanTakeIt)
{
    clipboard->mode = RecordingClipboard::Mode::platformError;
    deliver(text(QStringLiteral("r1"), QStringLiteral("first")));
    deliver(text(QStringLiteral("r2"), QStringLiteral("second")));
    EXPECT_EQ(toasts->shown, (QStringList{kFailed, kFailed}));
    ASSERT_TRUE(clipboard->ready);

    clipboard->mode = RecordingClipboard::Mode::ok;
    // Takes the callback out and calls it, as the clipboard would on becoming writable. Leaving
    // ready empty matters for the second half of the test.
    std::exchange(clipboard->ready, {})();
    wendro::test::drainEvents();
    EXPECT_EQ(clipboard->written, QStringList{QStringLiteral("second")});
    EXPECT_EQ(toasts->shown, (QStringList{kFailed, kFailed, kCopied}));
    // Copied now, so a repeat of it is a duplicate.
    deliver(text(QStringLiteral("r2"), QStringLiteral("second")));
    EXPECT_EQ(clipboard->written.size(), 1);

    clipboard->mode = RecordingClipboard::Mode::platformError;
    // This failure has to register a callback again, since ready was emptied above. If it did not,
    // calling the empty function below would throw std::bad_function_call.
    deliver(text(QStringLiteral("r3"), QStringLiteral("third")));
    clipboard->mode = RecordingClipboard::Mode::ok;
    deliver(text(QStringLiteral("r4"), QStringLiteral("fourth")));
    // "third" was still unwritten when "fourth" was copied. Writing it now would replace the newer
    // text on the clipboard with an older one.
    std::exchange(clipboard->ready, {})();
    wendro::test::drainEvents();
    EXPECT_EQ(clipboard->written, (QStringList{QStringLiteral("second"), QStringLiteral("fourth")}));
}

TEST_F(QuickTextTest, AnUnwrittenTextIsDroppedOnDispose)
{
    clipboard->mode = RecordingClipboard::Mode::platformError;
    deliver(text(QStringLiteral("r1"), QStringLiteral("x")));
    await(coordinator->dispose());
    clipboard->mode = RecordingClipboard::Mode::ok;
    // The clipboard still holds the callback after dispose(), so calling it late must do no harm
    // and copy nothing.
    std::exchange(clipboard->ready, {})();
    wendro::test::drainEvents();
    EXPECT_TRUE(clipboard->written.isEmpty());
    coordinator.reset();
}

// When a Wayland compositor takes the program's clipboard write.
TEST(WaylandSelectionGateTest, WritableWhileActiveAfterAPress)
{
    struct Step {
        const char *what;
        std::function<void(WaylandSelectionGate &)> act;
        bool writable;
    };
    // One gate goes through all the steps, so their order matters. A press counts only if it comes
    // while the window is active, and deactivation cancels it: after "activated again" a new press
    // is needed.
    const Step steps[] = {
        {"at first", [](WaylandSelectionGate &) {}, false},
        {"a press while inactive", [](WaylandSelectionGate &g) { g.notePress(); }, false},
        {"activated", [](WaylandSelectionGate &g) { g.setActive(true); }, false},
        {"a press", [](WaylandSelectionGate &g) { g.notePress(); }, true},
        {"deactivated", [](WaylandSelectionGate &g) { g.setActive(false); }, false},
        {"activated again", [](WaylandSelectionGate &g) { g.setActive(true); }, false},
        {"another press", [](WaylandSelectionGate &g) { g.notePress(); }, true},
    };
    WaylandSelectionGate gate;
    int called = 0;
    // Registered while the gate is not writable. The steps make it writable twice, which is what
    // lets the count at the end tell one call from two.
    gate.notifyWhenWritable([&] { ++called; });
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.act(gate);
        EXPECT_EQ(gate.writable(), step.writable);
    }
    // Called at the first press that made the clipboard writable, once.
    EXPECT_EQ(called, 1);
}

TEST_F(QuickTextTest, StreamErrorEndsListeningForGood)
{
    repository->feed->fail("engine stream broke");
    wendro::test::drainEvents();
    // Clears the error so that the feed could deliver again. The missing copy then comes from the
    // coordinator having stopped, not from a feed that still fails.
    repository->feed->error = nullptr;
    deliver(text(QStringLiteral("r1"), QStringLiteral("x")));
    EXPECT_TRUE(clipboard->written.isEmpty());
    coordinator->start(); // listens once only
    EXPECT_EQ(repository->feed->listeners, 1);
}

TEST_F(QuickTextTest, AfterDisposeTextsAreIgnored)
{
    deliver(text(QStringLiteral("r1"), QStringLiteral("x")));
    await(coordinator->dispose());
    deliver(text(QStringLiteral("r2"), QStringLiteral("y")));
    // A second dispose() must complete as well, without an error or a wait that never ends.
    await(coordinator->dispose());
    EXPECT_EQ(clipboard->written, QStringList{QStringLiteral("x")});
    // Ends the stream with the coordinator already disposed. Nothing is compared afterwards; the
    // test only has to get through it.
    repository->feed->end();
    wendro::test::drainEvents();
}


// --- every text that arrives is copied, in the order it arrived --------------------------------
// What arrives was acknowledged to its sender: the engine decides how fast texts may come before
// it acknowledges one, and none that arrives is passed over.

QStringList numbered(const QString &prefix, int count)
{
    // Expected texts from prefix + "0" to prefix + (count - 1), in order, so one comparison finds
    // a lost, repeated or misplaced text.
    QStringList texts;
    for (int i = 0; i < count; ++i)
        texts.append(prefix + QString::number(i));
    return texts;
}

TEST_F(QuickTextTest, ABurstIsCopiedWholeInTheOrderItArrived)
{
    // All 50 wait in the feed before the loop runs once. Each must get its own write and toast,
    // though a later text replaces the earlier one on a real clipboard.
    for (int i = 0; i < 50; ++i)
        repository->feed->push(text(QStringLiteral("b%1").arg(i), QStringLiteral("burst %1").arg(i)));
    wendro::test::drainEvents();
    EXPECT_EQ(clipboard->written, numbered(QStringLiteral("burst "), 50));
    EXPECT_EQ(toasts->shown, QStringList(50, kCopied));
    // Each is handled: sent again, it is not copied again.
    deliver(text(QStringLiteral("b7"), QStringLiteral("burst 7")));
    EXPECT_EQ(clipboard->written.size(), 50);
}

// A clipboard write during which more texts arrive (the stream is fed from inside the write):
// they are copied afterwards, in order, each once.
TEST_F(QuickTextTest, TextsArrivingWhileACopyIsUnderWayAreCopiedAfterwardsInOrder)
{
    // Runs inside the write of "text 0". It adds o1 to o24 and then o3 once more, before the first
    // o3 has been copied, so 25 texts are expected and not 26.
    clipboard->during = [&] {
        for (int i = 1; i < 25; ++i)
            repository->feed->push(text(QStringLiteral("o%1").arg(i), QStringLiteral("text %1").arg(i)));
        repository->feed->push(text(QStringLiteral("o3"), QStringLiteral("text 3")));
    };
    deliver(text(QStringLiteral("o0"), QStringLiteral("text 0")));
    EXPECT_EQ(clipboard->written, numbered(QStringLiteral("text "), 25));
    EXPECT_EQ(toasts->shown, QStringList(25, kCopied));
}

TEST_F(QuickTextTest, TextsFarApartAreEachCopiedAtOnce)
{
    for (int i = 0; i < 3; ++i) {
        // The size is compared before the pause that follows, so a coordinator that held texts
        // back to space them out would fail here.
        deliver(text(QStringLiteral("s%1").arg(i), QStringLiteral("slow %1").arg(i)));
        EXPECT_EQ(clipboard->written.size(), i + 1) << "copied without waiting";
        wendro::test::runEventsFor(50);
    }
    EXPECT_EQ(clipboard->written, numbered(QStringLiteral("slow "), 3));
}

TEST_F(QuickTextTest, ATextWaitingForItsTurnIsDroppedOnDispose)
{
    // The second text arrives while the first is being written, and the coordinator is
    // disposed before its turn.
    std::optional<QCoro::Task<void>> disposing;
    clipboard->during = [&] {
        repository->feed->push(text(QStringLiteral("d2"), QStringLiteral("waiting")));
        disposing.emplace(coordinator->dispose());
    };
    deliver(text(QStringLiteral("d1"), QStringLiteral("first")));
    // Proves that the write happened and ran the callback. Without it, the next line could read an
    // empty optional.
    ASSERT_TRUE(disposing);
    await(std::move(*disposing));
    wendro::test::drainEvents();
    // "first" is still recorded, because its write was already under way when dispose() was
    // called. Only the text that had not begun is dropped.
    EXPECT_EQ(clipboard->written, QStringList{QStringLiteral("first")});
    repository->feed->end();
    wendro::test::drainEvents();
}

} // namespace
