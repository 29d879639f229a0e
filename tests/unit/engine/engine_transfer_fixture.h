/*
 * Lets tests run file and folder transfers between complete devices inside one process. A suite
 * first sets the discovery port and engine folder in the environment, then initialises the bridge;
 * each test then starts a sender and a receiver and waits until the sender has discovered the
 * receiver. Bytes are registered with a device's platform under a token, and an offer carries that
 * token to the engine, which calls back into the platform for the actual file work. Background
 * coroutines append engine events to shared collectors, and the wait helpers poll those collectors
 * until a condition holds or time runs out.
 */
#pragma once

// Two devices of one process, each with the real engine loaded through the bridge and the real
// Linux host platform (sources, receive and commit, identity key) behind its own temporary
// folders, reached through the application's platform client on an in-process channel.
#include "engine/engine_bridge.h"
#include "engine/engine_bridge_api.h"
#include "engine/engine_errors.h"
#include "host/receive/linux_receive_service.h"
#include "infrastructure/transfer/method_channel_native_transfer_platform.h"
#include "support/discovery_port.h"
#include "support/mounted_image.h"
#include "support/async_test.h"
#include "support/stream_collector.h"
#include "unit/host/platform_test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QCoroTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace wendro;
using namespace wendro::engine;

namespace {

// Typed as qint64 so that sizes such as 32 * kMiB are computed in 64 bits.
constexpr qint64 kMiB = 1024 * 1024;

using wendro::test::Collected;
using wendro::test::collectInto;

// A call left running while the test does other things.
template<typename T>
struct Pending {
    // Set after value or error, so a test that sees it true can read the outcome.
    bool done = false;
    std::optional<T> value;
    std::optional<TransferApiError> error;
};

// Turns every way the task can end into a field of out, so no exception stays behind in a
// coroutine that nobody awaits. The shared pointer keeps the result alive whichever of the test
// and the coroutine finishes first.
template<typename T>
QCoro::Task<void> runInto(QCoro::Task<T> task, std::shared_ptr<Pending<T>> out)
{
    try {
        out->value.emplace(co_await task);
    } catch (const TransferApiException &e) {
        out->error = e.error();
    } catch (...) {
        out->error = TransferApiError{StableErrorCode::internal, false, false, QStringLiteral("unexpected failure")};
    }
    out->done = true;
}

bool isTerminal(TransferStageDto stage)
{
    return stage == TransferStageDto::completed || stage == TransferStageDto::failed || stage == TransferStageDto::cancelled;
}

QByteArray randomBytes(qint64 size)
{
    QByteArray data(size, Qt::Uninitialized);
    auto *words = reinterpret_cast<quint32 *>(data.data());
    // Fills whole 32-bit words only; the loop below covers the up to three bytes left. For 4099
    // bytes that is 1024 random words, then indexes 4096 to 4098 get the values 0, 1 and 2.
    QRandomGenerator::global()->fillRange(words, size / 4);
    for (qint64 i = size / 4 * 4; i < size; ++i)
        data[i] = char(i);
    return data;
}

void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A fatal assertion returns from this helper alone; the calling test carries on with the
    // failure recorded.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(data), data.size());
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // The marker keeps a missing file from comparing equal to an expected empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArrayLiteral("<unreadable>");
}

// The digest of an independent reader.
QString b3sum(const QString &path)
{
    // Needs the b3sum program on the path. If it cannot start, the result is an empty string
    // instead of 64 hex digits, so comparing two failed digests would prove nothing.
    QProcess process;
    process.start(QStringLiteral("b3sum"), {QStringLiteral("--no-names"), path});
    process.waitForFinished(30000);
    return QString::fromLatin1(process.readAllStandardOutput()).trimmed();
}

// Every entry below the folder, as sorted relative paths ("dir/" for folders).
QStringList tree(const QString &folder)
{
    QStringList out;
    // Hidden entries are included so that leftover ".wend-*.part" files show up when a test
    // expects a folder to be empty.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out.append(QDir(folder).relativeFilePath(path) + (it.fileInfo().isDir() ? QStringLiteral("/") : QString()));
    }
    // The iterator promises no order, and tests compare the result with literal lists.
    out.sort();
    return out;
}

