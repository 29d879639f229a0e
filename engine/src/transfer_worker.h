#pragma once

// One accepted transfer, run on threads of its own so that the engine's thread stays free:
// the sender reads and hashes on one thread, seals and writes on another and reads the
// receiver's answers on a third; the receiver reads and opens frames on one thread and writes,
// hashes and commits on another. Bounded queues between them keep memory flat.
#include "sealed_stream.h"
#include "snapshot_feed.h"
#include "transfer_protocol.h"

#include <atomic>
#include <condition_variable>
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

    struct Outcome {
        enum class Kind { none, completed, failed, cancelled } kind = Kind::none;
        StableErrorCode code = StableErrorCode::internal;
        bool retryable = false;
        std::string message;
        std::optional<std::string> detail;
        bool local = false; // the failure or cancel began on this device
    };

private:
    template<typename T>
    class Queue;
    struct Outgoing;
    struct ResumePoints;

    void runSender();
    void runReceiver();
    void senderRead();
    void senderWrite();
    void receiverWrite();
    std::optional<Buffer> receiveFromPeer(const char *peer);

    bool setOutcome(Outcome outcome);
    Outcome outcome() const;
    bool stopping() const;
    void failLocally(StableErrorCode code, bool retryable, std::string message);

    // Runs one platform operation and waits for the answer; throws on an error answer.
    PlatformOperationResultDto platform(const PlatformOperationDto &operation);
    void sendReceiverMessage(const Bytes &message);
    void finishSnapshot(std::optional<std::string> cleanupDetail);
    void stopAll();
    void join();

    Setup _setup;
    std::unique_ptr<SealedStream> _stream;
    std::shared_ptr<SnapshotFeed> _feed;

    mutable std::mutex _mutex;
    std::condition_variable _wake;
    Outcome _outcome;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _hardAbort{false};
    std::mutex _sendMutex;

    std::unique_ptr<Queue<Outgoing>> _sendQueue;
    std::unique_ptr<Queue<Buffer>> _receiveQueue;
    std::unique_ptr<ResumePoints> _resumePoints;

    std::function<void()> _finished;
    std::mutex _threadMutex;
    std::thread _main;
    std::vector<Digest> _digests;
    Digest _ownDigest{};
    std::optional<Digest> _peerDigest;
    std::uint64_t _corruptAt = UINT64_MAX;
    std::uint64_t _written = 0;
    // Receiving: what exists on the host and must be cleaned up after a failure.
    bool _folderBegun = false;
    bool _folderFinished = false;
    std::optional<std::string> _openCommitToken;
};

} // namespace wend
