// The sending side of a transfer: one thread reads and hashes the source into the send queue,
// one seals and writes what is queued, and the worker's own thread reads the receiver's answers.
#include "transfer_worker.h"

#include "transfer_files.h"
#include "transfer_messages.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

namespace wend {

void TransferWorker::runSender()
{
    // The receiver accepted: the stage leaves the wait for its answer and stays here until the
    // first file's source is open.
    _feed->stage(TransferStageDto::waiting);
    std::thread reader([this] { senderRead(); });
    std::thread writer([this] { senderWrite(); });
    readReceiverAnswers();
    stopAll();
    reader.join();
    writer.join();
    finishSending();
}

// Until the receiver is done, fails, cancels or the link ends.
void TransferWorker::readReceiverAnswers()
{
    for (;;) {
        std::optional<Buffer> next = receiveFromPeer("receiver");
        if (!next)
            return;
        const Buffer &m = *next;
        try {
            switch (typeOf(m)) {
            case MessageType::resumePoint: {
                // Only a resume asks for points, one for each file begin, in turn.
                const ResumePointMessage point = decodeResumePoint(m);
                if (!_setup.resume)
                    throw WireError(outOfOrder("a resume point arrived for a transfer that does not resume"));
                if (!_resumePoints->put(point.index, {point.held, point.digest}))
                    throw WireError(outOfOrder("a resume point arrived for a file that was not begun, or twice"));
                continue;
            }
            case MessageType::committing:
                _feed->stage(TransferStageDto::committing);
                continue;
            case MessageType::working:
                if (!_setup.peerReportsWork)
                    throw WireError(outOfOrder("a work report arrived from a receiver that did not offer them"));
                takeWorkReport(m);
                continue;
            case MessageType::done:
                _peerDigest = decodeDigestMessage(m);
                setOutcome(Outcome::completed());
                return;
            default:
                if (takePeerEnding(m))
                    return;
                throw WireError(unexpectedMessage(m.front(), "the receiver"));
            }
        } catch (const WireError &e) {
            setOutcome(Outcome::failed(StableErrorCode::protocolMismatch, false, e.what()));
            return;
        }
    }
}

void TransferWorker::noteAcknowledged()
{
    const std::uint64_t acknowledged = _stream->bytesAcknowledged();
    std::optional<WrittenMark> last;
    while (!_writtenMarks.empty() && _writtenMarks.front().frameEnd <= acknowledged) {
        last = _writtenMarks.front();
        _writtenMarks.pop_front();
    }
    if (!last)
        return;
    _acknowledgedData = last->data;
    if (last->files != _acknowledgedFiles.exchange(last->files))
        _feed->update([files = last->files](TransferSnapshotDto &s) { s.completedFiles = files; }, false);
}

void TransferWorker::finishSending()
{
    Outcome o = outcome();
    if (o.kind == Outcome::Kind::completed && (!_peerDigest || *_peerDigest != _ownDigest)) {
        std::lock_guard lock(_mutex);
        _outcome = Outcome::failed(StableErrorCode::integrityFailed, false, "the receiver's digest differs from the sender's");
        o = _outcome;
    }
    if (_peerDigest)
        _feed->update([d = hexOf(*_peerDigest)](TransferSnapshotDto &s) { s.targetBlake3 = d; }, false);
    if (o.kind == Outcome::Kind::completed) {
        _feed->update([n = _setup.offer.fileCount()](TransferSnapshotDto &s) { s.completedFiles = n; }, false);
    } else {
        // Not delivered: the progress it ends with is what the receiving device acknowledged,
        // not what was written towards it.
        const std::uint64_t confirmed = _heldCredit + _acknowledgedData;
        _feed->update([confirmed, files = _acknowledgedFiles.load()](TransferSnapshotDto &s) {
            s.transferredBytes = std::min<std::uint64_t>(s.transferredBytes, confirmed);
            s.completedFiles = std::min<std::uint32_t>(s.completedFiles, files);
        }, false);
    }
    tellPeerAndClose(o);
    if (!_hardAbort) {
        try {
            platform(operationOf(PlatformOperationKindDto::releaseSource, _setup.sourceToken));
        } catch (const std::exception &e) {
            logLine(std::string("[Engine] 释放发送源失败 error=") + e.what());
        }
    }
    finishSnapshot(std::nullopt);
}

bool TransferWorker::queue(Outgoing item)
{
    return _sendQueue->push(std::move(item));
}

void TransferWorker::senderRead()
{
    const OfferDescription &offer = _setup.offer;
    try {
        const std::uint32_t count = offer.fileCount();
        _digests.assign(count, Digest{});
        // The first report, before any file, tells a receiver that takes them that this side
        // does too.
        reportWork(true);
        if (count == 0)
            _feed->stage(TransferStageDto::transferring); // an empty folder has no source to open
        for (std::uint32_t i = 0; i < count; ++i) {
            if (stopping() || !sendFile(i))
                return;
        }
        _ownDigest = offer.isFolder ? folderDigest(offer.files, _digests) : _digests[0];
        _feed->update([d = hexOf(_ownDigest)](TransferSnapshotDto &s) { s.sourceBlake3 = d; }, false);
        Outgoing last{encodeDigestMessage(MessageType::transferEnd, _ownDigest)};
        last.transferEnd = true;
        if (queue(std::move(last)))
            _sendQueue->finish();
    } catch (...) {
        failWith(std::current_exception(), "receiver");
    }
}

// File begin, the data from the receiver's resume point on, and file end; false once stopped.
bool TransferWorker::sendFile(std::uint32_t index)
{
    const OfferDescription &offer = _setup.offer;
    const std::string relativePath = offer.pathOf(index);
    const std::uint64_t size = offer.sizeOf(index);
    _feed->update([name = offer.isFolder ? relativePath : offer.fileName](TransferSnapshotDto &s) { s.currentFile = name; },
                  false);
    if (_setup.resume)
        _resumePoints->expect(index);
    if (!queue(Outgoing{encodeFileBegin(index)}))
        return false;
    Descriptor fd = openSource(relativePath);
    if (index == 0)
        _feed->stage(TransferStageDto::transferring);
    Blake3 hasher;
    std::uint64_t start = 0;
    if (_setup.resume) {
        const std::optional<std::uint64_t> held = skipHeld(index, fd.get(), hasher);
        if (!held)
            return false;
        start = *held;
    }
    struct stat info {};
    const bool regular = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode);
    if (!(regular && start < size ? sendMapped(fd.get(), start, size, hasher) : sendRead(fd.get(), start, size, hasher)))
        return false;
    if (regular) {
        std::uint8_t extra = 0;
        if (::lseek(fd.get(), static_cast<off_t>(size), SEEK_SET) < 0 || readUpTo(fd.get(), &extra, 1) != 0)
            throw TransferFailure(StableErrorCode::sizeMismatch, false, "the source file became longer while it was read");
    }
    _digests[index] = hasher.finish();
    Outgoing end{encodeFileEnd({index, _digests[index]})};
    end.fileEnd = true;
    // Counted as complete once the receiving device has acknowledged the file's end.
    return queue(std::move(end));
}

