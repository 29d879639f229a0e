// Transfers between two engines of one process over loopback, each device with the real Linux
// host platform (sources, receive and commit, identity key) behind its own temporary folders,
// reached through the application's platform client on an in-process channel.
#include "engine_transfer_fixture.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

TEST_F(EngineTransfer, AFileArrivesByteIdenticalWithEqualDigests)
{
    const QByteArray data = randomBytes(5 * kMiB + 12345);
    const QString path = a->sources + QStringLiteral("/report.bin");
    writeFile(path, data);
    const QString token = a->addFileSource(path);
    const QString transferId = QStringLiteral("0123456789abcdef0123456789abcdef");

    auto sent = offer(*a, peerB, Offer{token, QStringLiteral("report.bin"), data.size(), std::nullopt, transferId});
    const IncomingTransferOfferDto listed = waitForOffer(*b);
    EXPECT_EQ(listed.transferId, transferId);
    EXPECT_EQ(listed.resumeRequested, false);
    EXPECT_EQ(listed.peer.deviceId, a->deviceId);
    EXPECT_EQ(listed.fileName, QStringLiteral("report.bin"));
    EXPECT_EQ(listed.sizeBytes, data.size());
    EXPECT_EQ(listed.mediaType, QStringLiteral("application/octet-stream"));
    EXPECT_FALSE(listed.isFolder);
    EXPECT_EQ(listed.fileCount, 1u);
    EXPECT_EQ(listed.directoryCount, 0u);
    EXPECT_GT(listed.expiresAtMs, QDateTime::currentMSecsSinceEpoch());
    EXPECT_FALSE(sent->done) << "sendOffer waits for the receiver's answer";
    // While its offer waits the sender announces busy; the offer still gives it as ready, since
    // that busy state is the offer itself.
    ASSERT_TRUE(test::spinUntil([&] {
        auto peer = b->findPeer(a->deviceId);
        return peer && peer->availability == PeerAvailabilityDto::busy;
    }, 15000)) << "the sender announces busy while its offer waits";
    ASSERT_EQ(b->currentOffers().size(), 1);
    EXPECT_EQ(b->currentOffers().first().peer.availability, PeerAvailabilityDto::ready);
    // Until the receiver answers, the sender waits for acceptance and says so.
    test::drainEvents();
    EXPECT_EQ(a->stages(), QList<TransferStageDto>{TransferStageDto::connecting}) << "the offer still waits for its answer";

    const QString destination = b->addDestination();
    test::await(acceptOffer(b->presence, listed.offerId, destination, CommitProfileDto::posixAtomicV1, b->callback()));
    ASSERT_TRUE(test::spinUntil([&] { return sent->done; }));
    ASSERT_FALSE(sent->error);

    const TransferSnapshotDto received = b->waitTerminal();
    const TransferSnapshotDto delivered = a->waitTerminal();
    ASSERT_EQ(received.stage, TransferStageDto::completed) << (received.failure ? received.failure->detail->toStdString() : "");
    ASSERT_EQ(delivered.stage, TransferStageDto::completed);
    const QString expected = b3sum(path);
    ASSERT_EQ(expected.size(), 64);
    for (const auto &snapshot : {received, delivered}) {
        EXPECT_EQ(snapshot.sourceBlake3, expected);
        EXPECT_EQ(snapshot.targetBlake3, expected);
        EXPECT_EQ(snapshot.transferredBytes, data.size());
        EXPECT_EQ(snapshot.totalBytes, data.size());
        EXPECT_EQ(snapshot.completedFiles, 1u);
        EXPECT_EQ(snapshot.totalFiles, 1u);
        EXPECT_FALSE(snapshot.failure);
    }
    EXPECT_EQ(received.commitProfile, CommitProfileDto::posixAtomicV1);
    EXPECT_EQ(b->stages(), (QList<TransferStageDto>{TransferStageDto::connecting, TransferStageDto::transferring,
                                                   TransferStageDto::verifying, TransferStageDto::committing,
                                                   TransferStageDto::completed}));
    const auto sender = a->stages();
    ASSERT_GE(sender.size(), 4);
    EXPECT_EQ(sender.mid(0, 3), (QList<TransferStageDto>{TransferStageDto::connecting, TransferStageDto::waiting,
                                                         TransferStageDto::transferring}));
    EXPECT_EQ(sender.last(), TransferStageDto::completed);
    EXPECT_TRUE(sender.contains(TransferStageDto::verifying));

    EXPECT_EQ(tree(b->downloads), QStringList{QStringLiteral("report.bin")}) << "no temporary file is left";
    EXPECT_EQ(readFile(b->downloads + QStringLiteral("/report.bin")), data);
    // The engine ends with the source and the destination released.
    EXPECT_TRUE(test::spinUntil([&] {
        return !a->platform->sources().contains(token) && !b->platform->destinations().contains(destination);
    }));
}

