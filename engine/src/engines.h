#pragma once

// The engine objects the application names by 64-bit ids, and the calls that reach them. Every
// member runs on the engine's thread.
#include "runtime.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace wend {

class PresenceEngine;

// A set of stream sinks of one kind; a sink whose port is gone is dropped.
class SinkSet {
public:
    void add(WendPort port) { _ports.push_back(port); }
    template<typename T>
    void publish(const T &item)
    {
        auto payload = encode(item);
        std::vector<WendPort> alive;
        for (WendPort port : _ports) {
            if (Runtime::instance().postFrame(port, WEND_REPLY_SUCCESS, payload))
                alive.push_back(port);
        }
        _ports.swap(alive);
    }
    template<typename T>
    bool publishTo(WendPort port, const T &item)
    {
        return Runtime::instance().postFrame(port, WEND_REPLY_SUCCESS, encode(item));
    }
    void endAll();
    bool empty() const { return _ports.empty(); }

private:
    std::vector<WendPort> _ports;
};

class TransferWorker;

// Runs the transfers of both directions and reports their snapshots. A device runs one transfer
// at a time: from the moment it offers or accepts until the transfer has ended it is busy.
class SessionEngine {
public:
    // The one transfer of the session: an offer being made or accepted, then the running worker.
    struct Activity {
        std::uint64_t presenceId = 0;
        std::function<void()> cancelOffer; // while the offer is pending
        std::shared_ptr<TransferWorker> worker;
        bool cancelRequested = false;
    };

    explicit SessionEngine(std::uint64_t id) : _id(id) {}
    std::uint64_t id() const { return _id; }

    void watch(WendPort sink) { _snapshots.add(sink); }
    void publish(const TransferSnapshotDto &snapshot) { _snapshots.publish(snapshot); }
    void cancel();
    // Cancels the transfer and ends the streams once it has cleaned up; replies to `reply` then
    // (0: nobody to reply to).
    void dispose(WendPort reply = 0);
    bool disposed() const { return _disposed; }

    bool busy() const { return static_cast<bool>(_activity); }
    const std::shared_ptr<Activity> &activity() const { return _activity; }
    void begin(std::shared_ptr<Activity> activity);
    void end(const std::shared_ptr<Activity> &activity);

private:
    void announceAvailability();
    void finishDispose();

    std::uint64_t _id;
    SinkSet _snapshots;
    bool _disposed = false;
    std::shared_ptr<Activity> _activity;
    std::vector<WendPort> _disposeReplies;
};

class Engines {
public:
    static Engines &instance();

    std::uint64_t nextId() { return _nextId++; }
    std::map<std::uint64_t, std::shared_ptr<SessionEngine>> sessions;
    std::map<std::uint64_t, std::shared_ptr<PresenceEngine>> presences;

    std::shared_ptr<SessionEngine> session(std::uint64_t id) const;
    std::shared_ptr<PresenceEngine> presence(std::uint64_t id) const;
    void shutdownAll();

private:
    std::uint64_t _nextId = 1;
};

// Decodes one call's arguments at once and queues its work on the engine's thread.
void dispatchCall(std::int32_t functionId, WendPort replyPort, const std::uint8_t *data, std::size_t size);

TransferApiError apiError(StableErrorCode code, std::string message, bool retryable = false);

// A call's failure with the engine's error record; thrown on the engine's thread only.
struct ApiFailure : std::runtime_error {
    explicit ApiFailure(TransferApiError e) : std::runtime_error(e.message), error(std::move(e)) {}
    TransferApiError error;
};

} // namespace wend