bool TransferWorker::sendRead(int fd, std::uint64_t start, std::uint64_t size, Blake3 &hasher)
{
    for (std::uint64_t remaining = size - start; remaining > 0;) {
        if (stopping())
            return false;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kDataChunk));
        Outgoing out{dataMessage(_buffers.take(), n), n};
        {
            StageTimer reading(&_stageTimes, StageTimes::read);
            if (readUpTo(fd, out.message.data() + 1, n, &_stop) < n) {
                if (stopping())
                    return false;
                throw TransferFailure(StableErrorCode::sizeMismatch, false, "the source file became shorter while it was read");
            }
        }
        {
            StageTimer hashing(&_stageTimes, StageTimes::hash);
            hasher.update(out.message.data() + 1, n);
        }
        if (!queue(std::move(out)))
            return false;
        remaining -= n;
    }
    return true;
}

namespace {

// A regular source is mapped this much at a time; the messages of a window hold it mapped until
// they are sent.
constexpr std::size_t kMapWindow = 8 * 1024 * 1024;

struct HashPiece {
    Blake3 *hasher;
    const std::uint8_t *data;
    std::size_t size;
};

void hashPiece(void *context)
{
    auto *p = static_cast<HashPiece *>(context);
    p->hasher->update(p->data, p->size);
}

} // namespace

