#include "engine/engine_bridge.h"
#include "engine/engine_runtime.h"
#include "engine_test_support.h"
#include "infrastructure/transfer/native_transfer_platform.h"
#include "support/async_test.h"
#include "support/dispatch_only_platform.h"

#include "core/errors.h"

#include <gtest/gtest.h>

using namespace wendro;
using namespace wendro::engine;
using peer_transfer::NativeTransferPlatform;

namespace {

class FakePlatform : public test::DispatchOnlyPlatform {
public:
    QList<PlatformOperationDto> received;
    PlatformOperationResultDto answer;

    QCoro::Task<PlatformOperationResultDto> dispatch(PlatformOperationDto operation) override
    {
        received.append(operation);
        // Like the platform client: both size halves or neither.
        if (operation.sizeHigh.has_value() != operation.sizeLow.has_value())
            throw core::FormatException(QStringLiteral("sizeHigh and sizeLow must be given together"));
        co_return answer;
    }
};

class CallbackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::placeEngine(_root.path(), "good");
        EngineLibraryLocation location;
        location.overrideDir = _root.path();
        location.loaderName = QStringLiteral("libwend_transfer_ffi_absent_for_tests.so");
        bridge = std::make_unique<EngineBridge>(location);
        test::await(bridge->init());
        handle = bridge->runtime().registerCallback(
            [this](PlatformOperationDto op) { return platform.dispatch(std::move(op)); });
    }

    QByteArray answerOf(std::int32_t callId, int count, bool sizeLowAbsent = false)
    {
        auto request = bridge->library().function<bool (*)(std::intptr_t, std::int32_t, int, bool)>("fake_engine_request");
        auto answer = bridge->library().function<int (*)(std::int32_t, std::uint8_t *, int)>("fake_engine_answer");
        EXPECT_TRUE(request(handle.handle, callId, count, sizeLowAbsent));
        QByteArray out(4096, 0);
        int n = -1;
        EXPECT_TRUE(test::spinUntil([&] {
            n = answer(callId, reinterpret_cast<std::uint8_t *>(out.data()), out.size());
            return n >= 0;
        })) << "the awaited state never came";
        return n < 0 ? QByteArray() : out.left(n);
    }

    QTemporaryDir _root;
    std::unique_ptr<EngineBridge> bridge;
    FakePlatform platform;
    Callback handle;
};

QByteArray hex(const char *h)
{
    QByteArray text(h);
    text.replace(' ', "");
    return QByteArray::fromHex(text);
}

