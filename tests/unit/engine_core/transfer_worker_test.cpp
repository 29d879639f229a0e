// One transfer worker against a peer the test plays by hand over a socketpair: the peer seals its
// messages with the mirror image of the worker's session keys and says whatever a case needs,
// well-formed or not. A stand-in host behind the runtime's message-posting function answers every
// platform operation at once and records what it was asked.
#include "runtime.h"
#include "snapshot_feed.h"
#include "transfer_messages.h"
#include "transfer_worker.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wend {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the host was asked, as far as the cases look at it.
struct Asked {
    PlatformOperationKindDto kind{};
    std::optional<std::string> relativePath;
    std::optional<bool> preservePartial;
};

// The stand-in host. The posting function is a plain function pointer, so the host in use is a
// global of this file.
class FakeHost {
public:
    explicit FakeHost(fs::path folder) : _folder(std::move(folder)) {}

    // What openSource answers.
    std::string sourcePath;
    // For a folder: openSource answers this path, "/" and the member's path, and refuses, as the
    // host does, once the path no longer leads to the folder it led to when it was set.
    std::string sourceFolder;
    // Runs once openSource has answered for that member, before the worker sees the answer.
    std::map<std::string, std::function<void()>> afterOpen;
    void setSourceFolder(const fs::path &path)
    {
        sourceFolder = path.string();
        struct stat info {};
        ASSERT_EQ(::stat(sourceFolder.c_str(), &info), 0);
        _picked = {info.st_dev, info.st_ino};
    }
    // The names the commits answer with, as a host that kept an existing entry in place would.
    std::string committedFileName = "photo (1).jpg";
    std::string committedFolderName = "photos (1)";

    std::vector<Asked> asked() const
    {
        std::lock_guard lock(_mutex);
        return _asked;
    }
    std::vector<Asked> askedFor(PlatformOperationKindDto kind) const
    {
        std::vector<Asked> found;
        for (const Asked &a : asked()) {
            if (a.kind == kind)
                found.push_back(a);
        }
        return found;
    }

    static bool post(WendPort, const WendValue *message);
    static FakeHost *current;

private:
    PlatformOperationResultDto answer(const Asked &asked)
    {
        PlatformOperationResultDto result;
        switch (asked.kind) {
        case PlatformOperationKindDto::openSource:
            if (!sourceFolder.empty() && asked.relativePath) {
                struct stat info {};
                if (::stat(sourceFolder.c_str(), &info) != 0 || std::pair{info.st_dev, info.st_ino} != _picked) {
                    result.errorCode = StableErrorCode::fileAccessLost;
                    result.message = "the picked folder was moved or replaced";
                    break;
                }
                result.path = sourceFolder + "/" + *asked.relativePath;
                if (auto hook = afterOpen.extract(*asked.relativePath))
                    hook.mapped()();
                break;
            }
            result.path = sourcePath;
            break;
        case PlatformOperationKindDto::prepareReceive: {
            const std::string name = ".part-" + std::to_string(++_prepared);
            std::ofstream(_folder / name).flush();
            result.path = (_folder / name).string();
            result.commitToken = "commit-" + std::to_string(_prepared);
            break;
        }
        case PlatformOperationKindDto::commitReceive:
            result.path = (_folder / (asked.relativePath ? *asked.relativePath : committedFileName)).string();
            break;
        case PlatformOperationKindDto::finishReceiveFolder:
            result.path = (_folder / committedFolderName).string();
            break;
        default:
            break;
        }
        return result;
    }

    fs::path _folder;
    std::pair<dev_t, ino_t> _picked{};
    mutable std::mutex _mutex;
    std::vector<Asked> _asked;
    int _prepared = 0;
};

FakeHost *FakeHost::current = nullptr;

std::optional<std::string> textOf(const WendValue *v)
{
    return v->type == WEND_VALUE_STRING ? std::optional<std::string>(v->value.as_string) : std::nullopt;
}

bool FakeHost::post(WendPort, const WendValue *message)
{
    if (message->type != WEND_VALUE_ARRAY || message->value.as_array.length != 4)
        return true; // a call-back let go
    const WendValue *const *items = message->value.as_array.values;
    if (items[0]->value.as_int64 != WEND_CALLBACK_MESSAGE_REQUEST || !current)
        return true;
    // The fields of the operation in record order: kind first, the relative path sixth, the
    // partial data's fate last.
    const WendValue *const *fields = items[3]->value.as_array.values;
    const auto fieldCount = items[3]->value.as_array.length;
    Asked asked;
    asked.kind = static_cast<PlatformOperationKindDto>(fields[0]->value.as_int64);
    asked.relativePath = textOf(fields[5]);
    if (fields[fieldCount - 1]->type == WEND_VALUE_BOOL)
        asked.preservePartial = fields[fieldCount - 1]->value.as_bool;
    PlatformOperationResultDto result;
    {
        std::lock_guard lock(current->_mutex);
        current->_asked.push_back(asked);
        result = current->answer(asked);
    }
    WireWriter w;
    w.little<std::uint8_t>(WEND_REPLY_SUCCESS);
    write(w, result);
    Runtime::instance().deliverCallbackOutput(static_cast<std::int32_t>(items[2]->value.as_int64), w.bytes.data(),
                                              w.bytes.size());
    return true;
}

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
        folder = fs::temp_directory_path() / ("wend-worker-" + std::to_string(::getpid()) + "-"
                                              + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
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
        fs::remove_all(folder);
    }

    // Starts a worker of `direction` for `offer` on one end of a socketpair; the test is the peer
    // on the other end.
    void start(TransferWorker::Direction direction, const OfferDescription &offer)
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
        setup.callback = std::make_shared<CallbackLease>(callback);
        feed = std::make_shared<SnapshotFeed>(0, offer.sizeBytes, offer.fileCount());
        setup.feed = feed;
        setup.sourceToken = "source";
        setup.destinationToken = "destination";
        setup.peerDeviceId = "the-peer";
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
