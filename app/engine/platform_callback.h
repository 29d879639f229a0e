#pragma once

// The platform-operation call-back: the engine asks the application for one platform operation
// at a time; the application forwards it and answers in the bridge's byte format.
#include "channel/channel_value.h"
#include "engine/bridge_codec.h"

#include <QCoroTask>

#include <functional>

namespace wendro::engine {

using PlatformCallback = std::function<QCoro::Task<PlatformOperationResultDto>(PlatformOperationDto)>;

// Decodes the structured request record: a list of exactly 17 values in field order.
// Throws FormatException for another length or a value of the wrong type, RangeError for an
// enumeration index or a size half outside its range.
PlatformOperationDto decodePlatformOperation(const channel::ChannelValue &record);

// The answer to a completed operation: action byte 0, then the 15 result fields.
void writeCallbackAnswer(BridgeWriter &w, const PlatformOperationResultDto &result);
// The answer to a failed operation: action byte 1, then the error's text.
void writeCallbackFailure(BridgeWriter &w, const QString &text);

} // namespace wendro::engine
