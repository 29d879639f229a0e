/*
 * Checks how a host remembers, resolves, reloads and releases the folders it receives into.
 * Picking a folder through a fake chooser saves its path and name in a JSON settings file and
 * yields a token. The receive service turns that token back into a folder by asking the
 * destinations object, and releasing the token there also drops the receives begun under it. A
 * restart is modelled by rebuilding all these parts, so only the settings file and the folders on
 * disk carry over, and tokens do not.
 */
#include "host/receive/json_file_host_settings.h"
#include "host/receive/receive_destinations.h"

#include "receive_fixture.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace wendro::host {
namespace {

using namespace test;
using Kind = DestinationPickOutcome::Kind;

// Holds the chooser open until the test answers it.
class FakePresenter final : public DestinationFolderPresenter {
public:
    void chooseDestinationFolder(std::function<void(Choice)> done) override { pending = std::move(done); }

    void answer(Choice choice)
    {
        // The callback is taken out and the member cleared before the call, so the callback may
        // open another chooser without its request being overwritten afterwards. A moved-from
        // std::function has no defined content, hence the explicit nullptr.
        auto done = std::move(pending);
        pending = nullptr;
        done(std::move(choice));
    }

    std::function<void(Choice)> pending;
};

// The pieces of the host that live as long as its window: rebuilt to model a restart.
struct HostParts {
    // The receive service and the destinations need each other. The lambda breaks the circle: it
    // captures only this and reads destinations when a token is looked up, by which time that
    // member exists. std::ref makes both draw from the one tokens object instead of from separate
    // copies.
    explicit HostParts(const QString &settingsPath)
        : settings(settingsPath),
          receives([this](const QString &token) { return destinations.destinationFolder(token); }, std::ref(tokens)),
          destinations(settings, receives, std::ref(tokens), presenter, slot)
    {
    }

    CountingTokens tokens;
    JsonFileHostSettings settings;
    FakePresenter presenter;
    // Shared, so that a test can keep the slot and look at it after the host is gone.
    std::shared_ptr<PickerSlot> slot = std::make_shared<PickerSlot>();
    ReceiveService receives;
    // Has to stay last: members are built in the order they are declared, and this one is given
    // the settings, receives, tokens, presenter and slot. It is also the first to be destroyed.
    ReceiveDestinations destinations;
};

class ReceiveDestinationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_dir.isValid());
        // The config folder is not made here, so saving the first setting has to work without it.
        settingsPath = _dir.filePath(QStringLiteral("config/host-settings.json"));
        folderA = _dir.filePath(QStringLiteral("Downloads"));
        folderB = _dir.filePath(QStringLiteral("Other"));
        makeDir(folderA);
        makeDir(folderB);
        host = std::make_unique<HostParts>(settingsPath);
    }

    // Runs a whole pick in one call. The fake chooser answers before this returns, so capturing
    // the local outcome by reference is sound. The slot must be free: if the request is refused as
    // busy, the presenter has no new callback to answer.
    DestinationPickOutcome pick(const QString &path, bool confirmed = true)
    {
        DestinationPickOutcome outcome;
        host->destinations.pickDestinationDirectory([&](DestinationPickOutcome o) { outcome = std::move(o); });
        host->presenter.answer({confirmed, path});
        return outcome;
    }

    // The right side is evaluated first, so the new parts are built before the old ones are
    // destroyed.
    void restart() { host = std::make_unique<HostParts>(settingsPath); }

    QTemporaryDir _dir;
    QString settingsPath;
    QString folderA;
    QString folderB;
    std::unique_ptr<HostParts> host;
};

TEST_F(ReceiveDestinationsTest, NothingSavedLoadsNothing)
{
    EXPECT_FALSE(host->destinations.loadDefaultDestination());
    // The path alone, without its name, is no default either.
    ASSERT_TRUE(host->settings.update({{QStringLiteral("DEFAULT_DESTINATION_BOOKMARK"), folderA}}));
    // Rebuilding makes the next load depend on what the file holds, not on what the old settings
    // object had in memory.
    restart();
    EXPECT_FALSE(host->destinations.loadDefaultDestination());
    EXPECT_TRUE(host->destinations.destinationHandles().isEmpty());
}

