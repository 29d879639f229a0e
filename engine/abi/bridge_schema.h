/* The bridge schema: every enumeration, record, call and stream that crosses between the
 * application and the transfer engine, in wire order. Both sides expand these lists into their
 * own types and codecs, and the build derives the content hash from this file and the C
 * boundary header, so a library built from another schema is refused at load time.
 *
 * Kinds: Bool, U16, U32, I32, U64, Text, Bytes, TextList, Opt<K>, List<K>, an enumeration or a
 * record by name, Callback (the opaque handle of a platform-operation call-back, 8 bytes), Sink
 * (the decimal text of a stream's port) and Unit (no result). Each side maps the kinds to its
 * own C++ types before expanding.
 *
 * X-macro forms: enumerations X(value); records and arguments X(Kind, field);
 * calls X(id, name, ResultKind); streams X(id, name, ItemKind).
 */
#ifndef WEND_BRIDGE_SCHEMA_H
#define WEND_BRIDGE_SCHEMA_H

/* ---- enumerations, in index order ---- */

#define WEND_ENUM_StableErrorCode(X) \
    X(invalidInput) X(fileTooLarge) X(codeExpired) X(codeConsumed) X(codeLocked) \
    X(authenticationFailed) X(protocolMismatch) X(sizeMismatch) X(sourceHashConflict) \
    X(integrityFailed) X(networkChanged) X(cancelled) X(notReady) X(disposed) X(io) X(internal) \
    X(identityUnavailable) X(fileAccessLost) X(destinationCommitUnsupported) X(destinationCommitFailed)

#define WEND_ENUM_PlatformOperationKindDto(X) \
    X(identityPublicKey) X(identitySign) X(openSource) X(beginReceiveFolder) X(prepareReceive) \
    X(commitReceive) X(cleanupReceive) X(finishReceiveFolder) X(cleanupReceiveFolder) \
    X(completeReceiveFolder) X(releaseSource) X(releaseDestination)

#define WEND_ENUM_CommitProfileDto(X) X(posixAtomicV1) X(androidSafProviderV1) X(windowsAtomicReplaceV1)

#define WEND_ENUM_IdentitySourceDto(X) \
    X(androidKeystoreEncryptedEd25519) X(macosKeychainEd25519) X(windowsDpapiEd25519) X(linuxKeyfileEd25519)

#define WEND_ENUM_PlatformHandleTypeDto(X) X(androidSafPfd) X(macosSecurityScopedUrl) X(windowsPath) X(linuxPath)

#define WEND_ENUM_TransferStageDto(X) \
    X(idle) X(ready) X(connecting) X(waiting) X(transferring) X(verifying) X(committing) X(completed) \
    X(failed) X(cancelled) X(disposed)

#define WEND_ENUM_PeerPlatformDto(X) X(android) X(ios) X(macos) X(windows) X(linux)

#define WEND_ENUM_PeerAvailabilityDto(X) X(ready) X(busy)

/* Enumerations defined by the schema alone (the others also exist in the application's domain). */
#define WEND_SCHEMA_OWN_ENUMS(X) X(TransferStageDto) X(PeerPlatformDto) X(PeerAvailabilityDto)
#define WEND_SCHEMA_SHARED_ENUMS(X) \
    X(StableErrorCode) X(PlatformOperationKindDto) X(CommitProfileDto) X(IdentitySourceDto) X(PlatformHandleTypeDto)

/* ---- records, fields in wire order ---- */

#define WEND_RECORD_NearbyPeerDto(X) \
    X(Text, deviceId) X(Text, displayName) X(Bytes, publicKey) X(PeerPlatformDto, platform) \
    X(PeerAvailabilityDto, availability) X(Text, endpointHost) X(U16, endpointPort) X(Bytes, revision) \
    X(Bytes, engineData)

#define WEND_RECORD_IncomingTransferOfferDto(X) \
    X(Text, offerId) X(Opt<Text>, transferId) X(Opt<Bool>, resumeRequested) X(NearbyPeerDto, peer) \
    X(Text, fileName) X(U64, sizeBytes) X(Opt<Text>, mediaType) X(Bool, isFolder) X(U32, fileCount) \
    X(U32, directoryCount) X(U64, expiresAtMs)