// A source that hands out the given bytes and then blocks until released, so a test can act in
// the middle of a transfer without depending on how fast anything runs.
class StalledSource {
public:
    StalledSource(const QString &path, QByteArray head) : _path(path)
    {
        ::mkfifo(QFile::encodeName(path).constData(), 0600);
        // Writing needs its own thread: a fifo holds only a limited amount, so a large head blocks
        // until the engine reads it.
        _thread = std::thread([this, head = std::move(head)] {
            // Opening a fifo for both reading and writing does not wait for a reader on Linux. The
            // descriptor also keeps a write end open, so after the head the reader blocks instead
            // of seeing the end of the file.
            const int fd = ::open(QFile::encodeName(_path).constData(), O_RDWR);
            qint64 done = 0;
            while (fd >= 0 && done < head.size()) {
                // A write may take only part of the data, so done moves on by what was accepted.
                const ssize_t n = ::write(fd, head.constData() + done, head.size() - done);
                if (n <= 0)
                    break;
                done += n;
            }
            std::unique_lock lock(_mutex);
            // The predicate covers a release that came before this wait began, as well as spurious
            // wakeups.
            _released.wait(lock, [this] { return _release; });
            ::close(fd);
        });
    }
    ~StalledSource() { release(); }
    void release()
    {
        {
            std::lock_guard lock(_mutex);
            _release = true;
        }
        _released.notify_all();
        // Joining waits for the head to be written out too. The check allows a second call, which
        // happens when a test releases the source and the destructor then does so again.
        if (_thread.joinable())
            _thread.join();
    }

private:
    QString _path;
    std::thread _thread;
    std::mutex _mutex;
    std::condition_variable _released;
    bool _release = false;
};

