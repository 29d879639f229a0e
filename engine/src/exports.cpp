// The engine's C entry points. Nothing throws out of them.
#include "engine/abi/bridge_content_hash.h"
#include "engine/abi/wend_transfer_ffi.h"
#include "engines.h"
#include "runtime.h"
#include "transfer_worker.h"

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <cstdlib>
#include <cstring>

// C linkage keeps the names unmangled, and default visibility exports them even when the library
// is built with hidden symbols.
#define ENGINE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The steps go from the engines to the runtime to the worker threads. The unused parameter is
// there to fit the callback type.
void shutdownHook(void *)
{
    try {
        auto &runtime = wend::Runtime::instance();
        // When the runtime is already shut down nothing is posted, which avoids waiting for a task
        // that would not run.
        if (!runtime.isShutDown()) {
            // Release the engines on their own thread (a bounded wait), then stop and join it.
            auto released = std::make_shared<std::promise<void>>();
            // The promise is shared with the posted task because the wait below can time out; the
            // task may then still set it after this block is gone.
            std::future<void> done = released->get_future();
            boost::asio::post(runtime.io(), [released] {
                wend::Engines::instance().shutdownAll();
                released->set_value();
            });
            // The result is ignored on purpose: after two seconds shutdown goes on whether or not
            // the engines were released.
            done.wait_for(std::chrono::seconds(2));
        }
        runtime.shutdown();
        // Transfers still running stop without further platform operations; their threads end here.
        wend::TransferWorker::abortAllAndJoin();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[Engine] 关闭引擎失败 error=%s\n", e.what());
    }
}

} // namespace

ENGINE_EXPORT uint32_t engine_content_hash(void)
{
    return WEND_BRIDGE_CONTENT_HASH;
}

ENGINE_EXPORT void engine_store_post_message(WendPostMessageFn post_message)
{
    try {
        wend::Runtime::instance().setPostMessage(post_message);
    } catch (...) {
    }
}

// Returns -1 for a null table or another major version, before anything is stored. A table without
// post_message is accepted and leaves the current function in place.
ENGINE_EXPORT intptr_t engine_init_runtime_api(const WendRuntimeApi *api)
{
    if (!api || api->major_version != WEND_RUNTIME_API_MAJOR)
        return -1;
    if (api->post_message)
        wend::Runtime::instance().setPostMessage(api->post_message);
    return 0;
}

ENGINE_EXPORT WendShutdownFn engine_create_shutdown_callback(void)
{
    return &shutdownHook;
}

// Takes ownership of `buffer` and frees it on every path, so it has to come from engine_buffer_new
// or engine_buffer_resize and must not be used by the caller afterwards.
ENGINE_EXPORT void engine_dispatch(int32_t function_id, WendPort reply_port, uint8_t *buffer, uint32_t capacity,
                                   uint32_t length)
{
    (void)capacity;
    try {
        // Never reads past the buffer: with a capacity of 64 and a length of 80, only 64 bytes are
        // decoded.
        wend::dispatchCall(function_id, reply_port, buffer, length <= capacity ? length : capacity);
    } catch (const std::exception &e) {
        wend::Runtime::instance().replyPanic(reply_port, e.what());
    } catch (...) {
        wend::Runtime::instance().replyPanic(reply_port, "unknown failure while dispatching a call");
    }
    std::free(buffer);
}

ENGINE_EXPORT uint8_t *engine_buffer_new(uint32_t length)
{
    // At least one byte is requested, because malloc(0) may return null, which would look like a
    // failure.
    return static_cast<uint8_t *>(std::malloc(length ? length : 1));
}

ENGINE_EXPORT uint8_t *engine_buffer_resize(uint8_t *buffer, uint32_t old_length, uint32_t new_length)
{
    (void)old_length;
    // A size of zero could make realloc free the block. When it fails, null is returned and the
    // old buffer still belongs to the caller.
    return static_cast<uint8_t *>(std::realloc(buffer, new_length ? new_length : 1));
}

ENGINE_EXPORT void *engine_opaque_encode(int64_t object_handle, WendPort port)
{
    try {
        return reinterpret_cast<void *>(wend::Runtime::instance().registerCallback(object_handle, port));
    } catch (...) {
        return nullptr;
    }
}

ENGINE_EXPORT int64_t engine_opaque_decode(intptr_t opaque)
{
    try {
        return wend::Runtime::instance().callbackObject(opaque);
    } catch (...) {
        return 0;
    }
}

ENGINE_EXPORT void engine_opaque_drop(intptr_t opaque)
{
    try {
        wend::Runtime::instance().dropCallback(opaque);
    } catch (...) {
    }
}

ENGINE_EXPORT void engine_deliver_callback_output(int32_t call_id, uint8_t *buffer, uint32_t capacity, uint32_t length)
{
    try {
        wend::Runtime::instance().deliverCallbackOutput(call_id, buffer, length <= capacity ? length : capacity);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[Engine] 处理平台回调结果失败 callId=%d error=%s\n", call_id, e.what());
    } catch (...) {
    }
    // Freed whether or not delivery succeeded, so the receiver cannot keep pointers into it.
    std::free(buffer);
}