TEST_F(ReceiveDestinationsTest, PickedFolderBecomesTheDefaultAcrossRestarts)
{
    const DestinationPickOutcome picked = pick(folderA);
    ASSERT_EQ(picked.kind, Kind::Picked);
    EXPECT_EQ(picked.answer.displayName, QStringLiteral("Downloads"));
    EXPECT_EQ(picked.answer.commitProfile, QStringLiteral("POSIX_ATOMIC_V1"));
    EXPECT_EQ(host->destinations.destinationFolder(picked.answer.destinationToken), folderA);
    EXPECT_FALSE(host->slot->isOpen);

    // The file as another program reads it.
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import json,sys; d=json.load(open(sys.argv[1])); "
                                 "print(d['DEFAULT_DESTINATION_BOOKMARK']); print(d['DEFAULT_DESTINATION_NAME'])"),
                  settingsPath});
    ASSERT_TRUE(python.waitForFinished(30000));
    // Each print ends its line, so the path and the name arrive as two lines.
    EXPECT_EQ(QString::fromUtf8(python.readAllStandardOutput()), folderA + QStringLiteral("\nDownloads\n"));

    restart();
    const auto first = host->destinations.loadDefaultDestination();
    const auto second = host->destinations.loadDefaultDestination();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->displayName, QStringLiteral("Downloads"));
    // Every load hands out a new token, even for the same folder, and the earlier one stays valid
    // beside it, so two default tokens are counted.
    EXPECT_NE(first->destinationToken, second->destinationToken);
    EXPECT_EQ(host->destinations.defaultDestinationTokens().size(), 2);
    EXPECT_EQ(host->destinations.destinationFolder(second->destinationToken), folderA);
}

TEST_F(ReceiveDestinationsTest, SavedFolderThatIsGoneOrMovedIsNoLongerAvailable)
{
    ASSERT_EQ(pick(folderA).kind, Kind::Picked);
    const std::pair<std::string, std::string> unavailable{"file_access_lost", "The saved receive folder is no longer available."};

    // Replaced by a link to another folder: it is not the folder that was chosen.
    ASSERT_EQ(::rename(encoded(folderA).constData(), encoded(folderA + QStringLiteral("-moved")).constData()), 0);
    // The saved path now leads to folderB, a usable folder. A check that follows links would
    // accept it, so the refusal shows that the link itself is noticed.
    makeLink(folderB, folderA);
    restart();
    EXPECT_EQ(failureOf([&] { host->destinations.loadDefaultDestination(); }), unavailable);

    // unlink removes the link and leaves folderB alone, so now nothing is at the saved path.
    ASSERT_EQ(::unlink(encoded(folderA).constData()), 0);
    EXPECT_EQ(failureOf([&] { host->destinations.loadDefaultDestination(); }), unavailable);
    // A load that fails leaves no token behind.
    EXPECT_TRUE(host->destinations.destinationHandles().isEmpty());
    // The entries stay until the application clears them.
    EXPECT_EQ(host->settings.string(QStringLiteral("DEFAULT_DESTINATION_NAME")), QStringLiteral("Downloads"));

    writeFile(folderA, "now a file");
    EXPECT_EQ(failureOf([&] { host->destinations.loadDefaultDestination(); }), unavailable);
}

TEST_F(ReceiveDestinationsTest, PickerAnswersBusyCancelledMissingAndGone)
{
    // Left unanswered on purpose, so that the slot is still taken when the next request comes.
    host->destinations.pickDestinationDirectory([](DestinationPickOutcome) {});
    DestinationPickOutcome busy;
    host->destinations.pickDestinationDirectory([&](DestinationPickOutcome o) { busy = o; });
    EXPECT_EQ(busy.kind, Kind::Failed);
    EXPECT_EQ(busy.errorCode, QStringLiteral("file_picker_busy"));
    EXPECT_EQ(busy.errorMessage, QStringLiteral("A file picker is already open."));
    // Answers the first request: the refused one never reached the presenter, and the cancelled
    // answer frees the slot.
    host->presenter.answer({false, {}});
    EXPECT_FALSE(host->slot->isOpen);

    EXPECT_EQ(pick({}, false).kind, Kind::Cancelled);
    // Confirmed but without a path, which is an error and not a cancellation.
    const DestinationPickOutcome noPath = pick({});
    EXPECT_EQ(noPath.errorCode, QStringLiteral("invalid_destination_metadata"));
    EXPECT_EQ(noPath.errorMessage, QStringLiteral("The selected destination URL is unavailable."));
    const DestinationPickOutcome vanished = pick(_dir.filePath(QStringLiteral("never-made")));
    EXPECT_EQ(vanished.errorCode, QStringLiteral("file_unreadable"));
    EXPECT_TRUE(host->destinations.destinationHandles().isEmpty());
    EXPECT_FALSE(host->settings.string(QStringLiteral("DEFAULT_DESTINATION_BOOKMARK")));

    // The window closes while the chooser is open.
    DestinationPickOutcome late;
    host->destinations.pickDestinationDirectory([&](DestinationPickOutcome o) { late = o; });
    FakePresenter keep;
    // The callback is moved to a presenter that outlives the host, because host.reset() destroys
    // the host's own. When it is answered, the destinations object is already gone, so it has to
    // report that and still free the slot.
    keep.pending = std::move(host->presenter.pending);
    auto slot = host->slot;
    host.reset();
    keep.answer({true, folderA});
    EXPECT_EQ(late.errorCode, QStringLiteral("file_unreadable"));
    EXPECT_EQ(late.errorMessage, QStringLiteral("The transfer platform is unavailable."));
    EXPECT_FALSE(slot->isOpen);
}

