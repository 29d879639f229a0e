#include "transfer_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace wend {

namespace {

// Write-back of a received file starts for every this many bytes written, and the writer waits
// for the window before the previous one to reach the disk: the transfer then runs at the pace of
// the slower of the link and the disk instead of paying for all of the disk at the end.
constexpr std::uint64_t kWriteBehindWindow = 8 * 1024 * 1024;
// How far behind the written end the writer waits for the disk: enough for the disk to work on
// several windows at once, little enough to keep a transfer's dirty pages few.
constexpr std::uint64_t kWriteBehindLag = 64 * 1024 * 1024;
// A FUSE file is flushed whenever it holds about this much of the drive's time unflushed (measured
// at every flush), between these bounds: each flush then keeps the peer waiting a moment only, and
// what sits in the daemon's buffers stays bounded whatever the drive's pace.
constexpr std::chrono::milliseconds kFlushTarget{2000};
constexpr std::uint64_t kFlushAtLeast = 2 * 1024 * 1024;
constexpr std::uint64_t kFlushAtMost = 64 * 1024 * 1024;
constexpr std::uint64_t kFlushFirst = 8 * 1024 * 1024;
// How often, at least, the record beside a file is brought up to what is on the drive (it is at
// every flush), and how often the file is looked for where it was prepared.
constexpr std::chrono::milliseconds kRecordEvery{2000};
constexpr std::chrono::milliseconds kCheckEvery{1000};
// A received buffer is written and hashed this many bytes at a time: the hash reads each piece
// while the write has left it in the core's cache, where a whole buffer would have left it.
constexpr std::size_t kHashedPiece = 256 * 1024;
// The beginning of a failure's message the application shows as the save location gone.
constexpr char kDestinationUnavailable[] = "receive_destination_unavailable: ";
// statfs's type of every FUSE mount (fuse and fuseblk).
constexpr long kFuseMagic = 0x65735546;

// fsync or fdatasync until it is not interrupted; its result.
int flushed(int fd, bool dataOnly)
{
    int result = 0;
    do {
        result = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result;
}

void writeAll(int fd, const std::uint8_t *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw TransferFailure(StableErrorCode::io, true, errnoText("writing the received file failed"));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The extended attribute that names the device whose data a received file holds.
constexpr char kSenderAttribute[] = "user.wendro.sender";

// The device recorded with a received file; empty when none is (or the file system keeps none).
std::string recordedSender(int fd)
{
    char value[128];
    const ssize_t n = ::fgetxattr(fd, kSenderAttribute, value, sizeof value);
    return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
}

TransferFailure memberLost(const char *what)
{
    return TransferFailure(StableErrorCode::fileAccessLost, false, what);
}

} // namespace

std::string SourceFolder::folderOf(const std::string &answeredPath, const std::string &relativePath)
{
    if (relativePath.empty() || answeredPath.size() <= relativePath.size() + 1 ||
        answeredPath.compare(answeredPath.size() - relativePath.size(), relativePath.size(), relativePath) != 0 ||
        answeredPath[answeredPath.size() - relativePath.size() - 1] != '/')
        throw memberLost("the host's path does not name the folder member");
    return answeredPath.substr(0, answeredPath.size() - relativePath.size() - 1);
}

void SourceFolder::checkPath(const std::string &answeredPath, const std::string &relativePath) const
{
    const std::string folderPath = folderOf(answeredPath, relativePath);
    struct stat info {};
    if (!_folder.open() || folderPath != _path || ::stat(folderPath.c_str(), &info) != 0 ||
        static_cast<std::uint64_t>(info.st_dev) != _device || static_cast<std::uint64_t>(info.st_ino) != _inode)
        throw memberLost("the source folder was moved or replaced");
}

Descriptor SourceFolder::openMember(const std::string &answeredPath, const std::string &relativePath)
{
    const std::string folderPath = folderOf(answeredPath, relativePath);
    if (!_folder.open()) {
        // The folder's own path may lead to it through a link, as when it was picked.
        Descriptor folder(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat info {};
        if (!folder.open() || ::fstat(folder.get(), &info) != 0)
            throw TransferFailure(StableErrorCode::fileAccessLost, false, errnoText("the source folder cannot be opened"));
        _device = static_cast<std::uint64_t>(info.st_dev);
        _inode = static_cast<std::uint64_t>(info.st_ino);
        _path = folderPath;
        _folder = std::move(folder);
    } else {
        checkPath(answeredPath, relativePath);
    }
    wendro::contained::Opened opened =
        wendro::contained::openBeneath(_folder.get(), relativePath.c_str(), wendro::contained::MemberAccess::read);
    if (opened.refusal == wendro::contained::Refusal::name)
        throw memberLost("the folder member's path is not below the folder");
    if (!opened.fd.open()) {
        // A link anywhere on the way or at the end, or a way out of the folder.
        if (opened.refusal == wendro::contained::Refusal::link || opened.error == ELOOP || opened.error == EXDEV ||
            opened.error == ENOTDIR)
            throw memberLost("a folder member changed since the folder was listed");
        errno = opened.error;
        throw TransferFailure(StableErrorCode::fileAccessLost, false, errnoText("the source cannot be opened"));
    }
    Descriptor member = std::move(opened.fd);
    struct stat info {};
    if (::fstat(member.get(), &info) != 0 || !S_ISREG(info.st_mode))
        throw memberLost("a folder member is no longer a regular file");
    // Opened without blocking so that a fifo put in its place could not hold the open.
    wendro::contained::blockAgain(member.get());
    return member;
}

PlatformOperationDto operationOf(PlatformOperationKindDto kind, const std::string &token)
{
    PlatformOperationDto op;
    op.kind = kind;
    op.token = token;
    return op;
}

void setSize(PlatformOperationDto &op, std::uint64_t size)
{
    op.sizeHigh = static_cast<U32>(size >> 32);
    op.sizeLow = static_cast<U32>(size & 0xFFFFFFFFu);
}

std::string errnoText(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

std::size_t readUpTo(int fd, std::uint8_t *data, std::size_t size, const std::atomic<bool> *stop)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (stop && stop->load())
                    break;
                pollfd waiting{fd, POLLIN, 0};
                if (::poll(&waiting, 1, static_cast<int>(kReadWaitSlice.count())) < 0 && errno != EINTR)
                    throw TransferFailure(StableErrorCode::io, true, errnoText("waiting for the source failed"));
                continue;
            }
            throw TransferFailure(StableErrorCode::io, true, errnoText("reading the source failed"));
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void hashPrefix(int fd, std::uint64_t size, Blake3 &hasher, const TransferFailure &shortFailure, const WorkProgress &progress,
                const std::atomic<bool> *stop)
{
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(size, kDataChunk)));
    std::uint64_t done = 0;
    while (done < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kDataChunk));
        const std::size_t got = readUpTo(fd, chunk.data(), want, stop);
        if (got < want && stop && stop->load())
            return;
        if (got < want)
            throw shortFailure;
        hasher.update(chunk.data(), got);
        done += got;
        if (progress)
            progress(done);
    }
}