// One device: its host platform over temporary folders, the application's platform client on
// an in-process channel, its session engine and presence engine.
class Device {
public:
    explicit Device(const QString &name) : name(name)
    {
        EXPECT_TRUE(root.isValid());
        downloads = root.filePath(QStringLiteral("Downloads"));
        sources = root.filePath(QStringLiteral("Sources"));
        QDir().mkpath(downloads);
        QDir().mkpath(sources);
        host::LinuxTransferPlatformOptions options;
        // Settings, data, cache and temporary files all live below root, so two devices share no
        // state and nothing touches the user's own folders.
        options.settings = std::make_shared<host::HostSettings>(root.filePath(QStringLiteral("config/host_settings.json")));
        options.applicationDataFolder = root.filePath(QStringLiteral("data"));
        options.cacheFolder = root.filePath(QStringLiteral("cache"));
        options.temporaryFolder = root.filePath(QStringLiteral("tmp"));
        options.localePreferencesFile = root.filePath(QStringLiteral("config/preferences.json"));
        options.preferredLanguages = [] { return QStringList{QStringLiteral("en-US")}; };
        options.activities = std::make_unique<host::test::FakeActivities>(std::make_shared<QStringList>());
        options.presenter = std::make_unique<host::test::FakePresenter>();
        options.attentionTimer = std::make_unique<host::test::FakeTimer>();
        options.receiveServiceFactory = [](host::ReceiveServiceHost &p) { return std::make_unique<host::LinuxReceiveService>(p); };
        platform = std::make_unique<host::LinuxTransferPlatform>(std::move(options));
        channel::MethodChannel channel(QString::fromLatin1(peer_transfer::MethodChannelNativeTransferPlatform::kChannelName),
                                       messenger);
        // The handler captures this, so a Device must stay at one address; the fixture holds them
        // by unique_ptr.
        channel.setMethodCallHandler([this](const channel::MethodCall &call, channel::MethodResult result) {
            platform->handlePlatformCall(call, result);
        });
        client = std::make_unique<peer_transfer::MethodChannelNativeTransferPlatform>(messenger);
        // The id is the SHA-256 of the public identity key in hex, 64 characters. findPeer
        // compares it with the id that the other engine reports, so both must be derived the same
        // way.
        const QByteArray key = platform->identityPublicKey().value(QStringLiteral("bytes")).toBytes();
        deviceId = QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex());
    }

    // Presence goes before the session it was created with, and the platform closes last so that
    // it can still answer operations while the engine shuts down. Exceptions are swallowed because
    // one leaving a destructor would end the process.
    ~Device()
    {
        if (presence)
            disposePresenceNow();
        if (session) {
            try {
                test::await(engine::dispose(session));
            } catch (...) {
            }
        }
        platform->close();
    }

    PlatformCallback callback()
    {
        return [this](PlatformOperationDto op) -> QCoro::Task<PlatformOperationResultDto> {
            // A held operation is answered once the test lets it go.
            if (hold && hold(op)) {
                // Counts held operations, not polls: an operation held for three seconds is asked
                // about many times but adds one.
                ++held;
                // Asked again about every 10 ms, so an operation continues once the predicate
                // turns false or hold is cleared.
                while (hold && hold(op))
                    co_await QCoro::sleepFor(std::chrono::milliseconds(10));
            }
            co_return co_await client->dispatch(std::move(op));
        };
    }

    // May be called again after disposePresenceNow to bring a device back. The session and its
    // snapshot history are kept, while presence and its two collectors are made anew, so peers and
    // offers from before the cut cannot satisfy a later wait.
    void start(std::vector<QCoro::Task<void>> &keep)
    {
        if (!session) {
            session = test::await(createTransferSessionEngine());
            keep.push_back(collectInto(watchSnapshots(session), snapshots));
        }
        presence = test::await(createPresenceEngine(session));
        test::await(startPresence(presence, name, PeerPlatformDto::linux, true, QStringLiteral("lo"), std::nullopt, callback()));
        test::await(startBrowsing(presence));
        peers = std::make_shared<Collected<QList<NearbyPeerDto>>>();
        offers = std::make_shared<Collected<QList<IncomingTransferOfferDto>>>();
        keep.push_back(collectInto(watchNearbyPeers(presence), peers));
        keep.push_back(collectInto(watchIncomingOffers(presence), offers));
    }

    void disposePresenceNow()
    {
        try {
            test::await(disposePresence(presence));
        } catch (...) {
        }
        // Zero marks presence as gone, so the destructor does not dispose it twice.
        presence = 0;
    }

    std::optional<NearbyPeerDto> findPeer(const QString &id) const
    {
        if (!peers || peers->items.isEmpty())
            return std::nullopt;
        // Only the newest list counts; a peer that appeared in an earlier one but has since left
        // is not found.
        for (const auto &peer : peers->items.last()) {
            if (peer.deviceId == id)
                return peer;
        }
        return std::nullopt;
    }

    NearbyPeerDto waitForPeer(const Device &other)
    {
        EXPECT_TRUE(test::spinUntil([&] { return findPeer(other.deviceId).has_value(); }, 15000)) << "discovery";
        // On a timeout the failure is recorded and a default peer returned, so the test goes on
        // with an empty deviceId.
        return findPeer(other.deviceId).value_or(NearbyPeerDto{});
    }

    QList<IncomingTransferOfferDto> currentOffers() const
    {
        return offers && !offers->items.isEmpty() ? offers->items.last() : QList<IncomingTransferOfferDto>{};
    }

    QString addFileSource(const QString &path)
    {
        const QString token = platform->newToken();
        platform->sources().add(token, host::ScopedURLHandle::make(path, std::nullopt, false, false));
        return token;
    }
    QString addFolderSource(const QString &path, const QStringList &files)
    {
        const QString token = platform->newToken();
        // The files are paths relative to the folder, such as "sub/b.bin".
        platform->sources().addFolder(token, host::ScopedURLHandle::make(path, std::nullopt, false, false),
                                      QSet<QString>(files.begin(), files.end()));
        return token;
    }
    QString addDestination()
    {
        const QString token = platform->newToken();
        // Reads downloads at the time of the call, so a test that points it at another drive must
        // do so before accepting.
        platform->destinations().add(token, host::ScopedURLHandle::make(downloads, std::nullopt, false, false));
        return token;
    }

    // The first terminal snapshot from the n-th snapshot on.
    std::optional<TransferSnapshotDto> terminalFrom(int from) const
    {
        // Snapshots of earlier transfers stay in the list. A test that resumes notes the size
        // first, say 6, and passes it here so that the old terminal snapshot at index 5 is
        // skipped.
        for (int i = from; i < snapshots->items.size(); ++i) {
            if (isTerminal(snapshots->items.at(i).stage))
                return snapshots->items.at(i);
        }
        return std::nullopt;
    }
    TransferSnapshotDto waitTerminal(int from = 0)
    {
        EXPECT_TRUE(test::spinUntil([&] { return terminalFrom(from).has_value(); }, 20000)) << name.toStdString();
        return terminalFrom(from).value_or(TransferSnapshotDto{});
    }
    QList<TransferStageDto> stages(int from = 0) const
    {
        QList<TransferStageDto> out;
        for (int i = from; i < snapshots->items.size(); ++i) {
            // Collapses only neighbouring repeats: connecting, transferring, transferring,
            // verifying gives three entries, while a stage that comes back later is listed again.
            if (out.isEmpty() || out.last() != snapshots->items.at(i).stage)
                out.append(snapshots->items.at(i).stage);
        }
        return out;
    }
    quint64 transferred() const { return snapshots->items.isEmpty() ? 0 : snapshots->items.last().transferredBytes; }

    // Decides which platform operations wait; empty means none do. It is asked repeatedly for a
    // held operation, so whatever it captures must outlive that operation.
    std::function<bool(const PlatformOperationDto &)> hold;
    int held = 0;
    QString name;
    // Declared before the platform, so the folders are removed after the platform object is
    // destroyed.
    QTemporaryDir root;
    QString downloads;
    QString sources;
    std::unique_ptr<host::LinuxTransferPlatform> platform;
    channel::InProcessMessenger messenger;
    std::unique_ptr<peer_transfer::MethodChannelNativeTransferPlatform> client;
    QString deviceId;
    // Zero means no session. A test that disposes the session itself must reset this, or the
    // destructor disposes it again.
    U64 session = 0;
    U64 presence = 0;
    // Created once and kept across restarts, which keeps indexes into it valid.
    std::shared_ptr<Collected<TransferSnapshotDto>> snapshots = std::make_shared<Collected<TransferSnapshotDto>>();
    std::shared_ptr<Collected<QList<NearbyPeerDto>>> peers;
    std::shared_ptr<Collected<QList<IncomingTransferOfferDto>>> offers;
};