TEST_F(ReceiveDestinationsTest, ClearingReleasesEveryDefaultTokenButNoOther)
{
    const auto first = pick(folderA).answer.destinationToken;
    const auto second = pick(folderB).answer.destinationToken;
    const auto loaded = host->destinations.loadDefaultDestination()->destinationToken;
    // The last pick replaces the saved default, so a load gives folderB, while the token of the
    // first pick still leads to folderA.
    EXPECT_EQ(host->destinations.destinationFolder(loaded), folderB);
    EXPECT_EQ(host->destinations.destinationFolder(first), folderA);
    // Registered directly and not picked, so it does not count as a default token, although it
    // names the same folder as the first pick.
    const auto fixture = host->destinations.registerDestination(folderA);

    host->destinations.clearDefaultDestination();
    for (const auto &token : {first, second, loaded})
        EXPECT_FALSE(host->destinations.destinationFolder(token));
    EXPECT_EQ(host->destinations.destinationFolder(fixture), folderA);
    EXPECT_TRUE(host->destinations.defaultDestinationTokens().isEmpty());
    // Shows that the saved entries were removed from the file too, not only the tokens from
    // memory.
    restart();
    EXPECT_FALSE(host->destinations.loadDefaultDestination());
}

TEST_F(ReceiveDestinationsTest, ReleaseIsIdempotentAndKeepsReceivedData)
{
    const auto token = pick(folderA).answer.destinationToken;
    EXPECT_EQ(host->destinations.releaseDestination(QStringLiteral("unknown")), QStringLiteral("already_released"));

    host->receives.beginReceiveFolder({QStringLiteral("POSIX_ATOMIC_V1"), token,
                                       QStringLiteral("ffeeddccbbaa99887766554433221100"), false, QStringLiteral("F"), {}});
    const auto prepared = host->receives.prepareReceive({QStringLiteral("POSIX_ATOMIC_V1"), token, false,
                                                         QStringLiteral("00112233445566778899aabbccddeeff"),
                                                         QStringLiteral("m.txt"), QStringLiteral("m.txt")});
    // Written but never committed: the member is still a partial file when its destination is
    // released.
    writeFile(prepared.path, "partial");

    // Releasing forgets the folder receive and the prepared file together, but deletes nothing on
    // disk.
    EXPECT_EQ(host->destinations.releaseDestination(token), QStringLiteral("destination_released"));
    EXPECT_TRUE(host->receives.folderReceives().isEmpty());
    EXPECT_TRUE(host->receives.receiveHandles().isEmpty());
    EXPECT_EQ(readFile(prepared.path), "partial");
    EXPECT_EQ(host->destinations.releaseDestination(token), QStringLiteral("already_released"));
    // A released token no longer leads to a folder, so a receive cannot be begun with it again.
    EXPECT_EQ(failureOf([&] {
                  host->receives.beginReceiveFolder({QStringLiteral("POSIX_ATOMIC_V1"), token,
                                                     QStringLiteral("ffeeddccbbaa99887766554433221100"), true,
                                                     QStringLiteral("F"), {}});
              }),
              std::make_pair(std::string("file_access_lost"), std::string("接收目录权限已失效。")));
}

TEST_F(ReceiveDestinationsTest, UnwritableSavedFolderIsUnavailableForAnUnprivilegedUser)
{
    ASSERT_EQ(pick(folderA).kind, Kind::Picked);
    // QTemporaryDir makes its folder for the owner alone. Opening up the path and the settings
    // file lets the other user read the saved default, so the only obstacle left is the receive
    // folder, which mode 0555 lets anyone list and enter but not write to.
    ASSERT_EQ(::chmod(encoded(_dir.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(encoded(_dir.path() + QStringLiteral("/config")).constData(), 0755), 0);
    ASSERT_EQ(::chmod(encoded(settingsPath).constData(), 0644), 0);
    ASSERT_EQ(::chmod(encoded(folderA).constData(), 0555), 0);
    const int code = runAsUnprivileged([this] {
        // Built inside the callback, so that the settings file and the folder are accessed with
        // the rights of the unprivileged user. The result comes back as a number, 0 for the
        // expected message.
        HostParts unprivileged(settingsPath);
        const auto result = failureOf([&] { unprivileged.destinations.loadDefaultDestination(); });
        return result.second == "The saved receive folder is no longer available." ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

} // namespace
} // namespace wendro::host
