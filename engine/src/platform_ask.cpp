#include "platform_ask.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wend {

namespace asio = boost::asio;

namespace {

// The initiation of one platform operation: asks the application and completes the waiting
// coroutine with its answer.
struct AskPlatform {
    std::intptr_t callback;
    std::shared_ptr<const PlatformOperationDto> operation;

    template<typename Handler>
    void operator()(Handler handler) const
    {
        auto shared = std::make_shared<Handler>(std::move(handler));
        Runtime::instance().requestPlatformOperation(callback, *operation,
                                                     [shared](PlatformAnswer answer) { (*shared)(std::move(answer)); });
    }
};

} // namespace

// Not a coroutine itself: the initiation is built as a named object and moved into the
// awaitable, so no temporary of a co_await expression owns the operation (g++ 12 destroys such a
// temporary once too often).
asio::awaitable<PlatformAnswer> askPlatform(std::intptr_t callback, std::shared_ptr<const PlatformOperationDto> operation)
{
    AskPlatform initiation{callback, std::move(operation)};
    return asio::async_initiate<decltype(asio::use_awaitable), void(PlatformAnswer)>(std::move(initiation),
                                                                                    asio::use_awaitable);
}

std::shared_ptr<const PlatformOperationDto> operationOf(PlatformOperationKindDto kind, Bytes bytes)
{
    auto op = std::make_shared<PlatformOperationDto>();
    op->kind = kind;
    op->bytes = std::move(bytes);
    return op;
}

} // namespace wend