// --- the received file ---------------------------------------------------------------------------

std::uint64_t ReceivedFile::open(const Target &target, bool resume, const std::string &sender, std::uint64_t offered,
                                 const WorkProgress &hashing)
{
    _recording = false;
    _fd.reset(::open(target.path.c_str(), O_RDWR | O_CLOEXEC));
    if (!_fd.open())
        throw TransferFailure(StableErrorCode::fileAccessLost, false, errnoText("the receive target cannot be opened"));
    _target = target;
    _sender = sender;
    _hasher = Blake3();
    _size = 0;
    struct statfs fileSystem {};
    _flushesItself = ::fstatfs(_fd.get(), &fileSystem) == 0 && static_cast<long>(fileSystem.f_type) == kFuseMagic;
    if (_flushEvery == 0)
        _flushEvery = kFlushFirst;
    std::uint64_t held = 0;
    bool recordStands = false; // the record beside the file vouches for all that is held
    if (resume) {
        struct stat info {};
        if (::fstat(_fd.get(), &info) != 0)
            throw TransferFailure(StableErrorCode::io, true, errnoText("the partial file cannot be read"));
        const auto inFile = static_cast<std::uint64_t>(info.st_size);
        held = inFile;
        std::optional<Digest> vouched;
        if (const std::string attribute = recordedSender(_fd.get()); !attribute.empty()) {
            if (held > 0 && attribute != sender) {
                _fd.reset();
                throw ResumeRefused();
            }
        } else if (held > 0) {
            const std::optional<ResumeRecord> record = readResumeRecord(target.recordPath, target.fileId);
            if (record && record->sender != sender) {
                _fd.reset();
                throw ResumeRefused();
            }
            // Bytes no record vouches for belong to nobody (or are more than reached the drive):
            // nothing of them can be resumed, and they are received anew.
            if (record && record->bytes <= inFile) {
                held = record->bytes;
                vouched = record->digest;
            } else {
                held = 0;
            }
        }
        // The sender's file changed since: what is held belongs to nothing that can be resumed.
        if (held > offered) {
            _fd.reset();
            throw TransferFailure(StableErrorCode::sourceHashConflict, false,
                                  "the part already received is longer than the offered file: the sender's file changed");
        }
        hashPrefix(_fd.get(), held, _hasher,
                   TransferFailure(StableErrorCode::io, true, "the partial file changed while it was read"), hashing);
        if (vouched && _hasher.finish() != *vouched) {
            // Not the bytes the record was written for: received anew.
            held = 0;
            _hasher = Blake3();
        } else if (vouched) {
            recordStands = true;
        }
        if (inFile > held && ::ftruncate(_fd.get(), static_cast<off_t>(held)) != 0)
            throw TransferFailure(StableErrorCode::io, true, errnoText("the partial file cannot be cut to what it holds"));
        if (::lseek(_fd.get(), static_cast<off_t>(held), SEEK_SET) < 0)
            throw TransferFailure(StableErrorCode::io, true, errnoText("the partial file cannot be read"));
        _size = held;
    } else if (::ftruncate(_fd.get(), 0) != 0) {
        throw TransferFailure(StableErrorCode::io, true, errnoText("the receive target cannot be emptied"));
    }
    _flushedTo = _settledTo = _size;
    _vouched = {0, Digest{}};
    // Where the file system keeps no extended attributes (exFAT, FAT) the record beside the file
    // stands for it. Without either a later resume starts over, which only costs sending the
    // data again. A record that vouches for what is held stays as it is; nothing held needs no
    // record (and on a drive that does every write in its own turn, each is a cost), but one left
    // from earlier bytes must go, so that it never speaks for the new ones.
    if (::fsetxattr(_fd.get(), kSenderAttribute, sender.data(), sender.size(), 0) != 0) {
        if (recordStands) {
            _recording = true;
            _vouched = {_size, _hasher.finish()};
        } else if (_size > 0) {
            _recording = writeResumeRecord(target.recordPath, target.fileId, {sender, _size, _hasher.finish()});
            if (_recording)
                _vouched = {_size, _hasher.finish()};
        } else {
            _recording = removeResumeRecord(target.recordPath);
        }
    }
    _checked = _recorded = std::chrono::steady_clock::now();
    return _size;
}

