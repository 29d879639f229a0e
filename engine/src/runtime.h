#pragma once

// The engine's runtime: the application's message-posting function, the engine's own thread
// with its I/O context, the registry of handed-over call-backs and the replies to the
// application's ports.
#include "engine/abi/wend_transfer_ffi.h"
#include "wire.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace wend {

// A platform-operation call-back handed over by the application: its object handle and the
// handler port that requests go to.
struct CallbackRef {
    std::int64_t objectHandle = 0;
    WendPort port = 0;
};

// The outcome of one platform operation as the application answered it.
struct PlatformAnswer {
    std::optional<PlatformOperationResultDto> result;
    // Set when the application answered with an error (or the request could not be made).
    std::string error;
};

class Runtime {
public:
    static Runtime &instance();

    void setPostMessage(WendPostMessageFn fn) { _post.store(fn); }
    bool post(WendPort port, const WendValue &message);

    // Replies and stream items: one action byte followed by the payload.
    bool postFrame(WendPort port, std::uint8_t action, const std::vector<std::uint8_t> &payload);
    template<typename T>
    bool replySuccess(WendPort port, const T &result)
    {
        return postFrame(port, WEND_REPLY_SUCCESS, encode(result));
    }
    bool replyError(WendPort port, const TransferApiError &error) { return postFrame(port, WEND_REPLY_ERROR, encode(error)); }
    bool replyPanic(WendPort port, const std::string &text) { return postFrame(port, WEND_REPLY_PANIC, encode(text)); }
    bool streamEnd(WendPort port) { return postFrame(port, WEND_REPLY_END_OF_STREAM, {}); }

    // The engine's I/O context, run by the engine's thread (started on first use).
    boost::asio::io_context &io();
    // Stops the engine's thread and waits for it; later work is dropped.
    void shutdown();
    bool isShutDown() const { return _shutDown.load(); }

    // Call-backs handed over by the application.
    std::intptr_t registerCallback(std::int64_t objectHandle, WendPort port);
    // The object handle of a registered call-back, 0 when unknown.
    std::int64_t callbackObject(std::intptr_t opaque) const;
    std::shared_ptr<CallbackRef> callback(std::intptr_t opaque) const;
    void dropCallback(std::intptr_t opaque);
    // Tells the application that the engine no longer uses the call-back.
    void releaseCallback(std::intptr_t opaque);

    // Asks the application for one platform operation; `done` runs on the engine's thread.
    void requestPlatformOperation(std::intptr_t callback, const PlatformOperationDto &operation,
                                  std::function<void(PlatformAnswer)> done);
    // The application's answer to a request (action byte, then the result or an error text).
    void deliverCallbackOutput(std::int32_t callId, const std::uint8_t *data, std::size_t size);

private:
    Runtime() = default;

    std::atomic<WendPostMessageFn> _post{nullptr};
    std::atomic<bool> _shutDown{false};

    std::mutex _ioMutex;
    std::unique_ptr<boost::asio::io_context> _io;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> _work;
    std::thread _thread;

    mutable std::mutex _callbackMutex;
    std::unordered_map<std::intptr_t, std::shared_ptr<CallbackRef>> _callbacks;
    std::int32_t _nextCallId = 1;
    std::map<std::int32_t, std::function<void(PlatformAnswer)>> _pendingCalls;
};

// Builds the structured request list of a platform operation (one value per field).
class ValueTree {
public:
    WendValue *null();
    WendValue *boolean(bool v);
    WendValue *integer(std::int64_t v);
    WendValue *text(const std::string &v);
    WendValue *bytes(const std::vector<std::uint8_t> &v);
    WendValue *array(std::vector<WendValue *> items);

private:
    std::vector<std::unique_ptr<WendValue>> _values;
    std::vector<std::unique_ptr<std::string>> _texts;
    std::vector<std::unique_ptr<std::vector<WendValue *>>> _arrays;
};

WendValue *operationToValue(ValueTree &tree, const PlatformOperationDto &operation);

} // namespace wend