// Each message's data is hashed straight from the map here and sealed straight from it on the
// sending thread: the data is never copied out of the page cache. A page the file lost meanwhile
// (it became shorter) fails the file on either thread.
bool TransferWorker::sendMapped(int fd, std::uint64_t start, std::uint64_t size, Blake3 &hasher)
{
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::shared_ptr<const MappedWindow> window;
    std::uint64_t windowStart = 0;
    for (std::uint64_t at = start; at < size;) {
        if (stopping())
            return false;
        if (!window || at >= windowStart + window->size()) {
            windowStart = at - at % page;
            {
                StageTimer reading(&_stageTimes, StageTimes::read);
                window = MappedWindow::map(fd, windowStart, static_cast<std::size_t>(std::min<std::uint64_t>(kMapWindow, size - windowStart)));
            }
            if (!window) {
                // A file system that maps no files: read what is left.
                if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0)
                    throw TransferFailure(StableErrorCode::io, true, errnoText("reading the source failed"));
                return sendRead(fd, at, size, hasher);
            }
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({size - at, kSealedPiece, windowStart + window->size() - at}));
        Outgoing out{dataMessage(Buffer(), 0), n};
        out.window = window;
        out.mapped = window->data() + (at - windowStart);
        {
            StageTimer hashing(&_stageTimes, StageTimes::hash);
            HashPiece piece{&hasher, out.mapped, n};
            if (!readsMapped(hashPiece, &piece)) {
                struct stat info {};
                if (::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) < at + n)
                    throw TransferFailure(StableErrorCode::sizeMismatch, false, "the source file became shorter while it was read");
                throw TransferFailure(StableErrorCode::io, true, "reading the source failed");
            }
        }
        if (!queue(std::move(out)))
            return false;
        at += n;
    }
    return true;
}

Descriptor TransferWorker::openSource(const std::string &relativePath)
{
    PlatformOperationDto open = operationOf(PlatformOperationKindDto::openSource, _setup.sourceToken);
    if (_setup.offer.isFolder)
        open.relativePath = relativePath;
    const PlatformOperationResultDto opened = platform(open);
    if (!opened.path)
        throw TransferFailure(StableErrorCode::fileAccessLost, false, "the host gave no readable path for the source");
    // A folder's members are read below the folder the first member was found in, following no
    // link; a single file is read at the path the host answered.
    Descriptor fd;
    if (_setup.offer.isFolder) {
        const bool first = !_sourceFolder.pinned();
        fd = _sourceFolder.openMember(*opened.path, relativePath);
        if (first) {
            // The host checks at every answer that the folder's path leads to the folder that was
            // picked. Asked once more now that the folder is held, its answer covers the folder
            // held too: one moved in between is refused by the host or by the path check.
            const PlatformOperationResultDto again = platform(open);
            if (!again.path)
                throw TransferFailure(StableErrorCode::fileAccessLost, false, "the host gave no readable path for the source");
            _sourceFolder.checkPath(*again.path, relativePath);
        }
    } else {
        // Opened without waiting on what is there, then looked at: anything but a regular file
        // put in the picked file's place since is refused. A fifo is read as the stream it is
        // (the pick refuses one; one put there since ends at its writer's end, and one without a
        // writer at once, as a file too short). It stays non-blocking: its reads wait for data a
        // slice at a time (readUpTo), so a writer that keeps it open and silent cannot hold this
        // thread past a cancel, the peer's end, the progress deadline or a shutdown.
        wendro::contained::OpenedFile file = wendro::contained::openForReading(opened.path->c_str(), true);
        if (file.error != 0) {
            errno = file.error;
            throw TransferFailure(StableErrorCode::fileAccessLost, false, errnoText("the source cannot be opened"));
        }
        if (file.type != S_IFREG && file.type != S_IFIFO)
            throw TransferFailure(StableErrorCode::fileAccessLost, false, "the source is no longer a regular file");
        fd = std::move(file.fd);
    }
    if (!fd.open())
        throw TransferFailure(StableErrorCode::fileAccessLost, false, errnoText("the source cannot be opened"));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (opened.platformHandleType)
        _feed->update([t = *opened.platformHandleType](TransferSnapshotDto &s) { s.platformHandleType = t; }, false);
    return fd;
}