ReceivedFile::DriveWait::DriveWait(ReceivedFile &file, bool last) : _file(file)
{
    if (_file._waitDepth++ > 0)
        return;
    if (_file._waits.mark)
        _file._waits.mark(true);
    const auto hold = _file._waits.holdLast;
    if (last && hold.count() > 0 && !_file._heldOnce) {
        _file._heldOnce = true;
        const auto until = std::chrono::steady_clock::now() + hold;
        while (std::chrono::steady_clock::now() < until && !(_file._waits.stop && _file._waits.stop->load()))
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                until - std::chrono::steady_clock::now(), std::chrono::milliseconds(10)));
    }
}

ReceivedFile::DriveWait::~DriveWait()
{
    if (--_file._waitDepth == 0 && _file._waits.mark)
        _file._waits.mark(false);
}

void ReceivedFile::append(const std::uint8_t *data, std::size_t size)
{
    // Each piece is hashed right after it was written, while the write has just brought it into
    // this core's cache, and counted once both are done: what the file holds and its digest never
    // part, so a write that fails leaves a record that vouches for exactly what was written.
    for (std::size_t done = 0; done < size;) {
        const std::size_t piece = std::min(size - done, kHashedPiece);
        {
            StageTimer writing(&_times, StageTimes::write);
            writeAll(_fd.get(), data + done, piece);
        }
        {
            StageTimer hashing(&_times, StageTimes::hash);
            _hasher.update(data + done, piece);
        }
        done += piece;
        _size += piece;
    }
    writeBehind();
}

