// One transfer worker against a peer the test plays by hand over a socketpair: the peer seals its
// messages with the mirror image of the worker's session keys and says whatever a case needs,
// well-formed or not. A stand-in host behind the runtime's message-posting function answers every
// platform operation at once and records what it was asked.
#include "fake_transfer_host.h"
#include "runtime.h"
#include "snapshot_feed.h"
#include "transfer_messages.h"
#include "transfer_worker.h"

#include "support/temporary_folder.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wend {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Digest digestOf(const std::string &data)
{
    Blake3 hasher;
    hasher.update(data.data(), data.size());
    return hasher.finish();
}

Digest flipped(Digest digest)
{
    digest[3] ^= 0x01;
    return digest;
}

Buffer dataOf(const std::string &bytes)
{
    Buffer m{static_cast<std::uint8_t>(MessageType::data)};
    m.insert(m.end(), bytes.begin(), bytes.end());
    return m;
}

OfferDescription singleFile(std::uint64_t size)
{
    OfferDescription offer;
    offer.transferId = "0123456789abcdef0123456789abcdef";
    offer.fileName = "photo.jpg";
    offer.sizeBytes = size;
    return offer;
}

OfferDescription folderOf(const std::vector<OfferFile> &files)
{
    OfferDescription offer;
    offer.transferId = "fedcba9876543210fedcba9876543210";
    offer.fileName = "Docs";
    offer.isFolder = true;
    offer.directories = {"sub"};
    offer.files = files;
    for (const OfferFile &f : files)
        offer.sizeBytes += f.sizeBytes;
    return offer;
}

class FakePeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        made = std::make_unique<wendro::test::TemporaryFolder>("wend-worker");
        folder = made->path();
        host = std::make_unique<FakeHost>(folder);
        FakeHost::current = host.get();
        Runtime::instance().setPostMessage(&FakeHost::post);
        callback = Runtime::instance().registerCallback(7, 1);
    }

    void TearDown() override
    {
        peer.reset();
        if (finished.valid())
            finished.wait_for(10s);
        worker.reset();
        Runtime::instance().dropCallback(callback);
        FakeHost::current = nullptr;
        made.reset();
    }

    // Starts a worker of `direction` for `offer` on one end of a socketpair; the test is the peer
    // on the other end.
    void start(TransferWorker::Direction direction, const OfferDescription &offer, bool resume = false)
    {
        start(direction, offer, resume, false);
    }

    // `reports`: the receiving peer's accept said it takes work reports (sending only).
    void start(TransferWorker::Direction direction, const OfferDescription &offer, bool resume, bool reports)
    {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        const Bytes one(32, 0x11);
        const Bytes two(32, 0x22);
        TransferWorker::Setup setup;
        setup.direction = direction;
        setup.fd = fds[0];
        setup.keys = SessionKeys{one, two, 0, 0};
        setup.offer = offer;
        setup.resume = resume;
        setup.callback = std::make_shared<CallbackLease>(callback);
        feed = std::make_shared<SnapshotFeed>(0, offer.sizeBytes, offer.fileCount());
        setup.feed = feed;
        setup.sourceToken = "source";
        setup.destinationToken = "destination";
        setup.peerDeviceId = "the-peer";
        setup.peerReportsWork = reports;
        peer = std::make_unique<SealedStream>(fds[1], SessionKeys{two, one, 0, 0});
        worker = std::make_shared<TransferWorker>(std::move(setup));
        auto done = std::make_shared<std::promise<void>>();
        finished = done->get_future().share();
        worker->start([done] { done->set_value(); });
    }

    // Sends what the peer says; a worker that already closed the link takes no more.
    void say(const std::vector<Buffer> &messages)
    {
        try {
            for (const Buffer &m : messages)
                peer->send(m);
        } catch (const LinkClosed &) {
        }
    }

    // Every message the worker sends until it closes the link.
    std::vector<Buffer> heard()
    {
        std::vector<Buffer> all;
        try {
            for (;;)
                all.push_back(peer->receive());
        } catch (const LinkClosed &) {
        }
        return all;
    }

    // The peer leaves; the worker's last snapshot once it has cleaned up.
    TransferSnapshotDto ending()
    {
        peer.reset();
        EXPECT_EQ(finished.wait_for(10s), std::future_status::ready) << "the worker ended";
        return feed->current();
    }

    static std::vector<MessageType> typesOf(const std::vector<Buffer> &messages)
    {
        std::vector<MessageType> types;
        for (const Buffer &m : messages)
            types.push_back(typeOf(m));
        return types;
    }

    std::unique_ptr<wendro::test::TemporaryFolder> made;
    fs::path folder;
    std::unique_ptr<FakeHost> host;
    std::intptr_t callback = 0;
    std::shared_ptr<SnapshotFeed> feed;
    std::unique_ptr<SealedStream> peer;
    std::shared_ptr<TransferWorker> worker;
    std::shared_future<void> finished;
};

// --- the receiving worker against a hand-played sender --------------------------------------------

const std::string kFile = std::string(70000, 'x') + "tail";
const std::string kOne(64, 'a');
const std::string kTwo(80, 'b');

struct ReceiverCase {
    const char *name;
    OfferDescription offer;
    std::vector<Buffer> said;
    StableErrorCode code;
    std::size_t committed; // files put into place before the failure
    bool prepared = true;  // the host prepared a place for what arrives, which is cleaned up
};

