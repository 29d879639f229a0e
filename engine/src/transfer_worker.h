#pragma once

// One accepted transfer, run on threads of its own so that the engine's thread stays free:
// the sender reads and hashes on one thread, seals and writes on another and reads the
// receiver's answers on a third; the receiver reads and opens frames on one thread and writes,
// hashes and commits on another. Bounded queues between them keep memory flat. The life cycle
// is in transfer_worker.cpp, each side in transfer_sender.cpp and transfer_receiver.cpp.
#include "mapped_source.h"
#include "sealed_stream.h"
#include "snapshot_feed.h"
#include "transfer_files.h"
#include "transfer_messages.h"
#include "transfer_protocol.h"
#include "transfer_queue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace wend {

// A platform-operation call-back that is released to the application when its last user lets go.
class CallbackLease {
public:
    explicit CallbackLease(std::intptr_t handle) : _handle(handle) {}
    ~CallbackLease();
    CallbackLease(const CallbackLease &) = delete;
    CallbackLease &operator=(const CallbackLease &) = delete;
    std::intptr_t handle() const { return _handle; }

private:
    std::intptr_t _handle;
};

// The start of the failure message of a transfer whose other side's end of the connection
// closed (its program went away), as against a link that went silent.
inline constexpr const char *kPeerClosedMark = "peer_closed: ";

class TransferWorker : public std::enable_shared_from_this<TransferWorker> {
public:
    enum class Direction { send, receive };

    struct Setup {
        Direction direction = Direction::send;
        std::uint64_t sessionId = 0;
        std::uint64_t presenceId = 0;
        int fd = -1;
        SessionKeys keys;
        OfferDescription offer;
        bool resume = false;
        std::shared_ptr<CallbackLease> callback;
        std::shared_ptr<SnapshotFeed> feed;
        std::string sourceToken;      // sending
        std::string destinationToken; // receiving
        CommitProfileDto commitProfile = CommitProfileDto::posixAtomicV1;
        std::string peerDeviceId; // the other side's verified device id
        bool peerReportsWork = false; // sending: the receiver speaks version 2 (work reports)
    };

    explicit TransferWorker(Setup setup);
    ~TransferWorker();

    // Starts the threads; `finished` runs on the engine's thread once everything is cleaned up.
    void start(std::function<void()> finished);
    // The user cancelled on this device.
    void cancel();
    // This device's presence went away: the link ends as if the network had dropped.
    void abortLink();
    std::uint64_t presenceId() const { return _setup.presenceId; }

    // At process exit: no more platform operations; every thread is stopped and joined.
    static void abortAllAndJoin();

    // How the transfer ended, made by one of the named constructors.
    struct Outcome {
        enum class Kind { none, completed, failed, cancelled } kind = Kind::none;
        StableErrorCode code = StableErrorCode::internal;
        bool retryable = false;
        std::string message;
        std::optional<std::string> detail;
        bool local = false; // the failure or cancel began on this device, which tells the other side

        static Outcome completed();
        // A failure found on this device.
        static Outcome failed(StableErrorCode code, bool retryable, std::string message);
        // The user cancelled on this device.
        static Outcome cancelled();
        // The other side's failure or cancel message.
        static Outcome fromPeer(const Buffer &message);
        // The link went away (or this device's presence did): retryable, nobody left to tell.
        static Outcome linkLost(std::string message);
        // The other side's end of the connection closed: retryable like a lost link, with a
        // message that begins "peer_closed: ".
        static Outcome peerClosed(const std::string &peer, const char *why);
        // The engine is shutting down.
        static Outcome shutDown();
    };

private:
    // A message for the sending thread; data and the transfer end move the snapshot on once sent.
    // Data read from a mapped source is `message` (its type) followed by `dataBytes` at `mapped`,
    // which `window` keeps mapped until the message was sent.
    struct Outgoing {
        Buffer message;
        std::size_t dataBytes = 0;
        bool fileEnd = false;
        bool transferEnd = false;
        std::shared_ptr<const MappedWindow> window = nullptr;
        const std::uint8_t *mapped = nullptr;
    };
    // Where the frames written so far end, with the data and whole files they carry: what the
    // receiving device has acknowledged is read against these.
    struct WrittenMark {
        std::uint64_t frameEnd = 0;
        std::uint64_t data = 0;
        std::uint32_t files = 0;
    };
    struct Receiving;