TEST_F(CallbackTest, ARequestReachesThePlatformWithEveryFieldAndTheAnswerComesBack)
{
    platform.answer.retryable = true;
    platform.answer.message = QStringLiteral("m");
    platform.answer.bytes = QByteArray::fromHex("0102");
    platform.answer.path = QStringLiteral("/x");
    platform.answer.fileDescriptor = -1;
    platform.answer.commitProfile = CommitProfileDto::posixAtomicV1;
    platform.answer.identitySource = IdentitySourceDto::linuxKeyfileEd25519;
    platform.answer.platformHandleType = PlatformHandleTypeDto::linuxPath;
    platform.answer.tempWriteSucceeded = true;
    platform.answer.providerCommitSucceeded = true;
    platform.answer.cleanupResult = QStringLiteral("ok");

    const QByteArray answer = answerOf(41, 17);
    ASSERT_EQ(platform.received.size(), 1);
    const PlatformOperationDto &op = platform.received.first();
    EXPECT_EQ(op.kind, PlatformOperationKindDto::prepareReceive);
    EXPECT_EQ(op.token, QStringLiteral("tok"));
    EXPECT_EQ(op.bytes, QByteArray::fromHex("010203"));
    EXPECT_EQ(op.fileId, QStringLiteral("fid"));
    EXPECT_EQ(op.fileName, QStringLiteral("name.bin"));
    EXPECT_EQ(op.relativePath, QStringLiteral("dir/name.bin"));
    EXPECT_EQ(op.directories, (QStringList{QStringLiteral("a"), QStringLiteral("a/b")}));
    EXPECT_EQ(op.sizeHigh, 1u);
    EXPECT_EQ(op.sizeLow, 5u);
    EXPECT_EQ(op.path, QStringLiteral("/p"));
    EXPECT_EQ(op.commitToken, QStringLiteral("ct"));
    EXPECT_EQ(op.commitProfile, CommitProfileDto::windowsAtomicReplaceV1);
    EXPECT_EQ(op.sourceBlake3, QByteArray::fromHex("aa"));
    EXPECT_EQ(op.targetBlake3, QByteArray::fromHex("bbcc"));
    EXPECT_EQ(op.transferId, QStringLiteral("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(op.resumeRequested, true);
    EXPECT_EQ(op.preservePartial, false);

    EXPECT_EQ(answer.toHex(), hex("00"               // success
                                  "00"               // no error code
                                  "01"               // retryable
                                  "01 01000000 6d"   // message
                                  "02000000 0102"    // bytes
                                  "01 02000000 2f78" // path
                                  "01 ffffffff"      // file descriptor -1
                                  "00"               // no commit token
                                  "01 00000000"      // posix commit profile
                                  "00"               // no provider authority
                                  "01 03000000"      // linux key file
                                  "01 03000000"      // linux path handle
                                  "01 00 01"         // temp write, fsync, provider commit
                                  "01 02000000 6f6b") // cleanup result
                                  .toHex());
}

TEST_F(CallbackTest, AHostFailureIsASuccessfulAnswerWithTheCode)
{
    platform.answer.errorCode = StableErrorCode::fileAccessLost;
    const QByteArray answer = answerOf(7, 17);
    EXPECT_EQ(answer.left(6).toHex(), hex("00 01 11000000").toHex());
}

struct LengthCase {
    int count;
};

class CallbackLengths : public CallbackTest, public ::testing::WithParamInterface<int> {};

TEST_P(CallbackLengths, AnyLengthButSeventeenIsAnsweredWithTheLengthError)
{
    const int count = GetParam();
    const QByteArray answer = answerOf(100 + count, count);
    if (count == 17) {
        EXPECT_EQ(answer.at(0), 0);
        EXPECT_EQ(platform.received.size(), 1);
        return;
    }
    EXPECT_TRUE(platform.received.isEmpty()) << "the call-back does not run";
    ASSERT_GE(answer.size(), 5);
    EXPECT_EQ(answer.at(0), 1) << "the engine is answered with an error, never left waiting";
    const QString text = QString::fromUtf8(answer.mid(5));
    EXPECT_TRUE(text.startsWith(QStringLiteral("unexpected arr length: expect 17 but see %1").arg(count)))
        << text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Counts, CallbackLengths, ::testing::Values(16, 17, 18));

TEST_F(CallbackTest, AHalfSizeReachesThePlatformWhichRefusesIt)
{
    const QByteArray answer = answerOf(9, 17, true);
    ASSERT_EQ(platform.received.size(), 1);
    EXPECT_EQ(platform.received.first().sizeHigh, 1u);
    EXPECT_FALSE(platform.received.first().sizeLow.has_value());
    ASSERT_FALSE(answer.isEmpty());
    EXPECT_EQ(answer.at(0), 1);
    EXPECT_TRUE(QString::fromUtf8(answer.mid(5)).contains(QStringLiteral("\n\n")));
}

TEST_F(CallbackTest, AReleaseDropsTheHandleOnBothSides)
{
    auto release = bridge->library().function<bool (*)(std::intptr_t)>("fake_engine_release");
    auto refs = bridge->library().function<int (*)()>("fake_engine_ref_count");
    const qsizetype before = bridge->runtime().callbackCount();
    ASSERT_EQ(refs(), 1);
    ASSERT_TRUE(release(handle.handle));
    ASSERT_TRUE(test::spinUntil([&] { return refs() == 0; }));
    EXPECT_EQ(bridge->runtime().callbackCount(), before - 1);
}

} // namespace
