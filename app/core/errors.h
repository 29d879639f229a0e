#pragma once

// The application's exceptions, named by role. A platform error is the one type for host and
// engine failures; its details map carries "retryable", "offerRejected" and "tokenConsumed".
#include "channel/channel_value.h"

#include <QString>

#include <stdexcept>

namespace wendro::core {

class AppError : public std::runtime_error {
public:
    explicit AppError(const QString &message) : std::runtime_error(message.toStdString()), _message(message) {}
    const QString &message() const { return _message; }

private:
    QString _message;
};

// A failure reported by the host or the engine: a code, a message and a details map.
class PlatformException : public AppError {
public:
    PlatformException(QString code, const QString &message, channel::ChannelMap details = {})
        : AppError(message), _code(std::move(code)), _details(std::move(details))
    {
    }

    const QString &code() const { return _code; }
    const channel::ChannelMap &details() const { return _details; }
    bool retryable() const { return _details.value(QStringLiteral("retryable")).toBool(); }

private:
    QString _code;
    channel::ChannelMap _details;
};

// An answer or record that breaks its contract.
class FormatException : public AppError {
public:
    using AppError::AppError;
};

// An operation called in a state that does not allow it.
class StateError : public AppError {
public:
    using AppError::AppError;
};

// An argument that the callee refuses.
class ArgumentError : public AppError {
public:
    using AppError::AppError;
};

// A number outside its allowed range.
class RangeError : public ArgumentError {
public:
    using ArgumentError::ArgumentError;
};

// A network socket could not be opened, bound or used.
class SocketError : public AppError {
public:
    using AppError::AppError;
};

// The other side of a channel has no handler for the method.
class MissingPluginException : public AppError {
public:
    using AppError::AppError;
};

} // namespace wendro::core

namespace wendro::core {

// A value of the wrong kind where a contract allows only one kind (or nothing).
class TypeError : public AppError {
public:
    using AppError::AppError;
};

} // namespace wendro::core
