#include "core/errors.h"
#include "infrastructure/transfer/method_channel_lan_share_native_source_reader.h"
#include "infrastructure/transfer/method_channel_native_file_picker.h"
#include "infrastructure/transfer/method_channel_native_transfer_platform.h"
#include "infrastructure/transfer/native_source_metadata.h"

#include "support/async_test.h"
#include "support/fake_host.h"

#include <gtest/gtest.h>

using namespace wendro;
using namespace wendro::peer_transfer;
using channel::ChannelList;
using channel::ChannelMap;
using channel::ChannelReply;
using channel::ChannelValue;
using test::await;
using test::expectError;

namespace {

QString s(const char *text) { return QString::fromUtf8(text); }

struct PlatformFixture : ::testing::Test {
    channel::InProcessMessenger messenger;
    test::FakeHostChannel host{s("wend.transfer/platform"), messenger};
    MethodChannelNativeTransferPlatform platform{messenger};

    PlatformOperationDto release(const char *token = "tok")
    {
        return PlatformOperationDto::withToken(PlatformOperationKindDto::releaseSource, s(token));
    }
};

// ---- performOperation arguments -------------------------------------------------------------

struct SizeCase {
    const char *label;
    std::optional<std::uint32_t> high;
    std::optional<std::uint32_t> low;
    ChannelValue sent;       // when no error
    const char *error;       // format error message, or null
};

class DispatchSize : public PlatformFixture, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DispatchSize, JoinsTheTwoHalvesOrRefusesThem)
{
    const SizeCase &c = GetParam();
    PlatformOperationDto op = release();
    op.sizeHigh = c.high;
    op.sizeLow = c.low;
    host.answerWith(ChannelMap{});
    if (c.error) {
        expectError<core::FormatException>([&] { await(platform.dispatch(op)); }, s(c.error));
        EXPECT_TRUE(host.calls.isEmpty());
        return;
    }
    await(platform.dispatch(op));
    ASSERT_EQ(host.calls.size(), 1);
    EXPECT_EQ(host.calls[0].arguments[s("sizeBytes")], c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Halves, DispatchSize,
    ::testing::Values(SizeCase{"Absent", std::nullopt, std::nullopt, ChannelValue(), nullptr},
                      SizeCase{"LowOnly", 0u, 4294967295u, ChannelValue(4294967295LL), nullptr},
                      SizeCase{"HighOne", 1u, 0u, ChannelValue(4294967296LL), nullptr},
                      SizeCase{"Largest", 2147483647u, 4294967295u, ChannelValue(9223372036854775807LL), nullptr},
                      SizeCase{"OnlyHigh", 1u, std::nullopt, {}, "incomplete platform size metadata"},
                      SizeCase{"OnlyLow", std::nullopt, 1u, {}, "incomplete platform size metadata"},
                      SizeCase{"HighOutOfRange", 2147483648u, 0u, {},
                               "platform size exceeds the application's integer range"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(PlatformFixture, OperationBuiltByTheApplicationSendsAllSixteenKeysInOrder)
{
    host.answerWith(ChannelMap{{s("cleanupResult"), s("source_released")}});
    const PlatformOperationResultDto result = await(platform.dispatch(release("t-1")));
    EXPECT_EQ(result.cleanupResult, s("source_released"));
    ASSERT_EQ(host.calls.size(), 1);
    EXPECT_EQ(host.calls[0].method, s("performOperation"));
    const ChannelMap expected{{s("kind"), s("releaseSource")}, {s("token"), s("t-1")},
                              {s("bytes"), QByteArray()},       {s("fileId"), ChannelValue()},
                              {s("fileName"), ChannelValue()},  {s("relativePath"), ChannelValue()},
                              {s("directories"), ChannelList{}}, {s("sizeBytes"), ChannelValue()},
                              {s("path"), ChannelValue()},      {s("commitToken"), ChannelValue()},
                              {s("commitProfile"), ChannelValue()}, {s("sourceBlake3"), QByteArray()},
                              {s("targetBlake3"), QByteArray()}, {s("transferId"), ChannelValue()},
                              {s("resumeRequested"), false},    {s("preservePartial"), false}};
    EXPECT_EQ(host.calls[0].arguments.toMap().keys(), expected.keys());
    EXPECT_EQ(host.calls[0].arguments, ChannelValue(expected));
}

TEST_F(PlatformFixture, OperationFieldsTravelUnderTheirKeys)
{
    PlatformOperationDto op;
    op.kind = PlatformOperationKindDto::commitReceive;
    op.token = s("d");
    op.bytes = QByteArray("\x01\x02", 2);
    op.fileId = s("f");
    op.fileName = s("a.txt");
    op.relativePath = s("x/a.txt");
    op.directories = QStringList{s("x")};
    op.path = s("/tmp/p");
    op.commitToken = s("c");
    op.commitProfile = CommitProfileDto::posixAtomicV1;
    op.sourceBlake3 = QByteArray(32, 'a');
    op.targetBlake3 = QByteArray(32, 'b');
    op.transferId = s("tr");
    op.resumeRequested = true;
    op.preservePartial = true;
    host.answerWith(ChannelMap{});
    await(platform.dispatch(op));
    const ChannelValue &a = host.calls.at(0).arguments;
    EXPECT_EQ(a[s("kind")], ChannelValue(s("commitReceive")));
    EXPECT_EQ(a[s("bytes")], ChannelValue(QByteArray("\x01\x02", 2)));
    EXPECT_EQ(a[s("directories")], ChannelValue(ChannelList{s("x")}));
    EXPECT_EQ(a[s("commitProfile")], ChannelValue(s("POSIX_ATOMIC_V1")));
    EXPECT_EQ(a[s("relativePath")], ChannelValue(s("x/a.txt")));
    EXPECT_EQ(a[s("transferId")], ChannelValue(s("tr")));
    EXPECT_EQ(a[s("resumeRequested")], ChannelValue(true));
    EXPECT_EQ(a[s("preservePartial")], ChannelValue(true));
}

// ---- performOperation answers ---------------------------------------------------------------

struct AnswerCase {
    const char *label;
    ChannelValue answer;
    std::function<void(const PlatformOperationResultDto &)> check; // when accepted
    const char *formatError = nullptr;
    bool typeError = false;
};

class DispatchAnswer : public PlatformFixture, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(DispatchAnswer, IsReadFieldByField)
{
    const AnswerCase &c = GetParam();
    host.answerWith(c.answer);
    if (c.formatError) {
        expectError<core::FormatException>([&] { await(platform.dispatch(release())); }, s(c.formatError), c.label);
        return;
    }
    if (c.typeError) {
        EXPECT_THROW(await(platform.dispatch(release())), core::TypeError);
        return;
    }
    c.check(await(platform.dispatch(release())));
}

ChannelMap one(const char *key, ChannelValue value) { return ChannelMap{{s(key), std::move(value)}}; }

std::vector<AnswerCase> answerCases()
{
    return {
        {"EmptyMap", ChannelMap{},
         [](const auto &r) {
             EXPECT_FALSE(r.errorCode);
             EXPECT_FALSE(r.retryable);
             EXPECT_TRUE(r.bytes.isEmpty());
             EXPECT_FALSE(r.fileDescriptor);
             EXPECT_FALSE(r.path);
         }},
        {"HostFailureStaysInTheResult",
         ChannelMap{{s("errorCode"), s("file_access_lost")}, {s("retryable"), true}, {s("message"), s("gone")}},
         [](const auto &r) {
             EXPECT_EQ(r.errorCode, StableErrorCode::fileAccessLost);
             EXPECT_TRUE(r.retryable);
             EXPECT_EQ(r.message, s("gone"));
         }},
        {"RetryableAsTextIsNotRetryable", ChannelMap{{s("errorCode"), s("io")}, {s("retryable"), s("true")}},
         [](const auto &r) { EXPECT_FALSE(r.retryable); }},
        {"UnknownErrorCode", one("errorCode", s("bogus")), {}, "unsupported stable error: bogus"},
        {"BytesAsBuffer", one("bytes", QByteArray("\x00\xff", 2)),
         [](const auto &r) { EXPECT_EQ(r.bytes, QByteArray("\x00\xff", 2)); }},
        {"BytesAsIntegersCutToEightBits", one("bytes", ChannelList{1, 2, 300}),
         [](const auto &r) { EXPECT_EQ(r.bytes, QByteArray("\x01\x02\x2c", 3)); }},
        {"BytesListWithText", one("bytes", ChannelList{1, s("a")}), {}, "platform bytes are invalid"},
        {"BytesAsText", one("bytes", s("AQI=")), {}, "platform bytes are invalid"},
        {"FileDescriptor", one("fileDescriptor", 7), [](const auto &r) { EXPECT_EQ(r.fileDescriptor, 7); }},
        {"NegativeFileDescriptor", one("fileDescriptor", -1), {}, "invalid platform file descriptor"},
        {"HugeFileDescriptor", one("fileDescriptor", 2147483648LL), {}, "invalid platform file descriptor"},
        {"FileDescriptorAsText", one("fileDescriptor", s("3")), {}, "invalid platform file descriptor"},
        {"EveryKnownVocabulary",
         ChannelMap{{s("commitProfile"), s("WINDOWS_ATOMIC_REPLACE_V1")},
                    {s("identitySource"), s("LINUX_KEYFILE_ED25519")},
                    {s("platformHandleType"), s("LINUX_PATH")},
                    {s("path"), s("/p")},
                    {s("commitToken"), s("ct")},
                    {s("providerAuthority"), s("pa")},
                    {s("tempWriteSucceeded"), true},
                    {s("tempFsyncSucceeded"), 1},
                    {s("providerCommitSucceeded"), true},
                    {s("cleanupResult"), s("already_released")}},
         [](const auto &r) {
             EXPECT_EQ(r.commitProfile, CommitProfileDto::windowsAtomicReplaceV1);
             EXPECT_EQ(r.identitySource, IdentitySourceDto::linuxKeyfileEd25519);
             EXPECT_EQ(r.platformHandleType, PlatformHandleTypeDto::linuxPath);
             EXPECT_EQ(r.path, s("/p"));
             EXPECT_EQ(r.commitToken, s("ct"));
             EXPECT_EQ(r.providerAuthority, s("pa"));
             EXPECT_TRUE(r.tempWriteSucceeded);
             EXPECT_FALSE(r.tempFsyncSucceeded) << "an integer is no boolean";
             EXPECT_TRUE(r.providerCommitSucceeded);
             EXPECT_EQ(r.cleanupResult, s("already_released"));
         }},
        {"UnknownCommitProfile", one("commitProfile", s("X")), {}, "unsupported platform commit profile: X"},
        {"UnknownIdentitySource", one("identitySource", s("Y")), {}, "unsupported identity source: Y"},
        {"UnknownHandleType", one("platformHandleType", s("Z")), {}, "unsupported platform handle type: Z"},
        {"MessageOfAnotherKind", one("message", 5), {}, nullptr, true},
        {"PathOfAnotherKind", one("path", ChannelList{}), {}, nullptr, true},
    };
}

INSTANTIATE_TEST_SUITE_P(Answers, DispatchAnswer, ::testing::ValuesIn(answerCases()),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(PlatformFixture, NullAnswerAndChannelErrors)
{
    host.answerWith(ChannelValue());
    try {
        await(platform.dispatch(release()));
        ADD_FAILURE();
    } catch (const core::PlatformException &e) {
        EXPECT_EQ(e.code(), s("internal"));
        EXPECT_EQ(e.message(), s("系统文件操作未返回结果"));
    }
    host.answer = [](const auto &) { return ChannelReply::error(s("busy"), s("picker open")); };
    try {
        await(platform.startPresencePlatform());
        ADD_FAILURE();
    } catch (const core::PlatformException &e) {
        EXPECT_EQ(e.code(), s("busy"));
        EXPECT_EQ(e.message(), s("picker open"));
    }
    host.answer = [](const auto &) { return ChannelReply::notImplemented(); };
    EXPECT_THROW(await(platform.finalizeReceivedMedia(s("a"), s("b"), true, s("t"))), core::MissingPluginException);
}

// ---- void, destination, temporary source, resume --------------------------------------------

TEST_F(PlatformFixture, VoidMethodsSendTheirArgumentsAndReadHostFailures)
{
    host.answerWith(ChannelMap{{s("ok"), true}});
    await(platform.setKeepScreenAwake(true));
    await(platform.discardResumableTransfer(s("tr"), false));
    TransferFile folder;
    folder.displayName = s("F");
    folder.sourceToken = s("st");
    folder.kind = TransferSourceKind::folder;
    await(platform.retainSourceForResume(folder, s("tr")));
    host.answerWith(ChannelValue());
    await(platform.requestIncomingTransferAttention());
    await(platform.cancelIncomingTransferAttention());
    await(platform.stopPresencePlatform());
    await(platform.clearDefaultDestination());
    ASSERT_EQ(host.calls.size(), 7);
    EXPECT_EQ(host.calls[0].arguments, ChannelValue(ChannelMap{{s("enabled"), true}}));
    EXPECT_EQ(host.calls[1].arguments,
              ChannelValue(ChannelMap{{s("transferId"), s("tr")}, {s("deletePartial"), false}}));
    EXPECT_EQ(host.calls[2].arguments, ChannelValue(ChannelMap{{s("transferId"), s("tr")},
                                                                {s("sourceToken"), s("st")},
                                                                {s("displayName"), s("F")},
                                                                {s("isFolder"), true}}));
    EXPECT_TRUE(host.calls[3].arguments.isNull());

    host.answerWith(one("errorCode", s("")));
    expectError<core::FormatException>([&] { await(platform.clearDefaultDestination()); },
                                       s("invalid native error metadata"));
    host.answerWith(one("errorCode", 3));
    expectError<core::FormatException>([&] { await(platform.clearDefaultDestination()); },
                                       s("invalid native error metadata"));
    host.answerWith(ChannelMap{{s("errorCode"), s("io")}, {s("message"), s("disk")}, {s("retryable"), true}});
    try {
        await(platform.setKeepScreenAwake(false));
        ADD_FAILURE();
    } catch (const core::PlatformException &e) {
        EXPECT_EQ(e.code(), s("io"));
        EXPECT_EQ(e.message(), s("disk"));
        EXPECT_TRUE(e.retryable());
    }
}

struct DestinationCase {
    const char *label;
    ChannelValue answer;
    const char *error; // format error, or null for success
};

class Destination : public PlatformFixture, public ::testing::WithParamInterface<DestinationCase> {};

TEST_P(Destination, IsReadOrRefused)
{
    const DestinationCase &c = GetParam();
    host.answerWith(c.answer);
    if (c.error) {
        expectError<core::FormatException>([&] { await(platform.loadDefaultDestination()); }, s(c.error));
        return;
    }
    const auto d = await(platform.pickDestinationDirectory());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->displayName, s(" Downloads "));
    EXPECT_EQ(d->destinationToken, s("dt"));
    EXPECT_EQ(d->commitProfile, TransferCommitProfile::posixAtomicV1);
}

ChannelMap destination(ChannelValue name, ChannelValue token, ChannelValue profile)
{
    return ChannelMap{{s("displayName"), name}, {s("destinationToken"), token}, {s("commitProfile"), profile}};
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Destination,
    ::testing::Values(
        DestinationCase{"Valid", destination(s(" Downloads "), s("dt"), s("POSIX_ATOMIC_V1")), nullptr},
        DestinationCase{"BlankName", destination(s("   "), s("dt"), s("POSIX_ATOMIC_V1")),
                        "invalid native destination metadata"},
        DestinationCase{"NoToken", destination(s("D"), ChannelValue(), s("POSIX_ATOMIC_V1")),
                        "invalid native destination metadata"},
        DestinationCase{"ProfileNotText", destination(s("D"), s("dt"), 0), "invalid native destination metadata"},
        DestinationCase{"UnknownProfile", destination(s("D"), s("dt"), s("NOPE")), "unsupported commit profile: NOPE"},
        DestinationCase{"NotAMap", ChannelValue(s("D")), "invalid native destination metadata"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(PlatformFixture, NoDefaultDestinationIsNothing)
{
    host.answerWith(ChannelValue());
    EXPECT_FALSE(await(platform.loadDefaultDestination()));
}

ChannelMap fileMeta(const char *name, const char *token, long long size)
{
    return ChannelMap{{s("displayName"), s(name)}, {s("sourceToken"), s(token)}, {s("sizeBytes"), size},
                      {s("mediaType"), s("application/zip")}};
}

TEST_F(PlatformFixture, RegisterTemporarySourceChecksTheEchoAndReleasesARefusedToken)
{
    host.answer = [](const channel::MethodCall &call) {
        if (call.method == s("registerTemporarySource"))
            return ChannelReply::success(fileMeta("F.zip", "tmp-1", 100));
        return ChannelReply::success(ChannelMap{{s("cleanupResult"), s("source_released")}});
    };
    const TransferFile file = await(platform.registerTemporarySource(s("F.zip"), 100, s("application/zip"), s("/c/a.zip")));
    EXPECT_EQ(file.sourceToken, s("tmp-1"));
    EXPECT_EQ(file.kind, TransferSourceKind::file);
    EXPECT_EQ(host.calls[0].arguments,
              ChannelValue(ChannelMap{{s("path"), s("/c/a.zip")}, {s("displayName"), s("F.zip")},
                                      {s("sizeBytes"), 100}, {s("mediaType"), s("application/zip")}}));

    host.calls.clear();
    expectError<core::FormatException>(
        [&] { await(platform.registerTemporarySource(s("F.zip"), 101, s("application/zip"), s("/c/a.zip"))); },
        s("temporary source metadata is inconsistent"));
    ASSERT_EQ(host.calls.size(), 2) << "the host's new token is given back";
    EXPECT_EQ(host.calls[1].arguments[s("kind")], ChannelValue(s("releaseSource")));
    EXPECT_EQ(host.calls[1].arguments[s("token")], ChannelValue(s("tmp-1")));

    host.answerWith(ChannelValue());
    try {
        await(platform.registerTemporarySource(s("F.zip"), 1, s("application/zip"), s("/c/a.zip")));
        ADD_FAILURE();
    } catch (const core::PlatformException &e) {
        EXPECT_EQ(e.code(), s("internal"));
        EXPECT_EQ(e.message(), s("临时文件注册未返回结果"));
    }
}

TEST_F(PlatformFixture, RestoreSourceForResumeReadsFileOrFolderAndMarksResume)
{
    ChannelMap onlyFiles = fileMeta("a.bin", "r-1", 5);
    onlyFiles.insert(s("files"), ChannelList{});
    host.answerWith(onlyFiles);
    const TransferFile file = await(platform.restoreSourceForResume(s("tr-9")));
    EXPECT_EQ(file.kind, TransferSourceKind::file) << "\"files\" without \"directories\" is a file";
    EXPECT_EQ(file.transferId, s("tr-9"));
    EXPECT_TRUE(file.resumeRequested);

    host.answerWith(ChannelMap{{s("displayName"), s("D")}, {s("sourceToken"), s("r-2")}, {s("sizeBytes"), 3},
                               {s("directories"), ChannelList{s("sub")}},
                               {s("files"), ChannelList{ChannelMap{{s("relativePath"), s("sub/x")},
                                                                   {s("sizeBytes"), 3},
                                                                   {s("modifiedUnixMs"), 10},
                                                                   {s("mediaType"), s("")}}}}});
    const TransferFile folder = await(platform.restoreSourceForResume(s("tr-9")));
    EXPECT_EQ(folder.kind, TransferSourceKind::folder);
    EXPECT_EQ(folder.files.size(), 1);
    EXPECT_TRUE(folder.resumeRequested);

    host.answerWith(ChannelValue());
    try {
        await(platform.restoreSourceForResume(s("tr-9")));
        ADD_FAILURE();
    } catch (const core::PlatformException &e) {
        EXPECT_EQ(e.code(), s("file_access_lost"));
        EXPECT_EQ(e.message(), s("未找到可恢复的源文件。"));
    }
}

// ---- file and folder descriptions -----------------------------------------------------------

struct MetaCase {
    const char *label;
    ChannelValue meta;
    const char *error; // null: accepted
};

class FileMetadata : public ::testing::TestWithParam<MetaCase> {};

TEST_P(FileMetadata, FollowsTheRules)
{
    const MetaCase &c = GetParam();
    if (c.error) {
        expectError<core::FormatException>([&] { transferFileFromNativeMetadata(c.meta); }, s(c.error));
    } else {
        EXPECT_NO_THROW(transferFileFromNativeMetadata(c.meta));
    }
}

ChannelMap with(ChannelMap m, const char *key, ChannelValue v)
{
    if (v.isNull() && QString::fromUtf8(key).startsWith(QLatin1Char('-'))) {
        m.remove(QString::fromUtf8(key + 1));
        return m;
    }
    m.insert(s(key), std::move(v));
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, FileMetadata,
    ::testing::Values(MetaCase{"Valid", fileMeta("a", "t", 0), nullptr},
                      MetaCase{"NoMediaType", with(fileMeta("a", "t", 1), "-mediaType", {}), nullptr},
                      MetaCase{"NullMediaType", with(fileMeta("a", "t", 1), "mediaType", {}), nullptr},
                      MetaCase{"EmptyMediaType", with(fileMeta("a", "t", 1), "mediaType", s("")),
                               "invalid native file metadata"},
                      MetaCase{"BlankName", fileMeta("  ", "t", 1), "invalid native file metadata"},
                      MetaCase{"BlankToken", fileMeta("a", " ", 1), "invalid native file metadata"},
                      MetaCase{"NegativeSize", fileMeta("a", "t", -1), "invalid native file metadata"},
                      MetaCase{"SizeAsText", with(fileMeta("a", "t", 1), "sizeBytes", s("1")),
                               "invalid native file metadata"},
                      MetaCase{"NotAMap", ChannelValue(ChannelList{}), "invalid native file metadata"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(FileMetadata, KeepsBlanksAroundTheName)
{
    const TransferFile f = transferFileFromNativeMetadata(fileMeta("  a b.txt ", "t", 4));
    EXPECT_EQ(f.displayName, s("  a b.txt "));
    EXPECT_FALSE(f.mediaType.has_value() && f.mediaType->isEmpty());
}

ChannelMap folderFile(const char *path, ChannelValue size, ChannelValue modified = 0, ChannelValue mediaType = s(""))
{
    return ChannelMap{{s("relativePath"), s(path)}, {s("sizeBytes"), size}, {s("modifiedUnixMs"), modified},
                      {s("mediaType"), mediaType}};
}

ChannelMap folderMeta(long long size, ChannelList directories, ChannelList files)
{
    return ChannelMap{{s("displayName"), s("Folder")}, {s("sourceToken"), s("ft")}, {s("sizeBytes"), size},
                      {s("directories"), directories}, {s("files"), files}};
}

class FolderMetadata : public ::testing::TestWithParam<MetaCase> {};

TEST_P(FolderMetadata, FollowsTheRules)
{
    const MetaCase &c = GetParam();
    if (c.error) {
        expectError<core::FormatException>([&] { transferFolderFromNativeMetadata(c.meta); }, s(c.error));
    } else {
        EXPECT_NO_THROW(transferFolderFromNativeMetadata(c.meta));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, FolderMetadata,
    ::testing::Values(
        MetaCase{"Empty", folderMeta(0, {}, {}), nullptr},
        MetaCase{"Valid", folderMeta(3, {s("d")}, {folderFile("d/a", 1), folderFile("b", 2, 5, s("text/plain"))}), nullptr},
        MetaCase{"OneByteMore", folderMeta(4, {}, {folderFile("a", 3)}), "native folder total size is inconsistent"},
        MetaCase{"OneByteLess", folderMeta(2, {}, {folderFile("a", 3)}), "native folder total size is inconsistent"},
        MetaCase{"DirectoriesMissing", with(folderMeta(0, {}, {}), "-directories", {}), "invalid native folder metadata"},
        MetaCase{"EmptyDirectory", folderMeta(0, {s("")}, {}), "invalid native folder directory"},
        MetaCase{"DirectoryNotText", folderMeta(0, {1}, {}), "invalid native folder directory"},
        MetaCase{"FileNotAMap", folderMeta(0, {}, {s("a")}), "invalid native folder file"},
        MetaCase{"NegativeModified", folderMeta(1, {}, {folderFile("a", 1, -1)}), "invalid native folder file metadata"},
        MetaCase{"MediaTypeNull", folderMeta(1, {}, {folderFile("a", 1, 0, ChannelValue())}),
                 "invalid native folder file metadata"},
        MetaCase{"EmptyPath", folderMeta(1, {}, {folderFile("", 1)}), "invalid native folder file metadata"}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(FolderMetadata, AboveFiveHundredElevenFilesTheWorkerGivesTheSameResult)
{
    for (int count : {511, 512}) {
        ChannelList files;
        for (int i = 0; i < count; ++i)
            files.append(folderFile(QStringLiteral("f%1").arg(i).toUtf8().constData(), 2, i));
        const ChannelMap meta = folderMeta(2LL * count, {s("d")}, files);
        const TransferFile sync = transferFolderFromNativeMetadata(meta);
        const TransferFile async = await(transferFolderFromNativeMetadataAsync(meta));
        EXPECT_EQ(async.files.size(), count);
        EXPECT_EQ(async.files.last().relativePath, sync.files.last().relativePath);
        EXPECT_EQ(async.sizeBytes, sync.sizeBytes);
        EXPECT_EQ(async.kind, TransferSourceKind::folder);
    }
    ChannelList bad;
    for (int i = 0; i < 600; ++i)
        bad.append(folderFile("f", 1));
    expectError<core::FormatException>([&] { await(transferFolderFromNativeMetadataAsync(folderMeta(1, {}, bad))); },
                                       s("native folder total size is inconsistent"));
}

// ---- pickers ---------------------------------------------------------------------------------

struct PickerFixture : ::testing::Test {
    channel::InProcessMessenger messenger;
    test::FakeHostChannel pickerHost{s("wend.transfer/file_picker"), messenger};
    test::FakeHostChannel platformHost{s("wend.transfer/platform"), messenger};
    MethodChannelNativeTransferPlatform platform{messenger};
    MethodChannelNativeFilePicker picker{messenger, &platform};
};

TEST_F(PickerFixture, CancelledPicksGiveNothing)
{
    pickerHost.answerWith(ChannelValue());
    EXPECT_FALSE(await(picker.pickSingleFile()));
    EXPECT_FALSE(await(picker.pickFolder(9223372036854775807LL)));
    ASSERT_EQ(pickerHost.calls.size(), 2);
    EXPECT_EQ(pickerHost.calls[1].method, s("pickFolder"));
    EXPECT_EQ(pickerHost.calls[1].arguments, ChannelValue(ChannelMap{{s("maxBytes"), 9223372036854775807LL}}));
    EXPECT_TRUE(platformHost.calls.isEmpty());
}

TEST_F(PickerFixture, PicksAreReadAndARefusedDescriptionGivesItsTokenBack)
{
    pickerHost.answerWith(fileMeta("a.txt", "p-1", 3));
    const auto file = await(picker.pickSingleFile());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->sourceToken, s("p-1"));

    pickerHost.answerWith(folderMeta(5, {}, {folderFile("a", 3)}));
    expectError<core::FormatException>([&] { await(picker.pickFolder(100)); },
                                       s("native folder total size is inconsistent"));
    ASSERT_EQ(platformHost.calls.size(), 1);
    EXPECT_EQ(platformHost.calls[0].arguments[s("kind")], ChannelValue(s("releaseSource")));
    EXPECT_EQ(platformHost.calls[0].arguments[s("token")], ChannelValue(s("ft")));

    pickerHost.answer = [](const auto &) { return ChannelReply::notImplemented(); };
    EXPECT_THROW(await(picker.pickMediaFile()), core::MissingPluginException);
    pickerHost.answer = [](const auto &) { return ChannelReply::error(s("picker_busy"), s("open")); };
    EXPECT_THROW(await(picker.pickFolder(1)), core::PlatformException);
}

// ---- native source reader ------------------------------------------------------------------

TEST(SourceReader, ArgumentsAnswersAndErrors)
{
    channel::InProcessMessenger messenger;
    lan_share::MethodChannelLanShareNativeSourceReader reader(messenger);
    // The desktop host registers no handler.
    EXPECT_THROW(await(reader.read(s("t"), std::nullopt, 0, 1)), core::MissingPluginException);

    test::FakeHostChannel host(s("wend.transfer/source_reader"), messenger);
    for (auto [offset, max] : {std::pair<long long, long long>{-1, 1}, {0, 0}, {0, 1048577}})
        expectError<core::ArgumentError>([&] { await(reader.read(s("t"), std::nullopt, offset, max)); },
                                         s("原生源文件读取参数无效"));
    expectError<core::ArgumentError>([&] { await(reader.read(QString(), std::nullopt, 0, 1)); },
                                     s("原生源文件读取参数无效"));
    EXPECT_TRUE(host.calls.isEmpty());

    host.answerWith(one("bytes", ChannelList{65, 322}));
    EXPECT_EQ(await(reader.read(s("t"), s("a/b"), 7, 1048576)), QByteArray("AB"));
    EXPECT_EQ(host.calls[0].arguments, ChannelValue(ChannelMap{{s("token"), s("t")}, {s("relativePath"), s("a/b")},
                                                                {s("offset"), 7}, {s("maxBytes"), 1048576}}));
    host.answerWith(one("bytes", QByteArray("xyz")));
    EXPECT_EQ(await(reader.read(s("t"), std::nullopt, 0, 3)), QByteArray("xyz"));
    host.answerWith(one("bytes", s("xyz")));
    expectError<core::FormatException>([&] { await(reader.read(s("t"), std::nullopt, 0, 3)); },
                                       s("invalid native source bytes"));
    host.answerWith(one("errorCode", s("")));
    expectError<core::FormatException>([&] { await(reader.read(s("t"), std::nullopt, 0, 3)); },
                                       s("invalid native source read error"));
    host.answerWith(ChannelValue());
    expectError<core::PlatformException>([&] { await(reader.read(s("t"), std::nullopt, 0, 3)); },
                                         s("系统文件读取未返回结果"));
    host.answerWith(ChannelMap{{s("errorCode"), s("io")}, {s("message"), s("eof")}, {s("retryable"), true}});
    try {
        await(reader.read(s("t"), std::nullopt, 0, 3));
        ADD_FAILURE();
    } catch (const core::PlatformException &e) {
        EXPECT_EQ(e.code(), s("io"));
        EXPECT_TRUE(e.retryable());
    }
}

} // namespace
