#pragma once

// The host's error: a snake-case code, a message in the exact text of the operation that raised
// it, and a retryable flag that is always false for errors the host makes itself.
#include <QByteArray>
#include <QString>

#include <exception>

namespace wendro::host {

class StablePlatformError : public std::exception {
public:
    StablePlatformError(QString code, QString message)
        : _code(std::move(code)), _message(std::move(message)), _what(_message.toUtf8())
    {
    }

    const QString &code() const { return _code; }
    const QString &message() const { return _message; }

    // The item an error concerns (a folder member's relative path) and why it was refused
    // ("not_utf8", "fifo", "socket", "device", "unknown_kind", "unicode_forms", "unreadable"),
    // handed to the application as the error's details; empty for most errors.
    StablePlatformError naming(QString item, QString reason) const
    {
        StablePlatformError named = *this;
        named._item = std::move(item);
        named._reason = std::move(reason);
        return named;
    }
    const QString &item() const { return _item; }
    const QString &reason() const { return _reason; }
    bool retryable() const { return false; }
    const char *what() const noexcept override { return _what.constData(); }

    static StablePlatformError invalidInput(QString message)
    {
        return StablePlatformError(QStringLiteral("invalid_input"), std::move(message));
    }
    static StablePlatformError internal(QString message)
    {
        return StablePlatformError(QStringLiteral("internal"), std::move(message));
    }
    static StablePlatformError fileAccessLost(QString message)
    {
        return StablePlatformError(QStringLiteral("file_access_lost"), std::move(message));
    }

private:
    QString _code;
    QString _message;
    QByteArray _what;
    QString _item;
    QString _reason;
};

// A failure of the file system or the system that is not a host error. The dispatcher answers
// it as code "internal" with this description.
class PlatformSystemError : public std::exception {
public:
    explicit PlatformSystemError(QString description)
        : _description(std::move(description)), _what(_description.toUtf8())
    {
    }

    // A description built from errno, e.g. "No such file or directory: /a/b".
    static PlatformSystemError fromErrno(int errorNumber, const QString &path);

    const QString &description() const { return _description; }
    const char *what() const noexcept override { return _what.constData(); }

private:
    QString _description;
    QByteArray _what;
};

} // namespace wendro::host
