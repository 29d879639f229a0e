#pragma once

// The files of a transfer on the host: the platform operations that name them, descriptors,
// reading a source, hashing what a file already holds, and writing a received file with its
// digest computed alongside.
#include "contained_open/contained_open.h"
#include "resume_record.h"
#include "transfer_protocol.h"
#include "transfer_stages.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace wend {

// What ends a transfer on this device: a rule the other side broke, a file that cannot be read or
// written, or a platform operation the host refused. Code, retryable flag and text.
struct TransferFailure : std::runtime_error {
    TransferFailure(StableErrorCode c, bool r, const std::string &m) : std::runtime_error(m), code(c), retryable(r) {}
    StableErrorCode code;
    bool retryable;
};

// A resume asked by a device other than the one whose data the partial file holds. Nothing about
// the partial file is told, and it stays as it is for its own sender.
struct ResumeRefused : TransferFailure {
    ResumeRefused()
        : TransferFailure(StableErrorCode::authenticationFailed, false, "this transfer cannot be resumed from that device")
    {
    }
};

// The receive folder's file system cannot hold what is still to come. What is already held stays.
struct ReceiveFolderFull : TransferFailure {
    explicit ReceiveFolderFull(const std::string &m) : TransferFailure(StableErrorCode::fileTooLarge, false, m) {}
};

// A platform operation of `kind` on the host's `token`.
PlatformOperationDto operationOf(PlatformOperationKindDto kind, const std::string &token);
void setSize(PlatformOperationDto &op, std::uint64_t size);

// The text of the last system error after `what`.
std::string errnoText(const char *what);

using Descriptor = wendro::contained::Descriptor;

// The folder a folder is sent from, as the host's answered paths reach it. Each member is opened
// below the folder's descriptor, taken at the first member, by a walk that follows no symbolic
// link and never leaves the folder; and the folder's path must lead to that same folder at every
// member, so a folder moved away and replaced by a link or another folder since is refused.
class SourceFolder {
public:
    // A descriptor open for reading of the member `relativePath`, which the host answered as
    // `answeredPath` (the folder's path, "/", the member's path). A path of another form, a folder
    // path that now leads elsewhere, a link on the way or at the end, or an item that is not a
    // regular file is TransferFailure (file_access_lost).
    Descriptor openMember(const std::string &answeredPath, const std::string &relativePath);
    // Whether the folder is held (a member was opened).
    bool pinned() const { return _folder.open(); }
    // That `answeredPath`, the host's answer for `relativePath`, still leads to the folder held;
    // else TransferFailure (file_access_lost).
    void checkPath(const std::string &answeredPath, const std::string &relativePath) const;

private:
    static std::string folderOf(const std::string &answeredPath, const std::string &relativePath);

    Descriptor _folder;
    std::string _path;
    std::uint64_t _device = 0;
    std::uint64_t _inode = 0;
};

// How often a read that waits for a stream's data looks whether it is to stop.
constexpr std::chrono::milliseconds kReadWaitSlice{100};

// Reads up to `size` bytes, fewer only at the end of the file or once `stop` is set; TransferFailure
// (io) on an error. A non-blocking descriptor (a fifo) with no data yet is waited on in slices of
// kReadWaitSlice, so that a writer that keeps it open and writes nothing holds the reading thread
// no longer than until `stop` is set.
std::size_t readUpTo(int fd, std::uint8_t *data, std::size_t size, const std::atomic<bool> *stop = nullptr);

// Told how many bytes a long piece of work has done so far (hashed, or on the drive).
using WorkProgress = std::function<void(std::uint64_t done)>;

// Feeds the first `size` bytes of `fd` (read from its current offset) to `hasher`; `shortFailure`
// is thrown when the file ends before. `progress`, when set, hears of every chunk hashed.
// Once `stop` is set it returns early, having fed part of the prefix only.
void hashPrefix(int fd, std::uint64_t size, Blake3 &hasher, const TransferFailure &shortFailure,
                const WorkProgress &progress = {}, const std::atomic<bool> *stop = nullptr);

// The file being received: appends at its end and computes its digest as it goes, and
// has what it wrote reach the drive as it goes, so that the transfer runs at the drive's pace,
// the flush before the commit finds little left to do and the page cache never holds much of one
// transfer's data. Where the kernel writes back (most file systems) its write-back is started
// and awaited a little behind the written end; a FUSE file system's daemon keeps what it was
// given in buffers of its own, out of the kernel's write-back, so there the file is flushed
// itself, about every two seconds of the drive's own pace.
class ReceivedFile {
public:
    explicit ReceivedFile(StageTimes &times) : _times(times) {}
    ReceivedFile(const ReceivedFile &) = delete;
    ReceivedFile &operator=(const ReceivedFile &) = delete;