TEST_F(EngineTransfer, AFolderWithNestedDirectoriesAndAnEmptyFileArrivesWhole)
{
    const QString folder = a->sources + QStringLiteral("/Photos");
    struct Member {
        QString path;
        QByteArray data;
    };
    const std::vector<Member> members = {{QStringLiteral("a/b/deep.bin"), randomBytes(3 * kMiB + 7)},
                                         {QStringLiteral("a/empty.txt"), QByteArray()},
                                         {QStringLiteral("top.txt"), QByteArrayLiteral("top level\n")}};
    QDir().mkpath(folder + QStringLiteral("/c"));
    TransferFolderDto description;
    description.name = QStringLiteral("Photos");
    description.directories = {QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("c")};
    QStringList files;
    qint64 total = 0;
    for (const auto &m : members) {
        writeFile(folder + QLatin1Char('/') + m.path, m.data);
        description.files.append(TransferFolderFileDto{m.path, m.data.size(), 0, QStringLiteral("application/octet-stream")});
        files.append(m.path);
        total += m.data.size();
    }
    const QString token = a->addFolderSource(folder, files);

    auto sent = offer(*a, peerB, Offer{token, QStringLiteral("Photos"), total, description});
    const IncomingTransferOfferDto listed = waitForOffer(*b);
    EXPECT_TRUE(listed.isFolder);
    EXPECT_EQ(listed.fileCount, 3u);
    EXPECT_EQ(listed.directoryCount, 3u);
    EXPECT_EQ(listed.transferId->size(), 32) << "a transfer id is made when none is given";
    test::await(acceptOffer(b->presence, listed.offerId, b->addDestination(), CommitProfileDto::posixAtomicV1, b->callback()));

    const TransferSnapshotDto received = b->waitTerminal();
    const TransferSnapshotDto delivered = a->waitTerminal();
    ASSERT_EQ(received.stage, TransferStageDto::completed) << (received.detail ? received.detail->toStdString() : "");
    ASSERT_EQ(delivered.stage, TransferStageDto::completed);
    EXPECT_TRUE(sent->done && !sent->error);

    // The folder digest, computed from b3sum's file digests over the documented canonical list.
    QByteArray canonical("wendro-lan folder digest v1", 28);
    std::vector<Member> sorted = members;
    std::sort(sorted.begin(), sorted.end(), [](const Member &x, const Member &y) { return x.path.toUtf8() < y.path.toUtf8(); });
    for (const auto &m : sorted) {
        const QByteArray path = m.path.toUtf8();
        const quint32 length = path.size();
        const quint64 size = m.data.size();
        canonical.append(reinterpret_cast<const char *>(&length), 4);
        canonical.append(path);
        canonical.append(reinterpret_cast<const char *>(&size), 8);
        canonical.append(QByteArray::fromHex(b3sum(folder + QLatin1Char('/') + m.path).toLatin1()));
    }
    const QString listPath = a->root.filePath(QStringLiteral("canonical.bin"));
    writeFile(listPath, canonical);
    const QString expected = b3sum(listPath);
    for (const auto &snapshot : {received, delivered}) {
        EXPECT_EQ(snapshot.sourceBlake3, expected);
        EXPECT_EQ(snapshot.targetBlake3, expected);
        EXPECT_EQ(snapshot.completedFiles, 3u);
        EXPECT_EQ(snapshot.totalFiles, 3u);
        EXPECT_EQ(snapshot.transferredBytes, total);
    }
    EXPECT_EQ(tree(b->downloads), (QStringList{QStringLiteral("Photos/"), QStringLiteral("Photos/a/"), QStringLiteral("Photos/a/b/"),
                                               QStringLiteral("Photos/a/b/deep.bin"), QStringLiteral("Photos/a/empty.txt"),
                                               QStringLiteral("Photos/c/"), QStringLiteral("Photos/top.txt")}));
    for (const auto &m : members)
        EXPECT_EQ(readFile(b->downloads + QStringLiteral("/Photos/") + m.path), m.data) << m.path.toStdString();
}

struct DeclineCase {
    const char *name;
    bool receiverRejects; // else the sender withdraws
    StableErrorCode code;
    const char *message;
};

class DeclinedOffer : public EngineTransfer, public ::testing::WithParamInterface<DeclineCase> {};

TEST_P(DeclinedOffer, FailsTheSendWithoutTakingTheToken)
{
    const auto &param = GetParam();
    const QString path = a->sources + QStringLiteral("/note.txt");
    writeFile(path, QByteArrayLiteral("hello"));
    const QString token = a->addFileSource(path);
    auto sent = offer(*a, peerB, Offer{token, QStringLiteral("note.txt"), 5});
    const IncomingTransferOfferDto listed = waitForOffer(*b);
    if (param.receiverRejects)
        test::await(rejectOffer(b->presence, listed.offerId));
    else
        test::await(cancelOutgoingOffer(a->presence));
    ASSERT_TRUE(test::spinUntil([&] { return sent->done; }));
    ASSERT_TRUE(sent->error);
    EXPECT_EQ(sent->error->code, param.code);
    EXPECT_EQ(sent->error->message, QString::fromUtf8(param.message));
    EXPECT_FALSE(sent->error->tokenConsumed);
    EXPECT_TRUE(test::spinUntil([&] { return b->currentOffers().isEmpty(); })) << "the offer leaves the receiver's list";
    EXPECT_EQ(a->waitTerminal().stage, TransferStageDto::cancelled);
    EXPECT_EQ(a->stages(), (QList<TransferStageDto>{TransferStageDto::connecting, TransferStageDto::cancelled}))
        << "an offer that was never accepted never leaves the wait for acceptance";
    EXPECT_TRUE(a->platform->sources().contains(token)) << "the application still owns the source";
    EXPECT_TRUE(tree(b->downloads).isEmpty());
    EXPECT_THROW(test::await(acceptOffer(b->presence, listed.offerId, b->addDestination(), CommitProfileDto::posixAtomicV1,
                                         b->callback())),
                 TransferApiException)
        << "a decided offer cannot be accepted";
}

