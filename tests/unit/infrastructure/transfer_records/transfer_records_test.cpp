#include "infrastructure/transfer_records/platform_operation.h"
#include "infrastructure/transfer_records/transfer_records.h"

#include <gtest/gtest.h>

using namespace wendro::peer_transfer;

namespace {

struct CodeCase {
    int index;
    const char *text;
};

class StableErrorCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(StableErrorCodes, IndexAndTextAgree)
{
    const auto c = GetParam();
    const auto code = static_cast<StableErrorCode>(c.index);
    EXPECT_EQ(stableErrorCodeText(code), QString::fromLatin1(c.text));
    EXPECT_EQ(stableErrorCodeFromText(QString::fromLatin1(c.text)), code);
}

INSTANTIATE_TEST_SUITE_P(All, StableErrorCodes,
                         ::testing::Values(CodeCase{0, "invalid_input"}, CodeCase{1, "file_too_large"},
                                           CodeCase{2, "code_expired"}, CodeCase{3, "code_consumed"},
                                           CodeCase{4, "code_locked"}, CodeCase{5, "authentication_failed"},
                                           CodeCase{6, "protocol_mismatch"}, CodeCase{7, "size_mismatch"},
                                           CodeCase{8, "source_hash_conflict"}, CodeCase{9, "integrity_failed"},
                                           CodeCase{10, "network_changed"}, CodeCase{11, "cancelled"},
                                           CodeCase{12, "not_ready"}, CodeCase{13, "disposed"}, CodeCase{14, "io"},
                                           CodeCase{15, "internal"}, CodeCase{16, "identity_unavailable"},
                                           CodeCase{17, "file_access_lost"},
                                           CodeCase{18, "destination_commit_unsupported"},
                                           CodeCase{19, "destination_commit_failed"}));

TEST(StableErrorCodes, NamedValuesSitAtTheirIndexAndOtherTextsAreNoCode)
{
    EXPECT_EQ(static_cast<int>(StableErrorCode::destinationCommitUnsupported), 18);
    EXPECT_EQ(static_cast<int>(StableErrorCode::fileAccessLost), 17);
    EXPECT_EQ(stableErrorCodeText(StableErrorCode::io), QStringLiteral("io"));
    for (const char *text : {"peer_cancelled", "folder_cleanup_failed", "", "IO", "invalidInput"})
        EXPECT_FALSE(stableErrorCodeFromText(QString::fromLatin1(text)).has_value()) << text;
}

TEST(PeerTransferStages, TerminalAndActiveSetsAndNames)
{
    struct Row {
        PeerTransferStage stage;
        const char *name;
        bool terminal;
        bool active;
    };
    const Row rows[] = {
        {PeerTransferStage::idle, "idle", false, false},
        {PeerTransferStage::selecting, "selecting", false, false},
        {PeerTransferStage::ready, "ready", false, false},
        {PeerTransferStage::connecting, "connecting", false, true},
        {PeerTransferStage::waiting, "waiting", false, true},
        {PeerTransferStage::transferring, "transferring", false, true},
        {PeerTransferStage::verifying, "verifying", false, true},
        {PeerTransferStage::committing, "committing", false, true},
        {PeerTransferStage::completed, "completed", true, false},
        {PeerTransferStage::failed, "failed", true, false},
        {PeerTransferStage::cancelled, "cancelled", true, false},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(isTerminalStage(row.stage), row.terminal) << row.name;
        EXPECT_EQ(isActiveStage(row.stage), row.active) << row.name;
        EXPECT_EQ(peerTransferStageName(row.stage), QString::fromLatin1(row.name));
        EXPECT_EQ(peerTransferStageFromName(QString::fromLatin1(row.name)), row.stage);
    }
    EXPECT_FALSE(peerTransferStageFromName(QStringLiteral("disposed")).has_value());
}

TEST(TransferFileRecord, CountsAndResumeCopy)
{
    TransferFile file{QStringLiteral("a.txt"), QStringLiteral("tok"), 5, QStringLiteral("text/plain"),
                      TransferSourceKind::file, {}, {}, std::nullopt, true};
    EXPECT_EQ(file.fileCount(), 1);
    EXPECT_EQ(file.directoryCount(), 0);

    const TransferFile resumed = file.copyWithResume(QStringLiteral("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(resumed.transferId, QStringLiteral("0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(resumed.resumeRequested) << "the flag is false unless requested, whatever the copied record said";
    EXPECT_EQ(resumed.sourceToken, QStringLiteral("tok"));
    EXPECT_TRUE(file.copyWithResume(QStringLiteral("x"), true).resumeRequested);

    TransferFile emptyFolder{QStringLiteral("dir"), QStringLiteral("t"), 0, std::nullopt, TransferSourceKind::folder,
                             {QStringLiteral("sub")}, {}, std::nullopt, false};
    EXPECT_EQ(emptyFolder.fileCount(), 0);
    EXPECT_EQ(emptyFolder.directoryCount(), 1);
}

TEST(NearbyPeerRecord, CopyWithTrustStatusChangesOnlyTheStatus)
{
    NearbyPeer peer{QStringLiteral("ab"), QStringLiteral("Desk"), QByteArray(32, '\x01'), PeerPlatform::linux,
                    PeerAvailability::busy, PeerTrustStatus::newDevice, QStringLiteral("10.0.0.2"), 4242,
                    QByteArray("r"), QByteArray("e")};
    const NearbyPeer known = peer.copyWithTrustStatus(PeerTrustStatus::known);
    EXPECT_EQ(known.trustStatus, PeerTrustStatus::known);
    EXPECT_EQ(known.deviceId, peer.deviceId);
    EXPECT_EQ(known.publicKey, peer.publicKey);
    EXPECT_EQ(known.endpointPort, 4242);
    EXPECT_EQ(known.engineData, peer.engineData);
    EXPECT_EQ(static_cast<int>(PeerPlatform::linux), 4);
    EXPECT_EQ(static_cast<int>(PeerAvailability::busy), 1);
}

TEST(PlatformOperationEnums, ChannelTextsInIndexOrder)
{
    const char *kinds[] = {"identityPublicKey", "identitySign", "openSource", "beginReceiveFolder",
                           "prepareReceive", "commitReceive", "cleanupReceive", "finishReceiveFolder",
                           "cleanupReceiveFolder", "completeReceiveFolder", "releaseSource", "releaseDestination"};
    for (int i = 0; i < kPlatformOperationKindCount; ++i) {
        EXPECT_EQ(platformOperationKindText(static_cast<PlatformOperationKindDto>(i)), QString::fromLatin1(kinds[i]));
        EXPECT_EQ(platformOperationKindFromText(QString::fromLatin1(kinds[i])), static_cast<PlatformOperationKindDto>(i));
    }
    const char *profiles[] = {"POSIX_ATOMIC_V1", "ANDROID_SAF_PROVIDER_V1", "WINDOWS_ATOMIC_REPLACE_V1"};
    for (int i = 0; i < kCommitProfileCount; ++i) {
        EXPECT_EQ(commitProfileText(static_cast<CommitProfileDto>(i)), QString::fromLatin1(profiles[i]));
        EXPECT_EQ(transferCommitProfileText(static_cast<TransferCommitProfile>(i)), QString::fromLatin1(profiles[i]));
    }
    const char *sources[] = {"ANDROID_KEYSTORE_ENCRYPTED_ED25519", "MACOS_KEYCHAIN_ED25519", "WINDOWS_DPAPI_ED25519",
                             "LINUX_KEYFILE_ED25519"};
    const char *handles[] = {"ANDROID_SAF_PFD", "MACOS_SECURITY_SCOPED_URL", "WINDOWS_PATH", "LINUX_PATH"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(identitySourceText(static_cast<IdentitySourceDto>(i)), QString::fromLatin1(sources[i]));
        EXPECT_EQ(identitySourceFromText(QString::fromLatin1(sources[i])), static_cast<IdentitySourceDto>(i));
        EXPECT_EQ(platformHandleTypeText(static_cast<PlatformHandleTypeDto>(i)), QString::fromLatin1(handles[i]));
        EXPECT_EQ(platformHandleTypeFromText(QString::fromLatin1(handles[i])), static_cast<PlatformHandleTypeDto>(i));
    }
    EXPECT_FALSE(commitProfileFromText(QStringLiteral("posixAtomicV1")).has_value());
}

TEST(PlatformOperationRecords, AnOperationBuiltByTheApplicationHasOnlyKindAndToken)
{
    const auto op = PlatformOperationDto::withToken(PlatformOperationKindDto::releaseSource, QStringLiteral("src-1"));
    EXPECT_EQ(op.kind, PlatformOperationKindDto::releaseSource);
    EXPECT_EQ(op.token, QStringLiteral("src-1"));
    EXPECT_TRUE(op.bytes.isEmpty());
    EXPECT_TRUE(op.directories.isEmpty());
    EXPECT_TRUE(op.sourceBlake3.isEmpty());
    EXPECT_TRUE(op.targetBlake3.isEmpty());
    EXPECT_FALSE(op.fileId || op.fileName || op.relativePath || op.sizeHigh || op.sizeLow || op.path
                 || op.commitToken || op.commitProfile || op.transferId || op.resumeRequested || op.preservePartial);
    PlatformOperationDto other = op;
    EXPECT_EQ(other, op);
    other.preservePartial = false;
    EXPECT_NE(other, op);
}

} // namespace