    // Sending: transfer_sender.cpp.
    void runSender();
    void readReceiverAnswers();
    void finishSending();
    // Takes the marks the receiving device has acknowledged; from the sending thread only.
    void noteAcknowledged();
    void senderRead();
    bool sendFile(std::uint32_t index);
    // The data of a file from `start` on, read into message buffers (sendRead) or taken from maps
    // of the file (sendMapped, for a regular file); false once stopped.
    bool sendRead(int fd, std::uint64_t start, std::uint64_t size, Blake3 &hasher);
    bool sendMapped(int fd, std::uint64_t start, std::uint64_t size, Blake3 &hasher);
    Descriptor openSource(const std::string &relativePath);
    std::optional<std::uint64_t> skipHeld(std::uint32_t index, int fd, Blake3 &hasher);
    bool queue(Outgoing item);
    void senderWrite();

    // Receiving: transfer_receiver.cpp.
    void runReceiver();
    void readSenderMessages();
    void finishReceiving();
    std::optional<std::string> cleanUpReceived(const Outcome &o);
    void receiverWrite();
    void beginReceiveFolder();
    bool receiveMessage(Receiving &r, Buffer &m);
    void beginFile(Receiving &r, const Buffer &m);
    void receiveData(Receiving &r, Buffer &m);
    void endFile(Receiving &r, const Buffer &m);
    void commitFile(const std::string &fileName, std::uint32_t index);
    void refuseCommitOnceStopped();
    void endTransfer(Receiving &r, const Buffer &m);
    void countWork(Receiving &r, std::uint64_t done);
    void noteOnDrive(Receiving &r);
    void closeFile(Receiving &r);
    void noteCommit(const PlatformOperationResultDto &answer);
    void noteCommittedName(const PlatformOperationResultDto &answer);
    void removeRecords();

    // Both: transfer_worker.cpp.
    std::optional<Buffer> receiveFromPeer(const char *peer);
    // Credits the peer's work report; WireError when it goes back or claims more than the
    // transfer holds. From the thread that reads the peer's messages only.
    void takeWorkReport(const Buffer &message);
    // Tells the peer how far this side's own work is (`_ownWork`), at most every report interval
    // unless `now`; nothing to a peer that does not take reports.
    void reportWork(bool now);
    // Takes the other side's failure or cancel as the outcome; false for any other message.
    bool takePeerEnding(const Buffer &message);
    bool setOutcome(Outcome outcome);
    Outcome outcome() const;
    bool stopping() const;
    void failLocally(StableErrorCode code, bool retryable, std::string message);
    // Records the failure that `error` (the exception in flight) stands for and stops everything.
    void failWith(std::exception_ptr error, const char *peer);
    // Sends one message while the other threads may send too.
    void sendToPeer(const Buffer &message);
    // Sends this device's failure or cancel, if it has one, and closes the link.
    void tellPeerAndClose(const Outcome &o);

    // Runs one platform operation and waits for the answer; throws on an error answer.
    PlatformOperationResultDto platform(const PlatformOperationDto &operation);
    // platform() for a commit: a failure keeps what was received, and the host's work is a step
    // of this side's own (see transfer_receiver.cpp).
    PlatformOperationResultDto committed(const PlatformOperationDto &operation);
    // A step of this side's own work that moves no count (a flush of what arrived, the host's
    // commit), from the writing thread: while it lasts this side's own waiting for the peer is
    // not counted, and once it has lasted a quarter of the window the peer hears of it every
    // report interval (reportOwnSteps). A step begun inside another is part of it.
    void ownStepBegins();
    void ownStepEnds();
    class OwnStep;
    // The receiver's reporter thread: tells a peer that takes reports, while a step goes on,
    // that this side is in it, with its counts unchanged.
    void reportOwnSteps();
    // Tells the peer that this side is still in the step that began at `since`, if it is.
    void reportWaiting(std::chrono::steady_clock::time_point since);
    void finishSnapshot(std::optional<std::string> cleanupDetail);
    void stopAll();
    void join();
    static void logLine(const std::string &line);

