// The receiving side of a transfer: the worker's own thread reads and opens the sender's frames
// into the receive queue; the writing thread writes, hashes, verifies and commits each file.
#include "transfer_worker.h"

#include "receive_destination.h"
#include "resume_record.h"
#include "transfer_files.h"
#include "transfer_messages.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace wend {

namespace {

std::string lastPiece(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder part of a path ("/" for an entry at the root); empty when the path names no folder.
std::string parentOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// How long the writing thread waits for the next message before it has what it wrote reach the drive.
constexpr std::chrono::milliseconds kIdleSettle{200};

// The receive folder a prepared file lies in: its own folder, or for a folder's member the one
// its staging folder lies in (above the member's folders and the staging folder itself).
std::string receiveFolderOf(const std::string &path, const std::string &relativePath)
{
    std::string folder = path;
    const auto levels = 1 + (relativePath.empty() ? 0 : 1 + std::count(relativePath.begin(), relativePath.end(), '/'));
    for (std::ptrdiff_t i = 0; i < levels; ++i) {
        const auto slash = folder.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return slash == 0 ? std::string("/") : std::string();
        folder.resize(slash);
    }
    return folder;
}

bool isSenderStream(MessageType type)
{
    return type == MessageType::fileBegin || type == MessageType::data || type == MessageType::fileEnd
        || type == MessageType::transferEnd;
}

} // namespace

// Where the writing thread stands: the next file expected and the one being written.
struct TransferWorker::Receiving {
    explicit Receiving(StageTimes &times) : file(times) {}
    std::uint32_t next = 0;
    std::string fileName;
    ReceivedFile file;
    bool ended = false;        // the file's end arrived and was verified; a single file is flushed later
    std::uint64_t counted = 0; // bytes of the file counted as this side's work (hashed, or on the drive)
    std::uint64_t shown = 0;   // bytes of the file counted as progress: those on the drive
};

void TransferWorker::runReceiver()
{
    _feed->stage(TransferStageDto::transferring);
    std::thread reporter([this] { reportOwnSteps(); });
    std::thread writer([this] { receiverWrite(); });
    readSenderMessages();
    stopAll();
    writer.join();
    reporter.join();
    finishReceiving();
}

// Queues the sender's stream for the writing thread until the sender fails, cancels or the link
// ends (or the writing thread stops the queue).
void TransferWorker::readSenderMessages()
{
    for (;;) {
        std::optional<Buffer> next = receiveFromPeer("sender");
        if (!next)
            return;
        try {
            if (typeOf(*next) == MessageType::working) {
                // A sender that reports its work takes reports too.
                takeWorkReport(*next);
                _peerReports = true;
                _buffers.give(std::move(*next));
                continue;
            }
            if (const MessageType type = typeOf(*next); isSenderStream(type)) {
                // The writing thread is woken for a batch of data, and at once for the rest.
                if (!_receiveQueue->push(std::move(*next), type != MessageType::data))
                    return;
                continue;
            }
            if (!takePeerEnding(*next))
                throw WireError(unexpectedMessage(next->front(), "the sender"));
        } catch (const WireError &e) {
            setOutcome(Outcome::failed(StableErrorCode::protocolMismatch, false, e.what()));
        }
        return;
    }
}

void TransferWorker::finishReceiving()
{
    const Outcome o = outcome();
    tellPeerAndClose(o);
    const std::optional<std::string> cleanupDetail = cleanUpReceived(o);
    if (!_hardAbort) {
        try {
            platform(operationOf(PlatformOperationKindDto::releaseDestination, _setup.destinationToken));
        } catch (const std::exception &e) {
            logLine(std::string("[Engine] 释放接收目录失败 error=") + e.what());
        }
    }
    finishSnapshot(cleanupDetail);
}

// After a failure or cancel: a retryable failure keeps what arrived so that a resumed offer can
// continue it; a finished folder is already in place and is only let go. Gives the detail of a
// cleanup that failed.
std::optional<std::string> TransferWorker::cleanUpReceived(const Outcome &o)
{
    if (o.kind == Outcome::Kind::completed || _hardAbort)
        return std::nullopt;
    const bool preserve = o.retryable || _folderFinished || _keepPartial;
    // What no resume can use goes with the records that would have resumed it.
    if (!preserve)
        removeRecords();
    try {
        if (_folderBegun) {
            PlatformOperationDto op = operationOf(PlatformOperationKindDto::cleanupReceiveFolder, _setup.destinationToken);
            op.preservePartial = preserve;
            op.transferId = _setup.offer.transferId;
            platform(op);
        } else if (_openCommitToken) {
            PlatformOperationDto op;
            op.kind = PlatformOperationKindDto::cleanupReceive;
            op.commitToken = *_openCommitToken;
            op.preservePartial = preserve;
            platform(op);
        }
    } catch (const std::exception &e) {
        return std::string("cleanup_failed: ") + e.what();
    }
    return std::nullopt;
}

void TransferWorker::receiverWrite()
{
    std::optional<Receiving> receiving;
    try {
        _digests.assign(_setup.offer.fileCount(), Digest{});
        if (_setup.offer.isFolder)
            beginReceiveFolder();
        Receiving &r = receiving.emplace(_stageTimes);
        // A flush blocks this thread for as long as the drive takes: it is a step of this side's
        // own work, which the reporter thread tells the sender about.
        r.file.watchDriveWaits({[this](bool begins) { begins ? ownStepBegins() : ownStepEnds(); }, _flushHold, &_stop});
        for (;;) {
            // Once the queue is drained the thread waits for a batch of data, a moment at most;
            // when nothing at all arrives in that moment (a slow link, a stalled source) what was
            // written reaches the drive meanwhile, and the progress says so.
            if (!_receiveQueue->waitReady(kIdleSettle) && r.file.isOpen()) {
                r.file.settle();
                noteOnDrive(r);
            }
            auto m = _receiveQueue->pop();
            if (!m || !receiveMessage(r, *m))
                break;
            _buffers.give(std::move(*m));
        }
    } catch (...) {
        failWith(std::current_exception(), "sender");
    }
    // Cut off where a record stands for the file's attribute: what arrived reaches the drive and
    // the record vouches for it, so that a resume need not ask for it again.
    if (receiving && receiving->file.isOpen() && receiving->file.recorded() && !_hardAbort) {
        const Outcome o = outcome();
        if (o.kind == Outcome::Kind::none || (o.kind == Outcome::Kind::failed && o.retryable)) {
            try {
                receiving->file.settle();
            } catch (const std::exception &) {
                // the record keeps vouching for what reached the drive before
            }
        }
    }
}

// One message of the sender's stream; false once the transfer is complete.
bool TransferWorker::receiveMessage(Receiving &r, Buffer &m)
{
    switch (typeOf(m)) {
    case MessageType::fileBegin:
        beginFile(r, m);
        return true;
    case MessageType::data:
        receiveData(r, m);
        return true;
    case MessageType::fileEnd:
        endFile(r, m);
        return true;
    case MessageType::transferEnd:
        endTransfer(r, m);
        return false;
    default:
        throw TransferFailure(StableErrorCode::protocolMismatch, false, unexpectedMessage(m.front(), "the sender"));
    }
}

void TransferWorker::noteCommit(const PlatformOperationResultDto &answer)
{
    _feed->update(
        [&](TransferSnapshotDto &s) {
            if (answer.commitProfile)
                s.commitProfile = answer.commitProfile;
            if (answer.platformHandleType)
                s.platformHandleType = answer.platformHandleType;
        },
        false);
}

// The name the host committed the file or folder under (the last part of the path it answered
// with; it differs from the offered name when an existing entry kept its place), carried in the
// snapshot's first text, and the folder it lies in, carried in the second.
void TransferWorker::noteCommittedName(const PlatformOperationResultDto &answer)
{
    if (!answer.path || answer.path->empty())
        return;
    _feed->update(
        [&path = *answer.path](TransferSnapshotDto &s) {
            s.firstText = lastPiece(path);
            s.secondText = parentOf(path);
        },
        false);
}

void TransferWorker::beginReceiveFolder()
{
    const OfferDescription &offer = _setup.offer;
    PlatformOperationDto op = operationOf(PlatformOperationKindDto::beginReceiveFolder, _setup.destinationToken);
    op.commitProfile = _setup.commitProfile;
    op.transferId = offer.transferId;
    op.resumeRequested = _setup.resume;
    op.fileName = offer.fileName;
    op.directories = offer.directories;
    setSize(op, offer.sizeBytes);
    noteCommit(platform(op));
    _folderBegun = true;
}

// The host prepares the file; when resuming, the sender learns how much of it is already here.
void TransferWorker::beginFile(Receiving &r, const Buffer &m)
{
    const OfferDescription &offer = _setup.offer;
    const std::uint32_t index = decodeFileBegin(m);
    if (index != r.next || r.file.isOpen() || r.ended || index >= offer.fileCount())
        throw TransferFailure(StableErrorCode::protocolMismatch, false, outOfOrder("the sender announced files out of order"));
    const std::string relativePath = offer.pathOf(index);
    r.fileName = offer.isFolder ? lastPiece(relativePath) : offer.fileName;
    PlatformOperationDto op = operationOf(PlatformOperationKindDto::prepareReceive, _setup.destinationToken);
    op.commitProfile = _setup.commitProfile;
    op.resumeRequested = _setup.resume;
    op.fileId = fileIdFor(offer.transferId, relativePath);
    op.fileName = r.fileName;
    if (offer.isFolder)
        op.relativePath = relativePath;
    op.transferId = offer.transferId;
    setSize(op, offer.sizeOf(index));
    const PlatformOperationResultDto prepared = platform(op);
    noteCommit(prepared);
    if (!prepared.path || !prepared.commitToken)
        throw TransferFailure(StableErrorCode::fileAccessLost, false, "the host gave no place to receive into");
    _openCommitToken = prepared.commitToken;
    // Before the first byte: what the receive folder's file system cannot hold (a file too large
    // for it, a name it refuses, two names it does not tell apart) ends the transfer now, with
    // the item named, instead of after everything arrived.
    if (index == 0) {
        const auto slash = prepared.path->rfind('/');
        const std::string folder = slash == std::string::npos ? std::string(".") : prepared.path->substr(0, slash);
        if (const auto refusal = checkOfferFits(offer, folder, lastPiece(*prepared.path)))
            throw TransferFailure(refusal->code, false, refusal->message);
    }
    r.counted = r.shown = 0;
    ReceivedFile::Target target;
    target.path = *prepared.path;
    target.fileId = *op.fileId;
    target.recordPath = resumeRecordPath(target.path, target.fileId);
    target.receiveFolder = receiveFolderOf(target.path, offer.isFolder ? relativePath : std::string());
    _recordPaths.push_back(target.recordPath);
    const auto hashStart = std::chrono::steady_clock::now();
    // Hashing a large held part takes time the sender spends waiting: it hears how far it is.
    const std::uint64_t held = r.file.open(target, _setup.resume, _setup.peerDeviceId, offer.sizeOf(index),
                                           [&](std::uint64_t hashed) { countWork(r, hashed); });
    const auto hashing = std::chrono::steady_clock::now() - hashStart;
    // Room for what is still to come of this file, and before the first one for the whole
    // transfer, so that a transfer that cannot fit fails before it writes anything.
    // Each file takes whole clusters or blocks, and each folder one, which on a drive with large
    // clusters is far more than the bytes.
    std::vector<std::uint64_t> sizes{offer.sizeOf(index)};
    std::uint64_t folders = 0;
    if (index == 0 && !_setup.resume) {
        for (std::uint32_t i = 1; i < offer.fileCount(); ++i)
            sizes.push_back(offer.sizeOf(i));
        if (offer.isFolder)
            folders = offer.directories.size() + 1;
    }
    if (const auto refusal = checkFreeSpace(*prepared.path, held, sizes, folders))
        throw ReceiveFolderFull(refusal->message);
    _feed->update([name = offer.isFolder ? relativePath : offer.fileName](TransferSnapshotDto &s) { s.currentFile = name; },
                  false);
    if (_setup.resume) {
        sendToPeer(encodeResumePoint({index, held, r.file.digest()}));
        _stream->creditResume(held, hashing);
    }
    noteOnDrive(r);
}

// Removes the records beside the partial files of this transfer (the record of the file being
// received too, which is no more than a flush behind: only a resume reads it).
void TransferWorker::removeRecords()
{
    for (const std::string &path : _recordPaths) {
        if (!removeResumeRecord(path))
            logLine(std::string("[Engine] 续传记录无法删除 error=") + std::strerror(errno));
    }
    _recordPaths.clear();
}

// Counts `done` bytes of the current file as this side's work, once each, and tells the peer.
void TransferWorker::countWork(Receiving &r, std::uint64_t done)
{
    if (done > r.counted) {
        _ownWork.bytes += done - r.counted;
        r.counted = done;
    }
    reportWork(false);
}

// The progress shown is what is on the drive, not what was written to memory.
void TransferWorker::noteOnDrive(Receiving &r)
{
    const std::uint64_t onDrive = r.file.onDrive();
    if (onDrive > r.shown) {
        _feed->addProgress(onDrive - r.shown);
        r.shown = onDrive;
    }
    countWork(r, onDrive);
}

// Flushes the rest of the file and closes it.
void TransferWorker::closeFile(Receiving &r)
{
    r.file.close();
    noteOnDrive(r);
    r.ended = false;
}

void TransferWorker::receiveData(Receiving &r, Buffer &m)
{
    const std::size_t n = m.size() - 1;
    if (!r.file.isOpen() || r.ended)
        throw TransferFailure(StableErrorCode::protocolMismatch, false, outOfOrder("data arrived outside a file"));
    if (r.file.size() + n > _setup.offer.sizeOf(r.next))
        throw TransferFailure(StableErrorCode::sizeMismatch, false, "the sender sent more bytes than it offered");
    r.file.append(m.data() + 1, n);
    _pipedBytes += n;
    noteOnDrive(r);
}

// Verifies the file against the sender's digest and commits it.
void TransferWorker::endFile(Receiving &r, const Buffer &m)
{
    const OfferDescription &offer = _setup.offer;
    const FileEndMessage end = decodeFileEnd(m);
    if (end.index != r.next || !r.file.isOpen())
        throw TransferFailure(StableErrorCode::protocolMismatch, false, outOfOrder("the sender ended a file it had not begun"));
    if (r.file.size() != offer.sizeOf(end.index))
        throw TransferFailure(StableErrorCode::sizeMismatch, false, "the file ended before its offered size");
    const Digest mine = r.file.digest();
    if (!offer.isFolder) {
        _feed->update(
            [&](TransferSnapshotDto &s) {
                s.stage = TransferStageDto::verifying;
                s.sourceBlake3 = hexOf(end.digest);
                s.targetBlake3 = hexOf(mine);
            },
            true);
    }
    if (mine != end.digest)
        throw TransferFailure(StableErrorCode::integrityFailed, false, "the received file does not match the sender's digest");
    _digests[end.index] = mine;
    r.ended = true;
    ++r.next;
    // A folder's member goes into the staging folder now, flushed once: by the host's commit,
    // before its rename. A single file stays open under its temporary name until the transfer's
    // own digest has been checked too, and the last of it reaches the drive while both sides say
    // it is being saved.
    if (offer.isFolder) {
        r.file.closeForHost();
        r.ended = false;
        try {
            commitFile(r.fileName, end.index);
        } catch (...) {
            r.file.hostFlushFailed();
            throw;
        }
        r.file.flushedByHost();
        noteOnDrive(r);
    }
    _feed->update([](TransferSnapshotDto &s) { ++s.completedFiles; }, false);
}

// The host flushes the verified file and puts it in its place.
void TransferWorker::commitFile(const std::string &fileName, std::uint32_t index)
{
    const OfferDescription &offer = _setup.offer;
    refuseCommitOnceStopped();
    const Digest &digest = _digests[index];
    PlatformOperationDto op = operationOf(PlatformOperationKindDto::commitReceive, _setup.destinationToken);
    op.commitProfile = _setup.commitProfile;
    op.commitToken = *_openCommitToken;
    op.fileName = fileName;
    if (offer.isFolder)
        op.relativePath = offer.pathOf(index);
    op.transferId = offer.transferId;
    op.fileId = fileIdFor(offer.transferId, offer.pathOf(index));
    op.sourceBlake3.assign(digest.begin(), digest.end());
    op.targetBlake3.assign(digest.begin(), digest.end());
    setSize(op, offer.sizeOf(index));
    {
        StageTimer committing(&_stageTimes, StageTimes::commit);
        const PlatformOperationResultDto answer = committed(op);
        noteCommit(answer);
        if (!offer.isFolder)
            noteCommittedName(answer);
    }
    _openCommitToken.reset();
    ++_ownWork.files;
    reportWork(false);
}

// A transfer that ended while this side waited for its drive (its sender gave up during a long
// flush, or it was cancelled) commits nothing more: what arrived stays where a resume finds it.
void TransferWorker::refuseCommitOnceStopped()
{
    if (stopping())
        throw LinkClosed("the transfer ended before what arrived was committed");
}

// A commit asked of the host. What was verified is never deleted because its last step failed
// (a receive folder made read-only, a name taken meanwhile): it stays where it is, and the
// failure says why. On a slow drive the host's answer can take longer than the progress window
// (a member's last flush, a rename and a flush of the folder through a FUSE daemon): it is a step
// of this side's own work, as the engine's own flushes are, which the sender hears of once it
// has lasted a quarter of the window. The wait is bounded by the host's answer deadline here and
// by the sender's budget for such reports there.
PlatformOperationResultDto TransferWorker::committed(const PlatformOperationDto &op)
{
    try {
        const OwnStep step(*this);
        return platform(op);
    } catch (const TransferFailure &) {
        _keepPartial = true;
        throw;
    }
}

// Verifies the whole transfer, commits a folder and answers done.
void TransferWorker::endTransfer(Receiving &r, const Buffer &m)
{
    const OfferDescription &offer = _setup.offer;
    const Digest theirs = decodeDigestMessage(m);
    if (r.next != offer.fileCount() || (r.file.isOpen() && !r.ended))
        throw TransferFailure(StableErrorCode::protocolMismatch, false, outOfOrder("the transfer ended before every file arrived"));
    _ownDigest = offer.isFolder ? folderDigest(offer.files, _digests) : _digests[0];
    _feed->update(
        [&](TransferSnapshotDto &s) {
            if (offer.isFolder)
                s.stage = TransferStageDto::verifying;
            s.sourceBlake3 = hexOf(theirs);
            s.targetBlake3 = hexOf(_ownDigest);
        },
        offer.isFolder);
    if (_ownDigest != theirs)
        throw TransferFailure(StableErrorCode::integrityFailed, false,
                              offer.isFolder ? "the received folder does not match the sender's digest"
                                             : "the received file does not match the sender's transfer digest");
    if (!offer.isFolder) {
        _feed->stage(TransferStageDto::committing);
        sendToPeer(encodeBare(MessageType::committing));
        closeFile(r);
        commitFile(r.fileName, 0);
        removeRecords();
    } else {
        _feed->stage(TransferStageDto::committing);
        sendToPeer(encodeBare(MessageType::committing));
        // Records lie beside the members in the staging folder, which becomes the received folder.
        removeRecords();
        refuseCommitOnceStopped();
        PlatformOperationDto finish = operationOf(PlatformOperationKindDto::finishReceiveFolder, _setup.destinationToken);
        finish.commitProfile = _setup.commitProfile;
        finish.transferId = offer.transferId;
        const PlatformOperationResultDto answer = committed(finish);
        noteCommit(answer);
        noteCommittedName(answer);
        _folderFinished = true;
        platform(operationOf(PlatformOperationKindDto::completeReceiveFolder, _setup.destinationToken));
        _folderBegun = false;
    }
    // Completed before the answer goes out: the sender closes the link once it has it.
    setOutcome(Outcome::completed());
    try {
        sendToPeer(encodeDigestMessage(MessageType::done, _ownDigest));
    } catch (const std::exception &) {
        // committed and verified here; the sender reports the lost link
    }
    stopAll();
}

} // namespace wend