// Waits for the receiver's resume point of the file and checks that the source still begins with
// what it holds; gives where the data continues, none once stopped.
std::optional<std::uint64_t> TransferWorker::skipHeld(std::uint32_t index, int fd, Blake3 &hasher)
{
    const auto point = _resumePoints->wait();
    if (!point)
        return std::nullopt;
    if (point->held > _setup.offer.sizeOf(index))
        throw TransferFailure(StableErrorCode::sourceHashConflict, false, "the receiver holds more bytes than the source has");
    const auto hashStart = std::chrono::steady_clock::now();
    // Hashing a large held part takes time the receiver spends waiting: it hears how far it is.
    const std::uint64_t before = _ownWork.bytes;
    hashPrefix(fd, point->held, hasher,
               TransferFailure(StableErrorCode::sourceHashConflict, false, "the source is shorter than before"),
               [&](std::uint64_t hashed) {
                   _ownWork.bytes = before + hashed;
                   reportWork(false);
               },
               &_stop);
    if (stopping())
        return std::nullopt;
    if (hasher.finish() != point->digest)
        throw TransferFailure(StableErrorCode::sourceHashConflict, false, "the source changed since the interrupted transfer");
    _feed->addProgress(point->held);
    _heldCredit += point->held;
    _stream->creditResume(point->held, std::chrono::steady_clock::now() - hashStart);
    return point->held;
}

void TransferWorker::senderWrite()
{
    for (;;) {
        auto item = _sendQueue->pop();
        if (!item)
            return;
        try {
            if (item->mapped)
                _stream->send(item->message.data(), item->message.size(), item->mapped, item->dataBytes);
            else
                _stream->send(item->message);
        } catch (const FrameDataLost &) {
            // Nothing of the frame went out: the receiver hears why the transfer ends.
            failWith(std::make_exception_ptr(TransferFailure(StableErrorCode::sizeMismatch, false,
                                                             "the source file became shorter while it was sent")),
                     "receiver");
            return;
        } catch (const PeerClosed &e) {
            setOutcome(Outcome::peerClosed("receiver", e.what()));
            stopAll();
            _stream->shutdownBoth();
            return;
        } catch (const std::exception &e) {
            setOutcome(Outcome::linkLost(std::string("the connection to the receiver was lost: ") + e.what()));
            stopAll();
            _stream->shutdownBoth();
            return;
        }
        if (item->dataBytes) {
            _pipedBytes += item->dataBytes;
            _feed->addProgress(item->dataBytes);
            if (!item->mapped)
                _buffers.give(std::move(item->message));
            item->window.reset();
        }
        _writtenData += item->dataBytes;
        if (item->fileEnd)
            ++_writtenFiles;
        if (item->dataBytes || item->fileEnd)
            _writtenMarks.push_back({_stream->bytesWritten(), _writtenData, _writtenFiles});
        noteAcknowledged();
        if (item->transferEnd)
            _feed->stage(TransferStageDto::verifying);
    }
}

} // namespace wend