INSTANTIATE_TEST_SUITE_P(Table, DeclinedOffer,
                         ::testing::Values(DeclineCase{"reject", true, StableErrorCode::cancelled,
                                                       "the receiver rejected the transfer offer"},
                                           DeclineCase{"withdraw", false, StableErrorCode::cancelled,
                                                       "the sender withdrew the transfer offer"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(EngineTransfer, AnOfferLeftToExpireDisappearsAndFailsTheSend)
{
    qputenv("WEND_OFFER_TTL_MS", "400");
    const QString path = a->sources + QStringLiteral("/note.txt");
    writeFile(path, QByteArrayLiteral("hello"));
    auto sent = offer(*a, peerB, Offer{a->addFileSource(path), QStringLiteral("note.txt"), 5});
    const IncomingTransferOfferDto listed = waitForOffer(*b);
    EXPECT_LE(listed.expiresAtMs, QDateTime::currentMSecsSinceEpoch() + 400);
    ASSERT_TRUE(test::spinUntil([&] { return b->currentOffers().isEmpty(); }, 10000));
    ASSERT_TRUE(test::spinUntil([&] { return sent->done; }));
    ASSERT_TRUE(sent->error);
    EXPECT_EQ(sent->error->code, StableErrorCode::cancelled);
    EXPECT_TRUE(sent->error->retryable);
    EXPECT_NE(sent->error->message, QStringLiteral("the receiver rejected the transfer offer"));
}

TEST_F(EngineTransfer, ADeviceThatDoesNotReceiveAnnouncesBusyUntilItReceivesAgain)
{
    auto availabilityOfB = [&] {
        auto peer = a->findPeer(b->deviceId);
        return peer ? std::optional(peer->availability) : std::nullopt;
    };
    ASSERT_EQ(availabilityOfB(), PeerAvailabilityDto::ready);
    test::await(setReceiveEnabled(b->presence, false));
    ASSERT_TRUE(test::spinUntil([&] { return availabilityOfB() == PeerAvailabilityDto::busy; }, 10000))
        << "a device that takes no offers is still announced as ready";
    // An offer sent anyway is refused, not retryable, and never listed.
    const QString path = a->sources + QStringLiteral("/note.txt");
    writeFile(path, QByteArrayLiteral("hello"));
    auto sent = offer(*a, peerB, Offer{a->addFileSource(path), QStringLiteral("note.txt"), 5});
    ASSERT_TRUE(test::spinUntil([&] { return sent->done; }, 10000));
    ASSERT_TRUE(sent->error);
    EXPECT_EQ(sent->error->code, StableErrorCode::notReady);
    EXPECT_FALSE(sent->error->retryable);
    EXPECT_TRUE(b->currentOffers().isEmpty());

    test::await(setReceiveEnabled(b->presence, true));
    ASSERT_TRUE(test::spinUntil([&] { return availabilityOfB() == PeerAvailabilityDto::ready; }, 10000))
        << "switching receiving on again does not announce the device as ready";
}

// Starts a transfer of `total` bytes whose source stalls after `head` bytes, and waits until the
// receiver holds them.
struct Stalled {
    std::unique_ptr<StalledSource> source;
    QByteArray data;
    QString transferId = QStringLiteral("fedcba9876543210fedcba9876543210");
};

class InterruptedTransfer : public EngineTransfer {
protected:
    Stalled stallAt(qint64 head, qint64 total)
    {
        Stalled s;
        s.data = randomBytes(total);
        const QString fifo = a->sources + QStringLiteral("/stream.fifo");
        s.source = std::make_unique<StalledSource>(fifo, s.data.left(head));
        offerAndAccept(Offer{a->addFileSource(fifo), QStringLiteral("movie.bin"), total, std::nullopt, s.transferId});
        EXPECT_TRUE(test::spinUntil([&] { return b->transferred() >= quint64(head); }, 10000)) << b->transferred();
        return s;
    }
    QString partialPath(const QString &transferId) const
    {
        // The receive side's deterministic file id of a single file.
        const QStringList parts = QDir(b->downloads).entryList({QStringLiteral(".wend-*.part")}, QDir::Files | QDir::Hidden);
        Q_UNUSED(transferId);
        return parts.isEmpty() ? QString() : b->downloads + QLatin1Char('/') + parts.first();
    }
};

// The receiving device stops taking data (its host holds the file's preparation) while the
// whole file is already on its way, then the link goes: the send ends with what the receiving
// device acknowledged, not with what was written towards it, and the file is not counted done.
TEST_F(InterruptedTransfer, ACutSendEndsWithTheAcknowledgedProgressNotTheWrittenOne)
{
    const qint64 size = 16 * kMiB;
    const QString path = a->sources + QStringLiteral("/big.bin");
    writeFile(path, randomBytes(size));
    // Shared with the hold, which the held operation's coroutine may still ask once this case has
    // returned.
    auto holding = std::make_shared<std::atomic<bool>>(true);
    b->hold = [holding](const PlatformOperationDto &op) {
        return *holding && op.kind == PlatformOperationKindDto::prepareReceive;
    };
    offerAndAccept(Offer{a->addFileSource(path), QStringLiteral("big.bin"), size, std::nullopt,
                         QStringLiteral("00112233445566778899aabbccddeeff")});
    ASSERT_TRUE(test::spinUntil([&] { return b->held > 0 && a->transferred() > 0; }, 10000));
    // Give the sender's reader time to queue the file's end behind what the receiver holds.
    test::spinUntil([] { return false; }, 1000);
    quint64 written = 0;
    for (const auto &snapshot : a->snapshots->items)
        written = std::max<quint64>(written, snapshot.transferredBytes);
    a->disposePresenceNow();
    *holding = false;
    const TransferSnapshotDto cut = a->waitTerminal();
    EXPECT_EQ(cut.stage, TransferStageDto::failed);
    EXPECT_EQ(cut.completedFiles, 0u) << "an undelivered file is never counted complete";
    EXPECT_LT(cut.transferredBytes, quint64(size));
    EXPECT_LT(cut.transferredBytes, written) << "what sat unacknowledged in the socket was not delivered";
}

class CancelSide : public InterruptedTransfer, public ::testing::WithParamInterface<bool> {};

TEST_P(CancelSide, TheOtherSideSeesPeerCancelledAndNothingIsKept)
{
    const bool senderCancels = GetParam();
    Stalled s = stallAt(2 * kMiB, 4 * kMiB);
    Device &canceller = senderCancels ? *a : *b;
    Device &other = senderCancels ? *b : *a;
    test::await(cancel(canceller.session));
    // The sender's reading thread waits in the stalled source; the receiver's cancel reaches the
    // sender long before the receiver has cleaned up and reported its own end.
    if (!senderCancels)
        b->waitTerminal();
    s.source->release();
    const TransferSnapshotDto mine = canceller.waitTerminal();
    const TransferSnapshotDto theirs = other.waitTerminal();
    EXPECT_EQ(mine.stage, TransferStageDto::cancelled);
    ASSERT_TRUE(mine.failure);
    EXPECT_NE(mine.failure->detail, QStringLiteral("peer_cancelled"));
    EXPECT_EQ(theirs.stage, TransferStageDto::cancelled);
    ASSERT_TRUE(theirs.failure);
    EXPECT_EQ(theirs.failure->code, StableErrorCode::cancelled);
    EXPECT_EQ(theirs.failure->detail, QStringLiteral("peer_cancelled"));
    EXPECT_TRUE(test::spinUntil([&] { return tree(b->downloads).isEmpty(); })) << tree(b->downloads).join(u',').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Table, CancelSide, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? std::string("sender") : std::string("receiver"); });

// The sending device reads a fifo whose writer keeps it open and writes nothing more: whatever
// ends the transfer ends the send too, while the writer is still there and silent.
enum class SilentSourceEnd { senderCancels, receiverCancels, progressDeadline, senderGoesAway };

struct SilentSourceCase {
    SilentSourceEnd end;
    TransferStageDto senderStage;
    const char *name;
};

class SilentSource : public InterruptedTransfer, public ::testing::WithParamInterface<SilentSourceCase> {
protected:
    void TearDown() override
    {
        qunsetenv("WEND_TRANSFER_PROGRESS_TIMEOUT_MS");
        InterruptedTransfer::TearDown();
    }
};

TEST_P(SilentSource, EndsTheSendWhileTheWriterStaysSilent)
{
    const SilentSourceCase &row = GetParam();
    if (row.end == SilentSourceEnd::progressDeadline)
        qputenv("WEND_TRANSFER_PROGRESS_TIMEOUT_MS", "1500");
    Stalled s = stallAt(1 * kMiB, 3 * kMiB);
    switch (row.end) {
    case SilentSourceEnd::senderCancels:
        test::await(cancel(a->session));
        break;
    case SilentSourceEnd::receiverCancels:
        test::await(cancel(b->session));
        break;
    case SilentSourceEnd::progressDeadline:
        break;
    case SilentSourceEnd::senderGoesAway:
        a->disposePresenceNow();
        break;
    }
    // The source is released only when the case ends: the send must not wait for it.
    const TransferSnapshotDto sender = a->waitTerminal();
    const TransferSnapshotDto receiver = b->waitTerminal();
    EXPECT_EQ(sender.stage, row.senderStage);
    ASSERT_TRUE(sender.failure);
    EXPECT_TRUE(isTerminal(receiver.stage));
    if (row.end == SilentSourceEnd::progressDeadline) {
        EXPECT_EQ(sender.failure->code, StableErrorCode::networkChanged);
        EXPECT_TRUE(sender.failure->retryable);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SilentSource,
                         ::testing::Values(SilentSourceCase{SilentSourceEnd::senderCancels, TransferStageDto::cancelled, "senderCancels"},
                                           SilentSourceCase{SilentSourceEnd::receiverCancels, TransferStageDto::cancelled, "receiverCancels"},
                                           SilentSourceCase{SilentSourceEnd::progressDeadline, TransferStageDto::failed, "progressDeadline"},
                                           SilentSourceCase{SilentSourceEnd::senderGoesAway, TransferStageDto::failed, "senderGoesAway"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The program quits while a send reads such a fifo: the engine's shutdown, which the program runs
// on its way out, ends the send and returns with the writer still there. Run in a process of its
// own, which leaves (exit code 4, its folders tidied) should the shutdown not return in 30 s.
TEST_F(InterruptedTransfer, QuittingWhileTheSourceIsSilentReturns)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Stalled s = stallAt(1 * kMiB, 3 * kMiB);
            void *library = ::dlopen(WENDRO_ENGINE_DIR "/libwend_transfer_ffi.so", RTLD_NOW | RTLD_NOLOAD);
            auto create = library ? reinterpret_cast<WendShutdownFn (*)()>(::dlsym(library, "engine_create_shutdown_callback"))
                                  : nullptr;
            if (!create)
                std::_Exit(2);
            std::mutex mutex;
            std::condition_variable returned;
            bool done = false;
            std::thread watchdog([&] {
                std::unique_lock lock(mutex);
                if (!returned.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
                    a->root.remove();
                    b->root.remove();
                    std::_Exit(4);
                }
            });
            create()(nullptr);
            {
                std::lock_guard lock(mutex);
                done = true;
            }
            returned.notify_all();
            watchdog.join();
            // Nothing of the engine runs any more: only the folders are tidied before leaving.
            const bool tidied = a->root.remove() && b->root.remove();
            std::_Exit(tidied ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

class ResumeAfterCut : public InterruptedTransfer, public ::testing::WithParamInterface<bool> {};

TEST_P(ResumeAfterCut, APartialIsKeptAndResumedOrRefusedWhenTheSourceChanged)
{
    const bool sourceChanged = GetParam();
    Stalled s = stallAt(3 * kMiB, 5 * kMiB + 99);
    a->disposePresenceNow(); // the sender's side of the link goes away
    s.source->release();
    const TransferSnapshotDto cutAtReceiver = b->waitTerminal();
    const TransferSnapshotDto cutAtSender = a->waitTerminal();
    for (const auto &snapshot : {cutAtReceiver, cutAtSender}) {
        EXPECT_EQ(snapshot.stage, TransferStageDto::failed);
        ASSERT_TRUE(snapshot.failure);
        EXPECT_EQ(snapshot.failure->code, StableErrorCode::networkChanged);
        EXPECT_TRUE(snapshot.failure->retryable);
    }
    const QString partial = partialPath(s.transferId);
    ASSERT_FALSE(partial.isEmpty()) << "the partial file is kept";
    EXPECT_EQ(readFile(partial), s.data.left(3 * kMiB));

    // The sender comes back with the whole source and asks to resume the same transfer.
    QByteArray source = s.data;
    if (sourceChanged)
        source[100] = char(source[100] ^ 0x40);
    const QString path = a->sources + QStringLiteral("/movie.bin");
    writeFile(path, source);
    const int fromA = a->snapshots->items.size();
    const int fromB = b->snapshots->items.size();
    a->start(keep);
    const NearbyPeerDto again = a->waitForPeer(*b);
    auto sent = offer(*a, again, Offer{a->addFileSource(path), QStringLiteral("movie.bin"), source.size(), std::nullopt,
                                        s.transferId, true});
    const IncomingTransferOfferDto listed = waitForOffer(*b);
    EXPECT_TRUE(listed.resumeRequested);
    EXPECT_EQ(listed.transferId, s.transferId);
    test::await(acceptOffer(b->presence, listed.offerId, b->addDestination(), CommitProfileDto::posixAtomicV1, b->callback()));
    const TransferSnapshotDto receiverEnd = b->waitTerminal(fromB);
    const TransferSnapshotDto senderEnd = a->waitTerminal(fromA);
    EXPECT_TRUE(sent->done && !sent->error);
    if (sourceChanged) {
        for (const auto &snapshot : {receiverEnd, senderEnd}) {
            EXPECT_EQ(snapshot.stage, TransferStageDto::failed);
            ASSERT_TRUE(snapshot.failure);
            EXPECT_EQ(snapshot.failure->code, StableErrorCode::sourceHashConflict);
            EXPECT_FALSE(snapshot.failure->retryable);
        }
        EXPECT_TRUE(test::spinUntil([&] { return tree(b->downloads).isEmpty(); })) << "the stale partial is removed";
        return;
    }
    EXPECT_EQ(receiverEnd.stage, TransferStageDto::completed) << (receiverEnd.detail ? receiverEnd.detail->toStdString() : "");
    ASSERT_EQ(senderEnd.stage, TransferStageDto::completed) << (senderEnd.detail ? senderEnd.detail->toStdString() : "");
    const QString expected = b3sum(path);
    EXPECT_EQ(receiverEnd.sourceBlake3, expected);
    EXPECT_EQ(receiverEnd.targetBlake3, expected);
    EXPECT_EQ(senderEnd.targetBlake3, expected);
    EXPECT_EQ(readFile(b->downloads + QStringLiteral("/movie.bin")), source);
    EXPECT_EQ(tree(b->downloads), QStringList{QStringLiteral("movie.bin")});
}

INSTANTIATE_TEST_SUITE_P(Table, ResumeAfterCut, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? std::string("changed") : std::string("unchanged"); });

// A cut transfer onto a USB stick's file systems (exFAT and FAT keep no extended attributes;
// NTFS does) is kept and resumed from what reached the drive, and nothing of it stays hidden
// once it is complete.
class ResumeOntoADrive : public InterruptedTransfer, public ::testing::WithParamInterface<test::ImageKind> {};

TEST_P(ResumeOntoADrive, ResumesFromWhatReachedTheDrive)
{
    const QString work = b->root.filePath(QStringLiteral("drive"));
    QDir().mkpath(work);
    test::MountedImage drive(GetParam(), work);
    if (!drive.isMounted())
        GTEST_SKIP() << drive.skipReason();
    b->downloads = drive.path();
    Stalled s = stallAt(3 * kMiB, 5 * kMiB + 99);
    a->disposePresenceNow();
    s.source->release();
    const TransferSnapshotDto cut = b->waitTerminal();
    a->waitTerminal();
    ASSERT_TRUE(cut.failure);
    ASSERT_EQ(cut.failure->code, StableErrorCode::networkChanged);
    const QString partial = partialPath(s.transferId);
    ASSERT_FALSE(partial.isEmpty()) << tree(b->downloads).join(u',').toStdString();
    EXPECT_EQ(readFile(partial), s.data.left(3 * kMiB));
    const QStringList records = QDir(b->downloads).entryList({QStringLiteral(".wend-*.resume")}, QDir::Files | QDir::Hidden);
    if (GetParam() != test::ImageKind::Ntfs3g) {
        // Read as an independent reader would: magic, sender, byte count, the held bytes' BLAKE3.
        ASSERT_EQ(records.size(), 1) << tree(b->downloads).join(u',').toStdString();
        EXPECT_EQ(records.first().mid(6, 32), QFileInfo(partial).fileName().mid(6, 32)) << "named by the partial's file id";
        const QByteArray record = readFile(b->downloads + QLatin1Char('/') + records.first());
        ASSERT_GT(record.size(), 9);
        EXPECT_EQ(record.left(8), QByteArrayLiteral("WNDRSM01"));
        const int senderSize = quint8(record.at(8));
        EXPECT_EQ(QString::fromLatin1(record.mid(9, senderSize)), a->deviceId);
        quint64 count = 0;
        for (int i = 0; i < 8; ++i)
            count |= quint64(quint8(record.at(9 + senderSize + i))) << (8 * i);
        EXPECT_EQ(count, quint64(3 * kMiB));
        EXPECT_EQ(QString::fromLatin1(record.mid(17 + senderSize, 32).toHex()), b3sum(partial));
        EXPECT_EQ(record.size(), 17 + senderSize + 64);
    } else {
        EXPECT_TRUE(records.isEmpty()) << "a drive with extended attributes keeps the record there";
    }

    const QString path = a->sources + QStringLiteral("/movie.bin");
    writeFile(path, s.data);
    const int fromA = a->snapshots->items.size();
    const int fromB = b->snapshots->items.size();
    a->start(keep);
    const NearbyPeerDto again = a->waitForPeer(*b);
    offer(*a, again, Offer{a->addFileSource(path), QStringLiteral("movie.bin"), s.data.size(), std::nullopt, s.transferId, true});
    const IncomingTransferOfferDto listed = waitForOffer(*b);
    test::await(acceptOffer(b->presence, listed.offerId, b->addDestination(), CommitProfileDto::posixAtomicV1, b->callback()));
    const TransferSnapshotDto done = b->waitTerminal(fromB);
    ASSERT_EQ(done.stage, TransferStageDto::completed) << (done.detail ? done.detail->toStdString() : "");
    EXPECT_EQ(a->waitTerminal(fromA).stage, TransferStageDto::completed);
    // The resume asked only for the rest: its progress began at what the drive held.
    bool resumedFromHeld = false;
    for (int i = fromB; i < b->snapshots->items.size(); ++i)
        resumedFromHeld = resumedFromHeld || b->snapshots->items.at(i).transferredBytes == quint64(3 * kMiB);
    EXPECT_TRUE(resumedFromHeld);
    EXPECT_EQ(b3sum(b->downloads + QStringLiteral("/movie.bin")), b3sum(path));
    EXPECT_EQ(tree(b->downloads), QStringList{QStringLiteral("movie.bin")});
    EXPECT_EQ(drive.unmountAndCheck(), std::nullopt);
}

// Not fusefat: its experimental write support refuses (EPERM) to append to a file it reopened,
// which any resume does.
INSTANTIATE_TEST_SUITE_P(Drives, ResumeOntoADrive, ::testing::Values(test::ImageKind::ExfatFuse, test::ImageKind::Ntfs3g),
                         [](const auto &info) { return std::string(test::imageKindName(info.param)); });

TEST_F(InterruptedTransfer, ABusyDeviceAnnouncesItAndRefusesASecondOffer)
{
    Stalled s = stallAt(1 * kMiB, 3 * kMiB);
    c = std::make_unique<Device>(QStringLiteral("Third"));
    c->start(keep);
    ASSERT_TRUE(test::spinUntil([&] {
        auto peer = c->findPeer(b->deviceId);
        return peer && peer->availability == PeerAvailabilityDto::busy;
    }, 15000)) << "the receiver announces busy";
    const NearbyPeerDto busyB = *c->findPeer(b->deviceId);
    const QString path = c->sources + QStringLiteral("/other.txt");
    writeFile(path, QByteArrayLiteral("other"));
    auto second = offer(*c, busyB, Offer{c->addFileSource(path), QStringLiteral("other.txt"), 5});
    ASSERT_TRUE(test::spinUntil([&] { return second->done; }, 10000));
    ASSERT_TRUE(second->error);
    EXPECT_EQ(second->error->code, StableErrorCode::notReady);
    EXPECT_TRUE(second->error->retryable);
    EXPECT_FALSE(second->error->tokenConsumed);
    EXPECT_TRUE(b->currentOffers().isEmpty());

    test::await(cancel(a->session));
    s.source->release();
    b->waitTerminal();
    EXPECT_TRUE(test::spinUntil([&] {
        auto peer = c->findPeer(b->deviceId);
        return peer && peer->availability == PeerAvailabilityDto::ready;
    }, 15000)) << "ready again once the transfer ended";
}

// Descriptors this process holds open.
int openDescriptors()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

// Resident memory of this process, in bytes.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * ::sysconf(_SC_PAGESIZE) : 0;
}

// AddressSanitizer keeps freed memory in its quarantine (a few hundred MiB) and slows every
// transfer down: under it the resident memory says nothing about leaks and fewer transfers run.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

// Every finished transfer lets go of its socket, its wake pipes and its buffers: after hundreds
// of them in one process the descriptors are where they were and the memory has not grown with
// the count.
TEST_F(EngineTransfer, HundredsOfTransfersLeaveDescriptorsAndMemoryFlat)
{
    const QByteArray data = randomBytes(4096);
    const QString path = a->sources + QStringLiteral("/note.bin");
    writeFile(path, data);
    auto transferOnce = [&](int i) {
        const int fromA = a->snapshots->items.size();
        const int fromB = b->snapshots->items.size();
        const QString name = QStringLiteral("note-%1.bin").arg(i);
        std::shared_ptr<Pending<TransferCapabilityDto>> sent;
        // The previous transfer may still be ending on either side: a busy device says so.
        for (int attempt = 0; attempt < 100; ++attempt) {
            sent = offer(*a, peerB, Offer{a->addFileSource(path), name, data.size()});
            if (test::spinUntil([&] { return sent->done || !b->currentOffers().isEmpty(); }, 10000) && !sent->done)
                break;
            if (!sent->error || sent->error->code != StableErrorCode::notReady)
                break;
            test::runEventsFor(20);
        }
        ASSERT_FALSE(sent->done) << (sent->error ? sent->error->message.toStdString() : "");
        const IncomingTransferOfferDto listed = waitForOffer(*b);
        test::await(acceptOffer(b->presence, listed.offerId, b->addDestination(), CommitProfileDto::posixAtomicV1, b->callback()));
        ASSERT_TRUE(test::spinUntil([&] { return sent->done; }, 10000));
        ASSERT_FALSE(sent->error) << sent->error->message.toStdString();
        ASSERT_EQ(b->waitTerminal(fromB).stage, TransferStageDto::completed);
        ASSERT_EQ(a->waitTerminal(fromA).stage, TransferStageDto::completed);
        ASSERT_TRUE(test::spinUntil([&] { return b->currentOffers().isEmpty(); }));
        QFile::remove(b->downloads + u'/' + name);
    };
    constexpr int kWarmUp = 20;
    constexpr int kTransfers = kUnderAddressSanitizer ? 100 : 300;
    for (int i = 0; i < kWarmUp; ++i) {
        transferOnce(i);
        if (HasFatalFailure())
            return;
    }
    test::runEventsFor(300);
    const int descriptors = openDescriptors();
    const qint64 memory = residentBytes();
    for (int i = kWarmUp; i < kTransfers; ++i) {
        transferOnce(i);
        if (HasFatalFailure())
            return;
    }
    // The last transfer's worker lets go once its threads have been joined.
    EXPECT_TRUE(test::spinUntil([&] { return openDescriptors() <= descriptors + 2; }, 5000))
        << openDescriptors() << " descriptors open after " << kTransfers << " transfers, " << descriptors << " before";
    // Each leaked transfer would hold about 1 MiB of buffers on each side.
    if (!kUnderAddressSanitizer) {
        EXPECT_LT(residentBytes() - memory, 96 * kMiB) << "resident memory grew with the number of transfers";
    }
}

} // namespace

namespace {

// A folder whose second member is not opened until the test allows it.
TEST_F(EngineTransfer, AFolderCutAfterItsFirstMemberResumesWithoutResendingIt)
{
    const QString folder = a->sources + QStringLiteral("/Album");
    const QByteArray first = randomBytes(2 * kMiB + 3);
    const QByteArray second = randomBytes(1 * kMiB + 5);
    writeFile(folder + QStringLiteral("/a.bin"), first);
    writeFile(folder + QStringLiteral("/sub/b.bin"), second);
    TransferFolderDto description;
    description.name = QStringLiteral("Album");
    description.directories = {QStringLiteral("sub")};
    description.files = {TransferFolderFileDto{QStringLiteral("a.bin"), first.size(), 0, QStringLiteral("application/octet-stream")},
                         TransferFolderFileDto{QStringLiteral("sub/b.bin"), second.size(), 0, QStringLiteral("application/octet-stream")}};
    const QStringList files{QStringLiteral("a.bin"), QStringLiteral("sub/b.bin")};
    const QString transferId = QStringLiteral("aaaabbbbccccddddeeeeffff00001111");
    const qint64 total = first.size() + second.size();
    bool holding = true;
    a->hold = [&holding](const PlatformOperationDto &op) {
        return holding && op.kind == PlatformOperationKindDto::openSource && op.relativePath == QStringLiteral("sub/b.bin");
    };
    offerAndAccept(Offer{a->addFolderSource(folder, files), QStringLiteral("Album"), total, description, transferId});
    ASSERT_TRUE(test::spinUntil([&] { return a->held > 0 && b->snapshots->items.last().completedFiles == 1; }, 10000));
    a->disposePresenceNow();
    holding = false;
    const TransferSnapshotDto cut = b->waitTerminal();
    a->waitTerminal();
    ASSERT_TRUE(cut.failure);
    EXPECT_EQ(cut.failure->code, StableErrorCode::networkChanged);
    const QString staging = QStringLiteral(".wend-folder-") + transferId + QStringLiteral(".part");
    EXPECT_TRUE(tree(b->downloads).contains(staging + QStringLiteral("/a.bin"))) << "the committed member is kept";

    const int fromA = a->snapshots->items.size();
    const int fromB = b->snapshots->items.size();
    a->hold = nullptr;
    a->start(keep);
    const NearbyPeerDto again = a->waitForPeer(*b);
    // The first member is read to check the receiver's copy, but not sent again.
    offer(*a, again, Offer{a->addFolderSource(folder, files), QStringLiteral("Album"), total, description, transferId, true});
    const IncomingTransferOfferDto listed = waitForOffer(*b);
    EXPECT_TRUE(listed.resumeRequested);
    test::await(acceptOffer(b->presence, listed.offerId, b->addDestination(), CommitProfileDto::posixAtomicV1, b->callback()));
    const TransferSnapshotDto done = b->waitTerminal(fromB);
    ASSERT_EQ(done.stage, TransferStageDto::completed) << (done.detail ? done.detail->toStdString() : "");
    EXPECT_EQ(a->waitTerminal(fromA).stage, TransferStageDto::completed);
    EXPECT_EQ(done.sourceBlake3, done.targetBlake3);
    EXPECT_EQ(tree(b->downloads), (QStringList{QStringLiteral("Album/"), QStringLiteral("Album/a.bin"), QStringLiteral("Album/sub/"),
                                               QStringLiteral("Album/sub/b.bin")}));
    EXPECT_EQ(readFile(b->downloads + QStringLiteral("/Album/a.bin")), first);
    EXPECT_EQ(readFile(b->downloads + QStringLiteral("/Album/sub/b.bin")), second);
}

} // namespace

namespace {

TEST_F(EngineTransfer, DisposingTheSessionsMidTransferEndsTheirStreamsAndLeavesNoHalfFile)
{
    const QByteArray data = randomBytes(32 * kMiB);
    const QString path = a->sources + QStringLiteral("/large.bin");
    writeFile(path, data);
    offerAndAccept(Offer{a->addFileSource(path), QStringLiteral("large.bin"), data.size()});
    test::await(engine::dispose(b->session));
    test::await(engine::dispose(a->session));
    ASSERT_TRUE(test::spinUntil([&] { return a->snapshots->ended && b->snapshots->ended; }, 10000));
    EXPECT_FALSE(a->snapshots->error);
    ASSERT_FALSE(b->snapshots->items.isEmpty());
    const TransferSnapshotDto last = b->snapshots->items.last();
    EXPECT_TRUE(isTerminal(last.stage));
    const QStringList left = tree(b->downloads);
    if (last.stage == TransferStageDto::completed)
        EXPECT_EQ(left, QStringList{QStringLiteral("large.bin")});
    else
        EXPECT_TRUE(left.isEmpty()) << left.join(u',').toStdString();
    a->session = 0;
    b->session = 0;
}

} // namespace

namespace {

// The receiving device's host takes longer over one commit than the progress window allows for
// a link that moves nothing (a rename and a folder flush through a slow FUSE drive): both sides
// wait for it and the transfer completes, for the commit of a single file, of a folder's member
// while the sender still sends, and of the folder itself.
struct SlowCommitCase {
    const char *name;
    bool folder;
    PlatformOperationKindDto held;
};

class SlowCommit : public EngineTransfer, public ::testing::WithParamInterface<SlowCommitCase> {
protected:
    void SetUp() override
    {
        qputenv("WEND_TRANSFER_PROGRESS_TIMEOUT_MS", QByteArray::number(kWindowMs));
        EngineTransfer::SetUp();
    }
    void TearDown() override
    {
        EngineTransfer::TearDown();
        qunsetenv("WEND_TRANSFER_PROGRESS_TIMEOUT_MS");
    }
    static constexpr int kWindowMs = 1000;
};

TEST_P(SlowCommit, IsWaitedForAndTheTransferCompletes)
{
    const SlowCommitCase &c = GetParam();
    const QByteArray first = randomBytes(3 * kMiB + 11);
    const QByteArray second = randomBytes(2 * kMiB + 5);
    Offer o;
    TransferFolderDto description;
    if (c.folder) {
        const QString folder = a->sources + QStringLiteral("/Album");
        writeFile(folder + QStringLiteral("/a.bin"), first);
        writeFile(folder + QStringLiteral("/sub/b.bin"), second);
        description.name = QStringLiteral("Album");
        description.directories = {QStringLiteral("sub")};
        description.files = {TransferFolderFileDto{QStringLiteral("a.bin"), first.size(), 0, QStringLiteral("application/octet-stream")},
                             TransferFolderFileDto{QStringLiteral("sub/b.bin"), second.size(), 0,
                                                   QStringLiteral("application/octet-stream")}};
        o = Offer{a->addFolderSource(folder, {QStringLiteral("a.bin"), QStringLiteral("sub/b.bin")}), QStringLiteral("Album"),
                  first.size() + second.size(), description};
    } else {
        const QString path = a->sources + QStringLiteral("/report.bin");
        writeFile(path, first);
        o = Offer{a->addFileSource(path), QStringLiteral("report.bin"), first.size()};
    }
    // The first operation of the held kind is answered three windows after it was asked. Shared
    // with the hold, which the held operation's coroutine may still ask once this case has returned.
    const auto holdFor = std::chrono::milliseconds(3 * kWindowMs);
    auto since = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    b->hold = [since, holdFor, kind = c.held](const PlatformOperationDto &op) {
        if (op.kind != kind)
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (!*since)
            *since = now;
        return now - **since < holdFor;
    };
    offerAndAccept(o);

    const TransferSnapshotDto received = b->waitTerminal();
    const TransferSnapshotDto delivered = a->waitTerminal();
    EXPECT_EQ(b->held, 1);
    ASSERT_EQ(received.stage, TransferStageDto::completed) << (received.detail ? received.detail->toStdString() : "");
    ASSERT_EQ(delivered.stage, TransferStageDto::completed) << (delivered.detail ? delivered.detail->toStdString() : "");
    EXPECT_EQ(delivered.targetBlake3, received.targetBlake3);
    if (c.folder) {
        EXPECT_EQ(readFile(b->downloads + QStringLiteral("/Album/a.bin")), first);
        EXPECT_EQ(readFile(b->downloads + QStringLiteral("/Album/sub/b.bin")), second);
    } else {
        EXPECT_EQ(readFile(b->downloads + QStringLiteral("/report.bin")), first);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SlowCommit,
                         ::testing::Values(SlowCommitCase{"file", false, PlatformOperationKindDto::commitReceive},
                                           SlowCommitCase{"member", true, PlatformOperationKindDto::commitReceive},
                                           SlowCommitCase{"folder", true, PlatformOperationKindDto::finishReceiveFolder}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// The receiving device's drive takes longer over one flush of what arrived than the progress
// window allows for a link that moves nothing (one write a second, a file's last flush with its
// record): the receiver's writing thread is blocked in it, and the sender still hears that the
// receiver works. A flush of three windows is waited for and the file completes byte-equal; one
// that never ends holds the sender only for its budget for such reports (four windows and a
// sixteenth), after which it ends as a stalled link does, and the receiver, once the sender has
// gone, commits nothing and keeps what arrived for a resume.
struct SlowFlushCase {
    const char *name;
    int heldWindows;
    TransferStageDto ends;
};

class SlowFlush : public EngineTransfer, public ::testing::WithParamInterface<SlowFlushCase> {
protected:
    void SetUp() override
    {
        qputenv("WEND_TRANSFER_PROGRESS_TIMEOUT_MS", QByteArray::number(kWindowMs));
        qputenv("WEND_TRANSFER_FLUSH_HOLD_MS", QByteArray::number(GetParam().heldWindows * kWindowMs));
        EngineTransfer::SetUp();
    }
    void TearDown() override
    {
        EngineTransfer::TearDown();
        qunsetenv("WEND_TRANSFER_FLUSH_HOLD_MS");
        qunsetenv("WEND_TRANSFER_PROGRESS_TIMEOUT_MS");
    }
    static constexpr int kWindowMs = 1000;
};

TEST_P(SlowFlush, IsWaitedForWithinTheSendersBudget)
{
    const SlowFlushCase &c = GetParam();
    const QByteArray data = randomBytes(3 * kMiB + 11);
    const QString path = a->sources + QStringLiteral("/report.bin");
    writeFile(path, data);
    offerAndAccept(Offer{a->addFileSource(path), QStringLiteral("report.bin"), data.size()});
    // The receiver's last flush comes once it has said it commits.
    ASSERT_TRUE(test::spinUntil([&] { return a->stages().contains(TransferStageDto::committing); }, 15000));
    const auto committing = std::chrono::steady_clock::now();

    const TransferSnapshotDto delivered = a->waitTerminal();
    const auto waited = std::chrono::steady_clock::now() - committing;
    const TransferSnapshotDto received = b->waitTerminal();
    ASSERT_EQ(delivered.stage, c.ends) << (delivered.detail ? delivered.detail->toStdString() : "");
    ASSERT_EQ(received.stage, c.ends) << (received.detail ? received.detail->toStdString() : "");
    if (c.ends == TransferStageDto::completed) {
        EXPECT_EQ(delivered.targetBlake3, received.targetBlake3);
        EXPECT_EQ(readFile(b->downloads + QStringLiteral("/report.bin")), data);
        return;
    }
    for (const TransferSnapshotDto &end : {delivered, received}) {
        ASSERT_TRUE(end.failure);
        EXPECT_EQ(end.failure->code, StableErrorCode::networkChanged) << "the error of a stalled link, as before";
        EXPECT_TRUE(end.failure->retryable);
    }
    // Without the receiver's reports the sender ends a window or so after the flush began.
    EXPECT_GE(waited, std::chrono::milliseconds(5 * kWindowMs / 2)) << "the sender waited on the receiver's reports";
    const QStringList left = tree(b->downloads);
    EXPECT_FALSE(left.contains(QStringLiteral("report.bin"))) << "nothing committed after the sender gave up";
    const QStringList parts = QDir(b->downloads).entryList({QStringLiteral(".wend-*.part")}, QDir::Files | QDir::Hidden);
    ASSERT_EQ(parts.size(), 1) << left.join(u',').toStdString();
    EXPECT_EQ(readFile(b->downloads + QLatin1Char('/') + parts.first()), data) << "what arrived is kept for a resume";
}

INSTANTIATE_TEST_SUITE_P(Table, SlowFlush,
                         ::testing::Values(SlowFlushCase{"ThreeWindows", 3, TransferStageDto::completed},
                                           SlowFlushCase{"ForEver", 3600, TransferStageDto::failed}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