std::vector<ReceiverCase> receiverCases()
{
    const auto folder = folderOf({{"one.txt", kOne.size()}, {"sub/two.txt", kTwo.size()}});
    return {
        {"WrongFileDigest", singleFile(kFile.size()),
         {encodeFileBegin(0), dataOf(kFile), encodeFileEnd({0, flipped(digestOf(kFile))})}, StableErrorCode::integrityFailed, 0},
        {"FolderMemberWithAWrongDigest", folder,
         {encodeFileBegin(0), dataOf(kOne), encodeFileEnd({0, digestOf(kOne)}), encodeFileBegin(1), dataOf(kTwo),
          encodeFileEnd({1, flipped(digestOf(kTwo))})},
         StableErrorCode::integrityFailed, 1},
        {"RepeatedFileBegin", singleFile(kFile.size()), {encodeFileBegin(0), encodeFileBegin(0)}, StableErrorCode::protocolMismatch, 0},
        {"FolderMemberBegunAgainAfterItsEnd", folder,
         {encodeFileBegin(0), dataOf(kOne), encodeFileEnd({0, digestOf(kOne)}), encodeFileBegin(0)},
         StableErrorCode::protocolMismatch, 1},
        {"DataBeyondTheOfferedSize", singleFile(kFile.size()), {encodeFileBegin(0), dataOf(kFile + "!")},
         StableErrorCode::sizeMismatch, 0},
        {"DataAfterTheFileEnd", singleFile(kFile.size()),
         {encodeFileBegin(0), dataOf(kFile), encodeFileEnd({0, digestOf(kFile)}), dataOf("!")}, StableErrorCode::protocolMismatch, 0},
        {"DataBeforeAnyFile", singleFile(kFile.size()), {dataOf(kFile)}, StableErrorCode::protocolMismatch, 0, false},
        {"FileEndedShort", singleFile(kFile.size()), {encodeFileBegin(0), dataOf("xx"), encodeFileEnd({0, digestOf("xx")})},
         StableErrorCode::sizeMismatch, 0},
        {"WrongTransferDigest", singleFile(kFile.size()),
         {encodeFileBegin(0), dataOf(kFile), encodeFileEnd({0, digestOf(kFile)}),
          encodeDigestMessage(MessageType::transferEnd, flipped(digestOf(kFile)))},
         StableErrorCode::integrityFailed, 0},
    };
}

class HandPlayedSender : public FakePeer, public ::testing::WithParamInterface<ReceiverCase> {};

