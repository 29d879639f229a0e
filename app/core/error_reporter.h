#pragma once

#include <QCoroTask>
#include <QMutex>
#include <QString>

#include <exception>
#include <functional>

namespace wendro::core {

// Records framework errors and uncaught asynchronous errors, as fatal, in a size-capped log in
// the application's data folder. Nothing is sent anywhere. When the log passes its cap it is
// moved to "<file>.1" (replacing the previous one), so at most twice the cap is kept.
class ErrorReporter {
public:
    static constexpr qint64 kDefaultMaxBytes = 1024 * 1024;

    static ErrorReporter &instance();
    static QString defaultFilePath();

    void configure(QString filePath, qint64 maxBytes = kDefaultMaxBytes);
    const QString &filePath() const { return _filePath; }

    // Switched on at every start.
    void setCollectionEnabled(bool enabled);
    bool collectionEnabled() const { return _enabled; }

    void recordError(const QString &reason, const QString &detail, bool fatal);
    void recordException(std::exception_ptr error, const QString &context, bool fatal = true);

    // Routes Qt's warnings of framework errors (QML errors among them) here as fatal reports.
    void installFrameworkHook();

private:
    ErrorReporter() = default;

    QMutex _mutex;
    QString _filePath;
    qint64 _maxBytes = kDefaultMaxBytes;
    bool _enabled = false;
};

// Text of an exception for logs and reports.
QString describeException(std::exception_ptr error);

// Starts a task without awaiting it. A failure that comes out of it is an uncaught asynchronous
// error: it is logged and recorded as fatal.
void runDetached(QCoro::Task<void> task, QString context);

} // namespace wendro::core