void ReceivedFile::writeBehind()
{
    if (_flushesItself) {
        if (_size - _settledTo >= _flushEvery)
            flushItself();
        return;
    }
    if (_size - _flushedTo < kWriteBehindWindow)
        return;
    checkInPlace(false);
    // A record vouches only for bytes on the drive: every few seconds all that was written is
    // made to reach it, so that a cut transfer keeps most of what arrived.
    if (_recording && std::chrono::steady_clock::now() - _recorded >= kRecordEvery) {
        settle();
        return;
    }
    const DriveWait waiting(*this);
    StageTimer settling(&_times, StageTimes::settle);
    // Advice only: a file system without it, or a write error, is left to the flush before the
    // commit, which reports it.
    ::sync_file_range(_fd.get(), static_cast<off_t>(_flushedTo), static_cast<off_t>(_size - _flushedTo),
                      SYNC_FILE_RANGE_WRITE);
    _flushedTo = _size;
    if (_flushedTo - _settledTo < kWriteBehindLag + kWriteBehindWindow)
        return;
    const std::uint64_t settle = _flushedTo - kWriteBehindLag - _settledTo;
    ::sync_file_range(_fd.get(), static_cast<off_t>(_settledTo), static_cast<off_t>(settle),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    ::posix_fadvise(_fd.get(), static_cast<off_t>(_settledTo), static_cast<off_t>(settle), POSIX_FADV_DONTNEED);
    _settledTo += settle;
}

// Flushes what a FUSE file holds unflushed and sets the next flush from the pace this one took.
// A file system that cannot flush (its daemon has no flush) is left to the flush before the commit;
// one that fails to fails the file now, not after the rest of it arrived.
void ReceivedFile::flushItself()
{
    checkInPlace(false);
    const DriveWait waiting(*this);
    StageTimer settling(&_times, StageTimes::settle);
    const std::uint64_t pending = _size - _settledTo;
    const auto start = std::chrono::steady_clock::now();
    if (flushed(_fd.get(), true) != 0 && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        throw TransferFailure(StableErrorCode::io, true, errnoText("flushing the received file failed"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::posix_fadvise(_fd.get(), static_cast<off_t>(_settledTo), static_cast<off_t>(pending), POSIX_FADV_DONTNEED);
    _settledTo = _flushedTo = _size;
    updateRecord();
    if (pending < kFlushAtLeast)
        return; // too little to tell the drive's pace from the cost of one flush
    const double pace = static_cast<double>(pending) / std::max(seconds, 1e-3);
    const double next = pace * std::chrono::duration<double>(kFlushTarget).count();
    _flushEvery = std::clamp(static_cast<std::uint64_t>(next), kFlushAtLeast, kFlushAtMost);
}

void ReceivedFile::settle()
{
    if (_settledTo == _size)
        return;
    checkInPlace(false);
    if (_flushesItself) {
        flushItself();
        return;
    }
    const DriveWait waiting(*this);
    StageTimer settling(&_times, StageTimes::settle);
    const std::uint64_t pending = _size - _settledTo;
    ::sync_file_range(_fd.get(), static_cast<off_t>(_settledTo), static_cast<off_t>(pending),
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    ::posix_fadvise(_fd.get(), static_cast<off_t>(_settledTo), static_cast<off_t>(pending), POSIX_FADV_DONTNEED);
    _settledTo = _flushedTo = _size;
    updateRecord();
}

void ReceivedFile::updateRecord()
{
    if (!_recording || _settledTo != _size)
        return;
    // A record that cannot be written leaves the previous one, which still vouches for its bytes.
    const Digest digest = _hasher.finish();
    if (writeResumeRecord(_target.recordPath, _target.fileId, {_sender, _size, digest}))
        _vouched = {_size, digest};
    _recorded = std::chrono::steady_clock::now();
}

void ReceivedFile::updateRecordAhead()
{
    const Digest digest = _hasher.finish();
    if (writeResumeRecord(_target.recordPath, _target.fileId, {_sender, _size, digest}))
        _vouched = {_size, digest};
}

void ReceivedFile::checkInPlace(bool now)
{
    const auto at = std::chrono::steady_clock::now();
    if (!now && at - _checked < kCheckEvery)
        return;
    _checked = at;
    struct stat open {};
    struct stat named {};
    if (::fstat(_fd.get(), &open) != 0)
        return;
    // Gone from its name: the file, or a folder on its way, was removed or moved away (a FUSE
    // daemon keeps a removed open file under another name, so the link count alone is not enough).
    const bool gone = open.st_nlink == 0 ||
                      (::stat(_target.path.c_str(), &named) != 0 ? (errno == ENOENT || errno == ENOTDIR)
                                                                 : named.st_ino != open.st_ino || named.st_dev != open.st_dev);
    if (gone)
        throw TransferFailure(StableErrorCode::fileAccessLost, false,
                              std::string(kDestinationUnavailable) + "the file being received or its folder was removed");
    if (!_target.receiveFolder.empty() && ::access(_target.receiveFolder.c_str(), W_OK | X_OK) != 0 &&
        (errno == EACCES || errno == EROFS || errno == ENOENT || errno == ENOTDIR || errno == EPERM))
        throw TransferFailure(StableErrorCode::fileAccessLost, false,
                              errnoText((std::string(kDestinationUnavailable) + "the receive folder cannot be written to").c_str()));
}

// The record of the whole file is written before the last flush, so that the one flush takes
// both to the drive. A record that reached the drive before the bytes it names is harmless: a
// resume hashes what a record vouches for, and bytes that differ are no one's. Gives the record
// of what was on the drive before, which a flush that fails puts back; none when the record
// already stood for the whole file.
std::optional<ResumeRecord> ReceivedFile::recordAhead()
{
    if (!_recording || _settledTo == _size)
        return std::nullopt;
    ResumeRecord before{_sender, _vouched.first, _vouched.second};
    updateRecordAhead();
    return before;
}

void ReceivedFile::putRecordBack(const std::optional<ResumeRecord> &before)
{
    if (before && before->bytes > 0)
        writeResumeRecord(_target.recordPath, _target.fileId, *before);
    else if (before)
        removeResumeRecord(_target.recordPath);
}

void ReceivedFile::close()
{
    checkInPlace(true);
    const DriveWait waiting(*this, true);
    const std::optional<ResumeRecord> before = recordAhead();
    // The rest of the write-back happens here, on the transfer's thread, so that the host's own
    // flush before its commit finds nothing left and never holds up its event loop. A failed flush
    // fails the file: the host opens the file anew and would not hear of it.
    {
        StageTimer settling(&_times, StageTimes::settle);
        if (flushed(_fd.get(), false) != 0) {
            TransferFailure failure(StableErrorCode::io, true, errnoText("flushing the received file failed"));
            putRecordBack(before);
            _recording = false;
            _fd.reset();
            throw failure;
        }
    }
    _settledTo = _flushedTo = _size;
    _recording = false;
    _fd.reset();
}

void ReceivedFile::closeForHost()
{
    checkInPlace(true);
    // The record, and on a FUSE drive the close, go through the drive.
    const DriveWait waiting(*this, true);
    _recordBefore = recordAhead();
    _recording = false;
    _fd.reset();
}

void ReceivedFile::flushedByHost()
{
    _settledTo = _flushedTo = _size;
    _recordBefore.reset();
}

void ReceivedFile::hostFlushFailed()
{
    putRecordBack(_recordBefore);
    _recordBefore.reset();
}

} // namespace wend