// The receiver fails with the case's code, tells the sender so, commits nothing more than the
// members already in the staging folder and lets the host remove what arrived.
TEST_P(HandPlayedSender, FailsTellsTheSenderAndKeepsNothing)
{
    const ReceiverCase &c = GetParam();
    start(TransferWorker::Direction::receive, c.offer);
    say(c.said);
    const std::vector<Buffer> answers = heard();
    const TransferSnapshotDto end = ending();

    EXPECT_EQ(end.stage, TransferStageDto::failed);
    ASSERT_TRUE(end.failure);
    EXPECT_EQ(end.failure->code, c.code);
    EXPECT_FALSE(end.failure->retryable);
    ASSERT_EQ(typesOf(answers), std::vector<MessageType>{MessageType::failure}) << "no committing, no done";
    EXPECT_EQ(decodeFailure(answers[0]).code, c.code);

    EXPECT_EQ(host->askedFor(PlatformOperationKindDto::commitReceive).size(), c.committed);
    EXPECT_TRUE(host->askedFor(PlatformOperationKindDto::finishReceiveFolder).empty());
    const auto cleanup = host->askedFor(c.offer.isFolder ? PlatformOperationKindDto::cleanupReceiveFolder
                                                         : PlatformOperationKindDto::cleanupReceive);
    ASSERT_EQ(cleanup.size(), c.prepared ? 1u : 0u) << "what arrived is cleaned up once";
    if (c.prepared) {
        EXPECT_EQ(cleanup[0].preservePartial, std::optional<bool>(false)) << "a final failure keeps no partial data";
    }
    EXPECT_EQ(host->askedFor(PlatformOperationKindDto::releaseDestination).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HandPlayedSender, ::testing::ValuesIn(receiverCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The same peer played by the rules: the fake itself is sound, so the failures above are the
// worker's own checks.
TEST_F(FakePeer, AWellPlayedFolderIsCommittedAndAnsweredWithItsDigest)
{
    const auto offer = folderOf({{"one.txt", kOne.size()}, {"sub/two.txt", kTwo.size()}});
    const Digest whole = folderDigest(offer.files, {digestOf(kOne), digestOf(kTwo)});
    start(TransferWorker::Direction::receive, offer);
    say({encodeFileBegin(0), dataOf(kOne), encodeFileEnd({0, digestOf(kOne)}), encodeFileBegin(1), dataOf(kTwo),
         encodeFileEnd({1, digestOf(kTwo)}), encodeDigestMessage(MessageType::transferEnd, whole)});
    const std::vector<Buffer> answers = heard();
    const TransferSnapshotDto end = ending();

    EXPECT_EQ(end.stage, TransferStageDto::completed);
    ASSERT_EQ(typesOf(answers), (std::vector<MessageType>{MessageType::committing, MessageType::done}));
    EXPECT_EQ(decodeDigestMessage(answers[1]), whole);
    const auto commits = host->askedFor(PlatformOperationKindDto::commitReceive);
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0].relativePath, std::optional<std::string>("one.txt"));
    EXPECT_EQ(commits[1].relativePath, std::optional<std::string>("sub/two.txt"));
    EXPECT_EQ(host->askedFor(PlatformOperationKindDto::finishReceiveFolder).size(), 1u);
    EXPECT_EQ(host->askedFor(PlatformOperationKindDto::completeReceiveFolder).size(), 1u);
    EXPECT_TRUE(host->askedFor(PlatformOperationKindDto::cleanupReceiveFolder).empty());
    EXPECT_EQ(end.firstText, std::optional<std::string>("photos (1)")) << "the folder's committed name, not a member's";
    EXPECT_EQ(end.secondText, std::optional<std::string>(host->folder().string())) << "the folder it was committed in";
}

TEST_F(FakePeer, AReceivedFileNamesTheNameItWasCommittedUnder)
{
    start(TransferWorker::Direction::receive, singleFile(kOne.size()));
    say({encodeFileBegin(0), dataOf(kOne), encodeFileEnd({0, digestOf(kOne)}),
         encodeDigestMessage(MessageType::transferEnd, digestOf(kOne))});
    const std::vector<Buffer> answers = heard();
    const TransferSnapshotDto end = ending();
    EXPECT_EQ(end.stage, TransferStageDto::completed);
    ASSERT_EQ(host->askedFor(PlatformOperationKindDto::commitReceive).size(), 1u);
    EXPECT_EQ(end.firstText, std::optional<std::string>("photo (1).jpg"));
    EXPECT_EQ(end.secondText, std::optional<std::string>(host->folder().string()));
}

// --- the sending worker against a hand-played receiver --------------------------------------------

class HandPlayedReceiver : public FakePeer {
protected:
    // Starts sending `data` as one file and reads everything up to its transfer end.
    std::vector<Buffer> startSending(const std::string &data)
    {
        host->sourcePath = (folder / "source.bin").string();
        std::ofstream(host->sourcePath, std::ios::binary) << data;
        start(TransferWorker::Direction::send, singleFile(data.size()));
        std::vector<Buffer> stream;
        try {
            do
                stream.push_back(peer->receive());
            while (typeOf(stream.back()) != MessageType::transferEnd);
        } catch (const LinkClosed &) {
        }
        return stream;
    }
};

TEST_F(HandPlayedReceiver, ADoneWithAnotherDigestFailsTheSenderWhichTellsTheReceiver)
{
    const std::vector<Buffer> stream = startSending(kFile);
    ASSERT_EQ(typesOf(stream), (std::vector<MessageType>{MessageType::fileBegin, MessageType::data, MessageType::fileEnd,
                                                         MessageType::transferEnd}));
    EXPECT_EQ(decodeDigestMessage(stream.back()), digestOf(kFile));
    say({encodeDigestMessage(MessageType::done, flipped(digestOf(kFile)))});
    const std::vector<Buffer> after = heard();
    const TransferSnapshotDto end = ending();

    EXPECT_EQ(end.stage, TransferStageDto::failed);
    ASSERT_TRUE(end.failure);
    EXPECT_EQ(end.failure->code, StableErrorCode::integrityFailed);
    ASSERT_EQ(typesOf(after), std::vector<MessageType>{MessageType::failure});
    EXPECT_EQ(decodeFailure(after[0]).code, StableErrorCode::integrityFailed);
    EXPECT_EQ(host->askedFor(PlatformOperationKindDto::releaseSource).size(), 1u);
}

// The receiver's own failure ends the sender with the receiver's code and flag; nothing is sent
// back.
TEST_F(HandPlayedReceiver, TheReceiversFailureBecomesTheSendersOutcome)
{
    startSending(kFile);
    say({encodeFailure({StableErrorCode::integrityFailed, false, "the received file does not match"})});
    const std::vector<Buffer> after = heard();
    const TransferSnapshotDto end = ending();

    EXPECT_EQ(end.stage, TransferStageDto::failed);
    ASSERT_TRUE(end.failure);
    EXPECT_EQ(end.failure->code, StableErrorCode::integrityFailed);
    EXPECT_FALSE(end.failure->retryable);
    EXPECT_TRUE(after.empty());
    EXPECT_EQ(host->askedFor(PlatformOperationKindDto::releaseSource).size(), 1u);
}

TEST_F(HandPlayedReceiver, AMessageOnlyASenderSendsIsAProtocolMismatch)
{
    startSending(kFile);
    say({encodeFileBegin(0)});
    const std::vector<Buffer> after = heard();
    const TransferSnapshotDto end = ending();

    ASSERT_TRUE(end.failure);
    EXPECT_EQ(end.failure->code, StableErrorCode::protocolMismatch);
    ASSERT_EQ(typesOf(after), std::vector<MessageType>{MessageType::failure});
}


// --- resume points a receiver has no business sending ----------------------------------------------

struct PointCase {
    const char *name;
    bool resume;
    // The points the receiver answers the first file begin with.
    std::vector<ResumePointMessage> points;
};

class StrayResumePoints : public HandPlayedReceiver, public ::testing::WithParamInterface<PointCase> {};

// Each point the sender keeps until its file is read costs memory: a receiver may send one, for
// the file just begun, and only when the transfer resumes. Anything else ends the transfer at once
// instead of being stored.
TEST_P(StrayResumePoints, EndTheTransferAsAProtocolMismatch)
{
    const PointCase &c = GetParam();
    fs::create_directories(folder / "picked" / "sub");
    std::ofstream(folder / "picked" / "one.txt", std::ios::binary) << kOne;
    std::ofstream(folder / "picked" / "sub" / "two.txt", std::ios::binary) << kOne;
    host->setSourceFolder(folder / "picked");
    start(TransferWorker::Direction::send, folderOf({{"one.txt", kOne.size()}, {"sub/two.txt", kOne.size()}}), c.resume);
    const Buffer begin = peer->receive();
    ASSERT_EQ(typeOf(begin), MessageType::fileBegin);
    std::vector<Buffer> points;
    for (const ResumePointMessage &p : c.points)
        points.push_back(encodeResumePoint(p));
    say(points);
    const std::vector<Buffer> after = heard();
    const TransferSnapshotDto end = ending();

    EXPECT_EQ(end.stage, TransferStageDto::failed);
    ASSERT_TRUE(end.failure);
    EXPECT_EQ(end.failure->code, StableErrorCode::protocolMismatch);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(typeOf(after.back()), MessageType::failure);
    EXPECT_EQ(decodeFailure(after.back()).code, StableErrorCode::protocolMismatch);
}

INSTANTIATE_TEST_SUITE_P(Cases, StrayResumePoints,
                         ::testing::Values(PointCase{"WithoutAResume", false, {{0, 0, digestOf("")}}},
                                           PointCase{"ForAFileNotBegun", true, {{1, 0, digestOf("")}}},
                                           PointCase{"BeyondTheFileCount", true, {{7, 0, digestOf("")}}},
                                           PointCase{"TwiceForOneFile", true, {{0, 0, digestOf("")}, {0, 0, digestOf("")}}},
                                           PointCase{"OnAndOn", true, std::vector<ResumePointMessage>(20000, {0, 0, digestOf("")})}),
                         [](const auto &info) { return std::string(info.param.name); });

// The same receiver played by the rules: one point per file begin resumes each file where it
// stands.
TEST_F(HandPlayedReceiver, OnePointPerFileResumesEachFromWhatItHolds)
{
    fs::create_directories(folder / "picked" / "sub");
    std::ofstream(folder / "picked" / "one.bin", std::ios::binary) << kFile;
    std::ofstream(folder / "picked" / "sub" / "two.bin", std::ios::binary) << kFile;
    host->setSourceFolder(folder / "picked");
    const auto offer = folderOf({{"one.bin", kFile.size()}, {"sub/two.bin", kFile.size()}});
    start(TransferWorker::Direction::send, offer, true);
    std::vector<MessageType> types;
    std::size_t dataBytes = 0;
    for (std::uint32_t index = 0; index < 2; ++index) {
        ASSERT_EQ(typeOf(peer->receive()), MessageType::fileBegin);
        const std::size_t held = index == 0 ? kFile.size() - 4 : 1000;
        say({encodeResumePoint({index, held, digestOf(kFile.substr(0, held))})});
        for (;;) {
            const Buffer m = peer->receive();
            types.push_back(typeOf(m));
            if (typeOf(m) == MessageType::data)
                dataBytes += m.size() - 1;
            if (typeOf(m) == MessageType::fileEnd)
                break;
        }
    }
    ASSERT_EQ(typeOf(peer->receive()), MessageType::transferEnd);
    const Digest whole = folderDigest(offer.files, {digestOf(kFile), digestOf(kFile)});
    say({encodeBare(MessageType::committing), encodeDigestMessage(MessageType::done, whole)});
    const TransferSnapshotDto end = ending();
    EXPECT_EQ(end.stage, TransferStageDto::completed);
    EXPECT_EQ(dataBytes, 4 + kFile.size() - 1000) << "only what the receiver lacked";
}

// A file arrives whole from wherever the receiver stands: across the parts of the file the sender
// maps at a time, from a resume point off any page boundary, up to the last byte.
struct SentFileCase {
    const char *name;
    std::size_t size;
    std::size_t held;
};

class SentFiles : public HandPlayedReceiver, public ::testing::WithParamInterface<SentFileCase> {};

TEST_P(SentFiles, ArriveWholeFromTheResumePoint)
{
    const SentFileCase &c = GetParam();
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 11);
    host->sourcePath = (folder / "source.bin").string();
    std::ofstream(host->sourcePath, std::ios::binary) << data;
    start(TransferWorker::Direction::send, singleFile(data.size()), true);
    ASSERT_EQ(typeOf(peer->receive()), MessageType::fileBegin);
    say({encodeResumePoint({0, c.held, digestOf(data.substr(0, c.held))})});
    std::string arrived;
    Buffer m;
    for (m = peer->receive(); typeOf(m) == MessageType::data; m = peer->receive())
        arrived.append(m.begin() + 1, m.end());
    ASSERT_EQ(typeOf(m), MessageType::fileEnd);
    EXPECT_EQ(decodeFileEnd(m).digest, digestOf(data));
    EXPECT_EQ(arrived.size(), data.size() - c.held);
    EXPECT_TRUE(arrived == data.substr(c.held)) << "the data differs from the source's";
    ASSERT_EQ(typeOf(peer->receive()), MessageType::transferEnd);
    say({encodeBare(MessageType::committing), encodeDigestMessage(MessageType::done, digestOf(data))});
    EXPECT_EQ(ending().stage, TransferStageDto::completed);
}