struct Offer {
    QString token;
    QString fileName;
    qint64 size = 0;
    // When set, the offer describes a folder and is sent without a media type; size is then the
    // sum of its files.
    std::optional<TransferFolderDto> folder;
    std::optional<QString> transferId;
    bool resume = false;
};

class EngineTransfer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const int port = test::processDiscoveryPort();
        // The environment is set before the bridge initialises and before a device starts.
        qputenv("WEND_DISCOVERY_PORT", QByteArray::number(port));
        qputenv("WEND_TRANSFER_FFI_DIR", QByteArrayLiteral(WENDRO_ENGINE_DIR));
        // The bridge is shared by the whole process, so only the first suite to get here
        // initialises it.
        if (!EngineBridge::instance().isInitialized())
            test::await(EngineBridge::instance().init());
    }

    void SetUp() override
    {
        a = std::make_unique<Device>(QStringLiteral("Sender"));
        b = std::make_unique<Device>(QStringLiteral("Receiver"));
        a->start(keep);
        b->start(keep);
        // Only the sender's view is awaited; peerB is what the tests address their offers to.
        peerB = a->waitForPeer(*b);
    }

    void TearDown() override
    {
        // Clears what an expiry test may have set, so that the next test gets the default
        // lifetime.
        qunsetenv("WEND_OFFER_TTL_MS");
        a.reset();
        b.reset();
        c.reset();
    }

    std::shared_ptr<Pending<TransferCapabilityDto>> offer(Device &from, const NearbyPeerDto &to, const Offer &o)
    {
        auto out = std::make_shared<Pending<TransferCapabilityDto>>();
        // Returns without waiting for an answer: the call stays pending until the receiver accepts
        // or refuses, and keep holds its coroutine meanwhile.
        keep.push_back(runInto(sendOffer(from.presence, to, o.transferId, o.resume, o.token, o.fileName, o.size,
                                         o.folder ? std::nullopt : std::optional<QString>(QStringLiteral("application/octet-stream")),
                                         o.folder),
                               out));
        return out;
    }

    IncomingTransferOfferDto waitForOffer(Device &at)
    {
        EXPECT_TRUE(test::spinUntil([&] { return !at.currentOffers().isEmpty(); }, 10000)) << "the offer is listed";
        return at.currentOffers().value(0);
    }

    // Offers, accepts and waits until the sender's call completed.
    void offerAndAccept(const Offer &o)
    {
        auto sent = offer(*a, peerB, o);
        const IncomingTransferOfferDto listed = waitForOffer(*b);
        test::await(acceptOffer(b->presence, listed.offerId, b->addDestination(), CommitProfileDto::posixAtomicV1, b->callback()));
        ASSERT_TRUE(test::spinUntil([&] { return sent->done; }, 10000));
        ASSERT_FALSE(sent->error) << sent->error->message.toStdString();
        EXPECT_TRUE(test::spinUntil([&] { return b->currentOffers().isEmpty(); })) << "an accepted offer leaves the list";
    }

    std::unique_ptr<Device> a;
    std::unique_ptr<Device> b;
    std::unique_ptr<Device> c;
    NearbyPeerDto peerB;
    // Holds the running coroutines. TearDown resets the devices while these are still alive, so
    // the collectors remain in place as the streams end.
    std::vector<QCoro::Task<void>> keep;
};

} // namespace
