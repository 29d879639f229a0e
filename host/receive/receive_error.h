#pragma once

#include <QString>

#include <exception>

namespace wendro::host {

// A refusal with a stable code and a fixed message, answered to the caller as a failure map.
// Receive errors are never retryable.
class ReceiveError : public std::exception {
public:
    ReceiveError(QString code, QString message) : _code(std::move(code)), _message(std::move(message)) {}

    const QString &code() const { return _code; }
    const QString &message() const { return _message; }
    const char *what() const noexcept override { return "receive error"; }

private:
    QString _code;
    QString _message;
};

// A file-system failure without a code of its own; the caller answers it as an internal error
// carrying the system's description.
class FileSystemError : public std::exception {
public:
    explicit FileSystemError(QString description) : _description(std::move(description)) {}

    const QString &description() const { return _description; }
    const char *what() const noexcept override { return "file system error"; }

private:
    QString _description;
};

namespace receive_codes {
inline constexpr auto invalidInput = "invalid_input";
inline constexpr auto internal = "internal";
inline constexpr auto fileAccessLost = "file_access_lost";
inline constexpr auto notReady = "not_ready";
inline constexpr auto commitUnsupported = "destination_commit_unsupported";
inline constexpr auto commitFailed = "destination_commit_failed";
inline constexpr auto invalidDestinationMetadata = "invalid_destination_metadata";
} // namespace receive_codes

} // namespace wendro::host