constexpr std::size_t kMiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(Table, SentFiles,
                         ::testing::Values(SentFileCase{"AcrossMapsWithAShortLastPiece", 8 * kMiB + kSealedPiece + 5, 0},
                                           SentFileCase{"FromAPointOffAPage", 8 * kMiB + 300 * 1024, 3 * 4096 + 7},
                                           SentFileCase{"FromJustBeforeAMapsEnd", 16 * kMiB + 9, 8 * kMiB - 3},
                                           SentFileCase{"OnlyTheLastByte", 8 * kMiB + 1, 8 * kMiB},
                                           SentFileCase{"OneByte", 1, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// A source cut short while it is sent (its pages gone from under the sender's map) fails the
// transfer as a size mismatch, and the receiver hears so after frames that all open: never a
// crash, never a broken frame. Cut while it is still read and hashed, or once all of it was read
// and only its sending is left.
struct CutCase {
    const char *name;
    std::size_t size;
    bool afterItWasRead;
};

class CutSources : public HandPlayedReceiver, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutSources, FailAndTellTheReceiver)
{
    const CutCase &c = GetParam();
    const std::string data(c.size, 's');
    host->sourcePath = (folder / "source.bin").string();
    std::ofstream(host->sourcePath, std::ios::binary) << data;
    start(TransferWorker::Direction::send, singleFile(data.size()));
    ASSERT_EQ(typeOf(peer->receive()), MessageType::fileBegin);
    if (c.afterItWasRead) {
        // The source's digest is known once all of it was read; the peer has taken no data yet,
        // so most of it waits to be sealed.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!feed->current().sourceBlake3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(feed->current().sourceBlake3);
    }
    fs::resize_file(host->sourcePath, c.afterItWasRead ? 0 : kMiB);
    const std::vector<Buffer> after = heard();
    const TransferSnapshotDto end = ending();

    ASSERT_FALSE(after.empty());
    ASSERT_EQ(typeOf(after.back()), MessageType::failure);
    EXPECT_EQ(decodeFailure(after.back()).code, StableErrorCode::sizeMismatch);
    for (std::size_t i = 0; i + 1 < after.size(); ++i)
        EXPECT_EQ(typeOf(after[i]), MessageType::data);
    EXPECT_EQ(end.stage, TransferStageDto::failed);
    ASSERT_TRUE(end.failure);
    EXPECT_EQ(end.failure->code, StableErrorCode::sizeMismatch);
}

INSTANTIATE_TEST_SUITE_P(Table, CutSources,
                         ::testing::Values(CutCase{"WhileItIsRead", 24 * kMiB, false},
                                           CutCase{"AfterItWasRead", kMiB + kMiB / 2, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- a resumed folder whose sender trickles --------------------------------------------------------

// The receiver holds most of every file from an earlier try, so each resume point could count as
// a window's progress. Only the first one does: a sender that dribbles the rest of each small
// file is ended within a window or two instead of holding the receiver for as many windows as
// the folder has files.
TEST_F(FakePeer, AResumedFolderOfSmallFilesCannotBeTrickledFileByFile)
{
    ::setenv("WEND_TRANSFER_PROGRESS_TIMEOUT_MS", "300", 1);
    ::setenv("WEND_TRANSFER_PROGRESS_MIN_BYTES", "65536", 1);
    host->heldBytes = std::string(70000, 'h');
    const std::string rest(100, 'r');
    const std::string whole = host->heldBytes + rest;
    std::vector<OfferFile> files;
    for (int i = 0; i < 12; ++i)
        files.push_back({"f" + std::to_string(10 + i) + ".bin", whole.size()});
    OfferDescription offer = folderOf(files);
    offer.directories.clear();
    start(TransferWorker::Direction::receive, offer, true);
    ::unsetenv("WEND_TRANSFER_PROGRESS_TIMEOUT_MS");
    ::unsetenv("WEND_TRANSFER_PROGRESS_MIN_BYTES");

    int filesTrickled = 0;
    try {
        for (std::uint32_t index = 0; index < files.size(); ++index) {
            peer->send(encodeFileBegin(index));
            const Buffer point = peer->receive();
            if (typeOf(point) != MessageType::resumePoint)
                break;
            ASSERT_EQ(decodeResumePoint(point).held, host->heldBytes.size());
            // Five bytes every 12 ms: 100 bytes in about 240 ms, less than a window.
            for (std::size_t pos = 0; pos < rest.size(); pos += 5) {
                peer->send(dataOf(rest.substr(pos, 5)));
                std::this_thread::sleep_for(12ms);
            }
            peer->send(encodeFileEnd({index, digestOf(whole)}));
            ++filesTrickled;
        }
    } catch (const LinkClosed &) {
    }
    const TransferSnapshotDto end = ending();

    EXPECT_EQ(end.stage, TransferStageDto::failed);
    ASSERT_TRUE(end.failure);
    EXPECT_EQ(end.failure->code, StableErrorCode::networkChanged);
    EXPECT_FALSE(end.failure->detail.value_or("").starts_with(kPeerClosedMark)) << "a stalled link is no closed peer";
    EXPECT_LE(filesTrickled, 4) << "ended within a window or two, not one file per window";
}

// The other side's program goes away mid-transfer: its system closes the connection, which a
// lost link does not. Both directions end retryable as a lost link does, with a message that
// names the closed connection; a link that only went silent (above) does not.
TEST_F(FakePeer, APeerThatClosedItsEndIsToldApartFromASilentLink)
{
    start(TransferWorker::Direction::receive, singleFile(kOne.size() * 4));
    say({encodeFileBegin(0), dataOf(kOne)});
    const TransferSnapshotDto end = ending();
    EXPECT_EQ(end.stage, TransferStageDto::failed);
    ASSERT_TRUE(end.failure);
    EXPECT_EQ(end.failure->code, StableErrorCode::networkChanged);
    EXPECT_TRUE(end.failure->retryable);
    EXPECT_TRUE(end.failure->detail.value_or("").starts_with(kPeerClosedMark)) << end.failure->detail.value_or("");
}

TEST_F(HandPlayedReceiver, AReceiverThatClosedItsEndIsToldApartFromASilentLink)
{
    startSending(kFile);
    const TransferSnapshotDto end = ending();
    EXPECT_EQ(end.stage, TransferStageDto::failed);
    ASSERT_TRUE(end.failure);
    EXPECT_EQ(end.failure->code, StableErrorCode::networkChanged);
    EXPECT_TRUE(end.failure->retryable);
    EXPECT_TRUE(end.failure->detail.value_or("").starts_with(kPeerClosedMark)) << end.failure->detail.value_or("");
}

// --- work reports ---------------------------------------------------------------------------------

// A receiver that reads everything and then takes its time over the drive says how far it is:
// reports that move on keep the sender waiting for many windows; reports that stand still, go
// back or claim more than the transfer holds do not, and a receiver that never said it sends
// reports may not. Reports that say the receiver is in a step of its own work (its host's commit,
// its drive's flush) keep the sender waiting for a few windows, not for ever.
struct ReportCase {
    const char *name;
    bool announced; // the accept said the receiver takes and sends reports
    std::function<WorkReport(int)> nth; // the report sent n-th, every 40 ms
    TransferStageDto stage;
    StableErrorCode code = StableErrorCode::internal;
    int reports = 40; // at most this many, about five windows
};

class SlowDriveReceiver : public FakePeer, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(SlowDriveReceiver, IsWaitedForOnlyWhileItsReportsMoveOn)
{
    const ReportCase &c = GetParam();
    ::setenv("WEND_TRANSFER_PROGRESS_TIMEOUT_MS", "300", 1);
    ::setenv("WEND_TRANSFER_PROGRESS_MIN_BYTES", "65536", 1);
    const std::string data(3 * 1024 * 1024, 'd');
    host->sourcePath = (folder / "source.bin").string();
    std::ofstream(host->sourcePath, std::ios::binary) << data;
    start(TransferWorker::Direction::send, singleFile(data.size()), false, c.announced);
    ::unsetenv("WEND_TRANSFER_PROGRESS_TIMEOUT_MS");
    ::unsetenv("WEND_TRANSFER_PROGRESS_MIN_BYTES");
    std::vector<MessageType> stream;
    do
        stream.push_back(typeOf(peer->receive()));
    while (stream.back() != MessageType::transferEnd);
    EXPECT_EQ(stream.front() == MessageType::working, c.announced) << "a first report only to a receiver that takes them";

    bool cut = false;
    try {
        for (int n = 0; n < c.reports && finished.wait_for(0s) != std::future_status::ready; ++n) {
            peer->send(encodeWorkReport(c.nth(n)));
            std::this_thread::sleep_for(40ms);
        }
        say({encodeBare(MessageType::committing), encodeDigestMessage(MessageType::done, digestOf(data))});
    } catch (const LinkClosed &) {
        cut = true;
    }
    heard();
    const TransferSnapshotDto end = ending();
    EXPECT_EQ(end.stage, c.stage);
    if (c.stage == TransferStageDto::failed) {
        ASSERT_TRUE(end.failure);
        EXPECT_EQ(end.failure->code, c.code);
    } else {
        EXPECT_FALSE(cut);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlowDriveReceiver,
    ::testing::Values(
        // 48 KiB on the drive every 40 ms: about what 1.2 MB/s would settle.
        ReportCase{"MovingOn", true, [](int n) { return WorkReport{49152ull * (n + 1), 0}; }, TransferStageDto::completed},
        ReportCase{"OneFileCommittedThenNothing", true,
                   [](int n) { return WorkReport{0, static_cast<std::uint32_t>(std::min(n + 1, 1))}; }, TransferStageDto::failed,
                   StableErrorCode::networkChanged},
        ReportCase{"StandingStill", true, [](int) { return WorkReport{4096, 0}; }, TransferStageDto::failed,
                   StableErrorCode::networkChanged},
        ReportCase{"GoingBack", true, [](int n) { return WorkReport{n % 2 ? 1000ull : 200000ull, 0}; }, TransferStageDto::failed,
                   StableErrorCode::protocolMismatch},
        ReportCase{"BeyondTheTransfer", true, [](int n) { return WorkReport{4ull * 1024 * 1024 + n, 0}; },
                   TransferStageDto::failed, StableErrorCode::protocolMismatch},
        ReportCase{"FromAReceiverThatNeverSaidItSendsThem", false, [](int n) { return WorkReport{24576ull * (n + 1), 0}; },
                   TransferStageDto::failed, StableErrorCode::protocolMismatch},
        // About two and a half windows of a host's commit, then done.
        ReportCase{"WaitingForItsHost", true, [](int) { return WorkReport{4096, 1, true}; }, TransferStageDto::completed,
                   StableErrorCode::internal, 19},
        // For ever: ended once the budget of four windows and a bit is spent, well before 16 s.
        ReportCase{"WaitingForItsHostForEver", true, [](int) { return WorkReport{4096, 1, true}; }, TransferStageDto::failed,
                   StableErrorCode::networkChanged, 400}),
    [](const auto &info) { return std::string(info.param.name); });

// A receiver tells a sender that reports of its own how far it is, in bytes on the drive that
// only grow up to the file's size, and its committed file; a sender that sends none (an earlier
// build) hears no report, as the well-played cases above show.
TEST_F(FakePeer, AReceiverReportsToASenderThatReports)
{
    const std::string data(3 * 1024 * 1024 + 5, 'r');
    start(TransferWorker::Direction::receive, singleFile(data.size()));
    std::vector<Buffer> said{encodeWorkReport({}), encodeFileBegin(0)};
    for (std::size_t pos = 0; pos < data.size(); pos += kDataChunk)
        said.push_back(dataOf(data.substr(pos, kDataChunk)));
    said.push_back(encodeFileEnd({0, digestOf(data)}));
    said.push_back(encodeDigestMessage(MessageType::transferEnd, digestOf(data)));
    say(said);
    const std::vector<Buffer> answers = heard();
    EXPECT_EQ(ending().stage, TransferStageDto::completed);

    std::vector<WorkReport> reports;
    for (const Buffer &m : answers) {
        if (typeOf(m) == MessageType::working)
            reports.push_back(decodeWorkReport(m));
    }
    ASSERT_FALSE(reports.empty());
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].bytes, reports[i - 1].bytes);
        EXPECT_GE(reports[i].files, reports[i - 1].files);
    }
    EXPECT_LE(reports.back().bytes, data.size());
    EXPECT_EQ(typeOf(answers.back()), MessageType::done);
}

// The receiver's host takes three windows over the commit of what arrived, or its drive as long
// over the file's last flush, which blocks the writing thread. The receiver waits for either,
// tells a sender that takes reports, every report interval, that it is in a step of its own work
// (its counts unchanged), tells a sender that does not nothing, and completes either way: its own
// wait for the silent sender meanwhile is not held against that sender.
struct SlowStepCase {
    const char *name;
    bool flush; // the drive's flush is slow; else the host's commit
    bool reports;
};

class SlowOwnStep : public FakePeer, public ::testing::WithParamInterface<SlowStepCase> {};

TEST_P(SlowOwnStep, IsWaitedForAndReportedToASenderThatTakesReports)
{
    const SlowStepCase &c = GetParam();
    ::setenv("WEND_TRANSFER_PROGRESS_TIMEOUT_MS", "300", 1);
    ::setenv("WEND_TRANSFER_PROGRESS_MIN_BYTES", "65536", 1);
    if (c.flush)
        ::setenv("WEND_TRANSFER_FLUSH_HOLD_MS", "900", 1);
    else
        host->commitTakes = 900ms;
    start(TransferWorker::Direction::receive, singleFile(kFile.size()));
    ::unsetenv("WEND_TRANSFER_FLUSH_HOLD_MS");
    std::vector<Buffer> said;
    if (c.reports)
        said.push_back(encodeWorkReport({}));
    for (Buffer m : {encodeFileBegin(0), dataOf(kFile), encodeFileEnd({0, digestOf(kFile)}),
                     encodeDigestMessage(MessageType::transferEnd, digestOf(kFile))})
        said.push_back(std::move(m));
    say(said);
    const std::vector<Buffer> answers = heard();
    ::unsetenv("WEND_TRANSFER_PROGRESS_TIMEOUT_MS");
    ::unsetenv("WEND_TRANSFER_PROGRESS_MIN_BYTES");
    const TransferSnapshotDto end = ending();
    EXPECT_EQ(end.stage, TransferStageDto::completed) << end.detail.value_or("");

    std::vector<WorkReport> waiting;
    bool afterCommitting = false;
    for (const Buffer &m : answers) {
        if (typeOf(m) == MessageType::committing)
            afterCommitting = true;
        if (typeOf(m) == MessageType::working && decodeWorkReport(m).waiting) {
            EXPECT_TRUE(afterCommitting) << "only while the file is flushed and committed";
            waiting.push_back(decodeWorkReport(m));
        }
    }
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(typeOf(answers.back()), MessageType::done);
    if (!c.reports) {
        EXPECT_EQ(std::count_if(answers.begin(), answers.end(), [](const Buffer &m) { return typeOf(m) == MessageType::working; }), 0);
        return;
    }
    // About a report every 37 ms while the step takes 900 ms; a loaded machine may send fewer.
    EXPECT_GE(waiting.size(), 3u);
    for (const WorkReport &w : waiting)
        EXPECT_EQ(w, (WorkReport{kFile.size(), 0, true})) << "the counts stand still while the step goes on";
    // After the step only its counts are told (the bytes on the drive, the committed file).
    const auto last = std::find_if(answers.rbegin(), answers.rend(), [](const Buffer &m) { return typeOf(m) == MessageType::working; });
    ASSERT_NE(last, answers.rend());
    EXPECT_FALSE(decodeWorkReport(*last).waiting) << "once the step is over the sender hears its counts, not that it is in it";
}

INSTANTIATE_TEST_SUITE_P(Cases, SlowOwnStep,
                         ::testing::Values(SlowStepCase{"HostCommitReportingSender", false, true},
                                           SlowStepCase{"HostCommitEarlierSender", false, false},
                                           SlowStepCase{"LastFlushReportingSender", true, true},
                                           SlowStepCase{"LastFlushEarlierSender", true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- a resume over held data longer than the offered file ------------------------------------------

// What the receiver holds from the same sender is longer than the file now offered, so it cannot
// be its start: the sender's file changed. The receiver says so (a changed source, final) instead
// of counting the room for a negative rest, and the held data, which no resume can use, goes.
class LongerPartial : public FakePeer, public ::testing::WithParamInterface<bool> {};

TEST_P(LongerPartial, IsAChangedSourceAndIsNotKept)
{
    const bool isFolder = GetParam();
    host->heldBytes = kFile;
    const OfferDescription offer = isFolder ? folderOf({{"one.txt", kOne.size()}}) : singleFile(kOne.size());
    start(TransferWorker::Direction::receive, offer, true);
    say({encodeFileBegin(0)});
    const std::vector<Buffer> answers = heard();
    const TransferSnapshotDto end = ending();

    EXPECT_EQ(end.stage, TransferStageDto::failed);
    ASSERT_TRUE(end.failure);
    EXPECT_EQ(end.failure->code, StableErrorCode::sourceHashConflict) << end.failure->detail.value_or("");
    EXPECT_FALSE(end.failure->retryable);
    EXPECT_EQ(end.failure->detail.value_or("").find("free space"), std::string::npos);
    ASSERT_EQ(typesOf(answers), std::vector<MessageType>{MessageType::failure}) << "no resume point";
    EXPECT_EQ(decodeFailure(answers[0]).code, StableErrorCode::sourceHashConflict);
    const auto cleanup = host->askedFor(isFolder ? PlatformOperationKindDto::cleanupReceiveFolder
                                                 : PlatformOperationKindDto::cleanupReceive);
    ASSERT_EQ(cleanup.size(), 1u);
    EXPECT_EQ(cleanup[0].preservePartial, std::optional<bool>(false));
}

INSTANTIATE_TEST_SUITE_P(Cases, LongerPartial, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? std::string("FolderMember") : std::string("SingleFile"); });

// The file being received is taken away from the receive folder mid-transfer (removed, or
// another file put under its name): the receiver says the save location is unavailable before it
// commits anything, tells the sender so, and keeps nothing.
class LostDestination : public FakePeer, public ::testing::WithParamInterface<bool> {};

// Whether `holds` comes true within ten seconds, looked at every few milliseconds.
bool comesTrue(const std::function<bool()> &holds)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST_P(LostDestination, EndsTheTransferAsTheSaveLocationUnavailable)
{
    const bool replaced = GetParam();
    start(TransferWorker::Direction::receive, singleFile(kFile.size()));
    say({encodeFileBegin(0), dataOf(kFile.substr(0, 1000))});
    const fs::path partial = folder / ".part-1";
    ASSERT_TRUE(comesTrue([&] { return feed->current().transferredBytes >= 1000; })) << "the first bytes reached the drive";
    fs::remove(partial);
    if (replaced)
        std::ofstream(partial) << "someone else's";
    say({dataOf(kFile.substr(1000)), encodeFileEnd({0, digestOf(kFile)}),
         encodeDigestMessage(MessageType::transferEnd, digestOf(kFile))});
    const std::vector<Buffer> answers = heard();
    const TransferSnapshotDto end = ending();

    EXPECT_EQ(end.stage, TransferStageDto::failed);
    ASSERT_TRUE(end.failure);
    EXPECT_EQ(end.failure->code, StableErrorCode::fileAccessLost);
    EXPECT_FALSE(end.failure->retryable);
    ASSERT_FALSE(answers.empty());
    const FailureMessage told = decodeFailure(answers.back());
    EXPECT_EQ(told.code, StableErrorCode::fileAccessLost);
    EXPECT_EQ(told.message.rfind("receive_destination_unavailable: ", 0), 0u) << told.message;
    EXPECT_TRUE(host->askedFor(PlatformOperationKindDto::commitReceive).empty()) << "nothing is committed";
    const auto cleanup = host->askedFor(PlatformOperationKindDto::cleanupReceive);
    ASSERT_EQ(cleanup.size(), 1u);
    EXPECT_EQ(cleanup[0].preservePartial, std::optional<bool>(false));
}

INSTANTIATE_TEST_SUITE_P(Cases, LostDestination, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? std::string("Replaced") : std::string("Removed"); });

// A folder sent member by member whose folder, or a member of it, is put somewhere else between
// the host's answer and the worker's open: a link or another folder put in the folder's place,
// a member folder or a member swapped for a link. The send fails file_access_lost, and not one
// byte from outside the picked folder is sent.
struct FolderSwapCase {
    const char *name;
    const char *after; // the member after whose answer the swap happens
    std::function<void(const fs::path &picked, const fs::path &elsewhere)> swap;
};

class SwappedSourceFolder : public HandPlayedReceiver, public ::testing::WithParamInterface<FolderSwapCase> {};

TEST_P(SwappedSourceFolder, FailsWithoutSendingAByteFromOutside)
{
    const FolderSwapCase &c = GetParam();
    const fs::path picked = folder / "picked";
    const fs::path elsewhere = folder / "elsewhere";
    const std::string outside(kOne.size(), 'O');
    for (const fs::path &root : {picked, elsewhere}) {
        fs::create_directories(root / "sub");
        std::ofstream(root / "one.txt", std::ios::binary) << (root == picked ? kOne : outside);
        std::ofstream(root / "sub" / "two.txt", std::ios::binary) << (root == picked ? kTwo : std::string(kTwo.size(), 'O'));
    }
    host->setSourceFolder(picked);
    host->afterOpen[c.after] = [&] { c.swap(picked, elsewhere); };
    start(TransferWorker::Direction::send, folderOf({{"one.txt", kOne.size()}, {"sub/two.txt", kTwo.size()}}));
    const std::vector<Buffer> stream = heard();
    const TransferSnapshotDto end = ending();

    ASSERT_TRUE(end.failure) << "the send went through";
    EXPECT_EQ(end.failure->code, StableErrorCode::fileAccessLost);
    for (const Buffer &m : stream) {
        if (typeOf(m) == MessageType::data) {
            EXPECT_EQ(std::string(m.begin() + 1, m.end()).find('O'), std::string::npos) << "an outside byte was sent";
        }
    }
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(typeOf(stream.back()), MessageType::failure);
}

void moveAway(const fs::path &picked) { fs::rename(picked, picked.string() + "-moved"); }

INSTANTIATE_TEST_SUITE_P(
    Cases, SwappedSourceFolder,
    ::testing::Values(
        FolderSwapCase{"FolderLinkedElsewhereBeforeTheFirstOpen", "one.txt",
                       [](const fs::path &p, const fs::path &e) { moveAway(p); fs::create_directory_symlink(e, p); }},
        FolderSwapCase{"FolderRenamedIntoPlaceBeforeTheFirstOpen", "one.txt",
                       [](const fs::path &p, const fs::path &e) { moveAway(p); fs::rename(e, p); }},
        FolderSwapCase{"FolderLinkedElsewhereBetweenMembers", "sub/two.txt",
                       [](const fs::path &p, const fs::path &e) { moveAway(p); fs::create_directory_symlink(e, p); }},
        FolderSwapCase{"FolderRenamedIntoPlaceBetweenMembers", "sub/two.txt",
                       [](const fs::path &p, const fs::path &e) { moveAway(p); fs::rename(e, p); }},
        FolderSwapCase{"MemberFolderLinkedElsewhere", "sub/two.txt",
                       [](const fs::path &p, const fs::path &e) {
                           fs::rename(p / "sub", p / "sub-moved");
                           fs::create_directory_symlink(e / "sub", p / "sub");
                       }},
        FolderSwapCase{"MemberLinkedElsewhere", "sub/two.txt",
                       [](const fs::path &p, const fs::path &e) {
                           fs::remove(p / "sub" / "two.txt");
                           fs::create_symlink(e / "sub" / "two.txt", p / "sub" / "two.txt");
                       }}),
    [](const auto &info) { return std::string(info.param.name); });

// The same folder left alone is sent whole: the checks above refuse only what moved.
TEST_F(HandPlayedReceiver, AFolderLeftAloneIsSentMemberByMember)
{
    const fs::path picked = folder / "picked";
    fs::create_directories(picked / "sub");
    std::ofstream(picked / "one.txt", std::ios::binary) << kOne;
    std::ofstream(picked / "sub" / "two.txt", std::ios::binary) << kTwo;
    host->setSourceFolder(picked);
    const auto offer = folderOf({{"one.txt", kOne.size()}, {"sub/two.txt", kTwo.size()}});
    start(TransferWorker::Direction::send, offer);
    std::vector<Buffer> stream;
    do
        stream.push_back(peer->receive());
    while (typeOf(stream.back()) != MessageType::transferEnd);
    EXPECT_EQ(decodeDigestMessage(stream.back()), folderDigest(offer.files, {digestOf(kOne), digestOf(kTwo)}));
    say({encodeDigestMessage(MessageType::done, decodeDigestMessage(stream.back()))});
    heard();
    EXPECT_EQ(ending().stage, TransferStageDto::completed);
}

} // namespace
} // namespace wend
