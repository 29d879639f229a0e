#pragma once

// Platform operations asked of the application from a coroutine on the engine's thread.
#include "runtime.h"

#include <utility>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace wend {

// Completes with the application's answer to one platform operation.
boost::asio::awaitable<PlatformAnswer> askPlatform(std::intptr_t callback,
                                                   std::shared_ptr<const PlatformOperationDto> operation);

// One operation of the given kind carrying the given bytes.
std::shared_ptr<const PlatformOperationDto> operationOf(PlatformOperationKindDto kind, Bytes bytes = {});

} // namespace wend