#define WEND_RECORD_IncomingQuickTextDto(X) X(Text, requestId) X(NearbyPeerDto, peer) X(Text, text) X(U64, timeMs)

#define WEND_RECORD_TransferCapabilityDto(X) \
    X(Text, firstText) X(Text, secondText) X(U16, numberValue) X(Text, thirdText) X(U64, timeMs)

#define WEND_RECORD_TransferApiError(X) X(StableErrorCode, code) X(Bool, retryable) X(Bool, tokenConsumed) X(Text, message)

#define WEND_RECORD_TransferFailureDto(X) X(StableErrorCode, code) X(Bool, retryable) X(Opt<Text>, detail)

#define WEND_RECORD_QuicStatsDto(X) \
    X(U64, value1) X(U64, value2) X(U64, value3) X(U64, value4) X(U64, value5) X(U64, value6) X(U64, value7) \
    X(U64, value8) X(Text, text)

#define WEND_RECORD_TransferSnapshotDto(X) \
    X(TransferStageDto, stage) X(U64, transferredBytes) X(U64, totalBytes) X(Opt<Text>, currentFile) \
    X(U32, completedFiles) X(U32, totalFiles) X(Opt<Text>, sourceBlake3) X(Opt<Text>, targetBlake3) \
    X(Opt<TransferFailureDto>, failure) X(Opt<QuicStatsDto>, firstQuicStats) X(Opt<QuicStatsDto>, secondQuicStats) \
    X(Opt<CommitProfileDto>, commitProfile) X(Opt<IdentitySourceDto>, identitySource) \
    X(Opt<PlatformHandleTypeDto>, platformHandleType) X(Opt<Text>, firstText) X(Opt<Text>, secondText) \
    X(Opt<Text>, thirdText) X(Bool, firstFlag) X(Bool, secondFlag) X(Bool, thirdFlag) X(Opt<Text>, detail)

#define WEND_RECORD_TransferFolderFileDto(X) \
    X(Text, relativePath) X(U64, sizeBytes) X(U64, modifiedUnixMs) X(Text, mediaType)

#define WEND_RECORD_TransferFolderDto(X) X(Text, name) X(TextList, directories) X(List<TransferFolderFileDto>, files)

/* The platform operation crosses as a list of 17 values (one per field, in this order); its
 * result crosses as bytes. */
#define WEND_RECORD_PlatformOperationDto(X) \
    X(PlatformOperationKindDto, kind) X(Opt<Text>, token) X(Bytes, bytes) X(Opt<Text>, fileId) \
    X(Opt<Text>, fileName) X(Opt<Text>, relativePath) X(TextList, directories) X(Opt<U32>, sizeHigh) \
    X(Opt<U32>, sizeLow) X(Opt<Text>, path) X(Opt<Text>, commitToken) X(Opt<CommitProfileDto>, commitProfile) \
    X(Bytes, sourceBlake3) X(Bytes, targetBlake3) X(Opt<Text>, transferId) X(Opt<Bool>, resumeRequested) \
    X(Opt<Bool>, preservePartial)

#define WEND_RECORD_PlatformOperationResultDto(X) \
    X(Opt<StableErrorCode>, errorCode) X(Bool, retryable) X(Opt<Text>, message) X(Bytes, bytes) X(Opt<Text>, path) \
    X(Opt<I32>, fileDescriptor) X(Opt<Text>, commitToken) X(Opt<CommitProfileDto>, commitProfile) \
    X(Opt<Text>, providerAuthority) X(Opt<IdentitySourceDto>, identitySource) \
    X(Opt<PlatformHandleTypeDto>, platformHandleType) X(Bool, tempWriteSucceeded) X(Bool, tempFsyncSucceeded) \
    X(Bool, providerCommitSucceeded) X(Opt<Text>, cleanupResult)

/* Records in dependency order: a record appears after every record it holds. */
#define WEND_SCHEMA_ENGINE_RECORDS(X) \
    X(NearbyPeerDto) X(IncomingTransferOfferDto) X(IncomingQuickTextDto) X(TransferCapabilityDto) \
    X(TransferApiError) X(TransferFailureDto) X(QuicStatsDto) X(TransferSnapshotDto) X(TransferFolderFileDto) \
    X(TransferFolderDto)