    // Who hears of the waits for the drive: each flush of the file (with the record written
    // with it) is one, from its start (`mark(true)`) to its end (`mark(false)`), on the writing
    // thread; a wait inside another is part of it. `holdLast`, a test's stand-in for a drive
    // that takes that long over a flush, holds the last flush of the transfer's first file
    // (close() or closeForHost()) that long before it flushes, or until `stop` is set.
    struct DriveWaits {
        std::function<void(bool)> mark;
        std::chrono::milliseconds holdLast{0};
        const std::atomic<bool> *stop = nullptr;
    };
    void watchDriveWaits(DriveWaits waits) { _waits = std::move(waits); }

    // Where the file is received: the partial file the host prepared, its file id, the record
    // beside it that stands for the extended attribute where the file system keeps none, and the
    // receive folder it lies in (or its staging folder lies in).
    struct Target {
        std::string path;
        std::string fileId;
        std::string recordPath;
        std::string receiveFolder;
    };
    // Opens the file the host prepared for the device `sender` (its verified device id), which
    // is recorded with the file (in its extended attribute, or else in the record beside it), to
    // receive `offered` bytes. With `resume` its digest starts over what it holds of that
    // device, which is returned: all of it under the attribute; under a record, as much as the
    // record vouches for (the rest is cut off). Held data recorded for another device is
    // ResumeRefused; data of no device (no record, or one its bytes do not match) is nobody's
    // and is started over; more held data than is offered (which cannot be the start of the
    // offered file) is a changed source. Without `resume` the file is emptied and 0 is returned.
    // `hashing` hears how far the hashing of held data is.
    std::uint64_t open(const Target &target, bool resume, const std::string &sender, std::uint64_t offered,
                       const WorkProgress &hashing = {});
    bool isOpen() const { return _fd.open(); }
    // Bytes in the file.
    std::uint64_t size() const { return _size; }
    // Bytes of the file shown as received. Where the kernel paces the write-back (write-behind
    // keeps what is not yet on the drive within a bounded window and waits for the drive), what
    // was written; on a drive that flushes itself (FUSE, where that advice does nothing), only
    // what was flushed, so the progress never runs ahead of a slow drive by more than a flush.
    std::uint64_t onDrive() const { return _flushesItself ? _settledTo : _size; }
    // The digest of what it holds so far.
    Digest digest() const { return _hasher.finish(); }

    void append(const std::uint8_t *data, std::size_t size);
    // Has everything written so far reach the drive (while no more arrives for a moment).
    void settle();
    // Flushes the rest of the file to the drive and closes it. A flush that fails is a
    // TransferFailure.
    void close();
    // Closes the file for a host that flushes it before it puts it in place (a folder's member),
    // so that it is flushed once: the record of the whole file is written first, as close()
    // does, for that one flush to take both to the drive. Then either flushedByHost() (the
    // bytes are on the drive) or hostFlushFailed() (the record of what was on the drive before
    // is put back).
    void closeForHost();
    void flushedByHost();
    void hostFlushFailed();
    // Whether the file is kept in a record beside it (its file system keeps no extended attributes).
    bool recorded() const { return _recording; }

private:
    // One wait for the drive, while it lasts (see DriveWaits).
    class DriveWait {
    public:
        // `last`: the file's last flush, before it is closed.
        explicit DriveWait(ReceivedFile &file, bool last = false);
        ~DriveWait();
        DriveWait(const DriveWait &) = delete;
        DriveWait &operator=(const DriveWait &) = delete;

    private:
        ReceivedFile &_file;
    };

    void writeBehind();
    void flushItself();
    // Brings the record up to what is on the drive, when all that was written is.
    void updateRecord();
    // Brings the record up to all that was written, before the flush that takes it to the drive.
    void updateRecordAhead();
    std::optional<ResumeRecord> recordAhead();
    void putRecordBack(const std::optional<ResumeRecord> &before);
    // The file is still where it was prepared, and its receive folder can still be written to;
    // else TransferFailure (receive_destination_unavailable). At most once a second unless `now`.
    void checkInPlace(bool now);

    StageTimes &_times;
    Descriptor _fd;
    Blake3 _hasher;
    std::uint64_t _size = 0;
    std::uint64_t _flushedTo = 0; // write-back started for everything below
    std::uint64_t _settledTo = 0; // write-back finished for everything below
    bool _flushesItself = false;  // a FUSE file: flushed here, the kernel's write-back cannot reach its data
    std::uint64_t _flushEvery = 0; // bytes between two flushes of a FUSE file, from the drive's pace
    Target _target;
    std::string _sender;
    bool _recording = false; // the record beside the file stands for its attribute
    std::pair<std::uint64_t, Digest> _vouched{}; // what the record last written vouches for (0: none)
    std::optional<ResumeRecord> _recordBefore; // closed for its host: the record to put back should its flush fail
    std::chrono::steady_clock::time_point _recorded{};
    std::chrono::steady_clock::time_point _checked{};
    DriveWaits _waits;
    int _waitDepth = 0;      // waits for the drive going on (one inside another)
    bool _heldOnce = false;  // a last flush was held (DriveWaits::holdLast)
};

} // namespace wend