    Setup _setup;
    std::unique_ptr<SealedStream> _stream;
    std::shared_ptr<SnapshotFeed> _feed;

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    Outcome _outcome;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _hardAbort{false};
    std::mutex _sendMutex;

    std::unique_ptr<BoundedQueue<Outgoing>> _sendQueue;
    std::unique_ptr<BoundedQueue<Buffer>> _receiveQueue;
    std::unique_ptr<ResumePoints> _resumePoints;
    // The folder a folder's members are read from; opened at the first member.
    SourceFolder _sourceFolder;
    BufferPool _buffers;

    std::function<void()> _finished;
    std::mutex _threadMutex;
    std::thread _main;
    StageTimes _stageTimes;
    std::atomic<std::uint64_t> _pipedBytes{0}; // data that went through the pipeline, for its stage times
    // Sending: what the receiving device acknowledged, for the progress a failed send ends with.
    std::deque<WrittenMark> _writtenMarks;
    std::uint64_t _writtenData = 0;
    std::uint32_t _writtenFiles = 0;
    std::atomic<std::uint64_t> _heldCredit{0};
    std::atomic<std::uint64_t> _acknowledgedData{0};
    std::atomic<std::uint32_t> _acknowledgedFiles{0};
    // Work reports: whether the peer takes them (a sender learns it from the accept, a receiver
    // from the sender's first report), the peer's last one, and this side's own work.
    std::atomic<bool> _peerReports{false};
    WorkReport _peerWork;
    // What the peer's reports that it waits on a step of its own may still buy of this side's
    // waiting, and when its last report came.
    std::chrono::milliseconds _progressWindow; // the window of the progress deadline
    std::chrono::milliseconds _flushHold;      // tests: how long the first file's last flush is held
    std::chrono::steady_clock::duration _peerWaitBudget{};
    std::chrono::steady_clock::time_point _peerReportAt{};
    // This side's own work so far. On the receiving side the reporter thread reads it while a step
    // goes on, when the writing thread, blocked in the step, does not change it; a step's start
    // and end take the send lock, which orders the two threads' reads and changes.
    WorkReport _ownWork;
    std::chrono::steady_clock::time_point _lastReport{};
    // The step of this side's own work going on: when it began (none: no step), how deep its
    // steps are, and what keeps this side's waiting for its peer uncounted meanwhile. Its start is
    // guarded by _stepMutex, where the reporter thread waits for it; depth and hold belong to the
    // writing thread.
    std::mutex _stepMutex;
    std::condition_variable _stepWake;
    std::optional<std::chrono::steady_clock::time_point> _ownStepSince;
    int _ownStepDepth = 0;
    std::optional<SealedStream::OwnWork> _ownStepWork;
    std::vector<Digest> _digests;
    Digest _ownDigest{};
    std::optional<Digest> _peerDigest;
    // Receiving: what exists on the host and must be cleaned up after a failure.
    bool _folderBegun = false;
    bool _folderFinished = false;
    std::optional<std::string> _openCommitToken;
    // The records beside this transfer's partial files (where their file system keeps no
    // extended attributes), removed with what they stand for.
    std::vector<std::string> _recordPaths;
    // What is on disk stays although the failure is final: it belongs to another sender, or
    // it is what a resume that found no room had already received.
    std::atomic<bool> _keepPartial{false};
};

// One step of the worker's own work (TransferWorker::ownStepBegins) while it is in scope.
class TransferWorker::OwnStep {
public:
    explicit OwnStep(TransferWorker &worker) : _worker(worker) { _worker.ownStepBegins(); }
    ~OwnStep() { _worker.ownStepEnds(); }
    OwnStep(const OwnStep &) = delete;
    OwnStep &operator=(const OwnStep &) = delete;

private:
    TransferWorker &_worker;
};

} // namespace wend