#define WEND_SCHEMA_CALLBACK_RECORDS(X) X(PlatformOperationDto) X(PlatformOperationResultDto)

/* ---- calls: arguments in wire order ---- */

#define WEND_ARGS_acceptOffer(X) \
    X(U64, presenceEngine) X(Text, offerId) X(Text, destinationToken) X(CommitProfileDto, commitProfile) \
    X(Callback, callback)
#define WEND_ARGS_cancel(X) X(U64, sessionEngine)
#define WEND_ARGS_cancelOutgoingOffer(X) X(U64, presenceEngine)
#define WEND_ARGS_createPresenceEngine(X) X(U64, sessionEngine)
#define WEND_ARGS_createTransferSessionEngine(X)
#define WEND_ARGS_dispose(X) X(U64, sessionEngine)
#define WEND_ARGS_disposePresence(X) X(U64, presenceEngine)
#define WEND_ARGS_rejectOffer(X) X(U64, presenceEngine) X(Text, offerId)
#define WEND_ARGS_sendOffer(X) \
    X(U64, presenceEngine) X(NearbyPeerDto, peer) X(Opt<Text>, transferId) X(Opt<Bool>, resumeRequested) \
    X(Text, sourceToken) X(Text, fileName) X(U64, sizeBytes) X(Opt<Text>, mediaType) X(Opt<TransferFolderDto>, folder)
#define WEND_ARGS_sendQuickText(X) X(U64, presenceEngine) X(NearbyPeerDto, peer) X(Text, text)
#define WEND_ARGS_setReceiveEnabled(X) X(U64, presenceEngine) X(Bool, enabled)
#define WEND_ARGS_setTrustedDevices(X) X(U64, presenceEngine) X(TextList, deviceIds)
#define WEND_ARGS_startBrowsing(X) X(U64, presenceEngine)
#define WEND_ARGS_startPresence(X) \
    X(U64, presenceEngine) X(Text, deviceName) X(PeerPlatformDto, platform) X(Bool, receiveEnabled) \
    X(Opt<Text>, interfaceName) X(Opt<U32>, interfaceIndex) X(Callback, callback)
#define WEND_ARGS_stopBrowsing(X) X(U64, presenceEngine)
#define WEND_ARGS_verifyDeviceIdentity(X) X(Bytes, publicKey) X(Text, deviceId)
#define WEND_ARGS_watchIncomingOffers(X) X(U64, presenceEngine) X(Sink, sink)
#define WEND_ARGS_watchIncomingQuickTexts(X) X(U64, presenceEngine) X(Sink, sink)
#define WEND_ARGS_watchNearbyPeers(X) X(U64, presenceEngine) X(Sink, sink)
#define WEND_ARGS_watchSnapshots(X) X(U64, sessionEngine) X(Sink, sink)

#define WEND_SCHEMA_CALLS(X) \
    X(1, acceptOffer, TransferCapabilityDto) X(2, cancel, Unit) X(3, cancelOutgoingOffer, Unit) \
    X(4, createPresenceEngine, U64) X(5, createTransferSessionEngine, U64) X(7, dispose, Unit) \
    X(8, disposePresence, Unit) X(11, rejectOffer, Unit) X(14, sendOffer, TransferCapabilityDto) \
    X(15, sendQuickText, Unit) X(16, setReceiveEnabled, Unit) X(17, startBrowsing, Unit) \
    X(18, startPresence, Unit) X(19, setTrustedDevices, Unit) X(20, stopBrowsing, Unit) \
    X(21, verifyDeviceIdentity, Bool)

#define WEND_SCHEMA_STREAMS(X) \
    X(22, watchIncomingOffers, List<IncomingTransferOfferDto>) X(23, watchIncomingQuickTexts, IncomingQuickTextDto) \
    X(24, watchNearbyPeers, List<NearbyPeerDto>) X(25, watchSnapshots, TransferSnapshotDto)

#endif
