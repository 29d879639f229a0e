#pragma once

// The failures that come out of the engine bridge.
#include "core/errors.h"
#include "engine/bridge_types.h"

namespace wendro::engine {

// An engine call failed with the engine's error record.
class TransferApiException : public core::AppError {
public:
    explicit TransferApiException(TransferApiError error)
        : core::AppError(QStringLiteral("TransferApiError(%1, retryable=%2, tokenConsumed=%3): %4")
                             .arg(QLatin1StringView(EnumInfo<StableErrorCode>::names[static_cast<int>(error.code)]))
                             .arg(error.retryable)
                             .arg(error.tokenConsumed)
                             .arg(error.message)),
          _error(std::move(error))
    {
    }
    const TransferApiError &error() const { return _error; }

private:
    TransferApiError _error;
};

// A failure inside the engine (reply action 3), carrying the engine's text.
class EngineFailure : public core::AppError {
public:
    explicit EngineFailure(const QString &text) : core::AppError(text) {}
};

// An error item of an engine stream, carrying the engine's text.
class EngineStreamError : public core::AppError {
public:
    explicit EngineStreamError(const QString &text) : core::AppError(text) {}
};

} // namespace wendro::engine
